// The main window's side of the connection check: its warnings, question and
// error boxes over the main window, the busy cursor, and the wait for a
// restarting camera that keeps the event loop running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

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

    // True while the wait for a restarting camera runs.
    bool IsWaiting() const { return disabler_ != nullptr; }

  private:
    wxWindow& parent_;
    wxTimer& pollTimer_;
    wxBusyCursor* busy_ = nullptr;
    // The wait runs the event loop for the device notifications, the poll timer
    // and repaints; the windows take no input meanwhile, so no menu command or
    // close can start inside it.
    std::unique_ptr<wxWindowDisabler> disabler_;
};
