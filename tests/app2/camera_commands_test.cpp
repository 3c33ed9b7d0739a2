// The connection check's dialogs and wait, the configuration dialog, the
// firmware commands and the snapshot, against the simulated camera.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/radiobox.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#include "app/camera_config_dialog.h"
#include "app/command_ids.h"
#include "app/connection_check_dialogs.h"
#include "app/firmware_commands.h"
#include "app/image_viewer.h"
#include "camera/connection_check.h"
#include "camera_fixture.h"
#include "pack_fixtures.h"

namespace fs = std::filesystem;

namespace {

// The connection check tests and the configuration dialog's Update button both expect this text,
// so the two places must word it identically.
const wxString kNotDetected = "Camera not detected. Check connection and try again";

// The firmware of a boot loader of revision 6 (one that can still be read),
// installed as its pack in the start-up folder.
std::vector<std::uint8_t> LoaderPack() {
    // Revision 6 gives the pack another file name than the revision 5 pack the fixture installs,
    // so both lie side by side. The name has no folder because SetUp has made `root` the current
    // one. The temporary stream closes at the end of its statement, so the file is complete before
    // the image is returned.
    FooterPack pack;
    pack.chipRevision = 6;
    const auto image = pack.Build(PatternImage(1));
    std::ofstream(PackFileName(0x35, 6), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    return image;
}

// A camera in its boot loader (revision 6, with a good stored firmware), which a
// check restarts; it comes back after `restartDelayMs`.
void InLoader(sim::ModelState& s, int restartDelayMs) {
    // Call this inside a Model callback after OpenWithCamera, which sets revision 5 and a delay of
    // 100 ms that are overwritten here. Stored and running firmware get the same image as the pack
    // on disk, so the check finds no mismatch between the three.
    s.bootLoader = true;
    s.versionCode = 8288;
    s.revision = 6;
    s.storedFirmware = s.runningFirmware = LoaderPack();
    s.storedFirmwareGood = true;
    s.restartDelayMs = restartDelayMs;
}

// --- connection check ---

using ConnectionCheckWindowTest = CameraWindowTest;

TEST_F(ConnectionCheckWindowTest, NoCameraGivesOneWarning) {
    OpenWithCamera(1);
    Unplug();
    wxTEST_DIALOG(EXPECT_FALSE(frame->EnsureCamera(CHECK_ALL)),
                  Message(kNotDetected, wxOK | wxICON_EXCLAMATION, wxID_OK, ""));
}

TEST_F(ConnectionCheckWindowTest, MissingPackWarnsAndGoesAhead) {
    OpenWithCamera(1);
    // Removes the pack that SetUp installed for device 0x35, revision 5, which is what the camera
    // still reports. The check must treat this as a warning: one box, and the result is still
    // true.
    fs::remove(root + "/" + PackFileName(0x35, 5));
    wxTEST_DIALOG(EXPECT_TRUE(frame->EnsureCamera(CHECK_ALL)),
                  Message("Unable to find current firmware on PC", wxOK | wxICON_EXCLAMATION));
}

TEST_F(ConnectionCheckWindowTest, MismatchAnsweredYesUpdatesAndWaitsForTheCameraToReturn) {
    OpenWithCamera(1);
    // The footer is the same as the installed pack's and just the pattern differs (9 against 1),
    // so the pack still matches the chip but its content does not match the camera.
    const auto old = FooterPack{}.Build(PatternImage(9));
    Model([&](sim::ModelState& s) {
        s.storedFirmware = old;
        s.runningFirmware = old;
    });
    wxTEST_DIALOG(EXPECT_TRUE(frame->EnsureCamera(CHECK_ALL)),
                  Message("Camera firmware is out of sync. Update recommended. Update firmware?",
                          wxYES_NO | wxICON_QUESTION, wxID_YES, "Update firmware?"));
    EXPECT_EQ(Model([](sim::ModelState& s) { return s.firmwareWrites; }), 1);
    // The model must now hold the installed pack's image byte for byte, which shows that the
    // update wrote the pack and not the old image again.
    EXPECT_TRUE(Model([&](sim::ModelState& s) { return s.storedFirmware == firmware; }));
    // A lower bound, since the exact number of restarts during an update is not part of what this
    // test fixes.
    EXPECT_GE(Model([](sim::ModelState& s) { return s.restarts; }), 1);
    // The wait saw the removal and the return.
    EXPECT_TRUE(frame->deviceRemoved);
    EXPECT_TRUE(frame->deviceReconnected);
}

TEST_F(ConnectionCheckWindowTest, MismatchAnsweredNoGoesAheadWithoutWriting) {
    OpenWithCamera(1);
    const auto old = FooterPack{}.Build(PatternImage(9));
    Model([&](sim::ModelState& s) {
        s.storedFirmware = old;
        s.runningFirmware = old;
    });
    // Declining the update is not a failure: EnsureCamera still returns true, and the write count
    // below stays at 0.
    wxTEST_DIALOG(EXPECT_TRUE(frame->EnsureCamera(CHECK_ALL)),
                  Message("Camera firmware is out of sync. Update recommended. Update firmware?",
                          wxYES_NO, wxID_NO));
    EXPECT_EQ(Model([](sim::ModelState& s) { return s.firmwareWrites; }), 0);
}

TEST_F(ConnectionCheckWindowTest, ACameraThatKeepsReturningToItsLoaderEndsOnTheSixteenthRestart) {
    OpenWithCamera(1);
    Model([](sim::ModelState& s) {
        // A delay of 20 ms in place of the fixture's 100 keeps the test short: sixteen restarts
        // add up to 320 ms of delay.
        InLoader(s, 20);
        s.faults.stuckInBootLoader = true;
    });
    wxTEST_DIALOG(EXPECT_FALSE(frame->EnsureCamera(CHECK_ALL)),
                  Message("Error: Firmware/Flash corrupt. Please Update Firmware",
                          wxOK | wxICON_EXCLAMATION));
    // Pins the limit exactly. A check that gave up one restart earlier or later would show the
    // same message but leave 15 or 17 here.
    EXPECT_EQ(Model([](sim::ModelState& s) { return s.restarts; }), 16);
}

TEST_F(ConnectionCheckWindowTest, ACameraThatIsNotSeenReturningTimesOutAfterTenSeconds) {
    OpenWithCamera(1);
    // The restarted camera stays away longer than the check waits.
    Model([](sim::ModelState& s) { InLoader(s, 60000); });
    std::vector<std::int64_t> waits;
    std::int64_t now = 0;
    // Stands in for real time. Each reading records the current value and then moves on by 250 ms,
    // so ten seconds pass after about 40 readings, however fast the machine is.
    frame->connectionUi->clock = [&] {
        waits.push_back(now);
        return now += 250;
    };
    wxTEST_DIALOG(EXPECT_FALSE(frame->EnsureCamera(CHECK_ALL)),
                  Message(kNotDetected, wxOK | wxICON_EXCLAMATION));
    ASSERT_GE(waits.size(), 2u);
    // The time out can be noticed only on a reading, so the span between first and last may be off
    // by one 250 ms step: 9750 to 10250 is accepted.
    EXPECT_GE(waits.back() - waits.front(), 10000 - 250);
    EXPECT_LE(waits.back() - waits.front(), 10000 + 250);
    // A check that gives up must not leave its polling behind.
    EXPECT_FALSE(frame->pollTimer.IsRunning());
}

TEST_F(ConnectionCheckWindowTest, AWindowClosedDuringTheWaitClosesAfterTheCheck) {
    OpenWithCamera(1);
    Model([](sim::ModelState& s) { InLoader(s, 60000); });
    std::vector<bool> enabled;
    std::int64_t now = 0;
    // The clock is read throughout the wait, which makes it a handy place to look at the window
    // and to act on it from inside. The steps of 250 reach 1000 exactly, on the fifth reading, so
    // Close is called once, in mid-wait.
    frame->connectionUi->clock = [&] {
        enabled.push_back(frame->IsEnabled());
        if (now == 1000) frame->Close();
        return now += 250;
    };
    // The weak reference turns null when the window is destroyed, so the test can ask whether it
    // still exists without touching freed memory.
    wxWeakRef<wxFrame> alive(frame);
    wxTEST_DIALOG(EXPECT_FALSE(frame->EnsureCamera(CHECK_ALL)),
                  Message(kNotDetected, wxOK | wxICON_EXCLAMATION));
    // The window took no input while it waited, and outlived the check.
    ASSERT_GE(enabled.size(), 2u);
    EXPECT_EQ(std::count(enabled.begin(), enabled.end(), true), 0);
    // Stops the test here if the window went away during the check, because the next line uses
    // `frame`.
    ASSERT_TRUE(alive);
    EXPECT_TRUE(frame->IsEnabled());
    // Then the close is carried out.
    Pump();
    // wxWidgets defers deleting a destroyed top-level window to idle processing, so that is run by
    // hand before the reference is checked.
    wxTheApp->ProcessIdle();
    EXPECT_FALSE(alive);
    // The window is gone, and the fixture must not be left with a pointer to it.
    frame = nullptr;
}

// --- configuration dialog ---

class ConfigDialogTest : public CameraWindowTest {
  protected:
    // Reads the frame's pointer on every call, so the helpers below follow when a test replaces
    // the dialog.
    CameraConfigDialog* Dialog() { return frame->configDialog; }
    wxString Text(int id) {
        // The cast is unchecked: `id` must belong to a static text that exists in the dialog.
        return static_cast<wxStaticText*>(Dialog()->FindWindow(id))->GetLabel();
    }
    bool Enabled(int id) { return Dialog()->FindWindow(id)->IsEnabled(); }
    void Toggle(bool show) {
        // A real click flips a check item before its event is sent. Setting the mark first repeats
        // that order for the handler.
        frame->cameraMenu->Check(cmd::Configuration, show);
        SendMenu(cmd::Configuration);
    }
};

TEST_F(ConfigDialogTest, ShowsTheCameraAndTheVersionGate) {
    OpenWithCamera(12);
    // Version 8278 is the last one below the gate. Low light and auto shutoff must be disabled
    // there, while the beep is not gated. With 12 pictures, the capacity of 100 gives the label
    // "12/100".
    Model([](sim::ModelState& s) {
        s.internal.capacity = 100;
        s.versionCode = 8278;
        s.autoShutoff = 20;
        s.beep = 0;
    });
    EXPECT_NO_DIALOG(Toggle(true));
    ASSERT_TRUE(Dialog()->IsShown());
    EXPECT_EQ(Dialog()->GetTitle(), "PIXAVERA Config");
    EXPECT_EQ(Text(cfgid::InternalImages), "12/100");
    EXPECT_FALSE(Enabled(cfgid::LowLight));
    EXPECT_FALSE(Enabled(cfgid::AutoShutoff));
    EXPECT_TRUE(Enabled(cfgid::Beep));
    // The stored 20 is shown as the first choice, and a beep of 0 as the second, so an index is
    // not the camera's value.
    EXPECT_EQ(static_cast<wxRadioBox*>(Dialog()->FindWindow(cfgid::AutoShutoff))->GetSelection(),
              0);
    EXPECT_EQ(static_cast<wxRadioBox*>(Dialog()->FindWindow(cfgid::Beep))->GetSelection(), 1);
    for (int id :
         {cfgid::DeleteCard, cfgid::FormatCard, cfgid::CardImagesLabel, cfgid::CardImages}) {
        EXPECT_FALSE(Dialog()->FindWindow(id)->IsShown()) << id;
    }

    // One version higher opens the gate. The dialog learns of it when Update reads the camera
    // again.
    Model([](sim::ModelState& s) { s.versionCode = 8279; });
    Press(Dialog(), cfgid::Update);
    EXPECT_TRUE(Enabled(cfgid::LowLight));
    EXPECT_TRUE(Enabled(cfgid::AutoShutoff));
    Screenshot(Dialog(), "config_dialog.png");

    // "Short" sends 0.
    auto* shutoff = static_cast<wxRadioBox*>(Dialog()->FindWindow(cfgid::AutoShutoff));
    shutoff->SetSelection(1);
    // SetSelection sends no event in wxWidgets, so the pick is made by hand, with the chosen index
    // in its integer.
    wxCommandEvent pick(wxEVT_RADIOBOX, cfgid::AutoShutoff);
    pick.SetInt(1);
    Dialog()->ProcessWindowEvent(pick);
    // The second choice sends 40. Going there first also means that the 0 checked afterwards must
    // come from a new write.
    EXPECT_EQ(Model([](sim::ModelState& s) { return s.autoShutoff; }), 40);
    shutoff->SetSelection(0);
    pick.SetInt(0);
    Dialog()->ProcessWindowEvent(pick);
    EXPECT_EQ(Model([](sim::ModelState& s) { return s.autoShutoff; }), 0);

    Press(Dialog(), cfgid::Close);
    EXPECT_FALSE(Dialog()->IsShown());
    EXPECT_FALSE(frame->cameraMenu->IsChecked(cmd::Configuration));
}

TEST_F(ConfigDialogTest, BootLoaderLeavesOnlyFormatEnabled) {
    OpenWithCamera(1);
    EXPECT_NO_DIALOG(Toggle(true));
    Model([](sim::ModelState& s) {
        s.bootLoader = true;
        // 8288 lies above the 8279 gate, so low light and auto shutoff are disabled here because
        // of the boot loader and not because of the version.
        s.versionCode = 8288;
    });
    // A fresh dialog: nothing enabled by an earlier refresh.
    frame->configDialog->HidePanel();
    frame->configDialog->Destroy();
    // The frame's pointer must be set to the new dialog, since the old one is being destroyed and
    // Dialog() reads this member.
    frame->configDialog = new CameraConfigDialog(frame, *frame->camera, "PIXAVERA Config");
    auto onlyFormatEnabled = [&] {
        EXPECT_TRUE(Enabled(cfgid::FormatInternal));
        for (int id :
             {cfgid::Beep, cfgid::Resolution, cfgid::LowLight, cfgid::AutoShutoff,
              cfgid::DeleteInternal, cfgid::ResetCounter, cfgid::DeleteCard, cfgid::FormatCard}) {
            EXPECT_FALSE(Enabled(id)) << id;
        }
    };
    Dialog()->RefreshValues();
    onlyFormatEnabled();

    // A camera that was running normally and comes back in its loader, seen on "Update".
    Model([](sim::ModelState& s) { s.bootLoader = false; });
    Dialog()->RefreshValues();
    // Shows that the normal refresh really enabled the controls. Without it the last check could
    // pass on a dialog that had stayed disabled all along.
    EXPECT_TRUE(Enabled(cfgid::DeleteInternal));
    Model([](sim::ModelState& s) { s.bootLoader = true; });
    EXPECT_NO_DIALOG(Press(Dialog(), cfgid::Update));
    onlyFormatEnabled();
}

TEST_F(ConfigDialogTest, ACounterAbove9500IsResetWithoutAsking) {
    OpenWithCamera(1);
    // 9501 is the first value above the limit.
    Model([](sim::ModelState& s) { s.fileCounter = 9501; });
    EXPECT_NO_DIALOG(Toggle(true));
    // The value after the reset is read from the model and not assumed, and the label must show
    // that same number.
    const unsigned counter = Model([](sim::ModelState& s) { return s.fileCounter; });
    EXPECT_LT(counter, 9501u);
    EXPECT_EQ(Text(cfgid::Counter), wxString::Format("%u", counter));
}

TEST_F(ConfigDialogTest, NoCameraShowsUnknownAndTheUpdateButtonWarns) {
    OpenWithCamera(1);
    Unplug();
    // Opening the dialog without a camera is silent. The warning belongs to an explicit press of
    // Update.
    EXPECT_NO_DIALOG(Toggle(true));
    EXPECT_EQ(Text(cfgid::Version), "Unknown");
    EXPECT_EQ(Text(cfgid::Counter), "Unknown");
    EXPECT_FALSE(Enabled(cfgid::FormatInternal));
    wxTEST_DIALOG(Press(Dialog(), cfgid::Update), Message(kNotDetected, wxOK | wxICON_EXCLAMATION));
}

TEST_F(ConfigDialogTest, FormatWithCounterResetAnsweredNoKeepsTheCounter) {
    OpenWithCamera(3);
    Model([](sim::ModelState& s) { s.fileCounter = 42; });
    EXPECT_NO_DIALOG(Toggle(true));
    static_cast<wxCheckBox*>(Dialog()->FindWindow(cfgid::ResetCounter))->SetValue(true);
    // The two questions are separate and come in this order. Yes to the first empties the storage,
    // and No to the second keeps the counter at 42 without undoing the format.
    wxTEST_DIALOG(Press(Dialog(), cfgid::FormatInternal),
                  Message("Are you sure you want to delete EVERYTHING from the internal storage?",
                          wxYES_NO | wxNO_DEFAULT, wxID_YES, "Format Internal Storage?"),
                  Message("Are you sure you want to reset the file counter?",
                          wxYES_NO | wxNO_DEFAULT, wxID_NO, "Reset File Counter?"));
    EXPECT_TRUE(Model([](sim::ModelState& s) { return s.internal.pictures.empty(); }));
    EXPECT_EQ(Model([](sim::ModelState& s) { return s.fileCounter; }), 42);
    // The box is cleared even after a No, so the next format does not ask for the reset again
    // unless it is ticked anew.
    EXPECT_FALSE(static_cast<wxCheckBox*>(Dialog()->FindWindow(cfgid::ResetCounter))->GetValue());
    EXPECT_EQ(Text(cfgid::InternalImages).BeforeFirst('/'), "0");
}

TEST_F(ConfigDialogTest, ArrivalAndRemovalRefreshTheShownDialog) {
    OpenWithCamera(2);
    EXPECT_NO_DIALOG(Toggle(true));
    EXPECT_EQ(Text(cfgid::InternalImages).BeforeFirst('/'), "2");
    // Update is not pressed here: the shown dialog must follow the camera by itself, within five
    // seconds each way and without a warning.
    EXPECT_NO_DIALOG({
        Unplug();
        EXPECT_TRUE(PumpUntil([&] { return Text(cfgid::InternalImages) == "Unknown"; }, 5000));
        Plug();
        EXPECT_TRUE(
            PumpUntil([&] { return Text(cfgid::InternalImages).BeforeFirst('/') == "2"; }, 5000));
    });
}

// --- firmware commands ---

class FirmwareCommandTest : public CameraWindowTest {
  protected:
    void TearDown() override {
        // The window goes first, then the real chooser is put back. The hook outlives a test, and
        // the lambdas set below capture the test's locals by reference, so one left in place would
        // point at dead variables.
        CameraWindowTest::TearDown();
        FirmwareFileChooserHook() = ShowFirmwareFileDialog;
    }
};

TEST_F(FirmwareCommandTest, UpdateToTheSameFirmwareReportsItInAPlainBox) {
    OpenWithCamera(1);
    const wxString pack = wxString::FromUTF8(root + "/" + PackFileName(0x35, 5));
    // Takes the place of the user in the file dialog: it checks how the dialog was set up, fills
    // in the choice and returns true for an accepted file.
    FirmwareFileChooserHook() = [&](wxFileDialog& dialog, FirmwareChoice& choice) {
        EXPECT_EQ(dialog.GetMessage(), "Select new firmware");
        EXPECT_EQ(dialog.GetWildcard(), FirmwareFileFilter());
        choice.path = pack;
        choice.filterIndex = 1;
        return true;
    };
    wxTEST_DIALOG(
        SendMenu(cmd::UpdateFirmware),
        Message("Camera already contains the specified firmware", wxOK, wxID_OK, "Message"));
    EXPECT_EQ(Model([](sim::ModelState& s) { return s.firmwareWrites; }), 0);
}

TEST_F(FirmwareCommandTest, SramBootOnOldFirmwareIsRefusedByTheCamera) {
    OpenWithCamera(1);
    Model([](sim::ModelState& s) { s.versionCode = 8276; });
    const wxString pack = wxString::FromUTF8(root + "/" + PackFileName(0x35, 5));
    FirmwareFileChooserHook() = [&](wxFileDialog&, FirmwareChoice& choice) {
        choice.path = pack;
        choice.filterIndex = 1;
        return true;
    };
    wxTEST_DIALOG(SendMenu(cmd::SramBoot),
                  Message("The camera's firmware does not support the SRAM boot", wxOK));
}

TEST_F(FirmwareCommandTest, DeleteAndRebootReportOnlyFailure) {
    OpenWithCamera(1);
    EXPECT_NO_DIALOG(SendMenu(cmd::DeleteFirmwareFile));
    EXPECT_FALSE(Model([](sim::ModelState& s) { return s.firmwareFilePresent; }));
    // The reboot has to fail for its box to appear, and pulling the cable brings that about.
    Unplug();
    wxTEST_DIALOG(SendMenu(cmd::RebootCamera),
                  Message("Error rebooting camera", wxOK | wxICON_EXCLAMATION));
}

// --- snapshot ---

using SnapshotTest = CameraWindowTest;

TEST_F(SnapshotTest, FirstSnapshotMakesTheFolderAndTheViewerShowsIt) {
    OpenWithCamera(0);
    EXPECT_NO_DIALOG(SendMenu(cmd::Snapshot));
    WaitForLoader();
    EXPECT_TRUE(Exists(imageDir + "/Snapshots/SNAP0000.JPG"));
    ASSERT_FALSE(TreeChildren().empty());
    EXPECT_EQ(frame->browser->currentFolder, "Snapshots");
    EXPECT_EQ(ListLabels(), std::vector<wxString>{"SNAP0000.JPG"});
    ASSERT_NE(frame->viewer, nullptr);
    EXPECT_TRUE(frame->viewer->IsShown());
    EXPECT_EQ(frame->viewer->CurrentIndex(), 0);
    EXPECT_FALSE(frame->selectionLocked);
    wxImage shot(wxString::FromUTF8(imageDir + "/Snapshots/SNAP0000.JPG"));
    EXPECT_EQ(shot.GetSize(), wxSize(640, 480));
}

TEST_F(SnapshotTest, NumberingFillsGaps) {
    MakeFolder(imageDir + "/Snapshots");
    // Numbers 0 and 2 are taken, so the first snapshot gets the free 1. Then 0 to 2 are taken and
    // the second gets 3.
    WritePicture(imageDir + "/Snapshots/SNAP0000.JPG", 8, 8);
    WritePicture(imageDir + "/Snapshots/SNAP0002.JPG", 8, 8);
    OpenWithCamera(0);
    EXPECT_NO_DIALOG(SendMenu(cmd::Snapshot));
    WaitForLoader();
    EXPECT_TRUE(Exists(imageDir + "/Snapshots/SNAP0001.JPG"));
    // Appended after the folder's pictures, and shown.
    EXPECT_EQ(ListLabels(),
              (std::vector<wxString>{"SNAP0000.JPG", "SNAP0002.JPG", "SNAP0001.JPG"}));
    EXPECT_EQ(frame->viewer->CurrentIndex(), 2);
    EXPECT_NO_DIALOG(SendMenu(cmd::Snapshot));
    WaitForLoader();
    EXPECT_TRUE(Exists(imageDir + "/Snapshots/SNAP0003.JPG"));
}

TEST_F(SnapshotTest, AWindowClosedDuringTheWaitClosesAfterTheSnapshot) {
    OpenWithCamera(0);
    // Exit is chosen while the snapshot waits for the picture list.
    pictures->failCapture = [this] {
        frame->CallAfter([this] { frame->Close(true); });
        return false;
    };
    wxWeakRef<wxFrame> alive(frame);
    EXPECT_NO_DIALOG(frame->TakeSnapshot());
    // The window must survive until TakeSnapshot has returned, with the picture saved and the
    // selection unlocked. The close follows once events are pumped.
    ASSERT_TRUE(alive);
    EXPECT_TRUE(Exists(imageDir + "/Snapshots/SNAP0000.JPG"));
    EXPECT_FALSE(frame->selectionLocked);
    Pump();
    wxTheApp->ProcessIdle();
    EXPECT_FALSE(alive);
    frame = nullptr;
}

TEST_F(SnapshotTest, NameFreedByADeletionIsListedAndShown) {
    MakeFolder(imageDir + "/Snapshots");
    for (const char* name : {"SNAP0000.JPG", "SNAP0001.JPG", "SNAP0002.JPG"}) {
        WritePicture(imageDir + "/Snapshots/" + name, 8, 8);
    }
    OpenWithCamera(0);
    SelectFolder("Snapshots");
    // Index 0 is SNAP0000.JPG, so deleting it frees the lowest number, which the snapshot then
    // takes again.
    SelectItems({0});
    wxTEST_DIALOG(SendMenu(cmd::Delete),
                  Message("Are you sure you want to delete selected 1 image(s)?",
                          wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, wxID_YES));
    EXPECT_NO_DIALOG(SendMenu(cmd::Snapshot));
    WaitForLoader();
    EXPECT_TRUE(Exists(imageDir + "/Snapshots/SNAP0000.JPG"));
    // The reused name goes to the end of the list and not to its sorted place, so the viewer's
    // index is 2 and not 0.
    EXPECT_EQ(ListLabels(),
              (std::vector<wxString>{"SNAP0001.JPG", "SNAP0002.JPG", "SNAP0000.JPG"}));
    EXPECT_EQ(frame->viewer->CurrentIndex(), 2);
}

TEST_F(SnapshotTest, CaptureFailureSavesNothing) {
    OpenWithCamera(0);
    // Returning true makes FaultyPictures::Capture report failure without asking the real source.
    pictures->failCapture = [] { return true; };
    wxTEST_DIALOG(SendMenu(cmd::Snapshot), Message("Error taking snapshot", wxOK | wxICON_WARNING));
    WaitForLoader();
    // FilesIn throws if the folder does not exist, so this needs a Snapshots folder that is there
    // but empty.
    EXPECT_TRUE(FilesIn("Snapshots").empty());
    EXPECT_FALSE(frame->selectionLocked);
    EXPECT_TRUE(frame->viewer->FindWindow(vwid::Snapshot)->IsEnabled());
}

}  // namespace
