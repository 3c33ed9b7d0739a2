/*
 * Checks the main window as a whole: its menus, panes, view modes, device notifications, message
 * boxes, language change, closing and start-up. Each test opens the window through the fixture, or
 * through the program's own start-up in the last test, then acts by menu commands or notifications
 * and reads the window's members directly. Modal dialogs are answered by hooks that must be in
 * place around the call that opens them, because that call does not return until the dialog is
 * answered. The kernel port and the application object are shared by the whole run, so a test that
 * swaps the port must put it back.
 */
#include <wx/splitter.h>

#include "app/browser_rules.h"
#include "app/camera_app.h"
#include "app/command_ids.h"
#include "app/settings_dialogs.h"
#include "app/thumbnail_thread.h"
#include "camera/camera.h"
#include "gui_support.h"
#include "test_kernel_port.h"

#include <thread>

namespace {

// Adds nothing to its base; it gives these tests a suite name of their own.
class MainFrameTest : public MainWindowTest {};

}  // namespace

TEST_F(MainFrameTest, BuildsMenusStatusBarAndPanes) {
    OpenWindow();
    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    const std::vector<wxString> titles = {"&File", "&Edit", "&View", "&Camera", "Options", "&Help"};
    // Stops the test on a wrong count, since the loop below asks the bar for a label at each
    // expected position.
    ASSERT_EQ(bar->GetMenuCount(), titles.size());
    for (size_t i = 0; i < titles.size(); ++i) EXPECT_EQ(bar->GetMenuLabel(i), titles[i]);

    struct Item {
        int id;
        const char* text;
        const char* help;
        wxItemKind kind;
    };
    // Items are looked up by id, so this table fixes their texts, help and kinds but not their
    // order or the menu they sit in. The part of a text after the tab is the shortcut and is
    // compared as well.
    const Item items[] = {
        {cmd::View, "View", "Open the selected image in the viewer", wxITEM_NORMAL},
        {cmd::SaveAs, "Save As...", "Saves image with a new name", wxITEM_NORMAL},
        {cmd::Delete, "Delete", "Deletes selected image(s) permanently", wxITEM_NORMAL},
        {cmd::Rename, "Rename", "Changes the image name", wxITEM_NORMAL},
        {cmd::Exit, "PIXAVERA Photo Album E&xit\tAlt-X", "Quit this program", wxITEM_NORMAL},
        {cmd::SelectAll, "Select All", "Select all files in selected directory", wxITEM_NORMAL},
        {cmd::InvertSelection, "Invert Selection", "Invert file selection", wxITEM_NORMAL},
        {cmd::RotateRight, "Rotate Right\tAlt-R", "Rotate selected image clockwise", wxITEM_NORMAL},
        {cmd::RotateLeft, "Rotate Left\tCtrl-R", "Rotate selected image counter-clockwise",
         wxITEM_NORMAL},
        {cmd::ListMode, "List", "Displays items in a list", wxITEM_CHECK},
        {cmd::ThumbnailMode, "Thumbnails", "Displays items using thumbnail view", wxITEM_CHECK},
        {cmd::Slideshow, "Slideshow", "Display Slideshow Window", wxITEM_CHECK},
        {cmd::Refresh, "Refresh", "Refresh display", wxITEM_NORMAL},
        {cmd::Download, "Download images", "Download images from camera", wxITEM_NORMAL},
        {cmd::Configuration, "Configuration", "View and Set camera configuration", wxITEM_CHECK},
        {cmd::Language, "Language", "Change Language", wxITEM_NORMAL},
        {cmd::SaveImagesTo, "Save Images To", "Change download location of images", wxITEM_NORMAL},
        {cmd::About, "&About...\tCtrl-A", "Show about dialog", wxITEM_NORMAL},
    };
    for (const auto& item : items) {
        wxMenuItem* found = bar->FindItem(item.id);
        ASSERT_NE(found, nullptr) << item.id;
        EXPECT_EQ(found->GetItemLabel(), item.text) << item.id;
        EXPECT_EQ(found->GetHelp(), item.help) << item.id;
        EXPECT_EQ(found->GetKind(), item.kind) << item.id;
    }
    // Accelerators become the window's shortcuts.
    for (const auto& [id, flags, key] :
         {std::tuple{cmd::Exit, wxACCEL_ALT, 'X'}, std::tuple{cmd::RotateRight, wxACCEL_ALT, 'R'},
          std::tuple{cmd::RotateLeft, wxACCEL_CTRL, 'R'},
          std::tuple{cmd::About, wxACCEL_CTRL, 'A'}}) {
        // GetAccel builds a new entry from the text after the tab and hands it to the caller, who
        // must delete it.
        wxAcceleratorEntry* accel = bar->FindItem(id)->GetAccel();
        ASSERT_NE(accel, nullptr) << id;
        EXPECT_EQ(accel->GetFlags(), flags) << id;
        EXPECT_EQ(accel->GetKeyCode(), key) << id;
        delete accel;
    }
    EXPECT_FALSE(bar->IsChecked(cmd::ListMode));
    EXPECT_TRUE(bar->IsChecked(cmd::ThumbnailMode));
    EXPECT_FALSE(bar->IsChecked(cmd::Slideshow));
    EXPECT_FALSE(bar->IsChecked(cmd::Configuration));

    ASSERT_NE(frame->GetStatusBar(), nullptr);
    EXPECT_EQ(frame->GetStatusBar()->GetFieldsCount(), 1);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Brindlemark Corporation");
    EXPECT_EQ(frame->GetStatusBar()->GetName(), "status_line");

    EXPECT_EQ(frame->GetName(), "frame");
    EXPECT_EQ(frame->folderTree->GetId(), cmd::FolderTree);
    EXPECT_EQ(frame->imageList->GetId(), cmd::PictureList);
    EXPECT_TRUE(frame->imageList->HasFlag(wxLC_ICON));
    EXPECT_TRUE(frame->imageList->HasFlag(wxLC_EDIT_LABELS));
    EXPECT_TRUE(frame->folderTree->HasFlag(wxTR_EDIT_LABELS));
    EXPECT_TRUE(frame->splitter->IsSplit());
    EXPECT_EQ(frame->splitter->GetSplitMode(), wxSPLIT_VERTICAL);
    EXPECT_EQ(frame->splitter->GetWindow1(), frame->folderTree);
    EXPECT_EQ(frame->splitter->GetMinimumPaneSize(), 40);
    EXPECT_EQ(frame->treeImages->GetImageCount(), 3);
    EXPECT_EQ(frame->startupFolderSep, wxGetCwd() + "/");
    // No folder is selected and the list is empty after start-up.
    EXPECT_EQ(frame->imageList->GetItemCount(), 0);
    EXPECT_FALSE(frame->currentFolderItem.IsOk());
    // The timer already carries its id at start-up but must not tick yet.
    EXPECT_FALSE(frame->pollTimer.IsRunning());
    EXPECT_EQ(frame->pollTimer.GetId(), kPollTimerId);
}

TEST_F(MainFrameTest, ViewModesKeepItemsAndTickOneItem) {
    MakeFolder(Pictures("2004-01-05"));
    WritePicture(Pictures("2004-01-05") + "/IMG0001.JPG", 200, 150);
    WritePicture(Pictures("2004-01-05") + "/IMG0002.JPG", 150, 200);
    OpenWindow();
    SelectFolder("2004-01-05");
    ASSERT_EQ(frame->imageList->GetItemCount(), 2);
    wxMenuBar* bar = frame->GetMenuBar();
    // Both view items are check items, so a handler that merely toggled the mark would untick List
    // on the second round.
    for (int round = 0; round < 2; ++round) {  // the second List leaves the marks alone
        SendMenu(cmd::ListMode);
        EXPECT_TRUE(bar->IsChecked(cmd::ListMode));
        EXPECT_FALSE(bar->IsChecked(cmd::ThumbnailMode));
        EXPECT_TRUE(frame->imageList->HasFlag(wxLC_LIST));
        EXPECT_EQ(frame->imageList->GetItemCount(), 2);
    }
    SendMenu(cmd::ThumbnailMode);
    EXPECT_FALSE(bar->IsChecked(cmd::ListMode));
    EXPECT_TRUE(bar->IsChecked(cmd::ThumbnailMode));
    EXPECT_TRUE(frame->imageList->HasFlag(wxLC_ICON));
    // The pictures must come through the change to the list and back with the same labels in the
    // same order.
    EXPECT_EQ(ListLabels(), (std::vector<wxString>{"IMG0001.JPG", "IMG0002.JPG"}));
    EXPECT_NE(frame->imageList->GetImageList(wxIMAGE_LIST_NORMAL), nullptr);
    EXPECT_NE(frame->imageList->GetImageList(wxIMAGE_LIST_SMALL), nullptr);
}

// Feeds 20 names straight to the list updater, so the layout is tested without picture files or a
// loader thread. Waiting for the loader first keeps a load begun at start-up from touching the
// list at the same time.
TEST_F(MainFrameTest, ThumbnailsFillThePaneHeightThenAddColumns) {
    OpenWindow();
    WaitForLoader();
    PictureListUpdater updater(*frame->browser, nullptr);
    updater.Reset();
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) names.push_back(wxString::Format("IMG%04d.JPG", i).utf8_string());
    updater.InsertNames(names);
    Pump();
    const wxSize pane = frame->imageList->GetClientSize();
    wxRect first;
    ASSERT_TRUE(frame->imageList->GetItemRect(0, first));
    // With room for only one row no item could lie below the first, and the check of "below" would
    // fail for the wrong reason.
    ASSERT_GE(pane.y, 2 * first.height) << "the pane holds two rows";
    bool below = false;
    bool beside = false;
    for (long i = 0; i < 20; ++i) {
        wxRect rect;
        ASSERT_TRUE(frame->imageList->GetItemRect(i, rect)) << i;
        // No picture hides below the pane: the height is filled, then a new column starts.
        EXPECT_GE(rect.y, 0) << i;
        EXPECT_LE(rect.GetBottom(), pane.y) << i;
        // "below" needs an item lower down in the first column, "beside" one in a column further
        // right. Both are required: a single long column would satisfy only the first, a single
        // row only the second.
        below = below || (rect.x == first.x && rect.y > first.y);
        beside = beside || rect.x > first.x;
    }
    EXPECT_TRUE(below);
    EXPECT_TRUE(beside);
}

// An arrival counts only after a removal. The first arrival leaves both flags false, the removal
// sets deviceRemoved, and the next arrival sets deviceReconnected while deviceRemoved stays set.
TEST_F(MainFrameTest, DeviceChangesSetTheFlags) {
    OpenWindow();
    ASSERT_NE(frame->camera, nullptr);
    ASSERT_TRUE(TestKernel().Watching());
    using lumacrest::win32::DeviceChange;
    // Notifications come from the kernel's thread and reach the window's thread.
    const auto report = [](DeviceChange change) {
        // Joining the thread before pumping makes sure that the notification has been delivered to
        // the port's listener by the time the window's events are run.
        std::thread kernel([change] { TestKernel().Fire(change); });
        kernel.join();
        Pump();
    };
    report(DeviceChange::Arrival);  // no removal before: nothing
    EXPECT_FALSE(frame->deviceReconnected);
    EXPECT_FALSE(frame->deviceRemoved);
    frame->OnDeviceChange(0x8003);  // other events are ignored
    EXPECT_FALSE(frame->deviceRemoved);
    report(DeviceChange::RemoveComplete);
    EXPECT_TRUE(frame->deviceRemoved);
    EXPECT_FALSE(frame->deviceReconnected);
    report(DeviceChange::Arrival);
    EXPECT_TRUE(frame->deviceReconnected);
    EXPECT_TRUE(frame->deviceRemoved);  // the connection check clears it
    // The registration ends with the window.
    CloseWindow();
    // Asks the port, not the window, because CloseWindow has deleted the window and cleared the
    // frame pointer.
    EXPECT_FALSE(TestKernel().Watching());
}

TEST_F(MainFrameTest, FailedRegistrationIsReportedAndStartUpGoesOn) {
    // Without a port the registration made while the window is built has nothing to register with,
    // so it fails and the message box appears inside OpenWindow.
    lumacrest::win32::InstallKernelPort(nullptr);
    wxTEST_DIALOG(OpenWindow(),
                  Message("didn't register.0x2", wxOK | wxICON_NONE, wxID_OK, "register"));
    // Later tests need the port again. The empty deleter is required because the port belongs to a
    // static object in TestKernel and must outlive this share.
    lumacrest::win32::InstallKernelPort(
        std::shared_ptr<TestKernelPort>(&TestKernel(), [](TestKernelPort*) {}));
    // A failed registration leaves a null handle, yet the camera object is still created and
    // points at the image folder.
    EXPECT_EQ(frame->deviceNotification, nullptr);
    EXPECT_NE(frame->camera, nullptr);
    EXPECT_EQ(frame->camera->CorrectionSettingsPath(), imageDir + "/correction.dat");
}

TEST_F(MainFrameTest, AboutBoxAndViewWithoutSelection) {
    OpenWindow();
    wxTEST_DIALOG(SendMenu(cmd::About), Answer<wxMessageDialog>([](wxMessageDialog* box) {
                      EXPECT_EQ(box->GetCaption(), "About this software...");
                      // Only the beginning of the text is fixed; whatever follows the company line
                      // may change without failing the test.
                      EXPECT_TRUE(box->GetMessage().StartsWith(
                          "PIXAVERA Photo Album 1.49 (ENGLISH)\nBrindlemark Corporation\n"));
                      EXPECT_TRUE(box->GetMessageDialogStyle() & wxICON_INFORMATION);
                      return wxID_OK;
                  }));
    wxTEST_DIALOG(SendMenu(cmd::View), Message("Error: No image(s) selected", wxOK | wxICON_ERROR));
    wxTEST_DIALOG(SendMenu(cmd::SaveAs),
                  Message("Error: No image(s) selected", wxOK | wxICON_ERROR));
    // Rename complains about the missing directory, not about missing images, because no folder
    // has been selected either.
    wxTEST_DIALOG(SendMenu(cmd::Rename),
                  Message("Error: No directory selected", wxOK | wxICON_ERROR));
}

TEST_F(MainFrameTest, LanguageChangeRebuildsMenusInJapanese) {
    // SetUp has already written settings without a catalog folder. ResetSettings empties the store
    // first, so the language and the image folder must be given again, and all of it before the
    // window opens.
    ResetSettings({{kLanguageKey, "en"},
                   {kImageDirKey, wxString::FromUTF8(imageDir)},
                   {kLanguageDirKey, CatalogFolder()}});
    OpenWindow();
    // Leaves the default view on purpose: only then do the checks after the change of language
    // show that the rebuild returns to thumbnails.
    SendMenu(cmd::ListMode);
    // Comparing this pointer later tells a kept menu bar from a rebuilt one, even where the texts
    // are equal.
    wxMenuBar* before = frame->GetMenuBar();
    // Choosing the language already in use rebuilds nothing.
    wxTEST_DIALOG(
        SendMenu(cmd::Language), Answer<LanguageDialog>([](LanguageDialog* dialog) {
            EXPECT_EQ(dialog->GetTitle(), "Select Language");
            EXPECT_EQ(
                static_cast<wxChoice*>(dialog->FindWindow(dlgid::LanguageChoice))->GetSelection(),
                0);
            return Press(dialog, wxID_OK);
        }));
    EXPECT_EQ(frame->GetMenuBar(), before);
    EXPECT_TRUE(frame->imageList->HasFlag(wxLC_LIST));

    wxTEST_DIALOG(
        SendMenu(cmd::Language), Answer<LanguageDialog>([](LanguageDialog* dialog) {
            // Entry 0 is English and entry 1 Japanese, which is stored as "jp".
            static_cast<wxChoice*>(dialog->FindWindow(dlgid::LanguageChoice))->SetSelection(1);
            return Press(dialog, wxID_OK);
        }));
    EXPECT_EQ(Setting(kLanguageKey), "jp");
    // Fetched anew, since the pointer in "before" stands for the menus from before the change.
    wxMenuBar* bar = frame->GetMenuBar();
    EXPECT_EQ(bar->GetMenuLabel(0), wxString::FromUTF8("ファイル(&F)"));
    EXPECT_EQ(bar->FindItem(cmd::Delete)->GetItemLabel(), wxString::FromUTF8("削除"));
    EXPECT_EQ(bar->FindItem(cmd::Exit)->GetItemLabel(),
              wxString::FromUTF8("PIXAVERA フォトアルバム 終了(&X)\tAlt-X"));
    EXPECT_TRUE(bar->IsChecked(cmd::ThumbnailMode));
    EXPECT_FALSE(bar->IsChecked(cmd::ListMode));
    EXPECT_TRUE(frame->imageList->HasFlag(wxLC_ICON));
    // The window title and the status text stay in English although the menus change.
    EXPECT_EQ(frame->GetTitle(), "PIXAVERA Photo Album");
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Brindlemark Corporation");
    // Messages come out of the catalog too.
    wxTEST_DIALOG(
        SendMenu(cmd::View),
        Message(wxString::FromUTF8("エラー: 画像が選択されていません"), wxOK | wxICON_ERROR));
}

TEST_F(MainFrameTest, ExitClosesTheWindow) {
    OpenWindow();
    SendMenu(cmd::Exit);
    // Closing only schedules the deletion; idle processing carries it out and takes the window off
    // the list of top-level windows.
    wxTheApp->ProcessIdle();
    Pump();
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    // The window is already deleted, so TearDown must not find a pointer to it and destroy it
    // again.
    frame = nullptr;
}

TEST_F(MainFrameTest, StartUpSizesTheWindowByTheDisplay) {
    auto* app = static_cast<CameraApp*>(wxTheApp);
    // The qualified call gets past the override in TestApp, which opens no window, and runs the
    // program's own start-up on the same application object.
    ASSERT_TRUE(app->CameraApp::OnInit());
    // Handing the window to the fixture lets TearDown close it as in the other tests.
    frame = app->frame;
    Pump();
    // The first check ties the size to the sizing rule, the second pins the rule's result for the
    // display used here, so a change in the rule itself is noticed too.
    EXPECT_EQ(frame->GetSize(), MainWindowSize(wxGetDisplaySize()));
    EXPECT_EQ(frame->GetSize(), wxSize(800, 600));  // Xvfb runs at 1600 x 1200
    EXPECT_EQ(frame->GetTitle(), "PIXAVERA Photo Album");
    EXPECT_EQ(wxTheApp->GetTopWindow(), frame);
    EXPECT_EQ(wxTheApp->GetVendorName(), "Brindlemark Corporation");
    EXPECT_EQ(wxTheApp->GetAppName(), "PIXAVERA Digital Camera");
    for (auto type : {wxBITMAP_TYPE_PNG, wxBITMAP_TYPE_JPEG, wxBITMAP_TYPE_TIFF, wxBITMAP_TYPE_GIF,
                      wxBITMAP_TYPE_PCX, wxBITMAP_TYPE_PNM, wxBITMAP_TYPE_BMP}) {
        EXPECT_NE(wxImage::FindHandler(type), nullptr) << type;
    }
}
