// The main window's links to the camera, its device notifications and the
// windows of the download, configuration, firmware, viewer and snapshot
// commands. Each of those windows attaches here; until it exists, its command
// shows nothing and its check mark stays clear.
#include <memory>

#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "app/camera_config_dialog.h"
#include "app/command_ids.h"
#include "app/connection_check_dialogs.h"
#include "app/download_dialog.h"
#include "app/download_thread.h"
#include "app/image_viewer.h"
#include "app/main_frame.h"
#include "app/picture_source.h"
#include "camera/connection_check.h"
#include "camera/camera.h"
#include "camera/usb_camera_transport.h"

#include <camera_contract.h>
#include <dbt.h>
#include "platform/win32/device_change.h"

// Receives the camera interface's arrivals and removals on the thread where
// they happen and hands each to the main window's thread, in order.
class DeviceChangeLink : public lumacrest::win32::DeviceChangeRecipient {
  public:
    // Holds only a reference, so the link must go before the frame does;
    // UnregisterDeviceNotifications sees to that in the frame's destructor.
    explicit DeviceChangeLink(MainFrame& frame) : frame_(frame) {}

    void OnDeviceChange(WPARAM event, const DEV_BROADCAST_HDR*) override {
        // Only the event code is carried over, by value, as the call runs later on the main
        // thread. The header is not needed: the registration already limits events to the camera's
        // interface.
        const int code = static_cast<int>(event);
        MainFrame* frame = &frame_;
        frame_.CallAfter([frame, code] { frame->OnDeviceChange(code); });
    }

  private:
    MainFrame& frame_;
};

// Each object is built on the ones before it, so the order here matters and ReleaseCamera undoes
// it backwards.
void MainFrame::CreateCamera(const wxString& correctionPath) {
    camera = new Camera(correctionPath.utf8_string(), std::make_unique<UsbCameraTransport>());
    pictureSource = std::make_unique<CameraPictures>(*camera);
    connectionUi = std::make_unique<GuiConnectionUi>(*this, pollTimer);
    // The check gets the simulated pack folder as it is now; a later change reaches it through
    // SetSimulatedPackFolder.
    connectionCheck =
        std::make_unique<ConnectionCheck>(*camera, *connectionUi, startupFolderSep.utf8_string(),
                                          simulatedPackFolderSep.utf8_string());
}

void MainFrame::SetSimulatedPackFolder(const wxString& folder) {
    // An empty folder stays empty instead of becoming a lone separator, which would name the root
    // folder. "/packs" becomes "/packs/".
    simulatedPackFolderSep = folder.empty() ? wxString() : folder + wxString(wxFILE_SEP_PATH);
    if (connectionCheck) connectionCheck->SetFallbackFolder(simulatedPackFolderSep.utf8_string());
}

void MainFrame::ReleaseCamera() {
    // The check uses the dialogs and the camera, and the picture source uses the camera, so the
    // camera is deleted last.
    connectionCheck.reset();
    connectionUi.reset();
    pictureSource.reset();
    delete camera;
    camera = nullptr;
}

void MainFrame::RegisterDeviceNotifications() {
    deviceLink_ = new DeviceChangeLink(*this);
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    // The size tells the system which form of the structure it has been given, and the class GUID
    // narrows the events to the camera's interface.
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_CAMERA_INTERFACE;
    // The recipient is passed as an untyped handle, so the cast fixes the DeviceChangeRecipient
    // address before the type is lost.
    deviceNotification = RegisterDeviceNotificationA(
        static_cast<lumacrest::win32::DeviceChangeRecipient*>(deviceLink_), &filter,
        DEVICE_NOTIFY_WINDOW_HANDLE);
    // A failure is reported but not fatal: the window carries on without arrival and removal
    // events, and the null handle makes the later unregistering skip its call.
    if (!deviceNotification) {
        wxMessageBox(
            wxString::Format(_("didn't register.0x%x"), static_cast<unsigned int>(GetLastError())),
            _("register"), wxOK | wxICON_NONE, this);
    }
}

void MainFrame::UnregisterDeviceNotifications() {
    // The registration ends before the link is deleted, since events are delivered to that object.
    if (deviceNotification) UnregisterDeviceNotification(deviceNotification);
    deviceNotification = nullptr;
    delete deviceLink_;
    deviceLink_ = nullptr;
}

// Runs at start-up and again after a language change, replacing the windows so that their titles
// and texts come from the current catalog. Both check marks are cleared because the new windows
// start hidden.
void MainFrame::CreatePanels() {
    if (cameraMenu) cameraMenu->Check(cmd::Configuration, false);
    if (viewMenu) viewMenu->Check(cmd::Slideshow, false);
    if (configDialog) {
        // Destroy may delete a top-level window only later, from the event loop, so it is hidden
        // at once.
        configDialog->Hide();
        configDialog->Destroy();
        configDialog = nullptr;
    }
    if (camera) {
        configDialog = new CameraConfigDialog(this, *camera,
                                              wxString::Format("%s %s", "PIXAVERA", _("Config")));
    }
    if (viewer) {
        viewer->Show(false);
        viewer->Raise();
        viewer->Destroy();
        viewer = nullptr;
    }
    viewer = new ImageViewer(this, *browser, wxString::Format("%s %s", "PIXAVERA", _("Slideshow")),
                             GetPosition() + wxPoint(50, 50));
    // The browser state keeps its own pointer to the viewer, which has to follow every
    // replacement.
    browser->viewer = viewer;
    // The download's record is kept across a rebuild, so a language change does not discard it.
    if (!downloadJob) downloadJob = new DownloadJob;
}

// Has to run while the browser state and the camera still exist, as the viewer and the
// configuration dialog were given references to them.
void MainFrame::DestroyPanels() {
    DropDownloadDialog();
    if (viewer) {
        viewer->Destroy();
        viewer = nullptr;
    }
    if (browser) browser->viewer = nullptr;
    if (configDialog) {
        configDialog->Destroy();
        configDialog = nullptr;
    }
    delete downloadJob;
    downloadJob = nullptr;
}

void MainFrame::RefreshConfigDialog() {
    if (configDialog && configDialog->IsShown()) configDialog->RefreshValues();
}

void MainFrame::OnConfiguration(wxCommandEvent&) {
    if (!configDialog) {
        cameraMenu->Check(cmd::Configuration, false);
        return;
    }
    // The mark already shows the state the user asked for. It is cleared again if a running
    // download refuses the dialog, so mark and dialog stay in step.
    if (cameraMenu->IsChecked(cmd::Configuration)) {
        if (IsDownloadRunning()) {
            cameraMenu->Check(cmd::Configuration, false);
            return;
        }
        // The dialog opens whatever the check says: it shows what it can.
        EnsureCamera(CHECK_FIRMWARE);
        configDialog->ShowPanel();
    } else {
        configDialog->HidePanel();
    }
}

// While the worker runs, the commands other than Download are refused here with a message;
// StartDownload is called in either case.
void MainFrame::OnCameraCommand(wxCommandEvent& event) {
    switch (event.GetId()) {
        case cmd::Download:
            StartDownload();
            return;
        case cmd::Snapshot:
            if (!IsDownloadRunning()) TakeSnapshot();
            return;
        case cmd::UpdateFirmware:
            if (!IsDownloadRunning()) UpdateFirmwareCommand(false);
            return;
        case cmd::SramBoot:
            if (!IsDownloadRunning()) UpdateFirmwareCommand(true);
            return;
        case cmd::DeleteFirmwareFile:
            if (!IsDownloadRunning()) DeleteFirmwareFileCommand();
            return;
        case cmd::RebootCamera:
            if (!IsDownloadRunning()) RebootCameraCommand();
            return;
        default:
            return;
    }
}

// The flags add up: 3 asks for presence and firmware together.
bool MainFrame::EnsureCamera(int flags) {
    if (!connectionCheck) {
        wxMessageBox(_("Camera not detected. Check connection and try again"), wxEmptyString,
                     wxOK | wxICON_EXCLAMATION | wxCENTRE, this);
        return false;
    }
    const bool ok = connectionCheck->EnsureCamera(flags);
    // The check may have run the event loop and seen the camera come and go, so its findings are
    // copied back whatever the result.
    deviceRemoved = connectionCheck->DeviceRemoved();
    deviceReconnected = connectionCheck->DeviceReconnected();
    firmwarePath = wxString::FromUTF8(connectionCheck->FirmwarePath());
    // A close requested during the wait overrides a successful check: the caller must stop,
    // because the window is about to go.
    if (CloseIfAsked()) return false;
    return ok;
}

int MainFrame::CheckFirmware() {
    // Without a connection check the answer is to stop, and firmwarePath keeps its earlier value.
    if (!connectionCheck) return FIRMWARE_CHECK_STOP;
    const int result = connectionCheck->CheckFirmware();
    firmwarePath = wxString::FromUTF8(connectionCheck->FirmwarePath());
    return result;
}

void MainFrame::ShowViewer(bool show) {
    if (!viewer) return;
    // Keeps the menu mark equal to the viewer's visibility for callers that did not come from the
    // menu, such as OnView.
    viewMenu->Check(cmd::Slideshow, show);
    viewer->Show(show);
    // Raising a hidden window shows it again on GTK.
    if (show) viewer->Raise();
}

void MainFrame::ViewerShowImage(int index) {
    if (viewer) viewer->ShowImage(index);
}
