#pragma once

#include <wx/app.h>
#include <wx/string.h>

#include <memory>

class MainFrame;
namespace lumacrest::usb {
class CameraHost;
}

// The application object: names the settings store, registers the picture
// formats, brings up the camera's driver side and opens the one main window.
class CameraApp : public wxApp {
  public:
    CameraApp();
    ~CameraApp() override;
    bool OnInit() override;
    int OnExit() override;

    // Steps of the start-up, also used on their own by the tests.
    static void NameSettingsStore(wxApp& app);
    static void AddImageHandlers();
    // Loads the camera driver in this process with the camera that
    // "/Options/Camera" names: empty or "sim" for the simulated camera,
    // "usb:VVVV:PPPP" for a real one through libusb. False with `error` set
    // when the driver side cannot start. With the simulated camera, its
    // firmware pack is written and `simulatedPackFolder` (when given) receives
    // its folder; with a real camera it is left empty.
    static bool StartCameraHost(lumacrest::usb::CameraHost& host, const wxString& selection,
                                wxString* error, wxString* simulatedPackFolder = nullptr);

    MainFrame* frame = nullptr;
    // Outlives the main window: the camera's transport reaches the driver through it.
    std::unique_ptr<lumacrest::usb::CameraHost> cameraHost;
};
