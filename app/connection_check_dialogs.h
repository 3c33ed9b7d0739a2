// The main window's side of the connection check: its warnings, question and
// error boxes over the main window, the busy cursor, and the wait for a
// restarting camera that keeps the event loop running.
#pragma once

#include <cstdint>
#include <functional>

#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/window.h>

#include "camera/connection_check.h"

class GuiConnectionUi : public ConnectionUi {
  public:
    // `pollTimer` is the main window's timer that ticks during the wait.
    GuiConnectionUi(wxWindow& parent, wxTimer& pollTimer);
    ~GuiConnectionUi() override;

    void SetBusy(bool busy) override;
    void Warn(const char* message) override;
    bool AskYesNo(const char* message, const char* caption) override;
    void ShowError(const char* message) override;
    void ShowMessage(const char* format, int value, const char* caption) override;
    void StartPollTimer(int intervalMs) override;
    void StopPollTimer() override;
    void ProcessEvents() override;
    std::int64_t NowMs() override;

    // The clock of the wait, in milliseconds (tests replace it).
    std::function<std::int64_t()> clock;

  private:
    wxWindow& parent_;
    wxTimer& pollTimer_;
    wxBusyCursor* busy_ = nullptr;
};
