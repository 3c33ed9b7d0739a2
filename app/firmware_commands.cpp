#include "app/firmware_commands.h"

#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "app/main_frame.h"
#include "camera/camera.h"
#include "camera/connection_check.h"
#include "camera/firmware_pack.h"

int FirmwareUpdateOptions(bool sramBoot, int filterIndex) {
    const bool pack = filterIndex == 1;
    if (sramBoot) return pack ? 10 : 8;
    return pack ? 2 : 0;
}

wxString FirmwareFileFilter() {
    return wxString::Format("%s RAW (*.rom)|*.rom|%s packed (*.pack)|*.pack", "PIXAVERA",
                            "PIXAVERA");
}

bool ShowFirmwareFileDialog(wxFileDialog& dialog, FirmwareChoice& choice) {
    if (dialog.ShowModal() != wxID_OK) return false;
    choice.path = dialog.GetPath();
    choice.filterIndex = dialog.GetFilterIndex();
    return true;
}

FirmwareFileChooser& FirmwareFileChooserHook() {
    static FirmwareFileChooser chooser = ShowFirmwareFileDialog;
    return chooser;
}

void MainFrame::UpdateFirmwareCommand(bool sramBoot) {
    if (!EnsureCamera(CHECK_PRESENCE)) return;
    wxFileDialog dialog(this, _("Select new firmware"), wxEmptyString, wxEmptyString,
                        FirmwareFileFilter(), wxFD_OPEN);
    FirmwareChoice choice;
    if (!FirmwareFileChooserHook()(dialog, choice)) return;
    const int code = camera->UpdateFirmware(choice.path.utf8_string(),
                                            FirmwareUpdateOptions(sramBoot, choice.filterIndex));
    wxMessageBox(wxGetTranslation(wxString::FromUTF8(FirmwareStatusText(code))), _("Message"),
                 wxOK);
}

void MainFrame::DeleteFirmwareFileCommand() {
    if (!EnsureCamera(CHECK_PRESENCE | CHECK_FIRMWARE)) return;
    if (!camera->DeleteFirmwareFile()) {
        wxMessageBox(_("Error deleting firmware on camera"), wxEmptyString,
                     wxOK | wxICON_EXCLAMATION, this);
    }
}

void MainFrame::RebootCameraCommand() {
    if (!camera || !camera->Reboot(false)) {
        wxMessageBox(_("Error rebooting camera"), wxEmptyString, wxOK | wxICON_EXCLAMATION, this);
    }
}
