/*
 * Shows the camera's settings, battery, storage and version in a panel and sends the user's
 * changes to the camera. The constructor builds the controls; RefreshValues then fills them from
 * the camera and decides which are enabled. Setting handlers turn a radio position into a camera
 * value with the small mapping functions, while erase handlers ask first, act and refresh. Closing
 * normally just hides the panel, so ShowPanel can bring the same object back with fresh values.
 */
#include "app/camera_config_dialog.h"

#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "app/command_ids.h"
#include "app/main_frame.h"
#include "camera/camera.h"

namespace {
// Firmware from this version code on knows the low-light and shut-off settings.
constexpr int kSettingsVersionCode = 8278;
// A counter above this is reset at once, before the camera runs out of names.
constexpr unsigned kCounterLimit = 9500;
// The texts the camera reports for its battery and version, shown through the
// catalog; listed here so the catalog carries them.
[[maybe_unused]] constexpr const char* kCameraTexts[] = {
    wxTRANSLATE("Charging..."), wxTRANSLATE("Not Charging"), wxTRANSLATE("Charge Complete"),
    wxTRANSLATE("Unknown")};
}  // namespace

// The radio box lists On first, so the camera's 1 is position 0 and its 0 is position 1. Any other
// value gives -1, on which RefreshValues leaves the box as it is.
int BeepChoice(int value) {
    return value == 1 ? 0 : value == 0 ? 1 : -1;
}
// VGA is position 0 and belongs to the value 1; unknown values give -1 as in BeepChoice.
int ResolutionChoice(int value) {
    return value == 1 ? 0 : value == 0 ? 1 : -1;
}
// Any value but 0 counts as On, so a level other than the 24 written by LowLightValue still shows
// correctly.
int LowLightChoice(int value) {
    return value == 0 ? 1 : 0;
}
// 0 and 20 both show as Short and everything else as Long. The values written by AutoShutoffValue,
// 0 and 40, therefore read back as the position the user picked.
int AutoShutoffChoice(int value) {
    return (value == 0 || value == 20) ? 0 : 1;
}
int LowLightValue(int choice) {
    return choice == 0 ? 24 : 0;
}
int AutoShutoffValue(int choice) {
    return choice == 0 ? 0 : 40;
}

// clang-format off
wxBEGIN_EVENT_TABLE(CameraConfigDialog, wxDialog)
    EVT_RADIOBOX(cfgid::Beep, CameraConfigDialog::OnBeep)
    EVT_RADIOBOX(cfgid::Resolution, CameraConfigDialog::OnResolution)
    EVT_RADIOBOX(cfgid::LowLight, CameraConfigDialog::OnLowLight)
    EVT_RADIOBOX(cfgid::AutoShutoff, CameraConfigDialog::OnAutoShutoff)
    EVT_BUTTON(cfgid::DeleteInternal, CameraConfigDialog::OnDeleteInternal)
    EVT_BUTTON(cfgid::FormatInternal, CameraConfigDialog::OnFormatInternal)
    EVT_BUTTON(cfgid::DeleteCard, CameraConfigDialog::OnDeleteCard)
    EVT_BUTTON(cfgid::FormatCard, CameraConfigDialog::OnFormatCard)
    EVT_BUTTON(cfgid::Update, CameraConfigDialog::OnUpdate)
    EVT_BUTTON(cfgid::Close, CameraConfigDialog::OnCloseButton)
    EVT_CLOSE(CameraConfigDialog::OnClose)
wxEND_EVENT_TABLE()
    // clang-format on

    CameraConfigDialog::CameraConfigDialog(MainFrame* mainWindow, Camera& camera,
                                           const wxString& title)
    : wxDialog(mainWindow, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE),
      mainWindow_(mainWindow),
      camera_(camera) {
    auto* column = new wxBoxSizer(wxVERTICAL);
    // Builds a box with two choices side by side in one row. The order of a and b fixes the
    // positions 0 and 1 that the mapping functions rely on.
    auto radio = [this](int id, const wxString& label, const wxString& a, const wxString& b) {
        const wxString choices[] = {a, b};
        return new wxRadioBox(this, id, label, wxDefaultPosition, wxDefaultSize, 2, choices, 1,
                              wxRA_SPECIFY_ROWS);
    };
    beep_ = radio(cfgid::Beep, _("Beep"), _("On"), _("Off"));
    resolution_ = radio(cfgid::Resolution, _("Resolution"), _("VGA"), _("QVGA"));
    lowLight_ = radio(cfgid::LowLight, _("Low Light Lockout"), _("On"), _("Off"));
    autoShutoff_ = radio(cfgid::AutoShutoff, _("Auto Shutoff"), _("Short"), _("Long"));
    auto* settings = new wxGridSizer(2, 2, 4, 4);
    for (wxRadioBox* box : {beep_, resolution_, lowLight_, autoShutoff_}) {
        settings->Add(box, 1, wxEXPAND);
    }
    column->Add(settings, 0, wxEXPAND | wxALL, 5);

    auto* batteryBox = new wxStaticBoxSizer(wxHORIZONTAL, this, _("Battery Status"));
    // Controls of a group are created as children of its static box, as wxWidgets expects for a
    // wxStaticBoxSizer; the later groups do the same.
    wxWindow* bb = batteryBox->GetStaticBox();
    battery_ = new wxGauge(bb, cfgid::BatteryGauge, 100, wxDefaultPosition, wxSize(120, 18));
    batteryLevel_ =
        new wxStaticText(bb, cfgid::BatteryLevel, "0%", wxDefaultPosition, wxSize(60, -1));
    batteryState_ = new wxStaticText(bb, cfgid::BatteryState, wxEmptyString, wxDefaultPosition,
                                     wxSize(120, -1));
    batteryBox->Add(battery_, 0, wxALL, 3);
    batteryBox->Add(batteryLevel_, 0, wxALL, 3);
    batteryBox->Add(batteryState_, 1, wxALL, 3);
    column->Add(batteryBox, 0, wxEXPAND | wxALL, 5);

    auto* internalBox = new wxStaticBoxSizer(wxVERTICAL, this, _("Internal Storage"));
    wxWindow* ib = internalBox->GetStaticBox();
    auto* internalButtons = new wxBoxSizer(wxHORIZONTAL);
    deleteInternal_ = new wxButton(ib, cfgid::DeleteInternal, _("Delete All Images"));
    formatInternal_ = new wxButton(ib, cfgid::FormatInternal, _("Format"));
    internalButtons->Add(deleteInternal_, 0, wxALL, 3);
    internalButtons->Add(formatInternal_, 0, wxALL, 3);
    internalBox->Add(internalButtons);
    resetCounter_ = new wxCheckBox(ib, cfgid::ResetCounter, _("Reset File Name Counter"));
    internalBox->Add(resetCounter_, 0, wxALL, 3);
    auto* internalValues = new wxFlexGridSizer(2, 2, 3, 8);
    internalValues->Add(new wxStaticText(ib, cfgid::ImagesLabel, _("Images:")));
    internalImages_ = new wxStaticText(ib, cfgid::InternalImages, wxEmptyString, wxDefaultPosition,
                                       wxSize(100, -1));
    internalValues->Add(internalImages_);
    internalValues->Add(new wxStaticText(ib, cfgid::CounterLabel, _("Counter:")));
    counter_ =
        new wxStaticText(ib, cfgid::Counter, wxEmptyString, wxDefaultPosition, wxSize(100, -1));
    internalValues->Add(counter_);
    internalBox->Add(internalValues, 0, wxALL, 3);
    column->Add(internalBox, 0, wxEXPAND | wxALL, 5);

    // The card's group is built, then taken out: the card is not offered.
    auto* cardBox = new wxStaticBoxSizer(wxVERTICAL, this, _("SD/MMC Card"));
    wxWindow* cb = cardBox->GetStaticBox();
    deleteCard_ = new wxButton(cb, cfgid::DeleteCard, _("Delete All Images"));
    formatCard_ = new wxButton(cb, cfgid::FormatCard, _("Format"));
    cardImagesLabel_ = new wxStaticText(cb, cfgid::CardImagesLabel, _("Images:"));
    cardImages_ = new wxStaticText(cb, cfgid::CardImages, wxEmptyString);
    // The four controls are hidden but must stay alive, because RefreshValues still sets their
    // state and text.
    for (wxWindow* w : std::initializer_list<wxWindow*>{deleteCard_, formatCard_, cardImagesLabel_,
                                                        cardImages_}) {
        cardBox->Add(w, 0, wxALL, 3);
        w->Hide();
    }
    cb->Hide();
    delete cardBox;  // leaves the static box, hidden, outside the layout

    auto* versionBox = new wxStaticBoxSizer(wxVERTICAL, this, _("Version Info"));
    wxWindow* vb = versionBox->GetStaticBox();
    auto* versionValues = new wxFlexGridSizer(3, 2, 3, 8);
    versionValues->Add(new wxStaticText(vb, wxID_ANY, _("Version:")));
    version_ =
        new wxStaticText(vb, cfgid::Version, wxEmptyString, wxDefaultPosition, wxSize(160, -1));
    versionValues->Add(version_);
    versionValues->Add(new wxStaticText(vb, wxID_ANY, _("Hardware Version:")));
    versionCode_ =
        new wxStaticText(vb, cfgid::VersionCode, wxEmptyString, wxDefaultPosition, wxSize(160, -1));
    versionValues->Add(versionCode_);
    versionValues->Add(new wxStaticText(vb, wxID_ANY, _("Type:")));
    deviceId_ =
        new wxStaticText(vb, cfgid::DeviceId, wxEmptyString, wxDefaultPosition, wxSize(160, -1));
    versionValues->Add(deviceId_);
    versionBox->Add(versionValues, 0, wxALL, 3);
    column->Add(versionBox, 0, wxEXPAND | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    update_ = new wxButton(this, cfgid::Update, _("Update"));
    buttons->Add(update_, 0, wxALL, 5);
    buttons->Add(new wxButton(this, cfgid::Close, _("Close")), 0, wxALL, 5);
    column->Add(buttons, 0, wxALIGN_CENTER);
    SetSizerAndFit(column);
}

// Brings the whole panel in line with the camera. A present camera is read anew and its values are
// shown; without one the texts become "Unknown" and the setting and storage controls are disabled.
// Handlers call this after an erase, successful or not, so the panel does not keep outdated
// counts.
void CameraConfigDialog::RefreshValues() {
    // Disabled during the reading and enabled again at the end of both branches, so Update remains
    // usable when no camera is found.
    update_->Disable();
    if (camera_.IsPresent()) {
        // Must come before the getters below, so that they report the camera's present state.
        camera_.RefreshStatus();
        formatInternal_->Enable();
        // A camera in its boot loader takes only the format: every other control is
        // disabled here too, whatever an earlier repaint (or none) left enabled.
        const bool loader = camera_.IsInBootLoader();
        for (wxWindow* w : std::initializer_list<wxWindow*>{
                 deleteInternal_, deleteCard_, formatCard_, resetCounter_, beep_, resolution_}) {
            w->Enable(!loader);
        }
        // The comparison is strict: code 8278 leaves both settings disabled, 8279 enables them.
        const bool gated = !loader && camera_.GetVersionCode() > kSettingsVersionCode;
        lowLight_->Enable(gated);
        autoShutoff_->Enable(gated);
        if (const int c = BeepChoice(camera_.GetBeep()); c >= 0) beep_->SetSelection(c);
        if (const int c = ResolutionChoice(camera_.GetResolution()); c >= 0) {
            resolution_->SetSelection(c);
        }
        lowLight_->SetSelection(LowLightChoice(camera_.GetLowLightLockout()));
        autoShutoff_->SetSelection(AutoShutoffChoice(camera_.GetAutoShutoff()));
        batteryState_->SetLabel(wxGetTranslation(wxString::FromUTF8(camera_.FormatBatteryState())));
        const int level = camera_.GetBatteryLevel();
        // The gauge accepts 0 to 100 only, so its value is limited, while the text shows the
        // reported number: a level of 104 fills the gauge and reads "104%".
        battery_->SetValue(std::clamp(level, 0, 100));
        batteryLevel_->SetLabel(wxString::Format("%d%%", level));
        const unsigned images = camera_.GetInternalImageCount();
        // The second number is the total, not the free space: 12 images with room for 88 more read
        // "12/100".
        internalImages_->SetLabel(
            wxString::Format("%u/%u", images, images + camera_.GetInternalFreeCount()));
        // The card counts are not asked for in the boot loader; the hidden label keeps its earlier
        // text.
        if (!loader) {
            const unsigned card = camera_.GetCardImageCount();
            cardImages_->SetLabel(
                wxString::Format("%u/%u", card, card + camera_.GetCardFreeCount()));
        }
        version_->SetLabel(wxGetTranslation(wxString::FromUTF8(camera_.FormatVersion())));
        versionCode_->SetLabel(wxGetTranslation(wxString::FromUTF8(camera_.FormatVersionCode())));
        deviceId_->SetLabel(wxGetTranslation(wxString::FromUTF8(camera_.FormatDeviceId())));
        // This reset happens without a question, merely by showing or updating the panel: 9500 is
        // left alone, 9501 is reset. The second RefreshStatus is needed for the label below to
        // show the new counter.
        if (camera_.GetFileCounter() > kCounterLimit) {
            camera_.ResetFileCounter();
            camera_.RefreshStatus();
        }
        counter_->SetLabel(wxString::Format("%u", static_cast<unsigned>(camera_.GetFileCounter())));
    } else {
        // The radio boxes keep their last positions and are only disabled, as they have no state
        // for an unknown setting.
        battery_->SetValue(0);
        const wxString unknown = _("Unknown");
        for (wxStaticText* t : {batteryLevel_, batteryState_, internalImages_, cardImages_,
                                counter_, version_, versionCode_, deviceId_}) {
            t->SetLabel(unknown);
        }
        for (wxWindow* w : std::initializer_list<wxWindow*>{
                 deleteInternal_, formatInternal_, deleteCard_, formatCard_, resetCounter_, beep_,
                 resolution_, lowLight_, autoShutoff_}) {
            w->Disable();
        }
    }
    update_->Enable();
}

void CameraConfigDialog::ShowPanel() {
    mainWindow_->cameraMenu->Check(cmd::Configuration, true);
    Show();
    // Lets the window paint itself before RefreshValues reads the camera, which would otherwise
    // hold up the first drawing.
    wxYield();
    RefreshValues();
}

// Used by the Close button and by the window's own close box, so the menu tick goes away in both
// cases.
void CameraConfigDialog::HidePanel() {
    mainWindow_->cameraMenu->Check(cmd::Configuration, false);
    Hide();
}

void CameraConfigDialog::Warn(const wxString& text) {
    wxMessageBox(text, wxEmptyString, wxOK | wxICON_EXCLAMATION | wxCENTRE, this);
}

// No is the default button, so pressing Enter by reflex does not erase anything. Closing the box
// without an answer also counts as no.
bool CameraConfigDialog::Ask(const wxString& text, const wxString& caption) {
    return wxMessageBox(text, caption, wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION | wxCENTRE,
                        this) == wxYES;
}

void CameraConfigDialog::OnBeep(wxCommandEvent&) {
    // The reverse of BeepChoice: position 0, On, sends 1.
    camera_.SetBeep(beep_->GetSelection() == 0 ? 1 : 0);
}

// Reads the camera again after the change, so the box returns to the old position if the camera
// still reports the old resolution.
void CameraConfigDialog::OnResolution(wxCommandEvent&) {
    camera_.SetResolution(resolution_->GetSelection() == 0);
    RefreshValues();
}

void CameraConfigDialog::OnLowLight(wxCommandEvent&) {
    // Sends 24 for On and 0 for Off, both within the one byte the camera call takes.
    camera_.SetLowLightLockout(static_cast<std::uint8_t>(LowLightValue(lowLight_->GetSelection())));
}

void CameraConfigDialog::OnAutoShutoff(wxCommandEvent&) {
    camera_.SetAutoShutoff(
        static_cast<std::uint8_t>(AutoShutoffValue(autoShutoff_->GetSelection())));
}

// Finishes both internal erase commands; ok is the result of an erase that has already run. The
// file counter is reset only after a successful erase, with the box ticked and a second question
// answered with yes.
void CameraConfigDialog::AfterInternalErase(bool ok, const wxString& failure) {
    if (!ok) {
        Warn(failure);
    } else if (resetCounter_->GetValue()) {
        // Answering no skips the reset call and therefore the warning as well; the warning appears
        // only when a confirmed reset fails.
        if (Ask(_("Are you sure you want to reset the file counter?"), _("Reset File Counter?")) &&
            !camera_.ResetFileCounter()) {
            Warn(_("Error resetting file counter"));
        }
        // The tick is used up whatever the answer was, so the next erase needs a new choice. After
        // a failed erase it stays set for another try.
        resetCounter_->SetValue(false);
    }
    RefreshValues();
}

void CameraConfigDialog::OnDeleteInternal(wxCommandEvent&) {
    if (!Ask(_("Are you sure you want to delete all images from the internal storage?"),
             _("Delete Images from Internal Storage?"))) {
        return;
    }
    // The erase runs while the arguments are evaluated, before AfterInternalErase starts. Storage
    // 1 is the internal one; the card handlers pass 2.
    AfterInternalErase(camera_.DeleteAllImages(1),
                       _("Error deleting images from internal storage"));
}

void CameraConfigDialog::OnFormatInternal(wxCommandEvent&) {
    if (!Ask(_("Are you sure you want to delete EVERYTHING from the internal storage?"),
             _("Format Internal Storage?"))) {
        return;
    }
    AfterInternalErase(camera_.FormatStorage(1, 1), _("Error formatting internal storage"));
}

void CameraConfigDialog::OnDeleteCard(wxCommandEvent&) {
    if (!Ask(_("Are you sure you want to delete all images from the SD/MMC card?"),
             _("Delete Images from SD/MMC Card?"))) {
        return;
    }
    // A card erase does not go through AfterInternalErase, so the counter box has no effect on it.
    if (!camera_.DeleteAllImages(2)) Warn(_("Error deleting images from SD/MMC card"));
    RefreshValues();
}

void CameraConfigDialog::OnFormatCard(wxCommandEvent&) {
    if (!Ask(_("Are you sure you want to delete EVERYTHING from the SD/MMC card?"),
             _("Format SD/MMC Card?"))) {
        return;
    }
    if (!camera_.FormatStorage(2, 0)) Warn(_("Error formatting SD/MMC card"));
    RefreshValues();
}

// The refresh follows even without a camera, since it is what sets the panel to "Unknown" and
// disables the controls.
void CameraConfigDialog::OnUpdate(wxCommandEvent&) {
    if (!camera_.IsPresent()) Warn(_("Camera not detected. Check connection and try again"));
    RefreshValues();
}

void CameraConfigDialog::OnCloseButton(wxCommandEvent&) {
    HidePanel();
}

// A close that may be refused only hides the panel, which keeps the object for the next ShowPanel.
// A forced close cannot be vetoed, so the window is destroyed then.
void CameraConfigDialog::OnClose(wxCloseEvent& event) {
    if (event.CanVeto()) {
        event.Veto();
        HidePanel();
    } else {
        Destroy();
    }
}
