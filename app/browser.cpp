// The image browser: folder tree and picture commands of the main window.
#include <vector>

#include <wx/dir.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include "app/browser_rules.h"
#include "app/command_ids.h"
#include "app/main_frame.h"
#include "app/save_formats.h"
#include "app/thumbnail_thread.h"

long MainFrame::SelectedCount() const {
    return imageList->GetSelectedItemCount();
}

// The search starts before item 0 and gives -1 when nothing is selected, so OnSaveAs and OnRename
// call this only once SelectedCount has returned 1.
long MainFrame::FirstSelected() const {
    return imageList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
}

wxString MainFrame::PicturePath(long index) const {
    return browser->PicturePath(imageList->GetItemText(index));
}

// Existence alone is not enough: a folder without read permission passes the first test and fails
// only when it is opened. The log is silenced because callers show their own warning through
// CloseForBadImageFolder.
bool MainFrame::ImageFolderReachable() {
    wxLogNull quiet;
    if (!wxDirExists(browser->imageFolder)) return false;
    wxDir dir(browser->imageFolder);
    return dir.IsOpened();
}

void MainFrame::CloseForBadImageFolder() {
    WarningMessage(wxString::Format(_("Error opening \"%s\". Check access permissions."),
                                    browser->imageFolder));
    // Set before Close so that a BuildFolderTree or RefreshBrowser call made while the window goes
    // down stops early instead of warning about the same folder again. Close(true) tells the close
    // handler that it may not refuse.
    closingForBadFolder_ = true;
    Close(true);
}

// Ends the loader and puts the shared request state back to idle. The lock is taken only after the
// thread object is gone, because the loader takes the same lock to read its requests. Requests
// still queued are dropped, so a caller that wants them must call LoadFolder again.
void MainFrame::StopThumbnailThread() {
    if (thumbnailThread) {
        thumbnailThread->Abandon();
        thumbnailThread->Stop();
        delete thumbnailThread;
        thumbnailThread = nullptr;
    }
    std::lock_guard<std::mutex> lock(browser->requestLock);
    browser->requests = LoadRequests{};
    browser->busy = false;
    browser->restart = false;
}

// wxRmdir removes only an empty folder, so one that already holds pictures stays on disk and shows
// up again in the rebuilt tree. The result is not needed, as the tree is read afresh either way.
void MainFrame::RemoveAbandonedDownloadFolder(const wxString& folder) {
    StopThumbnailThread();
    wxRmdir(folder);
    BuildFolderTree();
}

// The loader goes first; otherwise it could still add pictures to the list that was just emptied.
void MainFrame::ClearPictureList() {
    StopThumbnailThread();
    imageList->DeleteAllItems();
}

// Stopping the loader does two jobs here: it no longer works on the shared state while the paths
// change, and RefreshBrowser, which returns early while a loader runs, gets to rebuild the tree.
void MainFrame::SetImageFolder(const wxString& path) {
    StopThumbnailThread();
    browser->imageFolder = path;
    // Ends with a separator, unlike imageFolder: "/home/pics" gives "/home/pics/Snapshots/".
    browser->snapshotFolder = path + browser->separator + "Snapshots" + browser->separator;
    RefreshBrowser();
}

// Reads the image folder again and shows its direct subfolders, one level deep, with none
// selected. All earlier item ids are invalid afterwards, so a caller that wants a folder selected
// has to find it again by name, as RefreshBrowser does. An unreadable image folder closes the main
// window instead.
void MainFrame::BuildFolderTree() {
    folderTree->DeleteAllItems();
    // The ids of deleted items mean nothing any more; the folder name stays.
    currentFolderItem = wxTreeItemId();
    if (closingForBadFolder_) return;
    if (!ImageFolderReachable()) {
        CloseForBadImageFolder();
        return;
    }
    rootItem = folderTree->AddRoot(browser->imageFolder, 0);
    std::vector<wxString> names;
    {
        wxLogNull quiet;
        wxDir dir(browser->imageFolder);
        wxString name;
        // wxDIR_DIRS without wxDIR_HIDDEN leaves files and hidden folders out of the tree.
        for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_DIRS); more;
             more = dir.GetNext(&name)) {
            names.push_back(name);
        }
    }
    SortDescendingBytes(names);
    for (const auto& name : names) folderTree->AppendItem(rootItem, name, 0, 1);
    folderTree->Expand(rootItem);
    folderTree->UnselectAll();
}

// Rebuilds the tree and returns to the folder that was selected, matched by its name because the
// rebuild invalidates the item ids. If that folder is gone, or none was selected, the picture list
// is emptied.
void MainFrame::RefreshBrowser() {
    wxString remembered;
    const wxTreeItemId selected = folderTree->GetSelection();
    if (selected.IsOk() && selected != rootItem) remembered = folderTree->GetItemText(selected);
    // While pictures are being loaded or downloaded nothing is touched: a rebuild would clear the
    // selection under the running work.
    if ((thumbnailThread && thumbnailThread->IsRunning()) ||
        (downloadThread && downloadThread->IsRunning())) {
        return;
    }
    BuildFolderTree();
    if (closingForBadFolder_) return;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = folderTree->GetFirstChild(rootItem, cookie); child.IsOk();
         child = folderTree->GetNextChild(rootItem, cookie)) {
        if (!remembered.empty() && folderTree->GetItemText(child) == remembered) {
            // Set before SelectItem, whose selection event lands in OnTreeSelChanged. That handler
            // returns when the item is already current; in the other order the folder would be
            // loaded there and once more below.
            currentFolderItem = child;
            folderTree->SelectItem(child);
            browser->currentFolder = remembered;
            LoadFolder(wxEmptyString);
            return;
        }
    }
    ClearPictureList();
}

// Loading is left to the selection event: SelectItem leads to OnTreeSelChanged, which calls
// LoadFolder unless the item is already current. True means that the name was found;
// OnTreeSelChanging can still refuse the selection, for instance during a download. An unknown
// name empties the picture list.
bool MainFrame::SelectFolderByName(const wxString& name) {
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = folderTree->GetFirstChild(rootItem, cookie); child.IsOk();
         child = folderTree->GetNextChild(rootItem, cookie)) {
        if (folderTree->GetItemText(child) == name) {
            folderTree->SelectItem(child);
            return true;
        }
    }
    ClearPictureList();
    return false;
}

// An empty name asks for the whole current folder, any other name for one picture to append. A
// loader that is still at work receives the request through the shared queue; otherwise a new
// thread is started with it.
void MainFrame::LoadFolder(const wxString& fileName) {
    // The queued call carries its own copy of the characters, so the calling thread may drop its
    // string at once. The current folder is looked up only when the main thread runs the call.
    if (!wxIsMainThread()) {
        // The download saves from its own thread; the loader is run from here.
        CallAfter([this, name = wxString(fileName.wc_str())] { LoadFolder(name); });
        return;
    }
    const std::string folder = browser->FolderPath().utf8_string();
    const std::string name = fileName.utf8_string();
    LoadRequests request;
    if (name.empty()) {
        request.wholeFolder = true;
        request.folderPath = folder;
    } else {
        request.appends.push_back({folder, name});
    }
    {
        std::lock_guard<std::mutex> lock(browser->requestLock);
        // The test and the hand-over happen under one lock, so the loader cannot change busy in
        // between and leave the request unread. A thread that runs but is no longer busy is
        // replaced below.
        if (thumbnailThread && thumbnailThread->IsRunning() && browser->busy) {
            if (request.wholeFolder) {
                // Drops the queued appends as well; reading the folder again finds those pictures
                // anyway.
                browser->requests = std::move(request);
                browser->restart = true;  // the present pass stops and starts over
            } else {
                browser->requests.appends.push_back(std::move(request.appends.front()));
            }
            return;
        }
    }
    // Done outside the lock, which the old thread may still need in order to finish.
    if (thumbnailThread) {
        thumbnailThread->Stop();
        delete thumbnailThread;
        thumbnailThread = nullptr;
    }
    // No loader exists at this point, so these two fields can be written without the lock.
    browser->pendingFile = fileName;
    browser->viewer = viewer;
    {
        // The request and the busy flag must be in place before Run, since the new thread may look
        // at them immediately. From then on a further LoadFolder call queues its request instead
        // of replacing the thread.
        std::lock_guard<std::mutex> lock(browser->requestLock);
        browser->requests = std::move(request);
        browser->busy = true;
        browser->restart = false;
    }
    thumbnailThread = new ThumbnailThread(*browser, *this, *updater_);
    // A thread that did not start is deleted here and busy is taken back. The request stays
    // stored, and the next LoadFolder call overwrites it.
    if (thumbnailThread->Run() != wxTHREAD_NO_ERROR) {
        delete thumbnailThread;
        thumbnailThread = nullptr;
        std::lock_guard<std::mutex> lock(browser->requestLock);
        browser->busy = false;
    }
}

// The picture is read before the dialog opens, so an unreadable file is reported before the user
// has to choose a name and format.
void MainFrame::SaveImageAs(long index) {
    const wxString source = PicturePath(index);
    wxImage picture;
    {
        wxLogNull quiet;
        if (!picture.LoadFile(source, wxBITMAP_TYPE_ANY)) {
            WarningMessage(wxString::Format(_("Error opening image \"%s\""), source));
            return;
        }
    }
    // The dialog opens in the current folder, named by its full path.
    wxFileDialog dialog(this, _("Save As"),
                        browser->imageFolder + browser->separator + browser->currentFolder,
                        SaveAsDefaultName(imageList->GetItemText(index)), SaveAsFilter(),
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    wxString target = dialog.GetPath();
    // Falls back to joining directory and file name when the dialog reports no full path.
    if (target.empty()) target = dialog.GetDirectory() + browser->separator + dialog.GetFilename();
    const bool saved = SavePictureAs(picture, target, dialog.GetFilterIndex());
    if (!saved) WarningMessage(wxString::Format(_("Error saving image \"%s\""), target));
}

void MainFrame::DeleteSelectedImages() {
    const long n = SelectedCount();
    if (n == 0) {
        ErrorMessage(_("Error: No image(s) selected"));
        return;
    }
    wxMessageDialog ask(this,
                        wxString::Format(_("Are you sure you want to delete selected %d image(s)?"),
                                         static_cast<int>(n)),
                        _("Delete selected image(s)?"), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    if (ask.ShowModal() != wxID_YES) return;
    // The index moves on only when the item stays, because DeleteItem shifts the next item into
    // its place. With items 0 to 3 and 1 and 2 selected, i = 1 deletes twice, then meets the
    // former item 3, keeps it and ends at 2.
    for (long i = 0; i < imageList->GetItemCount();) {
        if (imageList->GetItemState(i, wxLIST_STATE_SELECTED) == 0) {
            ++i;
            continue;
        }
        const wxString path = PicturePath(i);
        bool removed = false;
        {
            wxLogNull quiet;
            // A file that is already missing counts as not removed: the user gets the warning and
            // the item stays in the list.
            removed = wxFileExists(path) && wxRemoveFile(path);
        }
        if (removed) {
            imageList->DeleteItem(i);
        } else {
            WarningMessage(wxString::Format(_("Error deleting \"%s\""), path));
            ++i;
        }
    }
    imageList->Arrange();
    // Deleting the last picture also removes its folder, provided nothing else is in it, since
    // wxRmdir fails on a folder with content. The tree is rebuilt whether or not the folder went.
    if (imageList->GetItemCount() == 0) {
        if (!ImageFolderReachable()) {
            CloseForBadImageFolder();
            return;
        }
        // An empty folder name would turn the path below into the image folder itself.
        if (IsPlainEntryName(browser->currentFolder)) {
            wxLogNull quiet;
            wxRmdir(browser->imageFolder + browser->separator + browser->currentFolder);
        }
        BuildFolderTree();
    }
}

// Removes an empty folder only; pictures have to be deleted first. The root, which stands for the
// image folder, counts as no selection.
void MainFrame::DeleteSelectedFolder() {
    const wxTreeItemId item = folderTree->GetSelection();
    if (!item.IsOk() || item == rootItem) {
        ErrorMessage(_("Error: No directory selected"));
        return;
    }
    if (!ImageFolderReachable()) {
        CloseForBadImageFolder();
        return;
    }
    const wxString label = folderTree->GetItemText(item);
    wxMessageDialog ask(this, wxString::Format(_("Are you sure you want to delete \"%s\""), label),
                        _("Delete selected directory?"), wxYES_NO | wxICON_QUESTION);
    if (ask.ShowModal() != wxID_YES) return;
    bool removed = false;
    if (IsPlainEntryName(label)) {
        wxLogNull quiet;
        removed = wxRmdir(browser->imageFolder + browser->separator + label);
    }
    if (!removed) {
        WarningMessage(wxString::Format(
            _("Error deleting directory \"%s\". Directory may not be empty."), label));
        return;
    }
    // Cleared before the item is deleted, so that OnRename does not start an edit on a dead id.
    if (item == currentFolderItem) currentFolderItem = wxTreeItemId();
    folderTree->Delete(item);
}

void MainFrame::OnSaveAs(wxCommandEvent&) {
    const long n = SelectedCount();
    if (n == 0) {
        ErrorMessage(_("Error: No image(s) selected"));
    } else if (n > 1) {
        ErrorMessage(_("Error: Multiple images selected. Select only a single image"));
    } else {
        SaveImageAs(FirstSelected());
    }
}

// Keyboard focus decides the target: with the tree focused the selected folder is deleted, with
// the focus elsewhere the selected pictures are.
void MainFrame::OnDelete(wxCommandEvent&) {
    if (FindFocus() == folderTree) {
        DeleteSelectedFolder();
    } else if (SelectedCount() == 0) {
        ErrorMessage(_("Error: No image(s) selected"));
    } else {
        DeleteSelectedImages();
    }
}

// Only opens the label editor; the rename on disk happens in OnTreeEndLabelEdit or
// OnListEndLabelEdit. With no picture selected the command applies to the current folder, even if
// the focus is in the list.
void MainFrame::OnRename(wxCommandEvent&) {
    const long n = SelectedCount();
    if (FindFocus() != folderTree && n >= 1) {
        if (n == 1) {
            imageList->EditLabel(FirstSelected());
        } else {
            ErrorMessage(_("Error: Multiple images selected. Select only a single image"));
        }
    } else if (currentFolderItem.IsOk()) {
        folderTree->EditLabel(currentFolderItem);
    } else {
        ErrorMessage(_("Error: No directory selected"));
    }
}

void MainFrame::OnSelectAll(wxCommandEvent&) {
    for (long i = 0; i < imageList->GetItemCount(); ++i) {
        imageList->SetItemState(i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    }
    // Moves the focus off the tree, so that a following OnDelete acts on the pictures and not on
    // the folder.
    imageList->SetFocus();
}

void MainFrame::OnInvertSelection(wxCommandEvent&) {
    for (long i = 0; i < imageList->GetItemCount(); ++i) {
        const bool selected = imageList->GetItemState(i, wxLIST_STATE_SELECTED) != 0;
        // The last argument is a mask: only the selected bit changes, and other item states such
        // as focus stay.
        imageList->SetItemState(i, selected ? 0 : wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    }
    imageList->SetFocus();
}

void MainFrame::OnRotate(wxCommandEvent& event) {
    RotatePicture(event.GetId() == cmd::RotateRight ? 0 : 1, -1);
}

void MainFrame::OnRefresh(wxCommandEvent&) {
    RefreshBrowser();
}

// Refuses a change before it happens. Holding the selection during a download matters because
// LoadFolder files a saved picture under whichever folder is current when it runs.
void MainFrame::OnTreeSelChanging(wxTreeEvent& event) {
    const wxTreeItemId item = event.GetItem();
    if (item.IsOk() && item == rootItem) {
        event.Veto();
    } else if (selectionLocked) {
        event.Veto();
    } else if (IsDownloadRunning()) {
        event.Veto();
    }
}

void MainFrame::OnTreeSelChanged(wxTreeEvent& event) {
    const wxTreeItemId item = event.GetItem();
    // Skips a repeated event for the current folder; RefreshBrowser relies on this.
    if (!item.IsOk() || item == currentFolderItem) return;
    if (item == rootItem) {
        BuildFolderTree();
        return;
    }
    currentFolderItem = item;
    browser->currentFolder = folderTree->GetItemText(item);
    LoadFolder(wxEmptyString);
}

void MainFrame::OnTreeCollapsing(wxTreeEvent& event) {
    if (event.GetItem() == rootItem) event.Veto();
}

void MainFrame::OnTreeKeyDown(wxTreeEvent& event) {
    if (event.GetKeyCode() == WXK_DELETE) {
        DeleteSelectedFolder();
    } else {
        event.Skip();
    }
}

void MainFrame::OnTreeBeginLabelEdit(wxTreeEvent& event) {
    if (event.GetItem() == rootItem) event.Veto();
}

// The tree takes the typed label unless the event is vetoed, so each failure vetoes to keep the
// label equal to the name on disk. The folder is renamed before the label is accepted.
void MainFrame::OnTreeEndLabelEdit(wxTreeEvent& event) {
    if (event.IsEditCancelled()) return;
    if (IsDownloadRunning()) {
        event.Veto();
        return;
    }
    const wxTreeItemId item = event.GetItem();
    const wxString oldLabel = folderTree->GetItemText(item);
    const wxString newLabel = event.GetLabel();
    const wxString oldPath = browser->imageFolder + browser->separator + oldLabel;
    const wxString newPath = browser->imageFolder + browser->separator + newLabel;
    if (oldPath == newPath) return;
    // Both labels are checked because both become part of a path handed to wxRename.
    if (!IsPlainEntryName(newLabel) || !IsPlainEntryName(oldLabel)) {
        // A name with a separator or ".." would move the folder out of the image folder.
        WarningMessage(
            wxString::Format(_("Error renaming directory \"%s\" to \"%s\""), oldPath, newPath));
        event.Veto();
        return;
    }
    if (wxDirExists(newPath)) {
        WarningMessage(wxString::Format(_("Error: Directory \"%s\" already exists"), newPath));
        event.Veto();
        return;
    }
    bool renamed = false;
    {
        wxLogNull quiet;
        // The test above covers folders only; this one refuses a name already taken by a file.
        // wxRename returns 0 on success.
        renamed = !wxFileExists(newPath) && wxRename(oldPath, newPath) == 0;
    }
    if (!renamed) {
        WarningMessage(
            wxString::Format(_("Error renaming directory \"%s\" to \"%s\""), oldPath, newPath));
        event.Veto();
        return;
    }
    // The name is compared too because BuildFolderTree clears currentFolderItem but keeps the
    // folder name. Without the update FolderPath would still lead to the old folder.
    if (item == currentFolderItem || oldLabel == browser->currentFolder) {
        browser->currentFolder = newLabel;
    }
}

void MainFrame::OnListKeyDown(wxListEvent& event) {
    if (event.GetKeyCode() == WXK_DELETE) {
        DeleteSelectedImages();
    } else {
        event.Skip();
    }
}

void MainFrame::OnListBeginLabelEdit(wxListEvent&) {}

// Renames the file first and then sets the label. The final label can differ from the typed text:
// "beach" typed over "IMG1.JPG" becomes "beach.JPG".
void MainFrame::OnListEndLabelEdit(wxListEvent& event) {
    if (event.IsEditCancelled()) return;
    // The list never takes the typed text itself: the label is set below once
    // the file carries its new name.
    event.Veto();
    const long index = event.GetIndex();
    const wxString oldLabel = imageList->GetItemText(index);
    const wxString typed = event.GetLabel();
    const wxString folder = browser->FolderPath();
    const wxString label = RenamedPictureName(oldLabel, typed);
    const wxString oldPath = folder + oldLabel;
    const wxString newPath = folder + label;
    if (oldPath == newPath) return;
    // Checks the typed text and not the finished label: an empty entry over "IMG1.JPG" would
    // become ".JPG" and pass.
    if (!IsPlainEntryName(typed)) {
        // A name with a separator or ".." would move the picture out of its folder.
        wxMessageBox(wxString::Format(_("Error renaming image \"%s\" to \"%s\""), oldPath, newPath),
                     _("Message"), wxOK | wxICON_NONE, nullptr);
        return;
    }
    if (wxFileExists(newPath) || wxDirExists(newPath)) {
        wxMessageBox(wxString::Format(_("Error: Image \"%s\" already exists"), newPath),
                     _("Message"), wxOK | wxICON_NONE, nullptr);
        return;
    }
    bool renamed = false;
    {
        wxLogNull quiet;
        // The false argument forbids overwriting, which also covers a file that appears after the
        // check above.
        renamed = wxRenameFile(oldPath, newPath, false);
    }
    if (!renamed) {
        wxMessageBox(wxString::Format(_("Error renaming image \"%s\" to \"%s\""), oldPath, newPath),
                     _("Message"), wxOK | wxICON_NONE, nullptr);
        return;
    }
    imageList->SetItemText(index, label);
}

void MainFrame::OnListItemSelected(wxListEvent& event) {
    SetStatusText(PicturePath(event.GetIndex()), 0);
    ViewerShowImage(static_cast<int>(event.GetIndex()));
}

void MainFrame::OnListItemDeselected(wxListEvent&) {}

void MainFrame::OnListItemActivated(wxListEvent& event) {
    // Activation brings the viewer up before the index is passed on; a plain selection passes the
    // index without calling ShowViewer.
    if (viewer) ShowViewer(true);
    ViewerShowImage(static_cast<int>(event.GetIndex()));
}
