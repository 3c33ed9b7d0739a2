// IRQL, spin locks, events, fast mutexes and work items, with the verifier's rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wdm.h>

#include "platform/wdm/host.h"
#include "platform/wdm/verifier.h"

#include <atomic>
#include <thread>
#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Checks the kernel synchronisation primitives by running them on ordinary host threads. Exclusion
// is shown with plain counters that come out short if two threads ever overlap, and IRQL is read
// before, during and after a lock is held. Tests that break a rule on purpose read the verifier's
// reports, then bring the locks and IRQL back to a normal state. Work items hand their results
// back through globals, which are read only after the queue has been flushed.
TEST(SpinLockTest, RaisesToDispatchAndRestoresTheCallersIrql) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Release lowers IRQL to the value passed in, so it must be the one saved by the matching
    // acquire.
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLockTest, ExcludesOtherThreads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                // Reading and writing in separate steps makes a lost update likely if the lock
                // fails. Four threads of 20000 rounds must give exactly 80000.
                long v = counter;
                counter = v + 1;
                KeReleaseSpinLock(&lock, old);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(SpinLockTest, VerifierReportsWrongIrqlReleaseAndLocksNeverReleased) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeLowerIrql(PASSIVE_LEVEL);  // a driver lowering IRQL while holding the lock
    // This form leaves IRQL alone, so the release happens at level 0 and is reported as such. The
    // lock is still let go, which allows the acquire below.
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_THAT(
        wdmverifier::TakeViolations(),
        ElementsAre(HasSubstr("released at IRQL 0 (it must be released at DISPATCH_LEVEL)")));

    KeAcquireSpinLock(&lock, &old);
    // One acquire left open gives two reports: the held lock and the raised IRQL.
    auto end = wdmverifier::CheckEndOfTest();
    ASSERT_EQ(end.size(), 2u);
    EXPECT_THAT(end[0], HasSubstr("never released"));
    EXPECT_THAT(end[1], HasSubstr("the test ended at IRQL 2"));
    // Ensures the release runs at DISPATCH_LEVEL, as the verifier demands. It overwrites old, so
    // the release names PASSIVE_LEVEL itself.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
}

TEST(EventTest, NotificationStaysSetSynchronisationReleasesOneWaiter) {
    KEVENT notification, synchronisation;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronisation, SynchronizationEvent, FALSE);
    LARGE_INTEGER zero;
    // A zero timeout polls: the wait returns at once with STATUS_TIMEOUT if the event is not set.
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero),
              STATUS_TIMEOUT);
    KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&synchronisation, IO_NO_INCREMENT, FALSE);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero),
                  STATUS_SUCCESS);
    }
    // A successful wait resets a synchronisation event, so the same poll then times out.
    EXPECT_EQ(KeWaitForSingleObject(&synchronisation, Executive, KernelMode, FALSE, &zero),
              STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&synchronisation, Executive, KernelMode, FALSE, &zero),
              STATUS_TIMEOUT);
}

TEST(EventTest, WaiterWakesWhenAnotherThreadSetsTheEvent) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::thread setter([&] {
        LARGE_INTEGER delay;
        // Negative means relative, in units of 100 ns: 10 per microsecond, times 1000, times 20
        // gives 200000 units.
        delay.QuadPart = -10 * 1000 * 20;  // 20 ms
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    // There is no timeout, so only the setter can end this wait. A notification event stays set,
    // so it does not matter which thread gets there first.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    setter.join();
}

TEST(EventTest, WaitAtDispatchLevelIsAViolation) {
    KEVENT event;
    // Starts signalled so that the wait need not block; waiting without a zero timeout at this
    // level breaks the rule even so.
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    KeLowerIrql(old);
    EXPECT_THAT(wdmverifier::TakeViolations(), ElementsAre(HasSubstr("at IRQL 2")));
}

TEST(FastMutexTest, RunsAtApcLevelAndExcludes) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                ExAcquireFastMutex(&mutex);
                EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
                // Not atomic, so only the mutex protects it: three threads of 5000 rounds must
                // give 15000.
                ++counter;
                ExReleaseFastMutex(&mutex);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 15000);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Sums the amounts passed to Work, not the calls: one run with 3 gives 3, and a second would give
// 6.
std::atomic<int> gWorkRuns{0};
// Starts at a level Work is not expected to see, so reading PASSIVE_LEVEL later shows that Work
// stored it.
KIRQL gWorkIrql = HIGH_LEVEL;

VOID Work(PVOID parameter) {
    gWorkIrql = KeGetCurrentIrql();
    gWorkRuns += *static_cast<int*>(parameter);
}

TEST(WorkItemTest, RunsAtPassiveLevelOnTheWorkerThread) {
    WORK_QUEUE_ITEM item;
    int amount = 3;
    ExInitializeWorkItem(&item, Work, &amount);
    KIRQL old;
    // Queued from DISPATCH_LEVEL to show that Work does not inherit the caller's IRQL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ExQueueWorkItem(&item, DelayedWorkQueue);
    KeLowerIrql(old);
    // The item and its amount live on this stack, so the work must finish before the test returns,
    // and before the globals are read.
    wdmhost::FlushWorkItems();
    EXPECT_EQ(gWorkRuns.load(), 3);
    EXPECT_EQ(gWorkIrql, PASSIVE_LEVEL);
}

TEST(InterlockedTest, ExchangeAndCompareExchange) {
    LONG value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    // The comparand comes last: 8 does not match 9, so nothing is stored. The next call matches
    // and stores 1. Both return the old value 9, so success shows only by comparing the result
    // with the comparand.
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 8), 9);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 9), 9);
    EXPECT_EQ(value, 1);
    int a = 0, b = 0;
    PVOID slot = &a;
    EXPECT_EQ(InterlockedExchangePointer(&slot, &b), &a);
    EXPECT_EQ(slot, &b);
}

}  // namespace
