// The download: dialog, worker, cancel, short runs, delete-after.
#include <wx/checkbox.h>
#include <wx/datetime.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include "app/command_ids.h"
#include "app/download_dialog.h"
#include "app/download_thread.h"
#include "camera_fixture.h"

namespace {

class DownloadTest : public CameraWindowTest {
  protected:
    // Read from the frame on every call, because one test sees the dialog destroyed and a second
    // one opened in its place.
    DownloadDialog* Dialog() { return frame->downloadDialog; }
    wxString Text(int id) {
        return static_cast<wxStaticText*>(Dialog()->FindWindow(id))->GetLabel();
    }
    // Chooses "Download images" and waits for the dialog to appear.
    void OpenDownload() {
        SendMenu(cmd::Download);
        // A failed ASSERT leaves only this helper. The calling test still goes on to its next
        // line.
        ASSERT_NE(Dialog(), nullptr);
        ASSERT_TRUE(PumpUntil([this] { return Dialog()->IsShown(); }));
    }
    // SetValue sends no checkbox event, so the option takes effect only if the download reads the
    // box itself when Start is pressed or later.
    void Start(bool deleteAfter = false) {
        Dialog()->deleteAfterBox->SetValue(deleteAfter);
        Press(Dialog(), dlid::Start);
    }
    // Both halves are needed: the worker must have stopped and the dialog must be hidden. The
    // thread pointer is dereferenced, so this may not be called once a forced close has set it to
    // null.
    bool Finished() { return !frame->downloadThread->IsRunning() && !Dialog()->IsShown(); }
    void WaitUntilFinished() {
        ASSERT_TRUE(PumpUntil([this] { return Finished(); }));
        WaitForLoader();
    }
    // Returns a value, so it cannot use ASSERT. The check for an empty list keeps front() from
    // being called on nothing, and the failed EXPECT still marks the test.
    std::string TheFolder() {
        auto folders = Folders();
        EXPECT_EQ(folders.size(), 1u);
        return folders.empty() ? std::string() : folders.front();
    }
};

TEST_F(DownloadTest, DownloadsEveryPictureIntoANewDatedFolder) {
    OpenWithCamera(3);
    FetchGate gate;
    gate.Hook(*pictures);
    // Fetches count from 0, so 1 holds the worker in the second picture with exactly one saved.
    // The hook and the number are in place before the worker starts fetching.
    gate.waitAt = 1;
    OpenDownload();

    // The dialog as the worker prepared it.
    EXPECT_EQ(Dialog()->GetTitle(), "PIXAVERA Download");
    EXPECT_EQ(Text(dlid::InternalCount), "003");
    EXPECT_EQ(Text(dlid::TimeLeft), "- -:- -");
    // The total is filled in only by the run: 000/000 before Start, 001/003 once the first of
    // three pictures is saved.
    EXPECT_EQ(Text(dlid::Count), "000/000");
    EXPECT_TRUE(Dialog()->internal->IsChecked());
    EXPECT_TRUE(Dialog()->internal->IsEnabled());
    EXPECT_FALSE(Dialog()->card->IsShown());
    EXPECT_FALSE(Dialog()->FindWindow(dlid::CardCount)->IsShown());
    EXPECT_FALSE(Dialog()->card->IsChecked());

    Start();
    ASSERT_TRUE(PumpUntil([&] { return gate.reached.load(); }));
    // The gate is reached on the worker's side. One more Pump lets the window handle progress
    // events still in its queue before the labels are read.
    Pump();
    EXPECT_EQ(Text(dlid::Count), "001/003");
    EXPECT_EQ(Dialog()->totalGauge->GetRange(), 3);
    EXPECT_EQ(Dialog()->totalGauge->GetValue(), 1);
    EXPECT_FALSE(Dialog()->startButton->IsEnabled());
    EXPECT_FALSE(Dialog()->deleteAfterBox->IsEnabled());
    Screenshot(Dialog(), "download_dialog.png");
    // The worker stands at the gate until this is set, so waiting for the end before it would
    // never succeed.
    gate.release = true;
    EXPECT_NO_DIALOG(WaitUntilFinished());

    const std::string folder = TheFolder();
    // The name is the day and a three-digit number; the first folder of a day gets 001.
    EXPECT_EQ(folder, wxDateTime::Now().Format("%Y-%m-%d").utf8_string() + " - 001");
    const auto files = FilesIn(folder);
    ASSERT_EQ(files.size(), 3u);
    for (const auto& name : files) {
        EXPECT_EQ(name.size(), 11u) << name;  // seven characters of the camera's name + ".JPG"
        EXPECT_EQ(name.substr(7), ".JPG");
        wxImage picture(wxString::FromUTF8(Pictures(folder) + "/" + name), wxBITMAP_TYPE_JPEG);
        ASSERT_TRUE(picture.IsOk()) << name;
        EXPECT_EQ(picture.GetWidth(), 640);
        EXPECT_EQ(picture.GetHeight(), 480);
    }
    std::vector<wxString> expected(files.begin(), files.end());
    // The browser has moved to the new folder by itself and lists the files in the same order as
    // they were read from disk.
    EXPECT_EQ(ListLabels(), expected);
    EXPECT_EQ(frame->browser->currentFolder, wxString(folder));
    EXPECT_EQ(StoredNumbers().size(), 3u);  // nothing deleted without the option
    // The job must read from the very object the gate was hooked into, otherwise the hooks in
    // these tests would have no effect.
    EXPECT_EQ(pictures, frame->downloadJob->pictures);
}

TEST_F(DownloadTest, CancelBeforeStartRemovesTheEmptyFolderSilently) {
    OpenWithCamera(2);
    OpenDownload();
    // The folder is made while the dialog is being prepared, before Start. Cancelling therefore
    // has something to remove.
    ASSERT_EQ(Folders().size(), 1u);
    EXPECT_NO_DIALOG({
        Press(Dialog(), dlid::Cancel);
        EXPECT_FALSE(Dialog()->cancelButton->IsEnabled());
        WaitUntilFinished();
    });
    EXPECT_TRUE(Folders().empty());
    EXPECT_TRUE(TreeChildren().empty());
    EXPECT_EQ(StoredNumbers().size(), 2u);
}

TEST_F(DownloadTest, ClosedForGoodTheDialogLeavesNoPointerAndNoWorker) {
    OpenWithCamera(2);
    OpenDownload();
    ASSERT_EQ(Folders().size(), 1u);
    // A close that cannot be refused, as at the end of the session.
    EXPECT_NO_DIALOG({
        Dialog()->Close(true);
        ASSERT_TRUE(PumpUntil([this] {
            wxTheApp->ProcessIdle();  // deletes the destroyed dialog
            return frame->downloadDialog == nullptr;
        }));
    });
    EXPECT_EQ(frame->downloadThread, nullptr);
    // The job outlives the dialog, and only its pointer back is cleared. The same job then serves
    // the second download below.
    EXPECT_EQ(frame->downloadJob->dialog, nullptr);
    EXPECT_TRUE(Folders().empty());  // the worker abandoned the empty folder

    // A new download opens a new dialog and runs as usual.
    OpenDownload();
    Start();
    EXPECT_NO_DIALOG(WaitUntilFinished());
    ASSERT_EQ(Folders().size(), 1u);
    EXPECT_EQ(FilesIn(TheFolder()).size(), 2u);
}

TEST_F(DownloadTest, CancelDuringTheThirdOfFiveFinishesItAndReportsTheShortRun) {
    OpenWithCamera(5);
    FetchGate gate;
    gate.Hook(*pictures);
    // Holds the third picture, with two already saved.
    gate.waitAt = 2;
    OpenDownload();
    Start();
    ASSERT_TRUE(PumpUntil([&] { return gate.reached.load(); }));
    // Pressed while the worker is held, so the cancel is known to arrive during the third picture.
    // That picture is still completed, which gives 3 of 5, and the last two are not fetched.
    Press(Dialog(), dlid::Cancel);
    gate.release = true;
    wxTEST_DIALOG(WaitUntilFinished(),
                  Message("Error: Only 3 of 5 images downloaded", wxOK | wxICON_WARNING));
    EXPECT_EQ(FilesIn(TheFolder()).size(), 3u);
}

TEST_F(DownloadTest, TimeLeftDividesBeforeItMultiplies) {
    OpenWithCamera(5);
    FetchGate gate;
    gate.Hook(*pictures);
    gate.waitAt = 2;
    // 6 s per picture: the second picture is saved 12 s after the start.
    auto calls = std::make_shared<int>(0);
    // The counter is shared, so copies of the function go on counting together. Successive calls
    // give 0, 6000 and 12000 ms: the start, the first picture and the second.
    frame->downloadJob->clock = [calls] { return std::int64_t{6000} * (*calls)++; };
    OpenDownload();
    Start();
    ASSERT_TRUE(PumpUntil([&] { return gate.reached.load(); }));
    Pump();
    // 12 s for 2 pictures is 6 s each, and 3 pictures are left: 6 * 3 = 18 s.
    EXPECT_EQ(Text(dlid::TimeLeft), "00:18");
    EXPECT_EQ(Text(dlid::Count), "002/005");
    gate.release = true;
    EXPECT_NO_DIALOG(WaitUntilFinished());
}

TEST_F(DownloadTest, DeleteAfterKeepsOnTheCameraExactlyThePicturesNotSaved) {
    OpenWithCamera(4);
    const auto before = StoredNumbers();
    // The third picture cannot be written.
    pictures->emptyPicture = [](unsigned fetch) { return fetch == 2; };
    OpenDownload();
    Start(true);
    wxTEST_DIALOG(WaitUntilFinished(),
                  Message("Error: Only 2 of 4 images downloaded", wxOK | wxICON_WARNING));
    EXPECT_EQ(FilesIn(TheFolder()).size(), 2u);
    // The first two were saved and then deleted. The third, which failed, and the fourth, which
    // was not reached, stay on the camera.
    EXPECT_EQ(StoredNumbers(), std::vector<std::uint16_t>(before.begin() + 2, before.end()));
}

TEST_F(DownloadTest, AFailedDeleteIsReportedEvenOnTheLastPicture) {
    // The last picture's delete fails: every file is saved, and the picture
    // left on the camera is still reported.
    OpenWithCamera(2);
    const auto before = StoredNumbers();
    // Fetch 1 is the second and last picture. Both files are saved, so no short count is expected,
    // only the message about deleting.
    pictures->failDelete = [](unsigned fetch) { return fetch == 1; };
    OpenDownload();
    Start(true);
    wxTEST_DIALOG(WaitUntilFinished(),
                  Message("Error deleting images from internal storage", wxOK | wxICON_WARNING));
    EXPECT_EQ(FilesIn(TheFolder()).size(), 2u);
    // Only the first picture was deleted.
    EXPECT_EQ(StoredNumbers(), std::vector<std::uint16_t>(before.begin() + 1, before.end()));
}

TEST_F(DownloadTest, AFailedDeleteEarlierAlsoEndsTheRunShort) {
    OpenWithCamera(3);
    // The failed delete of the first picture stops the run after one saved file. Both messages are
    // then due, the short count first, and the camera keeps all three pictures.
    pictures->failDelete = [](unsigned fetch) { return fetch == 0; };
    OpenDownload();
    Start(true);
    wxTEST_DIALOG(WaitUntilFinished(),
                  Message("Error: Only 1 of 3 images downloaded", wxOK | wxICON_WARNING),
                  Message("Error deleting images from internal storage", wxOK | wxICON_WARNING));
    EXPECT_EQ(FilesIn(TheFolder()).size(), 1u);
    EXPECT_EQ(StoredNumbers().size(), 3u);
}

TEST_F(DownloadTest, AFailedFetchEndsTheRunWithTheShortCount) {
    OpenWithCamera(3);
    pictures->failFetch = [](unsigned fetch) { return fetch == 1; };
    OpenDownload();
    Start(true);
    wxTEST_DIALOG(WaitUntilFinished(),
                  Message("Error: Only 1 of 3 images downloaded", wxOK | wxICON_WARNING));
    // The first picture was saved and deleted before the second fetch failed, which leaves 3 - 1 =
    // 2.
    EXPECT_EQ(StoredNumbers().size(), 2u);
}

TEST_F(DownloadTest, EmptyCameraMakesNoFolder) {
    OpenWithCamera(0);
    // Sent directly, since OpenDownload would insist on a dialog. Here the message comes before
    // any folder or dialog is made.
    wxTEST_DIALOG(SendMenu(cmd::Download),
                  Message("No images found on camera", wxOK | wxICON_INFORMATION));
    EXPECT_TRUE(Folders().empty());
    EXPECT_EQ(frame->downloadDialog, nullptr);
}

TEST_F(DownloadTest, UntickingInternalMemoryDisablesStart) {
    OpenWithCamera(1);
    OpenDownload();
    Dialog()->internal->SetValue(false);
    // SetValue changes the box without an event, so the event of a real click is built and sent by
    // hand.
    wxCommandEvent click(wxEVT_CHECKBOX, dlid::Internal);
    click.SetEventObject(Dialog()->internal);
    Dialog()->ProcessWindowEvent(click);
    EXPECT_FALSE(Dialog()->startButton->IsEnabled());
    // The prepared worker is still waiting for an answer, so it is ended here before the test is
    // over.
    Press(Dialog(), dlid::Cancel);
    EXPECT_NO_DIALOG(WaitUntilFinished());
}

TEST_F(DownloadTest, TwoDownloadsOfADayGetNumberedFolders) {
    OpenWithCamera(1);
    OpenDownload();
    Start();
    EXPECT_NO_DIALOG(WaitUntilFinished());
    OpenDownload();
    Start();
    EXPECT_NO_DIALOG(WaitUntilFinished());
    const auto folders = Folders();
    ASSERT_EQ(folders.size(), 2u);
    // Position 10 skips the date, which has ten characters as in YYYY-MM-DD.
    EXPECT_EQ(folders[0].substr(10), " - 001");
    EXPECT_EQ(folders[1].substr(10), " - 002");
}

TEST_F(DownloadTest, CameraCommandsAreRefusedWhileADownloadRuns) {
    OpenWithCamera(2);
    FetchGate gate;
    gate.Hook(*pictures);
    gate.waitAt = 0;
    OpenDownload();
    Start();
    ASSERT_TRUE(PumpUntil([&] { return gate.reached.load(); }));
    const wxString pending = "Pending downloading in progress. Please wait or cancel download.";
    for (int id : {cmd::RebootCamera, cmd::Snapshot, cmd::DeleteFirmwareFile, cmd::Download}) {
        wxTEST_DIALOG(SendMenu(id), Message(pending, wxOK));
    }
    // Shows that the reboot was really held back and that the message was not merely shown on top
    // of it.
    EXPECT_EQ(Model([](sim::ModelState& s) { return s.restarts; }), 0);
    gate.release = true;
    EXPECT_NO_DIALOG(WaitUntilFinished());
    EXPECT_EQ(FilesIn(TheFolder()).size(), 2u);
}

}  // namespace
