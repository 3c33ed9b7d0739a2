/*
 * Shows the connection check's warnings and questions as modal boxes over the parent window and
 * keeps the application responsive while the check waits. Texts arrive as catalog keys and are
 * translated at the moment they are shown. A wait runs from StartPollTimer to StopPollTimer with
 * ProcessEvents called in between, and a window disabler held for that span blocks user input.
 */
#include "app/connection_check_dialogs.h"

#include <chrono>
#include <thread>

#include <wx/app.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

namespace {

// The check's texts, so that the catalog carries them.
[[maybe_unused]] const char* const kCheckTexts[] = {
    wxTRANSLATE("Camera not detected. Check connection and try again"),
    wxTRANSLATE("Error: Firmware/Flash corrupt. Please Update Firmware"),
    wxTRANSLATE("Operation not permitted in boot loader mode"),
    wxTRANSLATE("Warning: This program may be incompatible with the connected camera"),
    wxTRANSLATE("Unable to find current firmware on PC"),
    wxTRANSLATE("Error: ROM file is invalid. Cannot verify camera compatibility. Please "
                "re-install application"),
    wxTRANSLATE("Error retrieving firmware from camera"),
    wxTRANSLATE("Camera firmware is out of sync. Update recommended. Update firmware?"),
    wxTRANSLATE("Update firmware?"),
    wxTRANSLATE("Error updating camera firmware"),
    wxTRANSLATE("Unknown Error %d"),
    wxTRANSLATE("Message"),
    wxTRANSLATE("Error rebooting camera"),
    wxTRANSLATE("Firmware must be updated to continue"),
};

}  // namespace

// Window and timer are kept as references, so both must outlive this object.
GuiConnectionUi::GuiConnectionUi(wxWindow& parent, wxTimer& pollTimer)
    : clock([] { return static_cast<std::int64_t>(wxGetLocalTimeMillis().GetValue()); }),
      parent_(parent),
      pollTimer_(pollTimer) {}

// A busy cursor still held here is released, because wxBusyCursor restores the normal pointer only
// in its destructor.
GuiConnectionUi::~GuiConnectionUi() {
    delete busy_;
}

// Repeated calls are not counted: after two calls with true, a single false restores the pointer.
// A false without a cursor does nothing, since deleting null is harmless.
void GuiConnectionUi::SetBusy(bool busy) {
    if (busy && !busy_) {
        busy_ = new wxBusyCursor;
    } else if (!busy) {
        delete busy_;
        busy_ = nullptr;
    }
}

void GuiConnectionUi::Warn(const char* message) {
    wxMessageBox(wxGetTranslation(message), wxEmptyString, wxOK | wxICON_EXCLAMATION | wxCENTRE,
                 &parent_);
}

bool GuiConnectionUi::AskYesNo(const char* message, const char* caption) {
    return wxMessageBox(wxGetTranslation(message), wxGetTranslation(caption),
                        wxYES_NO | wxYES_DEFAULT | wxICON_QUESTION | wxCENTRE, &parent_) == wxYES;
}

void GuiConnectionUi::ShowError(const char* message) {
    wxMessageBox(wxGetTranslation(message), wxEmptyString, wxOK | wxICON_ERROR | wxCENTRE,
                 &parent_);
}

// The format is translated before the number goes in, so a translation must keep its one integer
// placeholder: "Unknown Error %d" with 7 reads "Unknown Error 7".
void GuiConnectionUi::ShowMessage(const char* format, int value, const char* caption) {
    wxMessageBox(wxString::Format(wxGetTranslation(format), value), wxGetTranslation(caption),
                 wxOK | wxCENTRE, &parent_);
}

void GuiConnectionUi::StartPollTimer(int intervalMs) {
    // A second start during a wait keeps the existing disabler and merely restarts the timer with
    // the new interval.
    if (!disabler_) disabler_ = std::make_unique<wxWindowDisabler>();
    pollTimer_.Start(intervalMs);
}

void GuiConnectionUi::StopPollTimer() {
    pollTimer_.Stop();
    disabler_.reset();
}

// One turn of the wait: queued events run first, then wxYield dispatches timer ticks and repaints.
// The short sleep stops a caller's loop from taking a whole processor core.
void GuiConnectionUi::ProcessEvents() {
    if (wxTheApp) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::int64_t GuiConnectionUi::NowMs() {
    return clock();
}
