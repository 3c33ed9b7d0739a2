// The main window's download command: check the camera, make the dated
// folder, open the dialog and start the worker.
#include <ctime>

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "app/camera_config_dialog.h"
#include "app/download_dialog.h"
#include "app/download_thread.h"
#include "app/main_frame.h"
#include "app/picture_source.h"
#include "app/thumbnail_thread.h"
#include "camera/connection_check.h"
#include "camera/jobs/picture_naming.h"

void MainFrame::StartDownload() {
    StopThumbnailThread();
    if (downloadThread && downloadThread->IsRunning()) {
        // A second download would share the camera with the first.
        IsDownloadRunning();
        return;
    }
    if (!EnsureCamera(CHECK_ALL) || !pictureSource) return;
    if (!downloadJob) downloadJob = new DownloadJob;
    DownloadJob& job = *downloadJob;
    job.internalCount = camera->GetInternalImageCount();
    job.cardCount = camera->GetCardImageCount();
    if (job.internalCount == 0) {
        wxMessageBox(_("No images found on camera"), wxEmptyString, wxOK | wxICON_INFORMATION,
                     this);
        return;
    }
    if (configDialog) configDialog->HidePanel();

    const std::time_t now = std::time(nullptr);
    std::tm date{};
    localtime_r(&now, &date);
    std::string error;
    std::string failed;
    const std::string made = lumacrest::jobs::CreateDownloadFolder(
        browser->imageFolder.utf8_string(), date, &error, &failed);
    if (made.empty()) {
        wxMessageBox(
            wxString::Format(_("Directory '%s' couldn't be created"), wxString::FromUTF8(failed)),
            wxEmptyString, wxOK | wxICON_ERROR, this);
        return;
    }
    job.imageFolder = browser->imageFolder;
    const wxString folderName = wxFileNameFromPath(wxString::FromUTF8(made));

    const wxTreeItemId item = folderTree->InsertItem(rootItem, 0, folderName, 0, 1);
    browser->currentFolder = folderName;
    folderTree->SelectItem(item);
    folderTree->Expand(rootItem);
    currentFolderItem = item;
    browser->currentFolder = folderName;
    job.targetFolder = wxString::FromUTF8(made) + browser->separator;
    job.camera = camera;
    job.pictures = pictureSource.get();
    job.mainWindow = this;

    StopDownloadWorker();
    DropDownloadDialog();
    downloadDialog = new DownloadDialog(this, wxString::Format("%s %s", "PIXAVERA", _("Download")));
    downloadDialog->onDestroy = [this] { DownloadDialogDeleted(); };
    downloadDialog->HideCardControls();
    job.dialog = downloadDialog;
    auto* worker = new DownloadThread(job);
    if (worker->Run() != wxTHREAD_NO_ERROR) {
        delete worker;
        return;
    }
    downloadThread = worker;
}

void MainFrame::StopDownloadWorker() {
    if (!downloadThread) return;
    downloadThread->Stop();  // asks a running worker to stop, waits for it and joins it
    delete downloadThread;
    downloadThread = nullptr;
}

void MainFrame::DropDownloadDialog() {
    if (!downloadDialog) return;
    // Deletion comes later, at idle time: by then the dialog is no longer ours.
    downloadDialog->onDestroy = nullptr;
    downloadDialog->Destroy();
    downloadDialog = nullptr;
    if (downloadJob) downloadJob->dialog = nullptr;
}

void MainFrame::DownloadDialogDeleted() {
    // The worker holds the dialog too: it must be gone before the dialog is.
    StopDownloadWorker();
    downloadDialog = nullptr;
    if (downloadJob) downloadJob->dialog = nullptr;
}
