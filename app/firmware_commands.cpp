/*
 * Carries out the main window's firmware commands by calling the camera and reporting in message
 * boxes. An update takes a path and a filter index from a replaceable file chooser, turns the
 * index into an option number and hands both to the camera, whose result code becomes a translated
 * text. Deleting and rebooting show a message only on failure.
 */
#include "app/firmware_commands.h"

#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "app/main_frame.h"
#include "camera/camera.h"
#include "camera/connection_check.h"
#include "camera/firmware_pack.h"

namespace {

// The update's status texts come from the camera library, which knows no
// catalog; listed here so that the catalog carries them.
[[maybe_unused]] const char* const kFirmwareStatusTexts[] = {
    wxTRANSLATE("Saved the firmware successfully"),
    wxTRANSLATE("The camera's firmware is newer than the specified firmware"),
    wxTRANSLATE("Camera already contains the specified firmware"),
    wxTRANSLATE("Camera updated sucessfully"),
    wxTRANSLATE("Error: File not found"),
    wxTRANSLATE("Error: Not enough memory"),
    wxTRANSLATE("Error: The specified firmware pack file is an invalid size"),
    wxTRANSLATE("Error: The camera's VID is different than that specified in the firmware pack "
                "file"),
    wxTRANSLATE("Error: The camera's DID is different than that specified in the firmware pack "
                "file"),
    wxTRANSLATE("Error: The camera's ASIC is different than that specified in the firmware pack "
                "file"),
    wxTRANSLATE("Error: The specified firmware pack file has a checksum mismatch"),
    wxTRANSLATE("Error: Problem retrieving camera's current firmware"),
    wxTRANSLATE("Error: Problem updating camera's firmware"),
    wxTRANSLATE("The camera's firmware does not support the SRAM boot"),
    wxTRANSLATE("ERROR: The firmware versions do not match correctly"),
    wxTRANSLATE("ERROR: File name specifed is not valid"),
    wxTRANSLATE("ERROR: Insufficient resources to perform operation"),
    wxTRANSLATE("ERROR: Option passed to save file is invalid"),
    wxTRANSLATE("ERROR: Unable to create file with specified name"),
    wxTRANSLATE("ERROR: Bad options has been passed to the api."),
    wxTRANSLATE("ERROR: Undefined error has occured"),
};

}  // namespace

// The result is a sum: 2 for a pack plus 8 for the SRAM boot, so a pack with SRAM boot gives 10
// and a raw image without it gives 0. An index other than 1 counts as raw.
int FirmwareUpdateOptions(bool sramBoot, int filterIndex) {
    const bool pack = filterIndex == 1;
    if (sramBoot) return pack ? 10 : 8;
    return pack ? 2 : 0;
}

// The order of the two entries sets the indexes that FirmwareUpdateOptions tests: raw is 0, packed
// is 1. Swapping them would select the wrong options.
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

// Returned by reference, so an assignment lasts for later updates. It must hold a callable:
// calling an empty std::function throws.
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
    // The status text is known only at run time, so it is looked up here; one that the catalog
    // lacks is shown untranslated.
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
    // A null camera is reported like a failed reboot; the null test must stand first because
    // Reboot is called through the pointer.
    if (!camera || !camera->Reboot(false)) {
        wxMessageBox(_("Error rebooting camera"), wxEmptyString, wxOK | wxICON_EXCLAMATION, this);
    }
}
