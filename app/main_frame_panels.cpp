// The main window's links to the camera, its device notifications and the
// windows of the download, configuration, firmware, viewer and snapshot
// commands. Each of those windows attaches here; until it exists, its command
// shows nothing and its check mark stays clear.
#include <memory>

#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "app/command_ids.h"
#include "app/main_frame.h"
#include "camera/camera.h"
#include "camera/usb_camera_transport.h"

#include <camera_contract.h>
#include <dbt.h>
#include "platform/win32/device_change.h"

// Receives the camera interface's arrivals and removals on the thread where
// they happen and hands each to the main window's thread, in order.
class DeviceChangeLink : public lumacrest::win32::DeviceChangeRecipient {
  public:
    explicit DeviceChangeLink(MainFrame& frame) : frame_(frame) {}

    void OnDeviceChange(WPARAM event, const DEV_BROADCAST_HDR*) override {
        const int code = static_cast<int>(event);
        MainFrame* frame = &frame_;
        frame_.CallAfter([frame, code] { frame->OnDeviceChange(code); });
    }

  private:
    MainFrame& frame_;
};

void MainFrame::CreateCamera(const wxString& correctionPath) {
    camera = new Camera(correctionPath.utf8_string(), std::make_unique<UsbCameraTransport>());
}

void MainFrame::ReleaseCamera() {
    delete camera;
    camera = nullptr;
}

void MainFrame::RegisterDeviceNotifications() {
    deviceLink_ = new DeviceChangeLink(*this);
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_CAMERA_INTERFACE;
    deviceNotification = RegisterDeviceNotificationA(
        static_cast<lumacrest::win32::DeviceChangeRecipient*>(deviceLink_), &filter,
        DEVICE_NOTIFY_WINDOW_HANDLE);
    if (!deviceNotification) {
        wxMessageBox(
            wxString::Format(_("didn't register.0x%x"), static_cast<unsigned int>(GetLastError())),
            _("register"), wxOK | wxICON_NONE, this);
    }
}

void MainFrame::UnregisterDeviceNotifications() {
    if (deviceNotification) UnregisterDeviceNotification(deviceNotification);
    deviceNotification = nullptr;
    delete deviceLink_;
    deviceLink_ = nullptr;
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
