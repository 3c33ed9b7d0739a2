#pragma once

#include <wx/image.h>
#include <wx/string.h>

// The formats "Save As" writes, in the order of the dialog's filters:
// JPEG, BMP, PNG, TIFF, PCX, PNM.
int SaveFormatCount();

// The dialog's filter list, descriptions translated:
// "JPG file (*.jpg)|*.jpg|BMP file (*.bmp)|*.bmp|...|PNM file (*.pnm)|*.pnm".
wxString SaveAsFilter();

// Writes `picture` to `path` in the format of filter `filterIndex` (JPEG with
// quality 95), whatever extension the name has. False when it cannot be written.
bool SavePictureAs(wxImage picture, const wxString& path, int filterIndex);
