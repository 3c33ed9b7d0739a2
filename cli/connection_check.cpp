/*
 * Lets the connection check speak and wait on a plain terminal. The terminal side and the check
 * refer to each other, so RunConnectionCheck builds both, joins them with Attach and only then
 * calls EnsureCamera. Each ProcessEvents call sleeps, gathers the presence changes and hands them
 * to the check as arrivals and removals.
 */
#include "cli/connection_check.h"

#include "camera/camera.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace lumacrest::cli {

TerminalConnectionUi::TerminalConnectionUi(Camera& camera, CliContext& context,
                                           Questions& questions,
                                           std::shared_ptr<DeviceEventQueue> events)
    : camera_(camera), context_(context), questions_(questions), events_(std::move(events)) {}

void TerminalConnectionUi::SetBusy(bool /*busy*/) {}

void TerminalConnectionUi::Warn(const char* message) {
    context_.err << message << '\n';
}

bool TerminalConnectionUi::AskYesNo(const char* message, const char* /*caption*/) {
    return questions_.Ask(message, true);
}

void TerminalConnectionUi::ShowError(const char* message) {
    context_.err << message << '\n';
}

void TerminalConnectionUi::ShowMessage(const char* format, int value, const char* caption) {
    // The one "%d" of the message takes the value.
    std::string text = format;
    if (const auto at = text.find("%d"); at != std::string::npos) {
        text.replace(at, 2, std::to_string(value));
    }
    context_.err << caption << ": " << text << '\n';
}

void TerminalConnectionUi::StartPollTimer(int intervalMs) {
    // No timer runs here: the interval only sets how long ProcessEvents sleeps, and zero or less
    // falls back to 250.
    pollMs_ = intervalMs > 0 ? intervalMs : 250;
}

void TerminalConnectionUi::StopPollTimer() {}

void TerminalConnectionUi::ProcessEvents() {
    // Sleeps a fifth of the interval, so 250 gives 50 ms; an interval below 5 would divide to 0
    // and is raised to 1 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs_ / 5 > 0 ? pollMs_ / 5 : 1));
    // Asking for the camera also lets a simulated camera that is due come back.
    const bool present = camera_.IsPresent();
    std::vector<bool> changes;
    if (events_) {
        changes = events_->Drain();
    } else if (present != lastPresent_) {
        // Without a queue only the state at each call is compared, so a camera that leaves and
        // returns between two calls shows no change.
        changes.push_back(present);
    }
    lastPresent_ = present;
    if (check_ == nullptr) return;
    for (const bool arrived : changes) {
        if (arrived) {
            check_->OnDeviceArrival();
        } else {
            check_->OnDeviceRemoval();
        }
    }
}

// The steady clock keeps measured waits right when the wall clock is changed.
std::int64_t TerminalConnectionUi::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

std::string FolderSep(std::string folder) {
    // An empty folder stays empty; adding the slash would turn it into the root folder.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

std::string ProgramFolderSep(const CliContext& context) {
    return FolderSep(context.programFolder.empty() ? "." : context.programFolder);
}

}  // namespace

std::string SessionPackPath(const CameraSession& session, const CliContext& context,
                            const std::string& packName) {
    return InstalledPackPath(ProgramFolderSep(context), FolderSep(session.simulatedPackFolder),
                             packName);
}

bool RunConnectionCheck(const CameraSession& session, CliContext& context, Questions& questions,
                        int flags) {
    Camera& camera = *session.camera;
    // Only what happens from now on matters to the check's waits.
    if (session.events) session.events->Drain();
    TerminalConnectionUi ui(camera, context, questions, session.events);
    ConnectionCheck check(camera, ui, ProgramFolderSep(context),
                          FolderSep(session.simulatedPackFolder));
    ui.Attach(&check);
    return check.EnsureCamera(flags);
}

}  // namespace lumacrest::cli
