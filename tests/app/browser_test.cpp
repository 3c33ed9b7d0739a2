/*
 * Drives the main window's folder tree and picture list against real folders on disk, then checks
 * both the controls and the files. A test usually creates its folders first, opens the window and
 * selects a folder, because the list is filled from disk at that point. User actions are sent as
 * menu commands or hand-made events, and wxTEST_DIALOG answers the dialogs they raise in the order
 * its expectations are listed. The tests read the window's state through the frame and its
 * browser, so label, current folder and disk content can be compared after each action.
 */
#include <atomic>
#include <filesystem>

#include <wx/filedlg.h>

#include "app/stoppable_thread.h"
#include "app/command_ids.h"
#include "app/save_formats.h"
#include "gui_support.h"
#include "thumbnail_checks.h"

namespace fs = std::filesystem;

namespace {

class BrowserTest : public MainWindowTest {
  protected:
    // A folder "2004-01-05" with these pictures, selected and loaded.
    void OpenWithPictures(const std::vector<std::string>& names) {
        // The folder and its pictures are on disk before the window opens, so the tree can list
        // the folder and selecting it finds the pictures.
        const std::string folder = MakeFolder(Pictures("2004-01-05"));
        for (const auto& name : names) WritePicture(folder + "/" + name, 64, 48);
        OpenWindow();
        SelectFolder("2004-01-05");
    }

    // The user typed `typed` over the label of tree item `item`; true when accepted.
    bool EditFolderLabel(const wxTreeItemId& item, const wxString& typed) {
        // The event goes straight to the handler without an editor on screen, so IsAllowed
        // afterwards holds the handler's own decision.
        wxTreeEvent end(wxEVT_TREE_END_LABEL_EDIT, frame->folderTree, item);
        end.SetLabel(typed);
        frame->folderTree->GetEventHandler()->ProcessEvent(end);
        Pump();
        // The control takes the typed text when the edit is allowed.
        if (end.IsAllowed()) frame->folderTree->SetItemText(item, typed);
        return end.IsAllowed();
    }

    // Looks only at direct children of the root and returns the first match. The invalid id given
    // when nothing matches lets tests check with IsOk that a folder has gone.
    wxTreeItemId Child(const wxString& label) {
        wxTreeItemIdValue cookie;
        for (auto c = frame->folderTree->GetFirstChild(frame->rootItem, cookie); c.IsOk();
             c = frame->folderTree->GetNextChild(frame->rootItem, cookie)) {
            if (frame->folderTree->GetItemText(c) == label) return c;
        }
        return {};
    }
};

// A worker that runs until the test lets it go, standing in for a download.
class BusyThread : public StoppableThread {
  public:
    // The loop has no end of its own: TestDestroy turns true only once the thread is asked to
    // stop. The flag is set after the loop, so it proves that the request arrived and was obeyed.
    ExitCode Entry() override {
        while (!TestDestroy()) Sleep(2);
        finished = true;
        return 0;
    }
    // Static, so it can be read whatever has become of the worker object, and atomic because the
    // worker and the test thread share it. A test must clear it before starting a worker.
    static inline std::atomic<bool> finished{false};
};

}  // namespace

TEST_F(BrowserTest, TreeListsFoldersNewestFirstUnderTheImageFolder) {
    for (const char* name : {"2004-01-05", "Snapshots", "2004-01-06", ".hidden"}) {
        MakeFolder(Pictures(name));
    }
    WriteText(Pictures("file.JPG"), "not a folder");
    OpenWindow();
    EXPECT_EQ(frame->folderTree->GetItemText(frame->rootItem), wxString::FromUTF8(imageDir));
    EXPECT_TRUE(frame->folderTree->IsExpanded(frame->rootItem));
    // The order is by descending bytes, and 'S' is greater than '2', so Snapshots stands above the
    // dates. The hidden folder and the plain file are left out.
    EXPECT_EQ(TreeChildren(), (std::vector<wxString>{"Snapshots", "2004-01-06", "2004-01-05"}));
    EXPECT_EQ(frame->browser->snapshotFolder, wxString::FromUTF8(imageDir) + "/Snapshots/");
}

TEST_F(BrowserTest, RootCannotBeSelectedCollapsedOrRenamed) {
    MakeFolder(Pictures("2004-01-05"));
    OpenWindow();
    SelectFolder("2004-01-05");
    const wxTreeItemId folder = frame->folderTree->GetSelection();
    // Selecting the root has to leave the earlier folder selected, which is why a folder was
    // selected first.
    frame->folderTree->SelectItem(frame->rootItem);
    Pump();
    EXPECT_EQ(frame->folderTree->GetSelection(), folder);
    frame->folderTree->Collapse(frame->rootItem);
    EXPECT_TRUE(frame->folderTree->IsExpanded(frame->rootItem));
    // A begin event that comes back disallowed means that no label editor would open on the root.
    wxTreeEvent begin(wxEVT_TREE_BEGIN_LABEL_EDIT, frame->folderTree, frame->rootItem);
    frame->folderTree->GetEventHandler()->ProcessEvent(begin);
    EXPECT_FALSE(begin.IsAllowed());
}

TEST_F(BrowserTest, PictureRenameKeepsTheExtension) {
    OpenWithPictures({"IMG0001.JPG", "IMG0002.JPG"});
    const std::string folder = Pictures("2004-01-05") + "/";
    struct Case {
        const char* typed;
        const char* name;
    };
    const Case cases[] = {{"beach", "beach.JPG"},
                          {"beach.jpg", "beach.jpg"},
                          {"beach.png", "beach.png.JPG"},
                          {"IMG0001", "IMG0001.JPG"}};
    for (const auto& c : cases) {
        // Every case starts from IMG0001.JPG.
        const wxString before = frame->imageList->GetItemText(0);
        // The file and its label go back together; otherwise the list and the disk would disagree
        // when the next case starts.
        if (before != "IMG0001.JPG") {
            fs::rename(folder + before.utf8_string(), folder + "IMG0001.JPG");
            frame->imageList->SetItemText(0, "IMG0001.JPG");
        }
        EditPictureLabel(0, c.typed);
        EXPECT_EQ(frame->imageList->GetItemText(0), c.name) << c.typed;
        EXPECT_TRUE(Exists(folder + c.name)) << c.typed;
        // Typing IMG0001 completes to the name the picture already has, so in that case the old
        // file must still be there.
        if (wxString(c.name) != "IMG0001.JPG") {
            EXPECT_FALSE(Exists(folder + "IMG0001.JPG")) << c.typed;
        }
    }
    // The name of another picture is refused, with the full path in the message.
    wxTEST_DIALOG(
        EditPictureLabel(0, "IMG0002"),
        Message("Error: Image \"" + wxString::FromUTF8(folder) + "IMG0002.JPG\" already exists",
                wxOK | wxICON_NONE, wxID_OK, "Message"));
    // IMG0002 is completed to IMG0002.JPG before the clash is found, and the refused edit leaves
    // both label and file as they were.
    EXPECT_EQ(frame->imageList->GetItemText(0), "IMG0001.JPG");
    EXPECT_TRUE(Exists(folder + "IMG0001.JPG"));
    // A typed path never moves the picture out of its folder.
    for (const char* typed : {"../escaped.JPG", "sub/x.JPG", ".."}) {
        // Each typed path must raise one error box, of which only the beginning of the text is
        // compared.
        wxTEST_DIALOG(EditPictureLabel(0, typed), Answer<wxMessageDialog>([](wxMessageDialog* box) {
                          EXPECT_TRUE(box->GetMessage().StartsWith("Error renaming image"));
                          return wxID_OK;
                      }));
        EXPECT_EQ(frame->imageList->GetItemText(0), "IMG0001.JPG") << typed;
        EXPECT_TRUE(Exists(folder + "IMG0001.JPG")) << typed;
    }
    // From inside the date folder, ../escaped.JPG would have landed one level up, so that is where
    // the test looks.
    EXPECT_FALSE(Exists(Pictures("escaped.JPG")));
}

TEST_F(BrowserTest, DeletingThreePicturesOfWhichOneCannotGo) {
    OpenWithPictures({"A.JPG", "B.JPG", "C.JPG", "D.JPG"});
    ASSERT_EQ(frame->imageList->GetItemCount(), 4);
    // B.JPG becomes a folder with content: the file system refuses to delete it.
    const std::string folder = Pictures("2004-01-05") + "/";
    // The file must go before a folder can take its name. The list was loaded earlier and still
    // shows B.JPG as a picture.
    fs::remove(folder + "B.JPG");
    MakeFolder(folder + "B.JPG/inside");
    // Items 0 to 2 are A, B and C. D stays unselected to show that the command touches the
    // selection only.
    SelectItems({0, 1, 2});
    wxTEST_DIALOG(
        SendMenu(cmd::Delete),
        Message("Are you sure you want to delete selected 3 image(s)?",
                wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, wxID_YES, "Delete selected image(s)?"),
        Message("Error deleting \"" + wxString::FromUTF8(folder) + "B.JPG\"",
                wxOK | wxICON_WARNING));
    // The failure on B does not end the run: C comes after it and is deleted as well. B stays in
    // the list because it is still on disk.
    EXPECT_EQ(ListLabels(), (std::vector<wxString>{"B.JPG", "D.JPG"}));
    EXPECT_TRUE(frame->imageList->GetItemState(0, wxLIST_STATE_SELECTED));
    EXPECT_FALSE(Exists(folder + "A.JPG"));
    EXPECT_FALSE(Exists(folder + "C.JPG"));
    EXPECT_TRUE(Exists(folder + "D.JPG"));

    // Answering No deletes nothing.
    SelectItems({1});
    // Item 1 is D.JPG by now, since the list has shrunk to B and D.
    wxTEST_DIALOG(SendMenu(cmd::Delete),
                  Answer<wxMessageDialog>([](wxMessageDialog*) { return wxID_NO; }));
    EXPECT_TRUE(Exists(folder + "D.JPG"));
}

TEST_F(BrowserTest, DeletingEveryPictureRemovesTheFolder) {
    OpenWithPictures({"A.JPG", "B.JPG"});
    // A second folder gives the tree something to keep once the first one is removed.
    MakeFolder(Pictures("2004-01-06"));
    EXPECT_NO_DIALOG(SendMenu(cmd::SelectAll));
    EXPECT_EQ(frame->imageList->GetSelectedItemCount(), 2);
    // With both pictures selected, the status bar shows the path of the last one.
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0),
              wxString::FromUTF8(Pictures("2004-01-05") + "/B.JPG"));
    wxTEST_DIALOG(SendMenu(cmd::Delete),
                  Answer<wxMessageDialog>([](wxMessageDialog*) { return wxID_YES; }));
    EXPECT_FALSE(Exists(Pictures("2004-01-05")));
    EXPECT_EQ(TreeChildren(), (std::vector<wxString>{"2004-01-06"}));
    const wxTreeItemId selected = frame->folderTree->GetSelection();
    // No selection and a selected root are both accepted; what must not remain is an item for the
    // removed folder.
    EXPECT_TRUE(!selected.IsOk() || selected == frame->rootItem);
    // A folder selected next loads even though the tree was rebuilt.
    WritePicture(Pictures("2004-01-06") + "/X.JPG", 40, 40);
    SelectFolder("2004-01-06");
    EXPECT_EQ(ListLabels(), (std::vector<wxString>{"X.JPG"}));
}

TEST_F(BrowserTest, InvertSelection) {
    OpenWithPictures({"A.JPG", "B.JPG", "C.JPG"});
    // Selecting just the middle item makes both directions of the change visible: item 1 goes off
    // while 0 and 2 come on.
    SelectItems({1});
    SendMenu(cmd::InvertSelection);
    EXPECT_TRUE(frame->imageList->GetItemState(0, wxLIST_STATE_SELECTED));
    EXPECT_FALSE(frame->imageList->GetItemState(1, wxLIST_STATE_SELECTED));
    EXPECT_TRUE(frame->imageList->GetItemState(2, wxLIST_STATE_SELECTED));
    // The inversion left two pictures selected, so Save As must refuse with this message and open
    // no file dialog.
    wxTEST_DIALOG(SendMenu(cmd::SaveAs),
                  Message("Error: Multiple images selected. Select only a single image",
                          wxOK | wxICON_ERROR));
}

TEST_F(BrowserTest, SaveAsOffersEveryFormatAndWritesTheChosenOne) {
    OpenWithPictures({"IMG0001.JPG"});
    SelectItems({0});
    const std::string folder = Pictures("2004-01-05") + "/";
    const wxString target = wxString::FromUTF8(folder + "copy.jpg");
    wxTEST_DIALOG(SendMenu(cmd::SaveAs), Answer<wxFileDialog>([&](wxFileDialog* dialog) {
                      EXPECT_EQ(dialog->GetMessage(), "Save As");
                      // The suggested name comes without an extension: IMG0001.JPG is cut at its
                      // last dot.
                      EXPECT_EQ(dialog->GetFilename(), "IMG0001");
                      EXPECT_EQ(dialog->GetDirectory(), wxString::FromUTF8(Pictures("2004-01-05")));
                      // The order of these entries is the filter numbering that SavePictureAs
                      // takes, so 0 is JPG, 2 is PNG and 5 is PNM. Reordering them here or there
                      // alone would write the wrong format.
                      EXPECT_EQ(dialog->GetWildcard(),
                                "JPG file (*.jpg)|*.jpg|BMP file (*.bmp)|*.bmp|"
                                "PNG file (*.png)|*.png|TIFF file (*.tif)|*.tif|"
                                "PCX file (*.pcx)|*.pcx|PNM file (*.pnm)|*.pnm");
                      EXPECT_TRUE(dialog->HasFlag(wxFD_SAVE));
                      EXPECT_TRUE(dialog->HasFlag(wxFD_OVERWRITE_PROMPT));
                      // The filter is left at its initial choice, so the file written to this path
                      // is expected to be a JPEG.
                      dialog->SetPath(target);
                      return wxID_OK;
                  }));
    // JPEG data begins with the bytes FF D8 FF, which shows the format without relying on the file
    // name.
    EXPECT_EQ(ReadHead(folder + "copy.jpg", 3), "\xFF\xD8\xFF");
    // The new file is not added to the list.
    EXPECT_EQ(frame->imageList->GetItemCount(), 1);

    // Each filter writes its own format, whatever the typed name says.
    struct Case {
        int filter;
        const char* name;
        // The length of this string also sets how many leading bytes are read and compared: one
        // for PCX, four for PNG.
        std::string magic;
    };
    // Filter 2 with copy.jpg is the telling case: PNG data must replace the JPEG written above,
    // although the name ends in .jpg.
    const Case cases[] = {
        {0, "out.jpg", "\xFF\xD8\xFF"}, {1, "out.bmp", "BM"},   {2, "copy.jpg", "\x89PNG"},
        {3, "out.tif", "II*"},          {4, "out.pcx", "\x0A"}, {5, "out.pnm", "P6"},
    };
    wxImage picture;
    ASSERT_TRUE(picture.LoadFile(wxString::FromUTF8(folder + "IMG0001.JPG")));
    for (const auto& c : cases) {
        const wxString path = wxString::FromUTF8(folder + c.name);
        ASSERT_TRUE(SavePictureAs(picture, path, c.filter)) << c.name;
        EXPECT_EQ(ReadHead(folder + c.name, c.magic.size()), c.magic) << c.name;
        wxImage back;
        // The type is detected from the content here, as copy.jpg holds PNG data and its extension
        // would mislead.
        EXPECT_TRUE(back.LoadFile(path, wxBITMAP_TYPE_ANY)) << c.name;
        EXPECT_EQ(back.GetWidth(), 64) << c.name;
    }
    // JPEG is written with quality 95: larger than the library's default 75.
    ASSERT_TRUE(picture.SaveFile(wxString::FromUTF8(folder + "q75.jpg"), wxBITMAP_TYPE_JPEG));
    // Both files hold the same picture, so the difference in size comes from the compression
    // quality.
    EXPECT_GT(fs::file_size(folder + "out.jpg"), fs::file_size(folder + "q75.jpg"));
}

TEST_F(BrowserTest, SaveAsLeavesNoStalePreview) {
    const std::string folder = MakeFolder(Pictures("2004-01-05")) + "/";
    WriteDownloadedJpeg(folder + "IMG0001.JPG", 640, 480);
    OpenWindow();
    SelectFolder("2004-01-05");
    wxImage picture;
    ASSERT_TRUE(picture.LoadFile(wxString::FromUTF8(folder + "IMG0001.JPG")));
    // The same picture, and a changed one, written over a file with a preview.
    ASSERT_TRUE(SavePictureAs(picture, wxString::FromUTF8(folder + "copy.jpg"), 0));
    ExpectNoStalePreview(folder + "copy.jpg");
    // The saved file must carry a preview made for it, not merely lack an outdated one.
    EXPECT_TRUE(ReadForThumbnail(folder + "copy.jpg").fromPreview);
    WriteDownloadedJpeg(folder + "over.jpg", 640, 480);
    // Turning 640x480 by 90 degrees gives 480x640, so a preview left over from the overwritten
    // landscape file would show by its shape.
    ASSERT_TRUE(SavePictureAs(picture.Rotate90(), wxString::FromUTF8(folder + "over.jpg"), 0));
    ExpectNoStalePreview(folder + "over.jpg");
    const ScaledJpeg over = ReadForThumbnail(folder + "over.jpg");
    EXPECT_TRUE(over.fromPreview);
    // The preview is a quarter of the turned picture each way: 480 / 4 = 120 and 640 / 4 = 160.
    EXPECT_EQ(wxSize(over.width, over.height), wxSize(120, 160));

    // The resolution the picture was loaded with is kept.
    picture.SetOption(wxIMAGE_OPTION_RESOLUTIONX, 300);
    // Unequal values for X and Y would expose swapped axes, and centimetres a silent change of the
    // unit to inches.
    picture.SetOption(wxIMAGE_OPTION_RESOLUTIONY, 200);
    picture.SetOption(wxIMAGE_OPTION_RESOLUTIONUNIT, wxIMAGE_RESOLUTION_CM);
    ASSERT_TRUE(SavePictureAs(picture, wxString::FromUTF8(folder + "dpi.jpg"), 0));
    const wxImage back(wxString::FromUTF8(folder + "dpi.jpg"));
    EXPECT_EQ(back.GetOptionInt(wxIMAGE_OPTION_RESOLUTIONX), 300);
    EXPECT_EQ(back.GetOptionInt(wxIMAGE_OPTION_RESOLUTIONY), 200);
    EXPECT_EQ(back.GetOptionInt(wxIMAGE_OPTION_RESOLUTIONUNIT), wxIMAGE_RESOLUTION_CM);
}

TEST_F(BrowserTest, SaveAsReportsUnreadableSourceAndFailedWrite) {
    OpenWithPictures({"IMG0001.JPG"});
    SelectItems({0});
    const std::string folder = Pictures("2004-01-05") + "/";
    // The parent folders do not exist, so the write fails even though the source picture is
    // readable.
    const wxString target = wxString::FromUTF8(root + "/no/such/folder/x.png");
    wxTEST_DIALOG(SendMenu(cmd::SaveAs), Answer<wxFileDialog>([&](wxFileDialog* dialog) {
                      // Filter 2 selects PNG, in line with the name, which leaves the missing
                      // folder as the only cause of failure.
                      dialog->SetFilterIndex(2);
                      dialog->SetPath(target);
                      return wxID_OK;
                  }),
                  Message("Error saving image \"" + target + "\"", wxOK | wxICON_WARNING));
    // The list keeps showing the picture after its file is damaged; Save As reads the file from
    // disk again and notices.
    WriteText(folder + "IMG0001.JPG", "damaged");
    // No file dialog is expected, because an unreadable source has to end the command before the
    // user is asked for a target.
    wxTEST_DIALOG(SendMenu(cmd::SaveAs),
                  Message("Error opening image \"" + wxString::FromUTF8(folder) + "IMG0001.JPG\"",
                          wxOK | wxICON_WARNING));
}

TEST_F(BrowserTest, FolderRenameAndRemoval) {
    MakeFolder(Pictures("2004-01-05"));
    MakeFolder(Pictures("2004-01-06"));
    WritePicture(Pictures("2004-01-06") + "/A.JPG", 30, 30);
    OpenWindow();
    SelectFolder("2004-01-05");
    const wxString base = wxString::FromUTF8(imageDir) + "/";
    // The edit runs inside wxTEST_DIALOG because the message box opens while the event is still
    // being processed.
    wxTEST_DIALOG(EXPECT_FALSE(EditFolderLabel(Child("2004-01-05"), "2004-01-06")),
                  Message("Error: Directory \"" + base + "2004-01-06\" already exists",
                          wxOK | wxICON_WARNING));
    wxTEST_DIALOG(
        EXPECT_FALSE(EditFolderLabel(Child("2004-01-05"), "../outside")),
        Message("Error renaming directory \"" + base + "2004-01-05\" to \"" + base + "../outside\"",
                wxOK | wxICON_WARNING));
    EXPECT_FALSE(Exists(root + "/outside"));
    // Renaming another folder leaves the current one alone.
    EXPECT_TRUE(EditFolderLabel(Child("2004-01-06"), "party"));
    // The rename moves the folder with its content, so the picture is found under the new name.
    EXPECT_TRUE(Exists(Pictures("party") + "/A.JPG"));
    EXPECT_EQ(frame->browser->currentFolder, "2004-01-05");
    EXPECT_TRUE(EditFolderLabel(Child("2004-01-05"), "beach"));
    EXPECT_TRUE(Exists(Pictures("beach")));
    // Renaming the current folder has to carry the new name into currentFolder, or it would point
    // to a path that no longer exists.
    EXPECT_EQ(frame->browser->currentFolder, "beach");

    // Delete key in the tree: a folder with files stays, an empty one goes.
    frame->SelectFolderByName("party");
    Pump();
    WaitForLoader();
    // The event carries the key but no tree item, so one event serves all three presses and the
    // outcome depends on what is selected at that moment.
    wxTreeEvent key(wxEVT_TREE_KEY_DOWN, frame->folderTree);
    wxKeyEvent del(wxEVT_KEY_DOWN);
    del.m_keyCode = WXK_DELETE;
    key.SetKeyEvent(del);
    // The folder still holds A.JPG, so even a confirmed deletion fails, and its tree item must
    // stay.
    wxTEST_DIALOG(frame->folderTree->GetEventHandler()->ProcessEvent(key),
                  Message("Are you sure you want to delete \"party\"", wxYES_NO | wxICON_QUESTION,
                          wxID_YES, "Delete selected directory?"),
                  Message("Error deleting directory \"party\". Directory may not be empty.",
                          wxOK | wxICON_WARNING));
    EXPECT_TRUE(Child("party").IsOk());
    frame->SelectFolderByName("beach");
    Pump();
    WaitForLoader();
    wxTEST_DIALOG(frame->folderTree->GetEventHandler()->ProcessEvent(key),
                  Answer<wxMessageDialog>([](wxMessageDialog*) { return wxID_YES; }));
    EXPECT_FALSE(Child("beach").IsOk());
    EXPECT_FALSE(Exists(Pictures("beach")));
    // With nothing selected, the same key must lead to the error alone, without the confirmation
    // question.
    frame->folderTree->UnselectAll();
    wxTEST_DIALOG(frame->folderTree->GetEventHandler()->ProcessEvent(key),
                  Message("Error: No directory selected", wxOK | wxICON_ERROR));
}

TEST_F(BrowserTest, DownloadRunningFreezesTheTree) {
    MakeFolder(Pictures("2004-01-05"));
    MakeFolder(Pictures("2004-01-06"));
    OpenWindow();
    SelectFolder("2004-01-05");
    // The flag is shared by all workers of this class, so it is cleared before the thread starts.
    BusyThread::finished = false;
    auto* download = new BusyThread;
    ASSERT_EQ(download->Run(), wxTHREAD_NO_ERROR);
    // Handing the running worker to the frame is what makes it treat a download as pending; it has
    // to be in place before the actions below.
    frame->downloadThread = download;
    const wxString pending = "Pending downloading in progress. Please wait or cancel download.";
    // The dialog comes up during the selection call itself, and the current folder must be
    // unchanged afterwards.
    wxTEST_DIALOG(frame->SelectFolderByName("2004-01-06"), Message(pending, wxOK | wxICON_ERROR));
    Pump();
    EXPECT_EQ(frame->browser->currentFolder, "2004-01-05");
    wxTEST_DIALOG(EXPECT_FALSE(EditFolderLabel(Child("2004-01-05"), "x")),
                  Message(pending, wxOK | wxICON_ERROR));
    // The folder command does nothing at all meanwhile.
    EXPECT_NO_DIALOG(SendMenu(cmd::SaveImagesTo));
    // Closing the window stops and joins the download worker.
    CloseWindow();
    // The worker would otherwise loop forever, so a true flag shows that closing the window
    // stopped it and let it run to its end.
    EXPECT_TRUE(BusyThread::finished);
}

TEST_F(BrowserTest, VanishedImageFolderClosesTheWindow) {
    OpenWindow();
    // The folder disappears while the window is open, so the next refresh is the moment the loss
    // is noticed.
    fs::remove_all(imageDir);
    wxTEST_DIALOG(
        SendMenu(cmd::Refresh),
        Message("Error opening \"" + wxString::FromUTF8(imageDir) + "\". Check access permissions.",
                wxOK | wxICON_WARNING));
    // wxWidgets deletes a closed top-level window during idle processing, so the count below needs
    // this pass first.
    wxTheApp->ProcessIdle();
    Pump();
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    // The window object is gone by now; clearing the pointer keeps later code from using it.
    frame = nullptr;
}
