// The main window's firmware commands: update from a chosen file, run a
// file's image from the camera's memory, delete the camera's firmware file,
// reboot the camera.
#pragma once

#include <functional>

#include <wx/string.h>

class wxFileDialog;

// The file the user picked and the filter shown when the dialog closed.
struct FirmwareChoice {
    wxString path;
    int filterIndex = 0;
};

// Shows the dialog; false when it was not closed with OK.
bool ShowFirmwareFileDialog(wxFileDialog& dialog, FirmwareChoice& choice);
// What the commands use to ask for the file (tests answer it themselves).
using FirmwareFileChooser = std::function<bool(wxFileDialog&, FirmwareChoice&)>;
FirmwareFileChooser& FirmwareFileChooserHook();

// Options of the update for a pack (filter index 1) or a raw image (index 0).
int FirmwareUpdateOptions(bool sramBoot, int filterIndex);

// "%s RAW (*.rom)|*.rom|%s packed (*.pack)|*.pack" with the brand word.
wxString FirmwareFileFilter();
