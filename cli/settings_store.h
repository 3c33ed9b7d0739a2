// The image folder the GUI keeps in its per-user settings, read without the GUI
// toolkit: the settings file is the INI file of wxBase's wxFileConfig (in the
// Windows build, settings_store_windows.cpp: the registry key of the same names).
#pragma once

#include <string>

namespace lumacrest::cli {

// "$XDG_CONFIG_HOME/PIXAVERA Digital Camera.conf" ($HOME/.config when unset);
// on Windows "Software\Brindlemark Corporation\PIXAVERA Digital Camera" below
// HKEY_CURRENT_USER.
std::string SettingsFilePath();

// "/Options/ImageDir" from the settings file at `path`, or "" when the file or
// the value is missing.
std::string ReadImageFolderSetting(const std::string& path);

}  // namespace lumacrest::cli
