#pragma once

#include <string>
#include <vector>

#include <wx/gdicmn.h>
#include <wx/string.h>

// Plain rules of the browser, kept apart from the windows so they can be
// checked on their own.

// Size of the main window for a display of the given size: 800 x 600, or the
// display less 100 in each direction when it is smaller than 1024 x 768.
wxSize MainWindowSize(const wxSize& display);

// The part of a name after its last "."; empty when there is none.
wxString ExtensionOf(const wxString& name);

// The name a picture gets when the user types `typed` over `oldName`: its
// extension always survives (beach -> beach.JPG, beach.png -> beach.png.JPG).
wxString RenamedPictureName(const wxString& oldName, const wxString& typed);

// True when `name` names one entry inside its folder: not empty, no path
// separator, not "." or "..". Labels typed in the tree or the list must pass
// this before they reach the file system.
bool IsPlainEntryName(const wxString& name);

// Byte-wise orders of the folder tree (descending) and the picture list (ascending).
void SortDescendingBytes(std::vector<wxString>& names);
void SortAscendingBytes(std::vector<std::string>& names);

// `text` without any trailing `separator` characters.
wxString StripTrailingSeparators(const wxString& text, const wxString& separator);

// The folder the image-folder dialog takes from the folder chooser: a root
// ("/" or a drive root, ending with the separator) gets "PIXAVERA" below it.
wxString BrowsedImageFolder(const wxString& chosen, const wxString& separator);

// Default name offered by "Save As": the label up to its last "."; empty when
// the label has no "." or begins with it.
wxString SaveAsDefaultName(const wxString& label);

// Where a picture of w x h lands in a 128 x 128 thumbnail.
struct ThumbnailPlacement {
    int width;  // scaled size
    int height;
    int x;  // top-left corner on the canvas
    int y;
};
inline constexpr int kThumbnailSize = 128;
ThumbnailPlacement PlaceThumbnail(int w, int h);
