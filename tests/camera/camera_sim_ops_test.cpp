// Camera operations against the simulated camera: what the camera ends up with.
#include "sim_rig.h"

#include <gtest/gtest.h>

TEST(CameraAgainstModel, SettingsReachTheCameraAndComeBackInTheStatus) {
    SimRig rig;
    rig.State([](sim::ModelState& s) {
        // The lowest version at which the low light and shutoff settings are accepted. The refresh
        // below must come first, so that the camera object knows it.
        s.versionCode = 8279;
        s.beep = 0;
        s.fileCounter = 41;
        s.batteryCode = 5;
    });
    ASSERT_TRUE(rig.camera->RefreshStatus());
    EXPECT_EQ(rig.camera->GetFileCounter(), 41);
    ASSERT_TRUE(rig.camera->SetBeep(1));
    ASSERT_TRUE(rig.camera->SetResolution(false));
    ASSERT_TRUE(rig.camera->SetLowLightLockout(24));
    ASSERT_TRUE(rig.camera->SetAutoShutoff(0));
    ASSERT_TRUE(rig.camera->ResetFileCounter());
    // The setters also keep their values locally. Reading the status again makes sure that the
    // checks below see what the simulated camera stored.
    ASSERT_TRUE(rig.camera->RefreshStatus());
    EXPECT_EQ(rig.camera->GetBeep(), 1);
    // The status reports the lower resolution as 0, although the command for it carries a 2.
    EXPECT_EQ(rig.camera->GetResolution(), 0);
    EXPECT_EQ(rig.camera->GetLowLightLockout(), 24);
    EXPECT_EQ(rig.camera->GetAutoShutoff(), 0);
    EXPECT_EQ(rig.camera->GetFileCounter(), 0);
    // Code 4 is 0 percent and code 7 is 100, so 5 is one third of the way, cut to 33.
    EXPECT_EQ(rig.camera->GetBatteryLevel(), 33);
    EXPECT_EQ(rig.camera->FormatBatteryState(), "Not Charging");
    EXPECT_EQ(rig.camera->FormatDeviceId(), "0x35");
    EXPECT_EQ(rig.camera->FormatVersion(), "1.5 ");
    EXPECT_EQ(rig.camera->FormatVersionCode(), "0x2057");
}

TEST(CameraAgainstModel, StorageCommandsEmptyTheRightAreaAndRefreshTheCounts) {
    SimRig rig;
    rig.State([](sim::ModelState& s) { s.card.present = true; });
    rig.model->AddPictures(1, 3, {});
    rig.model->AddPictures(2, 2, {});
    ASSERT_TRUE(rig.camera->RefreshStatus());
    EXPECT_EQ(rig.camera->GetInternalImageCount(), 3);
    EXPECT_EQ(rig.camera->GetCardImageCount(), 2);
    ASSERT_TRUE(rig.camera->DeleteAllImages(2));
    // No refresh is called here, because DeleteAllImages reads the status again by itself. The
    // internal count must stay at 3.
    EXPECT_EQ(rig.camera->GetCardImageCount(), 0);
    EXPECT_EQ(rig.camera->GetCardFreeCount(), 200);
    EXPECT_EQ(rig.camera->GetInternalImageCount(), 3);
    ASSERT_TRUE(rig.camera->FormatStorage(1, 1));
    EXPECT_EQ(rig.camera->GetInternalImageCount(), 0);
    EXPECT_EQ(rig.camera->GetInternalFreeCount(), 40);
}

TEST(CameraAgainstModel, LockedLoaderKeepsGuardedCommandsFromTheCamera) {
    SimRig rig;
    rig.State([](sim::ModelState& s) {
        s.bootLoader = true;
        s.revision = 5;  // 0x85
    });
    ASSERT_TRUE(rig.camera->RefreshStatus());
    // Counted after the refresh, which is a command too. An unchanged number then proves that none
    // of the four calls reached the camera.
    const auto sent = rig.CommandCount();
    EXPECT_FALSE(rig.camera->SetBeep(0));
    EXPECT_FALSE(rig.camera->FormatStorage(1, 1));
    EXPECT_FALSE(rig.camera->Reboot(true));
    EXPECT_EQ(rig.camera->GetBatteryLevel(), 0);
    EXPECT_EQ(rig.CommandCount(), sent);
    // Unguarded queries still go out.
    EXPECT_EQ(rig.camera->GetDeviceId(), 0x35);
}

TEST(CameraAgainstModel, RebootWaitsForTheRestartedCamera) {
    SimRig rig;
    rig.State([](sim::ModelState& s) { s.restartDelayMs = 1200; });
    ASSERT_TRUE(rig.camera->RefreshStatus());
    ASSERT_TRUE(rig.camera->Reboot(true));
    EXPECT_TRUE(rig.camera->IsPresent());
    // The wait is made in steps of 100 ms and ends as soon as the camera is back, here after 1200
    // ms, well before the limit of 40 steps.
    EXPECT_EQ(rig.now, 1200);
}

TEST(CameraAgainstModel, TransportFaultsBecomeFailedOperations) {
    SimRig rig;
    // The test never clears a fault itself, yet the last refresh succeeds, so each fault must have
    // run out by then.
    rig.State([](sim::ModelState& s) { s.faults.shortReplyBytes = 0x4000; });
    EXPECT_FALSE(rig.camera->RefreshStatus());
    rig.State([](sim::ModelState& s) { s.faults.wrongReplyType = 9; });
    EXPECT_FALSE(rig.camera->RefreshStatus());
    rig.State([](sim::ModelState& s) { s.faults.failTransfers = 1; });
    EXPECT_FALSE(rig.camera->SetBeep(1));
    rig.model->Unplug();
    EXPECT_FALSE(rig.camera->IsPresent());
    EXPECT_EQ(rig.camera->ReadReply(), TRANSPORT_OPEN_FAILED);
    rig.model->Plug();
    // The same Camera object works again after replugging, without being built anew.
    EXPECT_TRUE(rig.camera->RefreshStatus());
}
