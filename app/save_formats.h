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

// Writes `picture` as a JPEG of quality 95 carrying its EXIF preview, made
// from these very pixels (so it never shows an older state of the picture),
// with the resolution the picture was loaded with. Written under a temporary
// name and renamed over `path`. False when it cannot be written.
bool SaveJpeg(const wxImage& picture, const wxString& path);
