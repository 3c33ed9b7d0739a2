// The download dialog meeting faults on the way: the camera browning out in
// the middle of a picture and a disk that fills up. The warning gives the
// exact count, only saved pictures leave the camera, and the next download
// completes.
#include "app/command_ids.h"
#include "app/download_dialog.h"
#include "app/download_thread.h"
#include "camera/jobs/picture_files.h"
#include "camera/jobs/safe_file.h"
#include "camera_fixture.h"
#include "disk_faults.h"

#include <wx/checkbox.h>

namespace {

class AppFaults : public CameraWindowTest {
  protected:
    DownloadDialog* Dialog() { return frame->downloadDialog; }
    void DownloadWithDelete() {
        SendMenu(cmd::Download);
        ASSERT_NE(Dialog(), nullptr);
        ASSERT_TRUE(PumpUntil([this] { return Dialog()->IsShown(); }));
        Dialog()->deleteAfterBox->SetValue(true);
        Press(Dialog(), dlid::Start);
    }
    void WaitUntilFinished() {
        ASSERT_TRUE(PumpUntil(
            [this] { return !frame->downloadThread->IsRunning() && !Dialog()->IsShown(); }));
        WaitForLoader();
    }
    // Every file of a download folder is a complete JPEG.
    void ExpectJpegs(const std::string& folder, std::size_t count) {
        const std::vector<std::string> files = FilesIn(folder);
        EXPECT_EQ(files.size(), count);
        for (const auto& name : files) {
            std::string bytes;
            ASSERT_TRUE(lumacrest::jobs::ReadWholeFile(imageDir + "/" + folder + "/" + name, bytes))
                << name;
            lumacrest::jobs::RgbPicture picture;
            EXPECT_TRUE(lumacrest::jobs::DecodeJpeg(
                std::vector<std::uint8_t>(bytes.begin(), bytes.end()), picture))
                << name;
        }
    }
    void WaitForCameraBack() {
        ASSERT_TRUE(PumpUntil([this] {
            host.Settle();
            return model->IsPresent();
        }));
        host.Settle();
        Pump();
    }
};

}  // namespace

TEST_F(AppFaults, CameraBrownsOutDuringTheSecondPicture) {
    OpenWithCamera(3);
    pictures->onFetch = [this](unsigned fetch) {
        if (fetch == 0) Model([](sim::ModelState& s) { s.faults.disconnectAfterBytes = 40000; });
    };
    DownloadWithDelete();
    wxTEST_DIALOG(WaitUntilFinished(),
                  Message("Error: Only 1 of 3 images downloaded", wxOK | wxICON_WARNING));
    ASSERT_EQ(Folders().size(), 1u);
    ExpectJpegs(Folders().front(), 1);
    EXPECT_EQ(StoredNumbers().size(), 2u) << "only the saved picture left the camera";

    pictures->onFetch = nullptr;
    WaitForCameraBack();
    DownloadWithDelete();
    EXPECT_NO_DIALOG(WaitUntilFinished());
    EXPECT_TRUE(StoredNumbers().empty());
}

// The cable is pulled after the first picture and stays out: the main window
// hears the removal while the worker runs, the worker gives up after the
// transport's retries, and after the camera is plugged back in the next
// download takes the rest.
TEST_F(AppFaults, CablePulledAfterTheFirstPicture) {
    OpenWithCamera(3);
    pictures->onFetch = [this](unsigned fetch) {
        if (fetch == 0) model->Unplug();
    };
    DownloadWithDelete();
    wxTEST_DIALOG(WaitUntilFinished(),
                  Message("Error: Only 1 of 3 images downloaded", wxOK | wxICON_WARNING),
                  Message("Error deleting images from internal storage", wxOK | wxICON_WARNING));
    EXPECT_TRUE(frame->deviceRemoved);
    ASSERT_EQ(Folders().size(), 1u);
    ExpectJpegs(Folders().front(), 1);
    EXPECT_EQ(StoredNumbers().size(), 3u)
        << "the first picture was saved, but its delete could not reach the camera";

    pictures->onFetch = nullptr;
    Plug();
    WaitForCameraBack();
    DownloadWithDelete();
    EXPECT_NO_DIALOG(WaitUntilFinished());
    EXPECT_TRUE(StoredNumbers().empty());
}

TEST_F(AppFaults, DiskFullDuringTheSecondPicture) {
    OpenWithCamera(3);
    const auto before = StoredNumbers();
    const lumacrest::jobs::SafeWriteCalls previous =
        lumacrest::jobs::SetSafeWriteCalls(faults::FullDiskAt(2, 3000));
    DownloadWithDelete();
    wxTEST_DIALOG(WaitUntilFinished(),
                  Message("Error: Only 1 of 3 images downloaded", wxOK | wxICON_WARNING));
    lumacrest::jobs::SetSafeWriteCalls(previous);
    ASSERT_EQ(Folders().size(), 1u);
    ExpectJpegs(Folders().front(), 1);
    EXPECT_EQ(StoredNumbers(), std::vector<std::uint16_t>(before.begin() + 1, before.end()));

    DownloadWithDelete();
    EXPECT_NO_DIALOG(WaitUntilFinished());
    EXPECT_TRUE(StoredNumbers().empty());
}
