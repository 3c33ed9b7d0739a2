/*
 * Sends the simulated camera its command blocks and checks the reply bytes, the stored state and
 * the presence events that follow. Most tests go through ModelHost: they set up the model under
 * With, send a command, then read the reply or look at the state again. Time is ModelHost::now,
 * which moves when a test assigns it, so a restart delay passes without waiting. The last test
 * instead builds a bare CameraModel and uses real threads, because it is about locking between a
 * listener call and its replacement.
 */
#include "camera/camera_state.h"
#include "camera/camera_transport.h"
#include "model_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Needs at least 12 bytes of reply: byte 0 is the type and bytes 8 to 11 hold a little-endian
// 32-bit length. The top byte is widened to unsigned before its shift, so a value of 0x80 or more
// does not run into the sign bit of an int.
std::uint32_t ExpectedBlocks(const std::vector<std::uint8_t>& reply) {
    const auto length = static_cast<std::int32_t>(reply[8] | (reply[9] << 8) | (reply[10] << 16) |
                                                  (static_cast<std::uint32_t>(reply[11]) << 24));
    return ReplyBlockCount(reply[0], length);
}

}  // namespace

TEST(CameraModel, StatusRepliesDecodeToTheModelsStorageAndSettings) {
    // Both layouts must decode to the same settings. Type 3 is one 0x8000-byte block that lists
    // picture numbers, type 17 is two blocks that list names.
    for (std::uint8_t type : {3, 17}) {
        ModelHost host;
        host.model.With([&](sim::ModelState& s) {
            s.statusType = type;
            s.card.present = true;
            s.versionCode = 8279;
            s.beep = 1;
            s.resolution = 2;
            s.lowLightLockout = 24;
            s.autoShutoff = 40;
        });
        // Number 7 goes in before 3 on purpose. The type 3 reply is expected in rising order (3,
        // 7), while type 17 still has picture 7 in its first place.
        host.model.AddPicture(1, {7, "", nullptr, {}});
        host.model.AddPicture(1, {3, "", nullptr, {}});
        host.model.AddPicture(2, {9, "DSC1.JPG", nullptr, {}});
        // Set after the pictures are added, so the value checked is 12 whatever adding them did to
        // the counter.
        host.model.With([](sim::ModelState& s) { s.fileCounter = 12; });
        const auto reply = host.Ask(0x12);
        ASSERT_EQ(reply.size(), (type == 3 ? 1u : 2u) * 0x8000) << int(type);
        CameraState state;
        ASSERT_TRUE(state.DecodeStatus(reply.data(), reply.size())) << int(type);
        ASSERT_EQ(state.areaCount, 2);
        EXPECT_EQ(state.areas[0].storageType, 1);
        EXPECT_EQ(state.areas[0].imageCount, 2);
        // The free count falls with the pictures held: 38 beside two pictures in the first area,
        // 199 beside one in the second.
        EXPECT_EQ(state.areas[0].freeCount, 38);
        // Storage 2 of the model is expected as storage type 100 after decoding, while storage 1
        // stays 1.
        EXPECT_EQ(state.areas[1].storageType, 100);
        EXPECT_EQ(state.areas[1].freeCount, 199);
        if (type == 3) {
            EXPECT_EQ(state.areas[0].imageNumbers[0], 3);
            EXPECT_EQ(state.areas[0].imageNumbers[1], 7);
        } else {
            EXPECT_STREQ(state.areas[0].imageNames[0], "IMG0007.RAW");
            EXPECT_STREQ(state.areas[1].imageNames[0], "DSC1.JPG");
        }
        EXPECT_EQ(state.beep, 1);
        // The model was given 2 and the decoded field reads 0, so the two numbers are not
        // interchangeable, unlike beep or the lockout.
        EXPECT_EQ(state.resolution, 0);
        EXPECT_EQ(state.fileCounter, 12);
        EXPECT_EQ(state.lowLightLockout, 24);
        EXPECT_EQ(state.autoShutoff, 40);
        EXPECT_EQ(state.versionCode, 8279);
    }
}

TEST(CameraModel, EveryReplyHasTheBlockCountItsTypeCallsFor) {
    ModelHost host;
    // One picture with a scene must exist first, or the request for IMG0001.RAW below would get
    // the same type 0 reply as NONE.
    host.model.AddPictures(1, 1, {sim::MakeBuiltInScene("gradient")});
    // The checks at the end pick replies by position, so a new command belongs at the end of this
    // list.
    const std::vector<std::vector<std::uint8_t>> replies = {
        host.Ask(0x12),
        host.Ask(0x15),
        host.Ask(0x31, 1),
        host.Ask(0x29, 1),
        host.Ask(0x30, 1),
        host.Ask(0x11, 1, 0, "IMG0001.RAW"),
        host.Ask(0x11, 1, 0, "NONE"),
    };
    for (const auto& r : replies) {
        ASSERT_FALSE(r.empty());
        // A reply is padded to whole 0x8000-byte blocks, and the count worked out from its own
        // type and length must match the bytes received.
        EXPECT_EQ(r.size(), ExpectedBlocks(r) * 0x8000u) << int(r[0]);
    }
    EXPECT_EQ(replies[1][0], 4);
    EXPECT_EQ(replies[1][3], 7);
    EXPECT_EQ(replies[2][3], 0x35);
    // Byte 256 is the first one after the header; 0 here means good stored firmware, as the reboot
    // test shows by getting 1 for bad.
    EXPECT_EQ(replies[3][256], 0);
    EXPECT_EQ(replies[5][0], 1);  // VGA picture
    EXPECT_EQ(replies[6][0], 0);  // no such picture
}

TEST(CameraModel, CommandsMayArriveInPiecesAndRepliesLeaveInPieces) {
    ModelHost host;
    const std::uint8_t block[16] = {0x23, 0, 0};
    // The 16-byte block arrives as 5 + 11 bytes, and the model must join the pieces before acting
    // on command 0x23.
    host.model.BulkOut(block, 5);
    host.model.BulkOut(block + 5, 11);
    EXPECT_EQ(host.model.With([](sim::ModelState& s) { return s.beep; }), 0);
    host.Command(0x12);
    const auto pieces = host.ReadAll(4096);
    host.Command(0x12);
    const auto whole = host.ReadAll();
    // Eight reads of 4096 bytes must give the same 0x8000 bytes as one large read. This also
    // relies on a status request not changing what the next one reports.
    EXPECT_EQ(pieces, whole);
    std::uint8_t buffer[16];
    // With the reply drained, a further read times out; it does not return Ok with no data.
    EXPECT_EQ(host.model.BulkIn(buffer, sizeof buffer).status, sim::IoStatus::Timeout);
}

TEST(CameraModel, LateSettingsAreIgnoredByOldFirmwareAndLoaderRefusesStorageCommands) {
    ModelHost host;
    // The lockout is cleared first so that an accepted 24 would show. The shutoff already stands
    // at 40, so an accepted 0 would show as well.
    host.model.With([](sim::ModelState& s) {
        s.versionCode = 8278;
        s.lowLightLockout = 0;
    });
    host.Command(0x45, 0, 24);
    host.Command(0x46, 0, 0);
    host.model.With([](sim::ModelState& s) {
        EXPECT_EQ(s.lowLightLockout, 0);
        EXPECT_EQ(s.autoShutoff, 40);
    });
    host.model.AddPictures(1, 2, {});
    // Set after the pictures are added. From here the delete command 0x18 must leave both in
    // place, and a request for an existing name gets a type 0 reply.
    host.model.With([](sim::ModelState& s) { s.bootLoader = true; });
    host.Command(0x18, 1);
    EXPECT_EQ(host.model.With([](sim::ModelState& s) { return s.internal.pictures.size(); }), 2u);
    EXPECT_EQ(host.Ask(0x11, 1, 0, "IMG0001.RAW")[0], 0);
}

TEST(CameraModel, DeleteFileByNameAndDeleteAll) {
    ModelHost host;
    host.model.AddPictures(1, 3, {});
    host.Command(0x22, 1, 0, "IMG0002.RAW");
    host.model.With([](sim::ModelState& s) {
        ASSERT_EQ(s.internal.pictures.size(), 2u);
        // Deleting by name does not renumber: 1, 2, 3 becomes 1, 3.
        EXPECT_EQ(s.internal.pictures[0].number, 1);
        EXPECT_EQ(s.internal.pictures[1].number, 3);
    });
    host.Command(0x19, 1, 1);
    EXPECT_TRUE(host.model.With([](sim::ModelState& s) { return s.internal.pictures.empty(); }));
}

// The model keeps a path-like name byte for byte, both in the status list and when matching a
// request. The name has 11 characters, so it fits the 13 bytes a command block leaves for it.
TEST(CameraModel, NamesThatTryToEscapeAFolderAreServedAsStored) {
    ModelHost host;
    // Type 17 is chosen because its reply carries names; type 3 would give numbers.
    host.model.With([](sim::ModelState& s) { s.statusType = 17; });
    host.model.AddPicture(1, {0, "../../ev.SH", nullptr, {}});
    const auto status = host.Ask(0x12);
    CameraState state;
    ASSERT_TRUE(state.DecodeStatus(status.data(), status.size()));
    EXPECT_STREQ(state.areas[0].imageNames[0], "../../ev.SH");
    EXPECT_EQ(host.Ask(0x11, 1, 0, "../../ev.SH")[0], 1);
}

TEST(CameraModel, FirmwareWriteRestartsRunningTheNewImage) {
    ModelHost host;
    std::vector<bool> events;
    host.model.SetPresenceListener([&](bool present) { events.push_back(present); });
    host.model.With([](sim::ModelState& s) { s.restartDelayMs = 500; });
    std::vector<std::uint8_t> image(0x8000);
    // Mixing in the high byte makes the 128 pages of 256 bytes differ from one another, so a lost
    // or swapped piece shows up. Offset 0 gives 0, while offset 0x100 gives 1.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    // After this command the model takes the following OUT data as the image, here 32768 bytes in
    // eight transfers of 4096.
    host.Command(0x26, 1, 0);
    for (std::size_t at = 0; at < image.size(); at += 4096) {
        ASSERT_EQ(host.model.BulkOut(image.data() + at, 4096).status, sim::IoStatus::Ok);
    }
    EXPECT_FALSE(host.model.IsPresent());
    EXPECT_EQ(events, std::vector<bool>{false});
    // The delay runs from time 0, where the last piece arrived: the camera is still away at 499
    // and back at exactly 500.
    host.now = 499;
    EXPECT_FALSE(host.model.IsPresent());
    host.now = 500;
    // Assigning now calls nothing in the model, so keep this call ahead of the events check; it
    // lets the model see the new time.
    EXPECT_TRUE(host.model.IsPresent());
    EXPECT_EQ(events, (std::vector<bool>{false, true}));
    const auto read = host.Ask(0x30, 1);
    // The stored image follows a 256-byte header in the 0x30 reply.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), read.begin() + 256));
    host.model.With([&](sim::ModelState& s) {
        EXPECT_EQ(s.runningFirmware, image);
        EXPECT_FALSE(s.bootLoader);
        EXPECT_EQ(s.firmwareWrites, 1);
    });
}

TEST(CameraModel, RebootLeavesTheBootLoaderOnlyWithGoodStoredFirmware) {
    const struct {
        bool good;
        bool stuck;
        bool loaderAfter;
    } cases[] = {{true, false, false}, {false, false, true}, {true, true, true}};
    for (const auto& c : cases) {
        ModelHost host;
        host.model.With([&](sim::ModelState& s) {
            s.bootLoader = true;
            s.storedFirmwareGood = c.good;
            s.faults.stuckInBootLoader = c.stuck;
            s.restartDelayMs = 100;
        });
        EXPECT_EQ(host.Ask(0x29, 1)[256], c.good ? 0 : 1);
        host.Command(0x28, 1);
        EXPECT_FALSE(host.model.IsPresent());
        host.now += 100;
        EXPECT_TRUE(host.model.IsPresent());
        // Bit 0x80 of status byte 2 reports the boot loader.
        EXPECT_EQ(host.Ask(0x12)[2] & 0x80, c.loaderAfter ? 0x80 : 0) << c.good << c.stuck;
    }
}

// The faults share one host, so each step depends on the earlier ones being used up or cleared. A
// new step must leave the camera present and able to answer.
TEST(CameraModel, InjectedFaults) {
    ModelHost host;
    std::uint8_t buffer[0x8000];
    // Failed transfers.
    host.model.With([](sim::ModelState& s) { s.faults.failTransfers = 1; });
    // The single failure is spent on sending the command, so the next step starts with working
    // transfers.
    EXPECT_EQ(host.Command(0x12).status, sim::IoStatus::Failed);
    // A short reply.
    host.model.With([](sim::ModelState& s) { s.faults.shortReplyBytes = 100; });
    EXPECT_EQ(host.Ask(0x12).size(), 100u);
    // A reply of the wrong type.
    host.model.With([](sim::ModelState& s) { s.faults.wrongReplyType = 4; });
    EXPECT_EQ(host.Ask(0x12)[0], 4);
    // The wrong type applies to one reply; the next is back to the usual 3.
    EXPECT_EQ(host.Ask(0x12)[0], 3);
    // A stalled IN pipe until cleared.
    host.model.With([](sim::ModelState& s) { s.faults.inStalled = true; });
    host.Command(0x12);
    EXPECT_EQ(host.model.BulkIn(buffer, sizeof buffer).status, sim::IoStatus::Stalled);
    host.model.ClearStall();
    // Clearing the stall keeps the pending reply, which is then read in full without repeating the
    // command.
    EXPECT_EQ(host.model.BulkIn(buffer, sizeof buffer).count, 0x8000u);
    // A disconnect part-way through a reply, and the return after the delay.
    host.model.With([](sim::ModelState& s) {
        s.faults.disconnectAfterBytes = 1000;
        s.restartDelayMs = 50;
    });
    host.Command(0x12);
    const sim::IoResult cut = host.model.BulkIn(buffer, sizeof buffer);
    EXPECT_EQ(cut.status, sim::IoStatus::Disconnected);
    // The 1000 bytes that got through are counted even though the status is Disconnected, so a
    // caller must look at both.
    EXPECT_EQ(cut.count, 1000u);
    EXPECT_FALSE(host.model.IsPresent());
    EXPECT_EQ(host.Command(0x12).status, sim::IoStatus::Disconnected);
    host.now += 50;
    EXPECT_TRUE(host.model.IsPresent());
    // A command that fails to arrive, and the transfer after a command.
    host.model.With([](sim::ModelState& s) { s.faults.failCommand = 0x12; });
    // The fault waits for its own command code, so 0x15 passes and leaves it armed for 0x12.
    EXPECT_EQ(host.Command(0x15).status, sim::IoStatus::Ok);
    EXPECT_EQ(host.Command(0x12).status, sim::IoStatus::Failed);
    host.model.With([](sim::ModelState& s) { s.faults.failAfterCommand = 0x12; });
    EXPECT_EQ(host.Command(0x12).status, sim::IoStatus::Ok);
    EXPECT_EQ(host.model.BulkIn(buffer, sizeof buffer).status, sim::IoStatus::Failed);
    // Unplugged until plugged again.
    host.model.Unplug();
    // Far beyond the 50 ms restart delay: an unplugged camera does not come back with time, only
    // through Plug.
    host.now += 100000;
    EXPECT_FALSE(host.model.IsPresent());
    host.model.Plug();
    EXPECT_TRUE(host.model.IsPresent());
}

TEST(CameraModel, CaptureThenGetImageWithStorageZero) {
    ModelHost host;
    EXPECT_EQ(host.Ask(0x11, 0)[0], 0);  // nothing captured yet
    host.model.With([](sim::ModelState& s) {
        s.liveScene = sim::MakeBuiltInScene("skin-sky");
        s.resolution = 2;
    });
    host.Command(0x10);
    const auto reply = host.Ask(0x11, 0);
    EXPECT_EQ(reply[0], 2);  // QVGA
    // QVGA needs 242 x 322 = 77924 samples, which with the 256-byte header takes 2.4 blocks, so 3
    // are sent.
    EXPECT_EQ(reply.size(), 3u * 0x8000);
}

// A listener still running on a transfer's thread holds up its replacement, so
// the owner that clears it (the USB backend as it stops) may then be destroyed.
TEST(CameraModel, ReplacingTheListenerWaitsForACallInFlight) {
    sim::CameraModel model;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false, replaced = false;
    model.SetPresenceListener([&](bool) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        // Waiting gives up m while the listener stays inside its call, so the main thread can take
        // the lock and check.
        cv.wait(lock, [&] { return release; });
    });
    std::thread transfer([&] { model.Unplug(); });
    {
        std::unique_lock lock(m);
        // The replacement must not start until the listener has been entered, or there would be no
        // call in flight to wait for.
        cv.wait(lock, [&] { return entered; });
    }
    std::thread owner([&] {
        model.SetPresenceListener({});
        std::lock_guard lock(m);
        replaced = true;
    });
    // Gives a replacement that does not wait enough time to finish. A slow machine cannot cause a
    // false failure, since release is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        // The check and the release share one lock, so replaced cannot change between them.
        std::lock_guard lock(m);
        EXPECT_FALSE(replaced);
        release = true;
    }
    cv.notify_all();
    owner.join();
    transfer.join();
    EXPECT_TRUE(replaced);
}
