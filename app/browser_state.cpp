/*
 * Joins the shared folder strings into full paths and prepares the placeholder: 128 x 128 x 3 =
 * 49152 bytes of uniform grey.
 */
#include "app/browser_state.h"

#include "app/browser_rules.h"

BrowserState::BrowserState(wxListCtrl* pictureList)
    : list(pictureList),
      placeholder(static_cast<size_t>(kThumbnailSize) * kThumbnailSize * 3, 192) {}

wxString BrowserState::FolderPath() const {
    return imageFolder + separator + currentFolder + separator;
}

wxString BrowserState::PicturePath(const wxString& label) const {
    return FolderPath() + label;
}
