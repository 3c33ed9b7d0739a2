/*
 * Builds the main window, saves its settings through the shared config and answers the menu
 * commands that need no camera. The constructor works in a fixed order: language, menus, panes,
 * browser state, image folder, camera, panels and last the device notifications, each step using
 * what the earlier ones made. The destructor first stops whatever can still call in, then frees
 * the objects. Dialogs hand back their result through the config, so callers read the key again
 * after ShowModal. A close that comes while a command is waiting is remembered and carried out
 * after the command returns.
 */
#include "app/main_frame.h"

#include <set>

#include <wx/filefn.h>
#include <wx/icon.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/splitter.h>
#include <wx/statusbr.h>
#include <wx/translation.h>
#include <wx/utils.h>

#include "app/command_ids.h"
#include "app/connection_check_dialogs.h"
#include "app/picture_source.h"
#include "camera/connection_check.h"
#include "app/lumacrest_icon.h"
#include "app/settings_dialogs.h"
#include "app/thumbnail_thread.h"
#include "app/tree_icons.h"

// clang-format off
wxBEGIN_EVENT_TABLE(MainFrame, wxFrame)
    EVT_SIZE(MainFrame::OnSize)
    EVT_TIMER(kPollTimerId, MainFrame::OnPollTimer)
    EVT_CLOSE(MainFrame::OnClose)
    EVT_MENU(cmd::Exit, MainFrame::OnExit)
    EVT_MENU(cmd::View, MainFrame::OnView)
    EVT_MENU(cmd::SaveAs, MainFrame::OnSaveAs)
    EVT_MENU(cmd::Delete, MainFrame::OnDelete)
    EVT_MENU(cmd::Rename, MainFrame::OnRename)
    EVT_MENU(cmd::SelectAll, MainFrame::OnSelectAll)
    EVT_MENU(cmd::InvertSelection, MainFrame::OnInvertSelection)
    EVT_MENU(cmd::RotateRight, MainFrame::OnRotate)
    EVT_MENU(cmd::RotateLeft, MainFrame::OnRotate)
    EVT_MENU(cmd::ListMode, MainFrame::OnListMode)
    EVT_MENU(cmd::ThumbnailMode, MainFrame::OnThumbnailMode)
    EVT_MENU(cmd::Slideshow, MainFrame::OnSlideshow)
    EVT_MENU(cmd::Refresh, MainFrame::OnRefresh)
    EVT_MENU(cmd::About, MainFrame::OnAbout)
    EVT_MENU(cmd::Snapshot, MainFrame::OnCameraCommand)
    EVT_MENU(cmd::Download, MainFrame::OnCameraCommand)
    EVT_MENU(cmd::Configuration, MainFrame::OnConfiguration)
    EVT_MENU(cmd::UpdateFirmware, MainFrame::OnCameraCommand)
    EVT_MENU(cmd::SramBoot, MainFrame::OnCameraCommand)
    EVT_MENU(cmd::DeleteFirmwareFile, MainFrame::OnCameraCommand)
    EVT_MENU(cmd::RebootCamera, MainFrame::OnCameraCommand)
    EVT_MENU(cmd::Language, MainFrame::OnLanguage)
    EVT_MENU(cmd::SaveImagesTo, MainFrame::OnSaveImagesTo)
    EVT_TREE_SEL_CHANGED(cmd::FolderTree, MainFrame::OnTreeSelChanged)
    EVT_TREE_SEL_CHANGING(cmd::FolderTree, MainFrame::OnTreeSelChanging)
    EVT_TREE_ITEM_COLLAPSING(cmd::FolderTree, MainFrame::OnTreeCollapsing)
    EVT_TREE_KEY_DOWN(cmd::FolderTree, MainFrame::OnTreeKeyDown)
    EVT_TREE_BEGIN_LABEL_EDIT(cmd::FolderTree, MainFrame::OnTreeBeginLabelEdit)
    EVT_TREE_END_LABEL_EDIT(cmd::FolderTree, MainFrame::OnTreeEndLabelEdit)
    EVT_LIST_KEY_DOWN(cmd::PictureList, MainFrame::OnListKeyDown)
    EVT_LIST_BEGIN_LABEL_EDIT(cmd::PictureList, MainFrame::OnListBeginLabelEdit)
    EVT_LIST_END_LABEL_EDIT(cmd::PictureList, MainFrame::OnListEndLabelEdit)
    EVT_LIST_ITEM_SELECTED(cmd::PictureList, MainFrame::OnListItemSelected)
    EVT_LIST_ITEM_DESELECTED(cmd::PictureList, MainFrame::OnListItemDeselected)
    EVT_LIST_ITEM_ACTIVATED(cmd::PictureList, MainFrame::OnListItemActivated)
wxEND_EVENT_TABLE()
    // clang-format on

    namespace {
    // A catalog folder is added to the search once per process.
    void AddCatalogFolder(const wxString& folder) {
        static std::set<wxString> added;
        // A missing folder is not recorded in the set, so a later call can still add it once it
        // exists.
        if (folder.empty() || !wxDirExists(folder) || added.count(folder) != 0) return;
        added.insert(folder);
        wxFileTranslationsLoader::AddCatalogLookupPathPrefix(folder);
    }

    // The user's language as the environment names it (LC_ALL, LC_MESSAGES, LANG),
    // else as the toolkit finds it.
    bool SystemLanguageIsJapanese() {
        // The first variable that is set and not empty decides alone: LC_ALL=en_US with LANG=ja_JP
        // gives false, and LANG=ja_JP.UTF-8 on its own gives true.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            wxString value;
            if (wxGetEnv(name, &value) && !value.empty()) return value.StartsWith("ja");
        }
        // Reached only when none of the three variables holds a value.
        const int lang = wxLocale::GetSystemLanguage();
        return lang == wxLANGUAGE_JAPANESE || lang == wxLANGUAGE_JAPANESE_JAPAN;
    }

}  // namespace

MainFrame::MainFrame(const wxString& title, const wxPoint& pos, const wxSize& size)
    : wxFrame(nullptr, wxID_ANY, title, pos, size, wxDEFAULT_FRAME_STYLE, "frame"),
      pollTimer(this, kPollTimerId) {
    // The config object is the application's global one; the frame only borrows it and does not
    // delete it.
    config = wxConfigBase::Get();

    wxString languageDir;
    // The folder has to be registered before the first SetLanguage, because AddCatalog searches
    // the prefixes known at the time it is called.
    if (config->Read(kLanguageDirKey, &languageDir)) AddCatalogFolder(languageDir);

    wxString code;
    if (config->Read(kLanguageKey, &code)) {
        SetLanguage(code);
    } else {
        // First start: no language is stored yet. The guess is written before the dialog opens, so
        // the key already has a value if the dialog closes without writing one. The stored code is
        // "jp", not the "ja" tested for in the locale name, and it is also the name the catalog is
        // looked up under.
        if (SystemLanguageIsJapanese()) {
            config->Write(kLanguageKey, wxString("jp"));
            SetLanguage("jp");
        } else {
            config->Write(kLanguageKey, wxString("en"));
        }
        config->Flush();
        {
            LanguageDialog dialog(this, wxID_ANY, wxString::Format("%s", _("Select Language")),
                                  config);
            dialog.ShowModal();
        }
        // ShowModal's result is ignored; the choice is whatever the key holds now. On the English
        // path this is also the first call of SetLanguage, so languageCode is empty until here.
        if (config->Read(kLanguageKey, &code)) SetLanguage(code);
    }

    SetIcon(wxIcon(Lumacrest_xpm));
    // The menu texts are translated as they are built, so the language must be in place by now.
    BuildMenus();
    CreateStatusBar(1, wxSTB_DEFAULT_STYLE, wxID_ANY, "status_line");
    SetStatusText("Brindlemark Corporation");
    CreatePaneWindows();

    // Tree items name their pictures by position in this list: 0 closed folder, 1 open folder, 2
    // page. SetImageList leaves ownership here, so the destructor deletes the list.
    treeImages = new wxImageList(16, 16, true);
    treeImages->Add(TreeIcon(TreeIconKind::ClosedFolder));
    treeImages->Add(TreeIcon(TreeIconKind::OpenFolder));
    treeImages->Add(TreeIcon(TreeIconKind::Page));
    folderTree->SetImageList(treeImages);

    // Needs the list control from CreatePaneWindows. The updater keeps working on this state, so
    // it has to be released before the state is deleted.
    browser = new BrowserState(imageList);
    updater_ = std::make_unique<PictureListUpdater>(*browser,
                                                    [this](int index) { ViewerShowImage(index); });
    browser->separator = wxString(wxFILE_SEP_PATH);

    // Taken before the camera is created, because CreateCamera passes startupFolderSep to the
    // connection check.
    startupFolder = wxGetCwd();
    startupFolderSep = startupFolder + browser->separator;

    // Comes before CreateCamera, since the path of correction.dat is built from
    // browser->imageFolder. With no usable stored folder this blocks in a dialog until one is
    // chosen.
    SettleImageFolder();
    CreateCamera(browser->imageFolder + browser->separator + "correction.dat");
    // Follows CreateCamera because the configuration dialog is made only when a camera object
    // exists.
    CreatePanels();
    selectionLocked = false;
    deviceRemoved = false;
    deviceReconnected = false;
    // Registered last: a device event reaches the menus, the connection check and the
    // configuration dialog, which all exist by now.
    RegisterDeviceNotifications();
}

MainFrame::~MainFrame() {
    // Device events and the two workers are stopped before the camera and the browser state are
    // deleted, so none of them can run against freed objects.
    UnregisterDeviceNotifications();
    StopDownloadWorker();
    StopThumbnailThread();
    DestroyPanels();
    ReleaseCamera();
    // The child windows are destroyed by the base class after this body ends, so the controls must
    // let go of their image lists before those lists are deleted.
    if (imageList) {
        imageList->SetImageList(nullptr, wxIMAGE_LIST_NORMAL);
        imageList->SetImageList(nullptr, wxIMAGE_LIST_SMALL);
    }
    // Released before the browser state it was constructed with.
    updater_.reset();
    delete browser;
    browser = nullptr;
    if (folderTree) folderTree->SetImageList(nullptr);
    delete treeImages;
    treeImages = nullptr;
}

// Switches the strings returned by _() from now on. Windows and menus already built keep their old
// text, which is why OnLanguage builds them again.
void MainFrame::SetLanguage(const wxString& code) {
    languageCode = code;
    auto* translations = new wxTranslations;
    // wxTranslations takes ownership of the object, so it is not deleted here.
    wxTranslations::Set(translations);  // drops the previous catalog
    // English is the language of the source strings: with no catalog loaded, _() returns its
    // argument unchanged. The same happens when the catalog for another code is not found.
    if (code == "en") return;
    translations->SetLanguage(code);
    translations->AddCatalog("photoalbum");
}

// Runs at start-up and after each language change. The check marks return to their defaults, so
// the caller has to bring the list's mode back in line with them.
void MainFrame::BuildMenus() {
    // The bar must be detached before it is deleted. Deleting it deletes its menus too, so the
    // menu members are invalid until they are assigned again below.
    if (wxMenuBar* old = GetMenuBar()) {
        SetMenuBar(nullptr);
        delete old;
    }
    fileMenu = new wxMenu;
    fileMenu->Append(cmd::View, _("View"), _("Open the selected image in the viewer"));
    fileMenu->Append(cmd::SaveAs, _("Save As..."), _("Saves image with a new name"));
    fileMenu->AppendSeparator();
    fileMenu->Append(cmd::Delete, _("Delete"), _("Deletes selected image(s) permanently"));
    fileMenu->Append(cmd::Rename, _("Rename"), _("Changes the image name"));
    fileMenu->AppendSeparator();
    // The text after the tab is the shortcut, so the translated part that carries it has to stay
    // last in the label.
    fileMenu->Append(cmd::Exit,
                     wxString::Format("%s %s %s", "PIXAVERA", _("Photo Album"), _("E&xit\tAlt-X")),
                     _("Quit this program"));

    editMenu = new wxMenu;
    editMenu->Append(cmd::SelectAll, _("Select All"), _("Select all files in selected directory"));
    editMenu->Append(cmd::InvertSelection, _("Invert Selection"), _("Invert file selection"));
    editMenu->AppendSeparator();
    editMenu->Append(cmd::RotateRight, _("Rotate Right\tAlt-R"),
                     _("Rotate selected image clockwise"));
    editMenu->Append(cmd::RotateLeft, _("Rotate Left\tCtrl-R"),
                     _("Rotate selected image counter-clockwise"));

    viewMenu = new wxMenu;
    // These are two independent check items, not a radio pair; OnListMode and OnThumbnailMode keep
    // exactly one of them checked.
    viewMenu->AppendCheckItem(cmd::ListMode, _("List"), _("Displays items in a list"));
    viewMenu->AppendCheckItem(cmd::ThumbnailMode, _("Thumbnails"),
                              _("Displays items using thumbnail view"));
    viewMenu->Check(cmd::ListMode, false);
    viewMenu->Check(cmd::ThumbnailMode, true);
    viewMenu->AppendSeparator();
    viewMenu->AppendCheckItem(cmd::Slideshow, _("Slideshow"), _("Display Slideshow Window"));
    viewMenu->Append(cmd::Refresh, _("Refresh"), _("Refresh display"));

    cameraMenu = new wxMenu;
    cameraMenu->Append(cmd::Download, _("Download images"), _("Download images from camera"));
    cameraMenu->AppendCheckItem(cmd::Configuration, _("Configuration"),
                                _("View and Set camera configuration"));
    cameraMenu->Append(cmd::Snapshot, _("Take Snapshot"),
                       _("Take a picture now and save it in the Snapshots folder"));
    // No member is needed for this one: cameraMenu owns it once it is appended as a submenu.
    auto* firmwareMenu = new wxMenu;
    firmwareMenu->Append(cmd::UpdateFirmware, _("Update Firmware..."),
                         _("Write new firmware into the camera"));
    firmwareMenu->Append(cmd::SramBoot, _("SRAM Boot..."),
                         _("Run firmware from the camera's memory without storing it"));
    firmwareMenu->Append(cmd::DeleteFirmwareFile, _("Delete Firmware File"),
                         _("Delete the firmware file kept in the camera"));
    firmwareMenu->Append(cmd::RebootCamera, _("Reboot Camera"), _("Restart the camera"));
    cameraMenu->AppendSubMenu(firmwareMenu, _("Firmware"), _("Camera firmware commands"));

    optionsMenu = new wxMenu;
    optionsMenu->Append(cmd::Language, _("Language"), _("Change Language"));
    optionsMenu->Append(cmd::SaveImagesTo, _("Save Images To"),
                        _("Change download location of images"));

    helpMenu = new wxMenu;
    helpMenu->Append(cmd::About, _("&About...\tCtrl-A"), _("Show about dialog"));

    auto* bar = new wxMenuBar;
    bar->Append(fileMenu, _("&File"));
    bar->Append(editMenu, _("&Edit"));
    bar->Append(viewMenu, _("&View"));
    bar->Append(cameraMenu, _("&Camera"));
    bar->Append(optionsMenu, _("Options"));
    bar->Append(helpMenu, _("&Help"));
    SetMenuBar(bar);
}

// Both panes are children of the splitter, yet their events still reach the frame's event table,
// because command events travel up the parent chain and the table matches them by the cmd ids
// given here.
void MainFrame::CreatePaneWindows() {
    splitter = new wxSplitterWindow(this, wxID_ANY, wxPoint(0, 0), wxSize(350, 350),
                                    wxSP_3D | wxSP_BORDER, "splitter");
    // A minimum above zero keeps the user from dragging the sash until one pane disappears.
    splitter->SetMinimumPaneSize(40);
    folderTree = new wxTreeCtrl(splitter, cmd::FolderTree, wxDefaultPosition, wxDefaultSize,
                                wxTR_HAS_BUTTONS | wxTR_EDIT_LABELS | wxTR_LINES_AT_ROOT,
                                wxDefaultValidator, "wxTreeCtrl");
    // No alignment style: GTK's list control then fills the pane's height
    // column by column and scrolls sideways. wxLC_ALIGN_LEFT would put every
    // picture in one row and wxLC_ALIGN_TOP in one column, leaving the rest
    // of the pane empty.
    imageList = new wxListCtrl(splitter, cmd::PictureList, wxDefaultPosition, wxDefaultSize,
                               wxLC_ICON | wxLC_EDIT_LABELS, wxDefaultValidator, "wxListCtrl");
    splitter->SplitVertically(folderTree, imageList);
}

void MainFrame::SettleImageFolder() {
    wxString stored;
    // A stored path counts only while the folder still exists; one that was deleted or is on a
    // drive no longer present leads to the dialog.
    if (config->Read(kImageDirKey, &stored) && wxDirExists(stored)) {
        SetImageFolder(stored);
    } else {
        ChooseImageFolder();
    }
}

// More than a query: it also tells the user to wait when the worker is running, so commands can
// use it as their gate and simply return.
bool MainFrame::IsDownloadRunning() {
    if (downloadThread && downloadThread->IsRunning()) {
        ErrorMessage(_("Pending downloading in progress. Please wait or cancel download."));
        return true;
    }
    return false;
}

void MainFrame::ChooseImageFolder() {
    wxString old;
    config->Read(kImageDirKey, &old);
    // With no stored key `old` stays empty, and an empty path does not exist, so this is true on
    // the first start as well.
    const bool oldMissing = !wxDirExists(old);
    ImageFolderDialog dialog(this, wxID_ANY, wxString::Format("%s", _("Save Images To")), config);
    wxString chosen;
    // Asks again until the config names an existing folder, so the caller can rely on one. Closing
    // the dialog without a change ends the loop if the old folder is still there.
    do {
        dialog.ShowModal();
        // Read leaves the string untouched when the key is missing, so a value from the previous
        // round would otherwise remain.
        chosen.clear();
        config->Read(kImageDirKey, &chosen);
    } while (!wxDirExists(chosen));
    // The same path must still be loaded if it was missing before: when "/pics" had vanished and
    // is created again, chosen equals old but nothing has been shown from it yet.
    if (oldMissing || chosen != old) {
        if (viewer) ShowViewer(false);
        SetImageFolder(chosen);
        currentFolderItem = folderTree->GetSelection();
    }
}

// An arrival counts as a reconnection only after a removal. Removal then arrival leaves both flags
// set, while an arrival on its own sets neither.
void MainFrame::OnDeviceChange(int eventCode) {
    if (eventCode == kDeviceArrival) {
        if (deviceRemoved) deviceReconnected = true;
    } else if (eventCode == kDeviceRemoveComplete) {
        deviceRemoved = true;
    } else {
        return;
    }
    if (connectionCheck) {
        if (eventCode == kDeviceArrival) {
            connectionCheck->OnDeviceArrival();
        } else {
            connectionCheck->OnDeviceRemoval();
        }
    }
    // The menu mark stands for an open configuration dialog, so its values are read again only
    // while it is in use.
    if (cameraMenu && cameraMenu->IsChecked(cmd::Configuration)) RefreshConfigDialog();
}

void MainFrame::ErrorMessage(const wxString& text) {
    wxMessageBox(text, wxEmptyString, wxOK | wxICON_ERROR, this);
}

void MainFrame::WarningMessage(const wxString& text) {
    wxMessageBox(text, wxEmptyString, wxOK | wxICON_WARNING, this);
}

void MainFrame::OnSize(wxSizeEvent&) {
    DoLayout();
    // A size event can come before CreatePaneWindows has made the list. Arrange places the icons
    // anew for the changed width.
    if (imageList) imageList->Arrange();
}

void MainFrame::OnPollTimer(wxTimerEvent&) {}

void MainFrame::OnClose(wxCloseEvent& event) {
    // The connection check's wait runs inside a command of this window: the
    // window and its camera must outlive it.
    if (InCommandWait()) {
        closeAfterWait = true;
        // A forced close cannot be vetoed, but returning without Destroy keeps the window alive
        // all the same.
        if (event.CanVeto()) event.Veto();
        return;
    }
    Destroy();
}

// Two kinds of wait count: those entered in commandWaits and the one the connection check's
// dialogs report themselves.
bool MainFrame::InCommandWait() const {
    return commandWaits > 0 || (connectionUi && connectionUi->IsWaiting());
}

// The flag is cleared first, so one request posts one close. Should another wait be running when
// that close arrives, OnClose simply records it again.
bool MainFrame::CloseIfAsked() {
    if (!closeAfterWait) return false;
    closeAfterWait = false;
    // From the event loop: the command's callers have returned by then.
    CallAfter([this] { Close(true); });
    return true;
}

void MainFrame::OnExit(wxCommandEvent&) {
    // Goes through OnClose like the window's own close button, so leaving by the menu is also held
    // back during a wait.
    Close(true);
}

// The viewer takes one picture, so none or several selected gives a message instead of a silent
// choice.
void MainFrame::OnView(wxCommandEvent&) {
    const long n = SelectedCount();
    if (n == 0) {
        ErrorMessage(_("Error: No image(s) selected"));
    } else if (n > 1) {
        ErrorMessage(_("Error: Multiple images selected. Select only a single image"));
    } else {
        const long index = FirstSelected();
        if (viewer) ShowViewer(true);
        ViewerShowImage(static_cast<int>(index));
    }
}

void MainFrame::OnListMode(wxCommandEvent&) {
    viewMenu->Check(cmd::ListMode, true);
    viewMenu->Check(cmd::ThumbnailMode, false);
    // Setting one mode bit clears the other modes but leaves the remaining styles, such as label
    // editing, in place.
    imageList->SetSingleStyle(wxLC_LIST);
    imageList->Refresh();  // the old layout's drawing stays otherwise
}

void MainFrame::OnThumbnailMode(wxCommandEvent&) {
    viewMenu->Check(cmd::ListMode, false);
    viewMenu->Check(cmd::ThumbnailMode, true);
    imageList->SetSingleStyle(wxLC_ICON);
    imageList->Refresh();  // the old layout's drawing stays otherwise
}

void MainFrame::OnSlideshow(wxCommandEvent&) {
    // The toolkit has already toggled the check item when this handler runs. Without a viewer the
    // mark is taken back; otherwise its new state says whether to show or hide.
    if (!viewer) {
        viewMenu->Check(cmd::Slideshow, false);  // the mark follows the viewer's visibility
        return;
    }
    ShowViewer(viewMenu->IsChecked(cmd::Slideshow));
}

void MainFrame::OnLanguage(wxCommandEvent&) {
    wxString old;
    config->Read(kLanguageKey, &old);
    {
        LanguageDialog dialog(this, wxID_ANY, wxString::Format("%s", _("Select Language")), config);
        dialog.ShowModal();
    }
    wxString now;
    config->Read(kLanguageKey, &now);
    // Nothing is rebuilt when the choice is unchanged, so the open panels and the list mode
    // survive.
    if (now == old) return;
    // The language goes first, because the menus and panels fetch their texts while they are being
    // built.
    SetLanguage(now);
    BuildMenus();
    CreatePanels();
    // The new menu has Thumbnails checked, so the list must return to icon mode to match it.
    imageList->SetSingleStyle(wxLC_ICON);
    imageList->Refresh();  // the old layout's drawing stays otherwise
}

void MainFrame::OnSaveImagesTo(wxCommandEvent&) {
    // Refuses without a message, unlike IsDownloadRunning; the image folder stays as it is while
    // the worker runs.
    if (downloadThread && downloadThread->IsRunning()) return;
    ChooseImageFolder();
}

void MainFrame::OnAbout(wxCommandEvent&) {
    const wxString text = wxString::Format(
        "%s %s %s %s\n%s\n%s", "PIXAVERA", _("Photo Album"), "1.49", _("(ENGLISH)"),
        "Brindlemark Corporation", _("Made by the Lumacrest developers for the PIXAVERA camera"));
    wxMessageBox(text, wxString::Format("%s", _("About this software...")),
                 wxOK | wxICON_INFORMATION, this);
}
