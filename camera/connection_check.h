// The check run before a camera command from the user interface: is a camera
// there, does its firmware match the pack installed for it (offering to bring
// it in line, restarting a camera stuck in its boot loader), and may the
// command run now. The decisions live here; the messages, the question and the
// wait for a restarting camera are calls on a ConnectionUi that the GUI and the
// command-line tool implement.
#pragma once

#include "camera/camera.h"

#include <atomic>
#include <cstdint>
#include <string>

// Check flags of EnsureCamera.
inline constexpr int CHECK_PRESENCE = 1;
inline constexpr int CHECK_FIRMWARE = 2;
inline constexpr int CHECK_BOOT_LOADER = 4;
inline constexpr int CHECK_ALL = 255;

// Results of CheckFirmware.
inline constexpr int FIRMWARE_CHECK_STOP = 0;
inline constexpr int FIRMWARE_CHECK_GO = 1;
inline constexpr int FIRMWARE_CHECK_RESTARTING = 2;

// The user's side of the check. Messages are passed untranslated; the
// implementation translates them through the catalog before showing them.
class ConnectionUi {
  public:
    virtual ~ConnectionUi() = default;
    // Busy cursor on (true) for the whole check, off (false) at its end.
    virtual void SetBusy(bool busy) = 0;
    // A warning: empty caption, OK, exclamation icon.
    virtual void Warn(const char* message) = 0;
    // A Yes/No question with Yes preselected; true for Yes.
    virtual bool AskYesNo(const char* message, const char* caption) = 0;
    // An error box with the stop icon.
    virtual void ShowError(const char* message) = 0;
    // A plain box: `format` (with one "%d") filled with `value`, under `caption`.
    virtual void ShowMessage(const char* format, int value, const char* caption) = 0;
    // The wait for a restarting camera: a poll timer keeps events coming while
    // ProcessEvents handles what is pending (device changes among them) and
    // NowMs tells the time.
    virtual void StartPollTimer(int intervalMs) = 0;
    virtual void StopPollTimer() = 0;
    virtual void ProcessEvents() = 0;
    virtual std::int64_t NowMs() = 0;

  protected:
    ConnectionUi() = default;
    ConnectionUi(const ConnectionUi&) = default;
    ConnectionUi& operator=(const ConnectionUi&) = default;
};

class ConnectionCheck {
  public:
    // `startupFolderSep` is the folder current at start-up followed by the
    // path separator; the installed packs are looked up there. `fallbackFolderSep`
    // (likewise ending in the separator; "" for none) is where a pack missing
    // from the start-up folder is looked up next: the simulated camera's pack
    // folder, given only while the simulated camera is the one in use.
    ConnectionCheck(Camera& camera, ConnectionUi& ui, std::string startupFolderSep,
                    std::string fallbackFolderSep = {});

    void SetFallbackFolder(std::string fallbackFolderSep) {
        fallbackFolderSep_ = std::move(fallbackFolderSep);
    }

    // True when the command may go ahead; every refusal has shown one message.
    bool EnsureCamera(int flags);
    // 0 stop, 1 go ahead, 2 the camera is restarting: wait and check again.
    int CheckFirmware();

    // The device-change handler calls these as the system reports the camera
    // arriving and leaving. They must arrive through the event queue that
    // ProcessEvents runs (as notifications do), so that changes during a
    // restart are seen by the wait that follows it.
    void OnDeviceArrival();
    void OnDeviceRemoval();

    bool DeviceRemoved() const { return deviceRemoved_; }
    bool DeviceReconnected() const { return deviceReconnected_; }
    // The pack file of the connected camera, as the last check named it (the
    // start-up folder's path when neither folder holds the pack).
    const std::string& FirmwarePath() const { return firmwarePath_; }

    static constexpr int kMaxRestarts = 16;
    static constexpr int kPollIntervalMs = 250;
    static constexpr int kReturnWaitMs = 10000;

  private:
    int BootLoaderStep();
    bool EnsureCameraSteps(int flags);

    Camera& camera_;
    ConnectionUi& ui_;
    std::string startupFolderSep_;
    std::string fallbackFolderSep_;
    std::string firmwarePath_;
    std::atomic<bool> deviceRemoved_{false};
    std::atomic<bool> deviceReconnected_{false};
};

// The pack `packName` in `startupFolderSep` when anything is there by that
// name; else in `fallbackFolderSep` when that folder is given and holds it; else
// the start-up folder's path. Both folders end in the path separator.
std::string InstalledPackPath(const std::string& startupFolderSep,
                              const std::string& fallbackFolderSep, const std::string& packName);

// Message texts of the check.
namespace check_text {
inline constexpr const char* NOT_DETECTED = "Camera not detected. Check connection and try again";
inline constexpr const char* FLASH_CORRUPT =
    "Error: Firmware/Flash corrupt. Please Update Firmware";
inline constexpr const char* NOT_IN_LOADER = "Operation not permitted in boot loader mode";
inline constexpr const char* INCOMPATIBLE =
    "Warning: This program may be incompatible with the connected camera";
inline constexpr const char* NO_PACK = "Unable to find current firmware on PC";
inline constexpr const char* ROM_INVALID =
    "Error: ROM file is invalid. Cannot verify camera compatibility. Please re-install "
    "application";
inline constexpr const char* RETRIEVE_FAILED = "Error retrieving firmware from camera";
inline constexpr const char* OUT_OF_SYNC =
    "Camera firmware is out of sync. Update recommended. Update firmware?";
inline constexpr const char* UPDATE_CAPTION = "Update firmware?";
inline constexpr const char* UPDATE_FAILED = "Error updating camera firmware";
inline constexpr const char* UNKNOWN_ERROR = "Unknown Error %d";
inline constexpr const char* MESSAGE_CAPTION = "Message";
inline constexpr const char* REBOOT_FAILED = "Error rebooting camera";
inline constexpr const char* MUST_UPDATE = "Firmware must be updated to continue";
}  // namespace check_text
