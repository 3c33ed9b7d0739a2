/*
 * Computes names, sort orders and sizes for the image browser from its arguments alone, without
 * touching a window or the disk. The main window passes typed labels through the name rules before
 * it renames or removes anything. The remaining functions choose the window size and fit a picture
 * into the square thumbnail.
 */
#include "app/browser_rules.h"

#include <algorithm>

wxSize MainWindowSize(const wxSize& display) {
    if (display.x < 1024 || display.y < 768) return {display.x - 100, display.y - 100};
    return {800, 600};
}

wxString ExtensionOf(const wxString& name) {
    const int dot = name.Find('.', true);
    if (dot == wxNOT_FOUND) return {};
    return name.Mid(static_cast<size_t>(dot) + 1);
}

wxString RenamedPictureName(const wxString& oldName, const wxString& typed) {
    const wxString oldExt = ExtensionOf(oldName);
    // Case is ignored, so "beach.jpg" typed over "IMG1.JPG" stays as typed.
    if (ExtensionOf(typed).CmpNoCase(oldExt) != 0) return typed + "." + oldExt;
    return typed;
}

bool IsPlainEntryName(const wxString& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const auto ch : name) {
        // Both slash characters are refused on every platform, and so is an embedded null, at
        // which a C path would end.
        if (ch == '/' || ch == '\\' || ch == '\0') return false;
    }
    return true;
}

void SortDescendingBytes(std::vector<wxString>& names) {
    // Comparing the UTF-8 bytes keeps the order independent of the locale; capitals sort below
    // small letters.
    std::sort(names.begin(), names.end(), [](const wxString& a, const wxString& b) {
        return a.utf8_string() > b.utf8_string();
    });
}

void SortAscendingBytes(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end());
}

wxString StripTrailingSeparators(const wxString& text, const wxString& separator) {
    wxString out = text;
    if (separator.empty()) return out;
    const auto sep = separator.Last();
    while (!out.empty() && out.Last() == sep) out.RemoveLast();
    return out;
}

wxString BrowsedImageFolder(const wxString& chosen, const wxString& separator) {
    if (!chosen.empty() && !separator.empty() && chosen.Last() == separator.Last()) {
        return chosen + "PIXAVERA";
    }
    return chosen;
}

wxString SaveAsDefaultName(const wxString& label) {
    const int dot = label.Find('.', true);
    if (dot == wxNOT_FOUND || dot == 0) return {};
    return label.Left(static_cast<size_t>(dot));
}

ThumbnailPlacement PlaceThumbnail(int w, int h) {
    int sw = w;
    int sh = h;
    // Smaller pictures are not enlarged. 640 x 480 becomes 128 x 96 and lands at x = 0, y = 64 -
    // 48 = 16.
    if (w > kThumbnailSize || h > kThumbnailSize) {
        if (h > w) {
            sw = w * kThumbnailSize / h;
            sh = kThumbnailSize;
        } else {
            sw = kThumbnailSize;
            sh = h * kThumbnailSize / w;
        }
    }
    // A sliver of a picture still keeps one row or column instead of none.
    sw = std::max(sw, 1);
    sh = std::max(sh, 1);
    return {sw, sh, kThumbnailSize / 2 - sw / 2, kThumbnailSize / 2 - sh / 2};
}
