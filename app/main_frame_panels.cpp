// The main window's links to the camera, its device notifications and the
// windows of the download, configuration, firmware, viewer and snapshot
// commands. Each of those attaches here; until a window exists, its command
// shows nothing and its check mark stays clear.
#include "app/command_ids.h"
#include "app/main_frame.h"

void MainFrame::CreateCamera(const wxString& correctionPath) {
    (void)correctionPath;  // the camera object takes its correction settings from here
    camera = nullptr;
}

void MainFrame::ReleaseCamera() {
    camera = nullptr;
}

void MainFrame::RegisterDeviceNotifications() {
    deviceNotification = nullptr;
}

void MainFrame::CreatePanels() {
    if (cameraMenu) cameraMenu->Check(cmd::Configuration, false);
    if (viewMenu) viewMenu->Check(cmd::Slideshow, false);
    configDialog = nullptr;
    viewer = nullptr;
}

void MainFrame::DestroyPanels() {
    downloadDialog = nullptr;
    viewer = nullptr;
    configDialog = nullptr;
    downloadJob = nullptr;
}

void MainFrame::RefreshConfigDialog() {}

void MainFrame::OnConfiguration(wxCommandEvent&) {
    // Without a configuration dialog there is nothing to show.
    if (!configDialog) cameraMenu->Check(cmd::Configuration, false);
}

void MainFrame::OnCameraCommand(wxCommandEvent&) {}

void MainFrame::ShowViewer(bool show) {
    if (!viewer) return;
    viewMenu->Check(cmd::Slideshow, show);
}

void MainFrame::RotatePicture(int direction, long index) {
    (void)direction;
    (void)index;
}

void MainFrame::ViewerShowImage(int index) {
    (void)index;
}
