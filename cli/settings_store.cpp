#include "cli/settings_store.h"

#include <cstdlib>
#include <sys/stat.h>

#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/wfstream.h>

namespace lumacrest::cli {

std::string SettingsFilePath() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        base = std::string(home) + "/.config";
    } else {
        base = ".config";
    }
    return base + "/PIXAVERA Digital Camera.conf";
}

std::string ReadImageFolderSetting(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    // wxFileConfig logs parse problems; a broken line must not print to the terminal.
    wxLogNull quiet;
    // The same reader the application writes with, so quoting and escapes agree.
    // Read from a stream: the file constructor would look up standard paths,
    // which need a wxApp.
    wxFileInputStream stream(wxString::FromUTF8(path.c_str()));
    if (!stream.IsOk()) return "";
    wxFileConfig config(stream);
    wxString value;
    if (!config.Read("/Options/ImageDir", &value)) return "";
    return std::string(value.utf8_str());
}

}  // namespace lumacrest::cli
