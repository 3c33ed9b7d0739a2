// The download's modeless dialog: progress of the picture being received and
// of the whole run, time left, the options, "Start Download" and "Cancel".
#pragma once

#include <atomic>
#include <functional>

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

namespace dlid {
enum : int {
    CurrentLabel = 10023,
    CurrentGauge = 10024,
    TotalLabel = 10025,
    TotalGauge = 10026,
    TimeLabel = 10027,
    TimeLeft = 10028,
    Count = 10029,
    Internal = 10030,
    InternalCount = 10031,
    InternalImages = 10032,
    Card = 10033,
    CardCount = 10034,
    CardImages = 10035,
    DeleteAfter = 10036,
    Start = 10037,
    Cancel = 10038,
};
}  // namespace dlid

class DownloadDialog : public wxDialog {
  public:
    DownloadDialog(wxWindow* parent, const wxString& title);
    ~DownloadDialog() override;

    // Called first thing when the dialog is deleted, however it was closed,
    // so the owner can stop the worker and drop its pointer in time.
    std::function<void()> onDestroy;

    // Written by the buttons (main thread), read by the worker.
    std::atomic<bool> startRequested{false};
    std::atomic<bool> cancelRequested{false};
    // The options as they were when "Start Download" was pressed.
    std::atomic<bool> internalTicked{false};
    std::atomic<bool> cardTicked{false};
    std::atomic<bool> deleteAfter{false};

    wxGauge* currentGauge = nullptr;
    wxGauge* totalGauge = nullptr;
    wxStaticText* timeLeft = nullptr;
    wxStaticText* count = nullptr;
    wxCheckBox* internal = nullptr;
    wxStaticText* internalCount = nullptr;
    wxStaticText* internalImages = nullptr;
    wxCheckBox* card = nullptr;
    wxStaticText* cardCount = nullptr;
    wxStaticText* cardImages = nullptr;
    wxCheckBox* deleteAfterBox = nullptr;
    wxButton* startButton = nullptr;
    wxButton* cancelButton = nullptr;

    // Hides and unticks the card's controls: the card is not offered.
    void HideCardControls();

  private:
    void OnSourceClicked(wxCommandEvent& event);
    void OnStart(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void RequestCancel();

    wxDECLARE_EVENT_TABLE();
};
