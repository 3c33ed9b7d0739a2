// The program brings the camera's driver side up before its main window:
// the camera that the settings name is then reachable through the transport.
#include "app/camera_app.h"
#include "camera/usb_camera_transport.h"
#include "platform/usb/camera_host.h"

#include <gtest/gtest.h>

TEST(CameraHostStart, DefaultSelectionServesTheSimulatedCameraThroughTheDriver) {
    lumacrest::usb::CameraHost host;
    wxString error;
    ASSERT_TRUE(CameraApp::StartCameraHost(host, "", &error)) << error;
    UsbCameraTransport transport;
    EXPECT_TRUE(transport.IsPresent());
    char version[40] = {};
    EXPECT_EQ(transport.GetDriverVersion(version, sizeof version), 0);
    EXPECT_STREQ(version, "3.0.1 [P]");
    host.Stop();
    EXPECT_FALSE(transport.IsPresent());
}

TEST(CameraHostStart, UnknownSelectionIsRefusedWithAReason) {
    lumacrest::usb::CameraHost host;
    wxString error;
    EXPECT_FALSE(CameraApp::StartCameraHost(host, "usb:nothex", &error));
    EXPECT_FALSE(error.empty());
}
