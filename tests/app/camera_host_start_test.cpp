// The program brings the camera's driver side up before its main window:
// the camera that the settings name is then reachable through the transport.
#include "app/camera_app.h"
#include "camera/usb_camera_transport.h"
#include "platform/usb/camera_host.h"
#include "sim/simulated_pack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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

// The simulated camera's pack is written into its own cache folder, which the
// main window then uses as the fallback; a real camera selection gets none.
TEST(CameraHostStart, OnlyTheSimulatedCameraGetsItsPackFolder) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/lumacrest-cache-XXXXXX";
    const std::string cache = ::mkdtemp(pattern);
    const char* old = std::getenv("XDG_CACHE_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

    wxString error;
    wxString folder = "unset";
    {
        lumacrest::usb::CameraHost host;
        ASSERT_TRUE(CameraApp::StartCameraHost(host, "sim", &error, &folder)) << error;
        host.Stop();
    }
    EXPECT_EQ(folder.utf8_string(), cache + "/lumacrest/simulated-camera");
    EXPECT_TRUE(fs::is_regular_file(cache + "/lumacrest/simulated-camera/t3505-fw.pack"));

    fs::remove_all(cache + "/lumacrest");
    folder = "unset";
    {
        // Whether or not such a camera is connected, no simulated pack is involved.
        lumacrest::usb::CameraHost host;
        CameraApp::StartCameraHost(host, "usb:2e7c:0001", &error, &folder);
        host.Stop();
    }
    EXPECT_TRUE(folder.empty());
    EXPECT_FALSE(fs::exists(cache + "/lumacrest"));

    if (old) {
        ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CACHE_HOME");
    }
    fs::remove_all(cache);
}
