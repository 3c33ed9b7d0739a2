// Randomised stress of corekit with the verifier on: several threads issue reads, writes,
// cancels and cleanups while the host runs Plug and Play and power sequences, ending each
// round with a surprise removal and a removal. Seeded and repeatable per thread (STRESS_SEED),
// at least STRESS_OPS operations (100,000 by default); a watchdog fails a hang.
#include "driver_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace corekit_test {
namespace {

using testdriver::gConfig;

// Only an unset variable yields the fallback. A variable that is set but does not start with a
// number parses as 0, since strtoul reports no digits that way.
unsigned long EnvNumber(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text ? std::strtoul(text, nullptr, 10) : fallback;
}

// Shared by all I/O threads and carried across rounds. Every loop pass adds to ops, including
// passes that only cancel, clean up or fail to open a file, so the four outcome counters add up to
// less than ops. The same ops counter paces HostSequences and feeds the Watchdog.
struct Totals {
    std::atomic<std::uint64_t> ops{0};
    std::atomic<std::uint64_t> success{0};
    std::atomic<std::uint64_t> cancelled{0};
    std::atomic<std::uint64_t> deletePending{0};
    std::atomic<std::uint64_t> other{0};
};

// Fails the run when no operation made progress for a while.
class Watchdog {
  public:
    // Keeps a reference, so the counter must outlive this object. The thread starts in the
    // constructor body, when the mutex, the condition variable and done_ are already initialised.
    explicit Watchdog(const std::atomic<std::uint64_t>& progress) : progress_(progress) {
        thread_ = std::thread([this] {
            std::uint64_t last = progress_.load();
            int still = 0;
            std::unique_lock<std::mutex> guard(lock_);
            while (!done_) {
                wake_.wait_for(guard, std::chrono::seconds(1));
                std::uint64_t now = progress_.load();
                // Counts passes in a row without a change. One new operation sets it back to 0, so
                // slow progress is never taken for a hang.
                still = now == last ? still + 1 : 0;
                last = now;
                if (still >= 60) {
                    std::fprintf(stderr, "stress: no progress for 60 s after %llu operations\n",
                                 static_cast<unsigned long long>(now));
                    // Ends the whole process instead of recording a test failure, because the test
                    // would still have to join the stuck threads and would never return.
                    std::abort();
                }
            }
        });
    }
    ~Watchdog() {
        {
            // The thread holds this lock from its check of done_ until it waits, so setting the
            // flag under the lock keeps the notification from falling between the two and being
            // missed.
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

  private:
    const std::atomic<std::uint64_t>& progress_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

class StressTest : public DriverTest {
  protected:
    // One I/O thread: two handles, up to eight requests outstanding.
    void IoThread(unsigned seed, std::uint64_t budget, Totals* totals,
                  const std::atomic<bool>* removed) {
        // Each thread has its own generator, so the numbers drawn repeat for a given seed. How the
        // threads interleave still depends on the scheduler.
        std::mt19937 random(seed);
        struct Pending {
            wdmhost::IoRequest* request;
            int file;
        };
        std::vector<Pending> pending;
        PFILE_OBJECT files[2] = {nullptr, nullptr};
        // One buffer serves all the requests of this thread. Lengths are drawn modulo 64, so they
        // run from 0 to 63 and fit. The contents are never checked, so overlapping transfers do
        // not matter, but the buffer has to live until the last request is collected.
        std::vector<char> buffer(64);
        // Waits for one request, counts its outcome and drops it from pending. Erasing shifts the
        // later entries down, so an index held by a caller is stale afterwards.
        auto collect = [&](size_t index) {
            NTSTATUS status = wdmhost::WaitIo(pending[index].request, nullptr, 30000);
            ASSERT_NE(status, STATUS_TIMEOUT) << "a request never completed";
            if (status == STATUS_SUCCESS) {
                ++totals->success;
            } else if (status == STATUS_CANCELLED) {
                ++totals->cancelled;
            } else if (status == STATUS_DELETE_PENDING) {
                ++totals->deletePending;
            } else {
                ++totals->other;
            }
            pending.erase(pending.begin() + static_cast<long>(index));
        };
        // Walks backwards so that the erase in collect moves only entries already visited. With
        // pending files 0, 1, 0 and f = 0 it collects index 2, then index 0, and leaves the
        // request of file 1.
        auto drainFile = [&](int f) {
            for (size_t i = pending.size(); i > 0; --i) {
                if (pending[i - 1].file == f) collect(i - 1);
            }
        };
        // At least the budget, and on until the host has removed the device by surprise.
        for (std::uint64_t done = 0; done < budget || !removed->load(); ++done, ++totals->ops) {
            int f = static_cast<int>(random() % 2);
            if (!files[f]) {
                std::string path = InterfacePath(testdriver::kInterface);
                if (path.empty() || wdmhost::OpenFile(path, &files[f]) != STATUS_SUCCESS) {
                    files[f] = nullptr;
                    // The loop header still advances done and ops here, so a thread that can no
                    // longer open the device uses up its budget and finishes.
                    continue;  // removed: the operation fails at once
                }
            }
            // Out of 100 draws about 40 are reads, 30 writes, 15 cancels, 5 cleanups with a close,
            // and 10 wait for the oldest request.
            unsigned op = random() % 100;
            // 95 falls into the last branch, which collects the oldest request, so pending never
            // grows past eight.
            if (pending.size() >= 8) op = 95;
            if (op < 40) {
                pending.push_back({wdmhost::BeginRead(files[f], buffer.data(), random() % 64), f});
            } else if (op < 70) {
                pending.push_back({wdmhost::BeginWrite(files[f], buffer.data(), random() % 64), f});
            } else if (op < 85) {
                if (!pending.empty()) {
                    // The cancelled request stays in pending and is collected later like the
                    // others. It may have completed before the cancel reached it, so either
                    // outcome is counted.
                    wdmhost::CancelIo(pending[random() % pending.size()].request);
                }
            } else if (op < 90) {
                // Cleanup as when the last handle closes with requests outstanding.
                wdmhost::CleanupFile(files[f]);
                // Every request of this file is waited for before the close, so none is left in
                // pending with a file that has gone.
                drainFile(f);
                wdmhost::CloseFile(files[f]);
                files[f] = nullptr;
            } else if (!pending.empty()) {
                collect(0);
            }
        }
        while (!pending.empty()) collect(0);
        for (PFILE_OBJECT file : files) {
            if (file) wdmhost::CloseFile(file);
        }
    }

    // Plug and Play and power sequences while the I/O threads run.
    int HostSequences(std::mt19937& random, const std::atomic<std::uint64_t>& ops,
                      std::uint64_t until, int atLeast) {
        // Runs until ops reaches the limit and at least atLeast sequences are done, whichever
        // comes later. Each case brings the device back to started and full power, so any case can
        // follow any other. The short sleep of the default case counts as a sequence too.
        int sequences = 0;
        for (; ops.load() < until || sequences < atLeast; ++sequences) {
            switch (random() % 7) {
                case 0:
                    EXPECT_EQ(wdmhost::QueryStopDevice(pdo_), STATUS_SUCCESS);
                    EXPECT_EQ(wdmhost::StopDevice(pdo_), STATUS_SUCCESS);
                    EXPECT_EQ(wdmhost::StartDevice(pdo_), STATUS_SUCCESS);
                    break;
                case 1:
                    EXPECT_EQ(wdmhost::QueryStopDevice(pdo_), STATUS_SUCCESS);
                    EXPECT_EQ(wdmhost::CancelStopDevice(pdo_), STATUS_SUCCESS);
                    break;
                case 2:
                    EXPECT_EQ(wdmhost::QueryRemoveDevice(pdo_), STATUS_SUCCESS);
                    EXPECT_EQ(wdmhost::CancelRemoveDevice(pdo_), STATUS_SUCCESS);
                    break;
                case 3:
                    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
                    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
                    break;
                case 4:
                    EXPECT_EQ(wdmhost::QuerySystemPower(pdo_, PowerSystemSleeping3),
                              STATUS_SUCCESS);
                    EXPECT_EQ(wdmhost::SetSystemPower(pdo_, PowerSystemSleeping3), STATUS_SUCCESS);
                    EXPECT_EQ(wdmhost::SetSystemPower(pdo_, PowerSystemWorking), STATUS_SUCCESS);
                    break;
                case 5:
                    EXPECT_EQ(wdmhost::QueryDevicePower(pdo_, PowerDeviceD2), STATUS_SUCCESS);
                    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD2), STATUS_SUCCESS);
                    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
                    break;
                default:
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    break;
            }
            // A failure may leave the device in a state the next sequence does not expect. Leaving
            // the loop still lets the caller remove the device and release the I/O threads.
            if (HasFailure()) break;
        }
        return sequences;
    }
};

TEST_F(StressTest, IoAgainstPlugAndPlayAndPowerSequences) {
    const unsigned long seed = EnvNumber("STRESS_SEED", 20261216);
    const std::uint64_t totalOps = EnvNumber("STRESS_OPS", 100000);
    constexpr unsigned kThreads = 4;
    constexpr unsigned kRounds = 5;
    // The added 1 makes up for the division rounding down. With 100,000 operations it is 100000 /
    // 20 + 1 = 5001 per thread and round, 100,020 in all, so the final check against totalOps can
    // hold for any value.
    const std::uint64_t perThread = totalOps / (kThreads * kRounds) + 1;
    std::printf("stress: seed %lu, %llu operations\n", seed,
                static_cast<unsigned long long>(perThread * kThreads * kRounds));

    Totals totals;
    // Declared after totals, so it is destroyed, and its thread joined, before the counter it
    // reads goes away.
    Watchdog watchdog(totals.ops);
    testdriver::StartCompleter();
    std::mt19937 random(static_cast<unsigned>(seed));
    int sequences = 0;
    for (unsigned round = 0; round < kRounds; ++round) {
        // Set before AddAndStart, because AddDevice reads the configuration when it builds the
        // device. With two queues the driver puts reads in queue 0 and writes in queue 1.
        gConfig.asyncComplete = true;
        gConfig.queues = 2;  // reads and writes in queues of their own
        gConfig.initSize = GENERIC_INIT_SIZE_WITH_QUEUES(2);
        gConfig.options = GENERIC_OPTION_SURPRISE_OK;
        testdriver::ClearLog();
        AddAndStart();
        if (HasFatalFailure()) break;
        // ops keeps growing over the rounds, so the limit for the host sequences is counted from
        // here. With 5001 operations per thread they go on until 16,003 more are done, 80 percent
        // of the round.
        std::uint64_t start = totals.ops.load();
        std::atomic<bool> removed{false};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while the thread runs. The other
            // captures are references and stay valid until the join below.
            threads.emplace_back([&, t] {
                IoThread(static_cast<unsigned>(seed) + round * 100 + t, perThread, &totals,
                         &removed);
            });
        }
        // Plug and Play and power while most operations run, then a surprise removal while
        // the last ones are still issued.
        sequences += HostSequences(random, totals.ops, start + perThread * kThreads * 8 / 10, 40);
        // The flag is set only after this call returns, and no I/O thread stops before it sees the
        // flag, so requests keep arriving during the surprise removal.
        EXPECT_EQ(wdmhost::SurpriseRemoveDevice(pdo_), STATUS_SUCCESS);
        removed = true;
        // Each thread collects its requests and closes its files before it ends, so the final
        // removal starts with none of them outstanding.
        for (auto& thread : threads) thread.join();
        Remove();
        auto log = testdriver::Log();
        ASSERT_FALSE(log.empty());
        // The driver's remove routine writes this entry last, with the lock's usage count at that
        // moment. ClearLog at the start of the round keeps an earlier round from supplying it.
        EXPECT_EQ(log.back(), "remove usage=0") << "remove lock left unbalanced";
        // The next round needs a fresh physical device, as this one has been removed. It is
        // replaced after the last round too, so pdo_ is never left pointing at the deleted one.
        wdmhost::DeletePhysicalDevice(pdo_);
        wdmhost::PhysicalDeviceConfig config;
        config.instanceId = "ROOT\\COREKITTEST\\0000";
        config.capabilities = capabilities_;
        pdo_ = wdmhost::CreatePhysicalDevice(config);
    }
    testdriver::StopCompleter();
    std::printf("stress: %d Plug and Play and power sequences\n", sequences);
    std::printf(
        "stress: %llu ops; %llu succeeded, %llu cancelled, %llu refused at removal, "
        "%llu other\n",
        static_cast<unsigned long long>(totals.ops.load()),
        static_cast<unsigned long long>(totals.success.load()),
        static_cast<unsigned long long>(totals.cancelled.load()),
        static_cast<unsigned long long>(totals.deletePending.load()),
        static_cast<unsigned long long>(totals.other.load()));
    EXPECT_GE(totals.ops.load(), totalOps);
    // Any status besides success, cancelled and delete pending fails the run. Refusals at removal
    // are only printed, while successes and cancels must both have occurred at least once.
    EXPECT_EQ(totals.other.load(), 0u);
    EXPECT_GT(totals.success.load(), 0u);
    EXPECT_GT(totals.cancelled.load(), 0u);
    EXPECT_EQ(wdmhost::PoolInUse(wdmhost::PoolTag("Wdm ")).blocks, 0u);
}

}  // namespace
}  // namespace corekit_test
