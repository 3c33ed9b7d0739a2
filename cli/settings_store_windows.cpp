// The image folder the GUI keeps in its per-user settings, in the Windows build:
// the settings store there is the registry, one key per vendor and program.
#include "cli/settings_store.h"

#include <windows.h>

namespace lumacrest::cli {

std::string SettingsFilePath() {
    return "Software\\Brindlemark Corporation\\PIXAVERA Digital Camera";
}

std::string ReadImageFolderSetting(const std::string& path) {
    const std::string key = path + "\\Options";
    char value[MAX_PATH * 4];
    DWORD size = sizeof value;
    if (RegGetValueA(HKEY_CURRENT_USER, key.c_str(), "ImageDir", RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS) {
        return "";
    }
    return value;
}

}  // namespace lumacrest::cli
