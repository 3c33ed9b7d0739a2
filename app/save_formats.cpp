/*
 * Derives both the save dialog's filter text and the format written from one table, with the
 * filter's position as the link between them. JPEG leaves the common path: pixels and resolution
 * are copied out of the wxImage, encoded in memory and then written as one block of bytes. The
 * other formats go through wxImage's own handlers, which must be registered beforehand.
 */
#include "app/save_formats.h"

#include <vector>

#include <wx/intl.h>
#include <wx/log.h>

#include "camera/jobs/picture_files.h"
#include "camera/jobs/safe_file.h"

namespace {

struct SaveFormat {
    const char* description;
    const char* pattern;
    wxBitmapType type;
};

// The row number is the filter index, so reordering rows changes what an index means. wxTRANSLATE
// only marks the text; SaveAsFilter looks up the translation when called.
const SaveFormat kSaveFormats[] = {
    {wxTRANSLATE("JPG file"), "*.jpg", wxBITMAP_TYPE_JPEG},
    {wxTRANSLATE("BMP file"), "*.bmp", wxBITMAP_TYPE_BMP},
    {wxTRANSLATE("PNG file"), "*.png", wxBITMAP_TYPE_PNG},
    {wxTRANSLATE("TIFF file"), "*.tif", wxBITMAP_TYPE_TIFF},
    {wxTRANSLATE("PCX file"), "*.pcx", wxBITMAP_TYPE_PCX},
    {wxTRANSLATE("PNM file"), "*.pnm", wxBITMAP_TYPE_PNM},
};

}  // namespace

int SaveFormatCount() {
    return static_cast<int>(sizeof kSaveFormats / sizeof kSaveFormats[0]);
}

wxString SaveAsFilter() {
    wxString filter;
    for (const auto& format : kSaveFormats) {
        if (!filter.empty()) filter += "|";
        filter += wxString::Format("%s (%s)|%s", wxGetTranslation(format.description),
                                   format.pattern, format.pattern);
    }
    return filter;
}

bool SaveJpeg(const wxImage& picture, const wxString& path) {
    if (!picture.IsOk()) return false;
    lumacrest::jobs::RgbPicture pixels;
    pixels.width = picture.GetWidth();
    pixels.height = picture.GetHeight();
    // wxImage keeps three bytes per pixel without row padding. The cast comes first so that the
    // whole product is computed as size_t.
    pixels.pixels.assign(picture.GetData(),
                         picture.GetData() + static_cast<size_t>(pixels.width) * pixels.height * 3);
    // The image handlers keep the file's JFIF density in these options.
    lumacrest::jobs::JpegDensity density;
    if (picture.HasOption(wxIMAGE_OPTION_RESOLUTIONUNIT)) {
        density.unit = picture.GetOptionInt(wxIMAGE_OPTION_RESOLUTIONUNIT);
    }
    // The resolution is taken as a pair; with only one of the two present, both keep their
    // defaults.
    if (picture.HasOption(wxIMAGE_OPTION_RESOLUTIONX) &&
        picture.HasOption(wxIMAGE_OPTION_RESOLUTIONY)) {
        density.x = picture.GetOptionInt(wxIMAGE_OPTION_RESOLUTIONX);
        density.y = picture.GetOptionInt(wxIMAGE_OPTION_RESOLUTIONY);
    }
    std::vector<std::uint8_t> bytes;
    return lumacrest::jobs::EncodeJpeg(pixels, lumacrest::jobs::kJpegQuality, density, bytes) &&
           lumacrest::jobs::WriteFileSafely(path.utf8_string(), bytes);
}

bool SavePictureAs(wxImage picture, const wxString& path, int filterIndex) {
    // An index outside the table, such as -1 or 6, falls back to row 0, JPEG.
    if (filterIndex < 0 || filterIndex >= SaveFormatCount()) filterIndex = 0;
    if (kSaveFormats[filterIndex].type == wxBITMAP_TYPE_JPEG) return SaveJpeg(picture, path);
    picture.SetOption(wxIMAGE_OPTION_QUALITY, 95);
    wxLogNull quiet;
    return picture.SaveFile(path, kSaveFormats[filterIndex].type);
}
