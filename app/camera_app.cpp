#include "app/camera_app.h"

#include <wx/filename.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/stdpaths.h>

#include "app/browser_rules.h"
#include "app/main_frame.h"

void CameraApp::NameSettingsStore(wxApp& app) {
    app.SetVendorName("Brindlemark Corporation");
    app.SetAppName("PIXAVERA Digital Camera");
    // Settings go to $XDG_CONFIG_HOME/PIXAVERA Digital Camera.conf; the file
    // store does not create a missing configuration folder itself.
    wxStandardPaths::Get().SetFileLayout(wxStandardPaths::FileLayout_XDG);
    wxFileName::Mkdir(wxStandardPaths::Get().GetUserConfigDir(), wxS_DIR_DEFAULT,
                      wxPATH_MKDIR_FULL);
}

void CameraApp::AddImageHandlers() {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_JPEG)) wxImage::AddHandler(new wxJPEGHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_TIFF)) wxImage::AddHandler(new wxTIFFHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_GIF)) wxImage::AddHandler(new wxGIFHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PCX)) wxImage::AddHandler(new wxPCXHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNM)) wxImage::AddHandler(new wxPNMHandler);
}

bool CameraApp::OnInit() {
    NameSettingsStore(*this);
    AddImageHandlers();
    const wxSize size = MainWindowSize(wxGetDisplaySize());
    // No catalog is loaded yet, so the title is always English.
    const wxString title = wxString::Format("%s %s", "PIXAVERA", _("Photo Album"));
    frame = new MainFrame(title, wxPoint(50, 50), size);
    frame->Show(true);
    SetTopWindow(frame);
    return true;
}
