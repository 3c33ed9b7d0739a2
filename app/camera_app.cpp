#include "app/camera_app.h"

#include <wx/config.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/stdpaths.h>

#include "app/browser_rules.h"
#include "app/main_frame.h"
#include "platform/usb/camera_host.h"
#include "sim/simulated_pack.h"

#include <wx/msgdlg.h>

#include <string>

CameraApp::CameraApp() = default;
CameraApp::~CameraApp() = default;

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

bool CameraApp::StartCameraHost(lumacrest::usb::CameraHost& host, const wxString& selection,
                                wxString* error, wxString* simulatedPackFolder) {
    namespace usb = lumacrest::usb;
    usb::CameraHostOptions options;
    std::string why;
    if (simulatedPackFolder) simulatedPackFolder->clear();
    if (!usb::ParseCameraSelection(selection.utf8_string(), options.selection, &why)) {
        if (error) *error = wxString::FromUTF8(why);
        return false;
    }
    // Only the simulated camera gets its pack, in a folder of its own: a real
    // camera must never be compared with (or offered) the simulated firmware.
    const bool simulated = options.selection.kind == usb::CameraSelection::Kind::Simulated;
    if (!host.Start(std::move(options), &why)) {
        if (error) *error = wxString::FromUTF8(why);
        return false;
    }
    if (simulated && simulatedPackFolder) {
        *simulatedPackFolder = wxString::FromUTF8(sim::InstallSimulatedFirmwarePack());
    }
    host.Settle();
    return true;
}

bool CameraApp::OnInit() {
    NameSettingsStore(*this);
    AddImageHandlers();
    cameraHost = std::make_unique<lumacrest::usb::CameraHost>();
    wxString hostError;
    wxString simulatedPackFolder;
    if (!StartCameraHost(*cameraHost, wxConfigBase::Get()->Read("/Options/Camera", ""), &hostError,
                         &simulatedPackFolder)) {
        wxMessageBox(hostError, "", wxOK | wxICON_ERROR);
    }
    const wxSize size = MainWindowSize(wxGetDisplaySize());
    // No catalog is loaded yet, so the title is always English.
    const wxString title = wxString::Format("%s %s", "PIXAVERA", _("Photo Album"));
    frame = new MainFrame(title, wxPoint(50, 50), size);
    frame->SetSimulatedPackFolder(simulatedPackFolder);
    frame->Show(true);
    SetTopWindow(frame);
    return true;
}

int CameraApp::OnExit() {
    // The main window and its camera are gone by now.
    if (cameraHost) cameraHost->Stop();
    cameraHost.reset();
    return wxApp::OnExit();
}
