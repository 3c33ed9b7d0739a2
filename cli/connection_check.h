// The connection check on the terminal: its warnings go to the error stream,
// its question is asked on the terminal (or answered by --yes/--no), and the
// wait for a restarting camera watches the camera leave and come back.
#pragma once

#include "camera/connection_check.h"
#include "cli/cli_context.h"
#include "cli/commands.h"
#include "cli/terminal.h"

namespace lumacrest::cli {

class TerminalConnectionUi : public ConnectionUi {
  public:
    // `events` may be null: the wait then watches the camera's presence itself.
    TerminalConnectionUi(Camera& camera, CliContext& context, Questions& questions,
                         std::shared_ptr<DeviceEventQueue> events);

    // The check whose device flags the wait feeds.
    void Attach(ConnectionCheck* check) { check_ = check; }

    void SetBusy(bool busy) override;
    void Warn(const char* message) override;
    bool AskYesNo(const char* message, const char* caption) override;
    void ShowError(const char* message) override;
    void ShowMessage(const char* format, int value, const char* caption) override;
    void StartPollTimer(int intervalMs) override;
    void StopPollTimer() override;
    // Sleeps a little, then hands the queued removals and arrivals to the check.
    void ProcessEvents() override;
    std::int64_t NowMs() override;

  private:
    Camera& camera_;
    CliContext& context_;
    Questions& questions_;
    std::shared_ptr<DeviceEventQueue> events_;
    ConnectionCheck* check_ = nullptr;
    int pollMs_ = 250;
    bool lastPresent_ = true;
};

// The pack the checks use for the session's camera: the one in the program
// folder, else (simulated camera only) the one in the simulated camera's folder.
std::string SessionPackPath(const CameraSession& session, const CliContext& context,
                            const std::string& packName);

// Runs the connection check with `flags`; true when the command may go ahead.
bool RunConnectionCheck(const CameraSession& session, CliContext& context, Questions& questions,
                        int flags);

}  // namespace lumacrest::cli
