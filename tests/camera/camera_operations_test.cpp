/*
 * Drives Camera over a scripted transport and checks which command blocks it sends, how it reads
 * the replies and which values it keeps. Load gives the camera a status first, because the boot
 * loader flags and the version in it decide which commands are allowed, and then forgets the
 * recorded writes. Replies wait in a queue, so each must be queued before the call that reads it,
 * and one left unread would go to the next reader. Sleeping only adds to a counter, so no test
 * waits in real time.
 */
#include "camera/camera.h"
#include "fake_transport.h"
#include "status_fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

class CameraOps : public ::testing::Test {
  protected:
    void SetUp() override {
        auto t = std::make_unique<FakeTransport>();
        // Taken before the move, after which t is empty. The pointer does not own the transport
        // and is good only as long as the camera keeps it.
        transport = t.get();
        camera = std::make_unique<Camera>("/nonexistent/correction.dat", std::move(t));
        camera->SetSleepFunction([this](int ms) { slept += ms; });
    }

    // Brings the camera to known flags and a known version through a real status refresh. Area 1
    // gets two pictures and area 100 one, which the camera reports as 2 internal and 1 on the
    // card.
    void Load(std::uint8_t flags, std::uint16_t version) {
        StatusFixture f;
        f.flags = flags;
        f.version = version;
        f.areas = {{1, {3, 1}, {}}, {100, {8}, {}}};
        f.internalFree = 5;
        f.cardFree = 50;
        transport->QueueReply(Type3Status(f));
        ASSERT_TRUE(camera->RefreshStatus());
        // Drops the status request itself, so that writes[0] is the first command of the test.
        transport->writes.clear();
    }

    FakeTransport* transport = nullptr;
    std::unique_ptr<Camera> camera;
    int slept = 0;
};

// Every guarded operation, as a call that reports success or failure.
const std::vector<std::pair<const char*, std::function<bool(Camera&)>>>& GuardedOperations() {
    // Built once and shared. GetBatteryLevel returns a number, so its entry counts any level other
    // than 0 as success.
    static const std::vector<std::pair<const char*, std::function<bool(Camera&)>>> ops = {
        {"SetBeep", [](Camera& c) { return c.SetBeep(1); }},
        {"SetResolution", [](Camera& c) { return c.SetResolution(true); }},
        {"SetLowLightLockout", [](Camera& c) { return c.SetLowLightLockout(24); }},
        {"SetAutoShutoff", [](Camera& c) { return c.SetAutoShutoff(40); }},
        {"GetBatteryLevel", [](Camera& c) { return c.GetBatteryLevel() != 0; }},
        {"ResetFileCounter", [](Camera& c) { return c.ResetFileCounter(); }},
        {"DeleteAllImages", [](Camera& c) { return c.DeleteAllImages(1); }},
        {"FormatStorage", [](Camera& c) { return c.FormatStorage(1, 1); }},
        {"CheckStoredFirmware", [](Camera& c) { return c.CheckStoredFirmware(); }},
        {"Reboot", [](Camera& c) { return c.Reboot(false); }},
    };
    return ops;
}

}  // namespace

TEST_F(CameraOps, RefreshStatusResetsCursorsOnlyOnSuccess) {
    Load(0x05, 8279);
    EXPECT_EQ(camera->ImageCursor(), -1);
    EXPECT_EQ(camera->AreaCursor(), 0);
    EXPECT_EQ(camera->GetInternalImageCount(), 2);
    EXPECT_EQ(camera->GetCardImageCount(), 1);
    EXPECT_EQ(camera->GetInternalFreeCount(), 5);
    EXPECT_EQ(camera->GetCardFreeCount(), 50);
    // A reply of type 4 is not a status, so the refresh fails although the request was sent.
    transport->QueueReply({4});
    EXPECT_FALSE(camera->RefreshStatus());
    ASSERT_EQ(transport->writes.size(), 1u);
    EXPECT_EQ(transport->writes[0][0], 0x12);
}

TEST_F(CameraOps, LockedBootLoaderRefusesEveryGuardedOperationWithoutSending) {
    for (const auto& [name, op] : GuardedOperations()) {
        // 0x85 is locked even at 8000, while 0x86 is locked from 8289 on and still open at 8288.
        // 0xFF is open at 8288 too.
        for (auto [flags, version, locked] :
             {std::tuple{0x85, 8000, true}, std::tuple{0x86, 8288, false},
              std::tuple{0x86, 8289, true}, std::tuple{0xFF, 8288, false}}) {
            Load(static_cast<std::uint8_t>(flags), static_cast<std::uint16_t>(version));
            transport->QueueReply({4, 0, 0, 7});  // battery, or any reply asked for
            const bool ok = op(*camera);
            if (locked) {
                EXPECT_FALSE(ok) << name << " " << flags << " " << version;
                EXPECT_TRUE(transport->writes.empty()) << name;
            } else {
                // Only the sending is checked here. The queued reply is no status, so operations
                // that refresh the status afterwards need not report success.
                EXPECT_FALSE(transport->writes.empty()) << name << " " << flags << " " << version;
            }
            // A refused operation leaves its reply unread, and the next Load would take it for the
            // status.
            transport->reads.clear();
        }
    }
}

TEST_F(CameraOps, SettersSendTheirValueAndStoreItOnlyWhenSent) {
    Load(0x05, 8279);
    EXPECT_TRUE(camera->SetBeep(1));
    EXPECT_TRUE(camera->SetLowLightLockout(24));
    EXPECT_TRUE(camera->SetAutoShutoff(40));
    ASSERT_EQ(transport->writes.size(), 3u);
    EXPECT_EQ(transport->writes[0][0], 0x23);
    // The command is in byte 0 and the value in byte 2.
    EXPECT_EQ(transport->writes[0][2], 1);
    EXPECT_EQ(transport->writes[1][0], 0x45);
    EXPECT_EQ(transport->writes[1][2], 24);
    EXPECT_EQ(transport->writes[2][0], 0x46);
    EXPECT_EQ(transport->writes[2][2], 40);
    EXPECT_EQ(camera->GetBeep(), 1);
    EXPECT_EQ(camera->GetLowLightLockout(), 24);
    EXPECT_EQ(camera->GetAutoShutoff(), 40);
    // A negative result stands for a failed send. The value kept from the earlier call must then
    // survive, so GetBeep still gives 1.
    transport->writeResults.push_back(-5);
    EXPECT_FALSE(camera->SetBeep(0));
    EXPECT_EQ(camera->GetBeep(), 1);
}

TEST_F(CameraOps, LateSettingsAreRefusedBelowVersion8279) {
    // One below 8279, the version at which the test above has both settings accepted.
    Load(0x05, 8278);
    EXPECT_FALSE(camera->SetLowLightLockout(24));
    EXPECT_FALSE(camera->SetAutoShutoff(40));
    EXPECT_TRUE(transport->writes.empty());
}

TEST_F(CameraOps, ResolutionDeleteAndFormatRefreshTheStatusAfterwards) {
    const struct {
        const char* name;
        std::function<bool(Camera&)> op;
        std::vector<std::uint8_t> block;
    } cases[] = {
        {"vga", [](Camera& c) { return c.SetResolution(true); }, {0x24, 0, 1}},
        {"qvga", [](Camera& c) { return c.SetResolution(false); }, {0x24, 0, 2}},
        {"delete all", [](Camera& c) { return c.DeleteAllImages(2); }, {0x18, 2, 0}},
        {"format internal", [](Camera& c) { return c.FormatStorage(1, 1); }, {0x19, 1, 1}},
        {"format card", [](Camera& c) { return c.FormatStorage(2, 0); }, {0x19, 2, 0}},
    };
    for (const auto& c : cases) {
        Load(0x05, 8279);
        StatusFixture after;
        after.areas = {{1, {}, {}}};
        after.internalFree = 77;
        // The operation reads this reply itself when it refreshes the status after its command.
        transport->QueueReply(Type3Status(after));
        EXPECT_TRUE(c.op(*camera)) << c.name;
        ASSERT_EQ(transport->writes.size(), 2u) << c.name;
        // Compares only the three bytes listed; the rest of the sent block is not looked at.
        EXPECT_TRUE(std::equal(c.block.begin(), c.block.end(), transport->writes[0].begin()))
            << c.name;
        EXPECT_EQ(transport->writes[1][0], 0x12) << c.name;
        // Load reported 5 free, so 77 can only come from the second status.
        EXPECT_EQ(camera->GetInternalFreeCount(), 77) << c.name;
    }
}

TEST_F(CameraOps, ResetFileCounterClearsTheCounter) {
    StatusFixture f;
    f.counter = 99;
    transport->QueueReply(Type3Status(f));
    ASSERT_TRUE(camera->RefreshStatus());
    EXPECT_EQ(camera->GetFileCounter(), 99);
    // No status reply is queued: the counter is set to 0 in the camera object itself, and the last
    // block sent is the reset command.
    EXPECT_TRUE(camera->ResetFileCounter());
    EXPECT_EQ(camera->GetFileCounter(), 0);
    EXPECT_EQ(transport->writes.back()[0], 0x25);
}

TEST_F(CameraOps, BatteryReadsByte3OfATypeFourReply) {
    Load(0x05, 8279);
    transport->QueueReply({4, 0, 0, 4});
    EXPECT_EQ(camera->GetBatteryLevel(), 0);
    transport->QueueReply({4, 0, 0, 7});
    EXPECT_EQ(camera->GetBatteryLevel(), 100);
    transport->QueueReply({4, 0, 0, 7});
    // Each battery call asks the camera again, so each needs a reply of its own.
    EXPECT_EQ(camera->FormatBatteryState(), "Charge Complete");
    transport->QueueReply({4, 0, 0, 4});
    EXPECT_EQ(camera->FormatBatteryState(), "Not Charging");
    transport->QueueReply({3, 0, 0, 7});  // wrong type
    EXPECT_EQ(camera->FormatBatteryState(), "Unknown");
    transport->QueueReply({3, 0, 0, 7});
    EXPECT_EQ(camera->GetBatteryLevel(), 0);
    // No data and a negative result make a failed read.
    transport->reads.push_back({{}, -5});
    EXPECT_EQ(camera->FormatBatteryState(), "Unknown");
}

TEST_F(CameraOps, BatteryIsNotAskedInAnOldBootLoader) {
    // Flags 0x86 are not locked at this version, but the battery is asked only from 8277 on, as
    // the second Load shows.
    Load(0x86, 8276);
    transport->QueueReply({4, 0, 0, 7});
    EXPECT_EQ(camera->GetBatteryLevel(), 0);
    EXPECT_EQ(camera->FormatBatteryState(), "Unknown");
    EXPECT_TRUE(transport->writes.empty());
    // The battery was never asked, so its reply is still queued and would spoil the next Load.
    transport->reads.clear();
    Load(0x86, 8277);
    transport->QueueReply({4, 0, 0, 7});
    EXPECT_EQ(camera->GetBatteryLevel(), 100);
    // A locked loader gives "Unknown" without asking.
    Load(0x85, 8277);
    EXPECT_EQ(camera->FormatBatteryState(), "Unknown");
    EXPECT_TRUE(transport->writes.empty());
}

TEST_F(CameraOps, VersionTexts) {
    const struct {
        std::uint8_t flags;
        std::uint16_t version;
        const char* version_text;
        const char* code_text;
    } cases[] = {
        {0x05, 0x2057, "1.5 ", "0x2057"},
        {0x85, 0x2057, "1.5 BLDR", "0x2057"},
        {0xFF, 8288, "1.2 BLDR", "0x2060"},
        {0x00, 1, "1.2 ", "0x1"},
    };
    // Flag 0x80 adds BLDR, as the first two cases show; without it the text still ends in a space.
    // The code is the version in plain hex without padding: 8288 gives 0x2060, and 1 gives 0x1.
    for (const auto& c : cases) {
        Load(c.flags, c.version);
        EXPECT_EQ(camera->FormatVersion(), c.version_text);
        EXPECT_EQ(camera->FormatVersionCode(), c.code_text);
    }
}

TEST_F(CameraOps, DeviceIdTellsUnsentFromUnread) {
    transport->QueueReply({0x31, 0, 0, 0x3A});
    EXPECT_EQ(camera->GetDeviceId(), 0x3A);
    EXPECT_EQ(transport->writes.back()[0], 0x31);
    EXPECT_EQ(transport->writes.back()[1], 1);
    // The first byte is 9 this time and the id in byte 3 is still taken, so the type is not
    // checked as it is for the battery. The text is padded to two digits.
    transport->QueueReply({9, 0, 0, 0x0B}, 2);
    EXPECT_EQ(camera->FormatDeviceId(), "0x0B");
    transport->writeResults.push_back(-3);
    // -2 means that the request could not be sent, -1 that it was sent but no reply could be read.
    EXPECT_EQ(camera->GetDeviceId(), -2);
    transport->reads.push_back({{}, -5});
    EXPECT_EQ(camera->GetDeviceId(), -1);
    transport->reads.push_back({{}, -5});
    EXPECT_EQ(camera->FormatDeviceId(), "Unknown");
}

TEST_F(CameraOps, CheckStoredFirmwareLooksAtByte256) {
    Load(0x05, 8279);
    // 257 bytes make index 256 the last one. A 0 there means good firmware and the 1 below means
    // bad; a failed read counts as bad too.
    std::vector<std::uint8_t> good(257, 0);
    good[0] = 0x29;
    transport->QueueReply(good);
    EXPECT_TRUE(camera->CheckStoredFirmware());
    auto bad = good;
    bad[256] = 1;
    transport->QueueReply(bad);
    EXPECT_FALSE(camera->CheckStoredFirmware());
    transport->reads.push_back({{}, -5});
    EXPECT_FALSE(camera->CheckStoredFirmware());
}

TEST_F(CameraOps, RebootWaitsForTheCameraToLeaveAndReturn) {
    Load(0x05, 8279);
    // The first two answers cost a wait each and the third ends the wait for leaving. The next two
    // cost a wait each and the last ends the wait for returning: 4 * 100 ms.
    transport->presence = {true, true, false, false, false, true};
    EXPECT_TRUE(camera->Reboot(true));
    EXPECT_EQ(transport->writes.back()[0], 0x28);
    EXPECT_EQ(transport->writes.back()[1], 1);
    EXPECT_EQ(slept, 400);  // two waits while present, two while absent
    // A camera that never leaves costs 10 waits; one that never returns 40 more.
    slept = 0;
    transport->present = true;
    // Still true after all waits are used up: the result does not tell whether the camera left or
    // came back.
    EXPECT_TRUE(camera->Reboot(true));
    EXPECT_EQ(slept, 1000);
    slept = 0;
    transport->present = false;
    EXPECT_TRUE(camera->Reboot(true));
    EXPECT_EQ(slept, 4000);
    slept = 0;
    EXPECT_TRUE(camera->Reboot(false));
    EXPECT_EQ(slept, 0);
}
