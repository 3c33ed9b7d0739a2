// The camera's settings, battery, storage and version, with the commands that
// change them. Modeless; the main window's "Configuration" item shows it.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/radiobox.h>
#include <wx/stattext.h>

class Camera;
class MainFrame;

namespace cfgid {
enum : int {
    Beep = 10000,
    Resolution = 10001,
    LowLight = 10002,
    AutoShutoff = 10003,
    BatteryGauge = 10004,
    BatteryLevel = 10005,
    BatteryState = 10006,
    DeleteInternal = 10007,
    FormatInternal = 10008,
    ResetCounter = 10009,
    ImagesLabel = 10010,
    InternalImages = 10011,
    CounterLabel = 10012,
    Counter = 10013,
    DeleteCard = 10014,
    FormatCard = 10015,
    CardImagesLabel = 10016,
    CardImages = 10017,
    Version = 10018,
    VersionCode = 10019,
    DeviceId = 10020,
    Update = 10021,
    Close = 10022,
};
}  // namespace cfgid

// Radio box choices shown for the camera's values (-1: leave as it is) and the
// values sent for a choice.
int BeepChoice(int value);
int ResolutionChoice(int value);
int LowLightChoice(int value);
int AutoShutoffChoice(int value);
int LowLightValue(int choice);
int AutoShutoffValue(int choice);

class CameraConfigDialog : public wxDialog {
  public:
    CameraConfigDialog(MainFrame* mainWindow, Camera& camera, const wxString& title);

    // Re-reads everything from the camera and shows it.
    void RefreshValues();
    // What the "Configuration" toggle does: check mark, show or hide.
    void ShowPanel();
    void HidePanel();

  private:
    void OnBeep(wxCommandEvent& event);
    void OnResolution(wxCommandEvent& event);
    void OnLowLight(wxCommandEvent& event);
    void OnAutoShutoff(wxCommandEvent& event);
    void OnDeleteInternal(wxCommandEvent& event);
    void OnFormatInternal(wxCommandEvent& event);
    void OnDeleteCard(wxCommandEvent& event);
    void OnFormatCard(wxCommandEvent& event);
    void OnUpdate(wxCommandEvent& event);
    void OnCloseButton(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    // The steps after a delete or format of the internal storage.
    void AfterInternalErase(bool ok, const wxString& failure);
    void Warn(const wxString& text);
    bool Ask(const wxString& text, const wxString& caption);

    MainFrame* mainWindow_;
    Camera& camera_;
    wxRadioBox* beep_;
    wxRadioBox* resolution_;
    wxRadioBox* lowLight_;
    wxRadioBox* autoShutoff_;
    wxGauge* battery_;
    wxStaticText* batteryLevel_;
    wxStaticText* batteryState_;
    wxButton* deleteInternal_;
    wxButton* formatInternal_;
    wxCheckBox* resetCounter_;
    wxStaticText* internalImages_;
    wxStaticText* counter_;
    wxButton* deleteCard_;
    wxButton* formatCard_;
    wxStaticText* cardImagesLabel_;
    wxStaticText* cardImages_;
    wxStaticText* version_;
    wxStaticText* versionCode_;
    wxStaticText* deviceId_;
    wxButton* update_;

    wxDECLARE_EVENT_TABLE();
};
