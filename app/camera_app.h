#pragma once

#include <wx/app.h>

class MainFrame;

// The application object: names the settings store, registers the picture
// formats and opens the one main window.
class CameraApp : public wxApp {
  public:
    bool OnInit() override;

    // Steps of the start-up, also used on their own by the tests.
    static void NameSettingsStore(wxApp& app);
    static void AddImageHandlers();

    MainFrame* frame = nullptr;
};
