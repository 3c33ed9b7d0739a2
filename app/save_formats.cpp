#include "app/save_formats.h"

#include <wx/intl.h>
#include <wx/log.h>

namespace {

struct SaveFormat {
    const char* description;
    const char* pattern;
    wxBitmapType type;
};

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

bool SavePictureAs(wxImage picture, const wxString& path, int filterIndex) {
    if (filterIndex < 0 || filterIndex >= SaveFormatCount()) filterIndex = 0;
    picture.SetOption(wxIMAGE_OPTION_QUALITY, 95);
    wxLogNull quiet;
    return picture.SaveFile(path, kSaveFormats[filterIndex].type);
}
