// The fault matrix of the download: the camera pulled at every transfer
// boundary and in the middle of a multi-block reply, short replies, a halted IN
// pipe, a reply of the wrong type, a camera that keeps restarting, a full disk,
// a folder that cannot be written, and names that try to leave the folder.
// Every case checks the same things: the run ends the way it should with the
// exact count, every picture that left the camera is a complete JPEG on the
// disk, nothing partial is left behind, and the same Camera and host download
// cleanly once the camera is back.
#include "disk_faults.h"
#include "fault_rig.h"
#include "platform/wdm/host.h"

#include <optional>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace faults;

namespace {

constexpr std::uint8_t kGetImage = 0x11;
constexpr std::uint8_t kDeleteFile = 0x22;

// Where each picture's reply ends in a clean run's transfers: the index of the
// picture's last read.
std::vector<int> LastReadOfEachPicture(const std::vector<TransferRecord>& transfers) {
    std::vector<int> last;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        const TransferRecord& t = transfers[i];
        if (t.direction == TRANSFER_WRITE && t.code == kGetImage) last.push_back(-1);
        if (t.direction == TRANSFER_READ && !last.empty()) last.back() = static_cast<int>(i);
    }
    return last;
}

unsigned PicturesReadBefore(const std::vector<int>& lastRead, int k) {
    return static_cast<unsigned>(
        std::count_if(lastRead.begin(), lastRead.end(), [k](int last) { return last < k; }));
}

// Root writes into read-only folders through CAP_DAC_OVERRIDE. While this lives,
// the calling thread runs without it in its effective set (it stays permitted, so
// it comes back afterwards), and the folder's permissions hold as for any user.
class WithoutPermissionOverride {
  public:
    WithoutPermissionOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutPermissionOverride() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;
    bool Active() const { return active_; }

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

const char* EndName(jobs::DownloadEnd end) {
    switch (end) {
        case jobs::DownloadEnd::Complete:
            return "Complete";
        case jobs::DownloadEnd::Cancelled:
            return "Cancelled";
        case jobs::DownloadEnd::FetchFailed:
            return "FetchFailed";
        case jobs::DownloadEnd::SaveFailed:
            return "SaveFailed";
        case jobs::DownloadEnd::DeleteFailed:
            return "DeleteFailed";
    }
    return "?";
}

// The transfers of a clean download of `pictures` pictures.
std::vector<TransferRecord> CleanTransfers(int pictures, bool deleteAfter) {
    FaultRig rig(pictures);
    const DownloadRun run = rig.Download(deleteAfter);
    EXPECT_EQ(run.result.end, jobs::DownloadEnd::Complete);
    return run.transfers;
}

}  // namespace

// The cable is pulled just before transfer k and stays out: the transfer and
// every later one fail, the count is the pictures read before k, and a picture
// whose delete could not be sent is on the disk and still on the camera.
TEST(FaultMatrix, CameraPulledAtEveryTransferBoundary) {
    constexpr int kPictures = 3;
    for (const bool deleteAfter : {true, false}) {
        const std::vector<TransferRecord> clean = CleanTransfers(kPictures, deleteAfter);
        ASSERT_EQ(clean.size(), kPictures * (deleteAfter ? 5u : 4u))
            << "a command, three blocks and (with delete) the delete per picture";
        const std::vector<int> lastRead = LastReadOfEachPicture(clean);
        for (int k = 0; k <= static_cast<int>(clean.size()); ++k) {
            SCOPED_TRACE(::testing::Message() << "pulled before transfer " << k << " of "
                                              << clean.size() << ", delete " << deleteAfter);
            FaultRig rig(kPictures);
            rig.hook = [&rig, k](int index, std::uint8_t, const std::uint8_t*) {
                if (index == k) rig.Unplug();
            };
            const DownloadRun run = rig.Download(deleteAfter);
            const bool atEnd = k == static_cast<int>(clean.size());
            const bool atDelete =
                !atEnd && clean[k].code == kDeleteFile && clean[k].direction == TRANSFER_WRITE;
            const jobs::DownloadEnd expected = atEnd      ? jobs::DownloadEnd::Complete
                                               : atDelete ? jobs::DownloadEnd::DeleteFailed
                                                          : jobs::DownloadEnd::FetchFailed;
            EXPECT_STREQ(EndName(run.result.end), EndName(expected));
            EXPECT_EQ(run.result.done, PicturesReadBefore(lastRead, k));
            EXPECT_EQ(run.result.total, static_cast<unsigned>(kPictures));
            if (atDelete) {
                EXPECT_NE(run.result.error.find("cannot delete IMG000"), std::string::npos)
                    << run.result.error;
            }
            FaultRig::ExpectNothingLost(run);
            rig.ExpectCleanDownloadAfterReplug();
        }
    }
}

// The cable is out for half a second, which the transport's retries of the
// pipe's opening outlast: a command or a delete goes through once the camera
// is back, while a reply the camera was sending is lost with its restart.
TEST(FaultMatrix, BriefUnplugAtEveryTransferBoundary) {
    constexpr int kPictures = 3;
    const std::vector<TransferRecord> clean = CleanTransfers(kPictures, true);
    const std::vector<int> lastRead = LastReadOfEachPicture(clean);
    for (int k = 0; k < static_cast<int>(clean.size()); ++k) {
        SCOPED_TRACE(::testing::Message() << "out for 500 ms before transfer " << k);
        FaultRig rig(kPictures);
        rig.hook = [&rig, k](int index, std::uint8_t, const std::uint8_t*) {
            if (index == k) rig.Unplug(500);
        };
        const DownloadRun run = rig.Download(true);
        if (clean[k].direction == TRANSFER_WRITE) {
            EXPECT_STREQ(EndName(run.result.end), "Complete") << run.result.error;
            EXPECT_EQ(run.result.done, static_cast<unsigned>(kPictures));
            EXPECT_TRUE(run.onCameraAfter.empty());
        } else {
            EXPECT_STREQ(EndName(run.result.end), "FetchFailed");
            EXPECT_EQ(run.result.done, PicturesReadBefore(lastRead, k));
        }
        FaultRig::ExpectNothingLost(run);
        rig.ExpectCleanDownloadAfterReplug();
    }
}

// The camera drops off the bus part-way through a ten-block reply: inside the
// first 4096-byte segment, at segment and block boundaries, and in the last
// block; of the first picture and of the second.
TEST(FaultMatrix, CameraLostInTheMiddleOfAMultiBlockReply) {
    constexpr long long kReply = 10 * 0x8000;  // a VGA picture: a ten-block reply
    const struct {
        long long afterBytes;
        unsigned done;
    } cases[] = {
        {0, 0},
        {1, 0},
        {4095, 0},
        {4096, 0},
        {0x8000 - 1, 0},
        {0x8000, 0},
        {5 * 0x8000 + 2048, 0},
        {kReply - 1, 0},
        {kReply + 0x8000 + 7, 1},
        {2 * kReply - 4096, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "off the bus after " << c.afterBytes << " bytes");
        FaultRig rig(3, 1);
        rig.hook = [&rig, &c](int index, std::uint8_t, const std::uint8_t*) {
            if (index != 0) return;
            rig.model->With(
                [&](sim::ModelState& s) { s.faults.disconnectAfterBytes = c.afterBytes; });
        };
        const DownloadRun run = rig.Download(true);
        EXPECT_STREQ(EndName(run.result.end), "FetchFailed");
        EXPECT_EQ(run.result.done, c.done);
        EXPECT_EQ(run.onCameraAfter.size(), 3u - c.done);
        FaultRig::ExpectNothingLost(run);
        rig.ExpectCleanDownloadAfterReplug();
    }
}

// The cable is pulled while the driver's request is in flight: after bulk
// segment j of the download, from the thread that carries the segment, so the
// removal reaches the driver while it still holds the request.
TEST(FaultMatrix, CablePulledBetweenTheSegmentsOfARequest) {
    // A VGA picture: its command (1 segment), its reply (80 segments of 4096
    // bytes), its delete (1 segment).
    const struct {
        int afterSegment;
        const char* end;
        unsigned done;
    } cases[] = {
        {0, "FetchFailed", 0},    // the command went out, the reply is lost
        {1, "FetchFailed", 0},    // the first segment of the reply
        {7, "FetchFailed", 0},    // the end of the first block
        {8, "FetchFailed", 0},    // the first segment of the second block
        {44, "FetchFailed", 0},   // the middle of the sixth block
        {79, "FetchFailed", 0},   // one segment before the end of the reply
        {80, "DeleteFailed", 1},  // the whole reply: saved, the delete cannot go out
        {81, "FetchFailed", 1},   // after the delete
        {83, "FetchFailed", 1},   // in the second picture's reply
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pulled after segment " << c.afterSegment);
        FaultRig rig(2, 1);
        rig.segmentHook = [&rig, &c](int index, std::uint8_t, std::uint32_t) {
            if (index == c.afterSegment) rig.model->Unplug();
        };
        const DownloadRun run = rig.Download(true);
        rig.host.Settle();
        EXPECT_STREQ(EndName(run.result.end), c.end) << run.result.error;
        EXPECT_EQ(run.result.done, c.done);
        EXPECT_EQ(run.onCameraAfter.size(), 2u - (c.afterSegment >= 81 ? 1u : 0u));
        FaultRig::ExpectNothingLost(run);
        rig.ExpectCleanDownloadAfterReplug();
    }
}

// Faults of the camera's replies, armed just before the get-image command of
// the second picture: the first picture is saved and deleted, the second stays
// on the camera, and the camera answers normally afterwards.
TEST(FaultMatrix, RepliesThatGoWrong) {
    const struct {
        const char* what;
        void (*arm)(sim::Faults&);
        unsigned done;
    } cases[] = {
        {"reply cut to nothing", [](sim::Faults& f) { f.shortReplyBytes = 0; }, 1},
        {"reply cut to 100 bytes", [](sim::Faults& f) { f.shortReplyBytes = 100; }, 1},
        {"reply cut at a segment", [](sim::Faults& f) { f.shortReplyBytes = 4096; }, 1},
        {"reply cut to one block", [](sim::Faults& f) { f.shortReplyBytes = 0x8000; }, 1},
        {"reply one byte short", [](sim::Faults& f) { f.shortReplyBytes = 3 * 0x8000 - 1; }, 1},
        {"IN pipe halted", [](sim::Faults& f) { f.inStalled = true; }, 1},
        {"the read fails", [](sim::Faults& f) { f.failAfterCommand = kGetImage; }, 1},
        {"type 3, a status", [](sim::Faults& f) { f.wrongReplyType = 3; }, 1},
        {"type 0", [](sim::Faults& f) { f.wrongReplyType = 0; }, 1},
        {"type 17, a long status", [](sim::Faults& f) { f.wrongReplyType = 17; }, 1},
        {"type 9, firmware", [](sim::Faults& f) { f.wrongReplyType = 9; }, 1},
        {"type 1, ten blocks of three", [](sim::Faults& f) { f.wrongReplyType = 1; }, 1},
        {"type 255, an unset length", [](sim::Faults& f) { f.wrongReplyType = 255; }, 1},
        {"command lost four times",
         [](sim::Faults& f) {
             f.failCommand = kGetImage;
             f.failTransfers = 4;
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FaultRig rig(3);
        rig.hook = [&rig, &c](int index, std::uint8_t direction, const std::uint8_t* data) {
            if (index == 5 && direction == TRANSFER_WRITE && data[0] == kGetImage) {
                rig.model->With([&](sim::ModelState& s) { c.arm(s.faults); });
            }
        };
        const DownloadRun run = rig.Download(true);
        EXPECT_STREQ(EndName(run.result.end), "FetchFailed");
        EXPECT_EQ(run.result.done, c.done);
        EXPECT_EQ(run.onCameraAfter.size(), 3u - c.done);
        EXPECT_EQ(jobs::ShortRunMessage(run.result.done, run.result.total),
                  "Error: Only 1 of 3 images downloaded");
        FaultRig::ExpectNothingLost(run);
        // No replug: the same camera, still on the bus, serves the next download.
        // Faults armed but not struck are dropped; a halted pipe stays halted
        // until the program resets it.
        rig.model->With([](sim::ModelState& s) {
            const bool halted = s.faults.inStalled;
            s.faults = sim::Faults{};
            s.faults.inStalled = halted;
        });
        const DownloadRun again = rig.Download(true);
        EXPECT_STREQ(EndName(again.result.end), "Complete") << again.result.error;
        EXPECT_EQ(again.result.done, 2u);
        FaultRig::ExpectNothingLost(again);
    }
}

// The kernel side runs out of memory for a request: the driver's transfer
// context or the mapping of a segment. A get-image command is sent again (it
// is tried four times), so the run goes on; a read is not, so the run ends
// with the exact count and the picture stays on the camera.
TEST(FaultMatrix, TheDriverRunsOutOfResources) {
    const struct {
        const char* what;
        int beforeTransfer;  // 5: the second picture's command; 6: its first block
        void (*inject)();
        const char* end;
        unsigned done;
    } cases[] = {
        {"no transfer context for the command", 5,
         [] { wdmhost::FailPoolAllocations(1, wdmhost::PoolTag("Wdm ")); }, "Complete", 3},
        {"no mapping for the command", 5, [] { wdmhost::FailMdlMappings(1); }, "Complete", 3},
        {"no transfer context for a block", 6,
         [] { wdmhost::FailPoolAllocations(1, wdmhost::PoolTag("Wdm ")); }, "FetchFailed", 1},
        {"no mapping for a block", 6, [] { wdmhost::FailMdlMappings(1); }, "FetchFailed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FaultRig rig(3);
        rig.hook = [&c](int index, std::uint8_t, const std::uint8_t*) {
            if (index == c.beforeTransfer) c.inject();
        };
        const DownloadRun run = rig.Download(true);
        EXPECT_STREQ(EndName(run.result.end), c.end);
        EXPECT_EQ(run.result.done, c.done);
        EXPECT_EQ(run.onCameraAfter.size(), 3u - c.done);
        FaultRig::ExpectNothingLost(run);
        rig.ExpectCleanDownloadAfterReplug();
    }
}

// A halted IN pipe is cleared after the failed reply, so the camera answers the
// next command without being replugged.
TEST(FaultMatrix, AHaltedInPipeIsClearedForTheNextCommand) {
    FaultRig rig(2);
    rig.hook = [&rig](int index, std::uint8_t, const std::uint8_t*) {
        if (index == 1) rig.model->With([](sim::ModelState& s) { s.faults.inStalled = true; });
    };
    const DownloadRun run = rig.Download(true);
    EXPECT_STREQ(EndName(run.result.end), "FetchFailed");
    EXPECT_EQ(run.result.done, 0u);
    EXPECT_FALSE(rig.model->With([](sim::ModelState& s) { return s.faults.inStalled; }));
    EXPECT_EQ(rig.camera->Transport().GetEndpointStatus(0x81), 0);
    const DownloadRun again = rig.Download(true);
    EXPECT_STREQ(EndName(again.result.end), "Complete");
    EXPECT_EQ(again.result.done, 2u);
    FaultRig::ExpectNothingLost(again);
}

// A camera that browns out whenever it sends a reply, and comes back after a
// restart each time: no picture arrives, none is deleted, and once it is
// steady again the download completes.
TEST(FaultMatrix, ACameraThatKeepsRestarting) {
    for (const int restartMs : {100, 700, 3000}) {
        SCOPED_TRACE(::testing::Message() << "back after " << restartMs << " ms");
        FaultRig rig(3);
        rig.model->With([&](sim::ModelState& s) { s.restartDelayMs = restartMs; });
        rig.hook = [&rig](int, std::uint8_t, const std::uint8_t*) {
            rig.model->With([](sim::ModelState& s) {
                if (s.faults.disconnectAfterBytes < 0) s.faults.disconnectAfterBytes = 20000;
            });
        };
        const DownloadRun run = rig.Download(true);
        EXPECT_STREQ(EndName(run.result.end), "FetchFailed");
        EXPECT_EQ(run.result.done, 0u);
        EXPECT_GE(rig.model->With([](sim::ModelState& s) { return s.restarts; }), 0);
        EXPECT_EQ(run.onCameraAfter.size(), 3u);
        FaultRig::ExpectNothingLost(run);
        rig.ExpectCleanDownloadAfterReplug();
    }
}

// The disk fills up while a picture is written: that picture stays on the
// camera, no partial file is left, and the ones before it are complete.
TEST(FaultMatrix, DiskFullWhileSaving) {
    const struct {
        int failingFile;
        long bytesThatFit;
        bool keepRaw;
        unsigned done;
    } cases[] = {
        {1, 0, false, 0},     // nothing fits
        {1, 1000, false, 0},  // the first JPEG breaks off
        {2, 5000, false, 1},  // the second one does
        {3, 0, false, 2},     // the last one
        {1, 70000, true, 0},  // the first picture's raw reply
        {4, 2000, true, 1},   // the second picture's JPEG, its raw reply written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "file " << c.failingFile << " full after "
                                          << c.bytesThatFit << " bytes, raw " << c.keepRaw);
        FaultRig rig(3);
        jobs::SetSafeWriteCalls(FullDiskAt(c.failingFile, c.bytesThatFit));
        const DownloadRun run = rig.Download(true, c.keepRaw);
        jobs::SetSafeWriteCalls({});
        EXPECT_STREQ(EndName(run.result.end), "SaveFailed");
        EXPECT_EQ(run.result.done, c.done);
        EXPECT_NE(run.result.error.find("No space left on device"), std::string::npos)
            << run.result.error;
        EXPECT_EQ(run.onCameraAfter.size(), 3u - c.done);
        FaultRig::ExpectNothingLost(run, c.keepRaw);
        rig.ExpectCleanDownloadAfterReplug();
    }
}

// A write that moves nothing is a full disk, not a reason to try forever.
TEST(FaultMatrix, WritesThatMoveNothing) {
    FaultRig rig(2);
    jobs::SetSafeWriteCalls(WritesMoveNothing());
    const DownloadRun run = rig.Download(true);
    jobs::SetSafeWriteCalls({});
    EXPECT_STREQ(EndName(run.result.end), "SaveFailed");
    EXPECT_EQ(run.result.done, 0u);
    EXPECT_NE(run.result.error.find("No space left on device"), std::string::npos)
        << run.result.error;
    EXPECT_EQ(run.onCameraAfter.size(), 2u);
    FaultRig::ExpectNothingLost(run);
    rig.ExpectCleanDownloadAfterReplug();
}

// A target folder that cannot be written: nothing is saved and nothing leaves
// the camera. Root writes into a read-only folder regardless, so the refusal
// comes through the save layer's calls; a real read-only folder is tried too
// when the tests do not run as root.
TEST(FaultMatrix, ReadOnlyTargetFolder) {
    FaultRig rig(3);
    jobs::SetSafeWriteCalls(ReadOnlyFolder());
    const DownloadRun run = rig.Download(true);
    jobs::SetSafeWriteCalls({});
    EXPECT_STREQ(EndName(run.result.end), "SaveFailed");
    EXPECT_EQ(run.result.done, 0u);
    EXPECT_NE(run.result.error.find("Permission denied"), std::string::npos) << run.result.error;
    EXPECT_EQ(run.onCameraAfter.size(), 3u);
    FaultRig::ExpectNothingLost(run);
    rig.ExpectCleanDownloadAfterReplug();
}

TEST(FaultMatrix, ReadOnlyTargetFolderOnTheDisk) {
    std::optional<WithoutPermissionOverride> asUser;
    if (::geteuid() == 0 && !asUser.emplace().Active()) {
        GTEST_SKIP() << "running as root without the right to give up CAP_DAC_OVERRIDE; "
                        "ReadOnlyTargetFolder covers the refusal through the save layer";
    }
    FaultRig rig(3);
    // The download folder is made read-only as soon as the download starts.
    rig.hook = [&rig](int index, std::uint8_t, const std::uint8_t*) {
        if (index != 0) return;
        for (const auto& e : fs::directory_iterator(rig.imageFolder)) {
            fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_exec);
        }
    };
    const DownloadRun run = rig.Download(true);
    EXPECT_STREQ(EndName(run.result.end), "SaveFailed");
    EXPECT_EQ(run.result.done, 0u);
    EXPECT_NE(run.result.error.find("Permission denied"), std::string::npos) << run.result.error;
    EXPECT_EQ(run.onCameraAfter.size(), 3u);
    FaultRig::ExpectNothingLost(run);
    fs::permissions(run.folder, fs::perms::owner_all);
    asUser.reset();
    rig.ExpectCleanDownloadAfterReplug();
}

// Names from a type-17 status that try to leave the folder, hide the file or
// carry control characters: every picture lands inside the download folder
// under a plain name, and nothing is written anywhere else.
TEST(FaultMatrix, CameraNamesThatTryToLeaveTheFolder) {
    const struct {
        const char* cameraName;
        const char* file;
    } cases[] = {
        {"../../X.RAW", "___.._X.JPG"},
        {"..\\..\\Y.RAW", "___.._Y.JPG"},
        {"A/B.RAW", "A_B.RAW.JPG"},
        {"/ETC.RAW", "_ETC.RA.JPG"},
        {"..RAW", "__RAW.JPG"},
        {"\x1b[2J.RAW", "_[2J.RA.JPG"},
        {"C:\x7f\x01.RAW", "C___.RA.JPG"},
        {".HIDDEN.RAW", "_HIDDEN.JPG"},
    };
    FaultRig rig(0, 2, 17);
    for (const auto& c : cases) {
        sim::StoredPicture p;
        p.name = c.cameraName;
        p.scene = sim::MakeBuiltInScene("gradient");
        ASSERT_TRUE(rig.model->AddPicture(1, p)) << c.cameraName;
    }
    const DownloadRun run = rig.Download(true);
    EXPECT_STREQ(EndName(run.result.end), "Complete") << run.result.error;
    EXPECT_EQ(run.result.done, std::size(cases));
    const std::set<std::string> files = FilesIn(run.folder);
    for (const auto& c : cases) {
        EXPECT_EQ(files.count(c.file), 1u) << c.cameraName;
    }
    for (const auto& f : files) {
        EXPECT_NE(f[0], '.') << f;
        for (const char ch : f) {
            EXPECT_TRUE(ch != '/' && ch != '\\' && static_cast<unsigned char>(ch) >= 0x20 &&
                        ch != 0x7f)
                << f;
        }
        EXPECT_TRUE(DecodesAsJpeg(run.folder / f)) << f;
    }
    EXPECT_EQ(FilesIn(rig.imageFolder), std::set<std::string>{run.folder.filename()})
        << "nothing beside the download folder";
    EXPECT_FALSE(fs::exists(rig.imageFolder.parent_path() / "X.JPG"));
    EXPECT_TRUE(run.onCameraAfter.empty());
}
