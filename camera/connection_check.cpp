/*
 * Decides whether a camera command may run, and repeats the firmware check while the camera
 * restarts. EnsureCamera runs the steps its flags select; CheckFirmware compares the camera with
 * its pack, may update it, and hands over to BootLoaderStep. When either reports a restart, the
 * loop waits for a removal followed by an arrival, which the device handlers record in two shared
 * flags. The flag for removal has to be cleared before the restart begins, not during the wait.
 */
#include "camera/connection_check.h"

#include "camera/firmware_pack.h"

#include <filesystem>
#include <system_error>

namespace {

// Ties the busy state to a scope, so each return path of the check, and an exception too, switches
// it off again.
class BusyScope {
  public:
    explicit BusyScope(ConnectionUi& ui) : ui_(ui) { ui_.SetBusy(true); }
    ~BusyScope() { ui_.SetBusy(false); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

  private:
    ConnectionUi& ui_;
};

}  // namespace

std::string InstalledPackPath(const std::string& startupFolderSep,
                              const std::string& fallbackFolderSep, const std::string& packName) {
    // The link itself is tested, not its target, so even a dangling link in the start-up folder
    // counts as a pack placed there.
    std::string path = startupFolderSep + packName;
    std::error_code ec;
    // Anything under the name in the start-up folder is that folder's pack,
    // readable or not: the fallback never hides a pack placed there.
    if (fallbackFolderSep.empty() ||
        std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
        return path;
    }
    std::string fallback = fallbackFolderSep + packName;
    // With neither file present the start-up path is returned, so a later "not found" refers to
    // the main folder. An error in the lookup counts as absent.
    return std::filesystem::exists(fallback, ec) ? fallback : path;
}

ConnectionCheck::ConnectionCheck(Camera& camera, ConnectionUi& ui, std::string startupFolderSep,
                                 std::string fallbackFolderSep)
    : camera_(camera),
      ui_(ui),
      startupFolderSep_(std::move(startupFolderSep)),
      fallbackFolderSep_(std::move(fallbackFolderSep)) {}

void ConnectionCheck::OnDeviceArrival() {
    // An arrival counts only after a removal, so a stray arrival cannot end the wait early.
    if (deviceRemoved_) deviceReconnected_ = true;
}

void ConnectionCheck::OnDeviceRemoval() {
    deviceRemoved_ = true;
}

bool ConnectionCheck::EnsureCamera(int flags) {
    BusyScope busy(ui_);
    return EnsureCameraSteps(flags);
}

bool ConnectionCheck::EnsureCameraSteps(int flags) {
    using namespace check_text;
    if ((flags & CHECK_PRESENCE) != 0 && !camera_.IsPresent()) {
        ui_.Warn(NOT_DETECTED);
        return false;
    }
    if ((flags & CHECK_FIRMWARE) != 0) {
        int restarts = 0;
        for (;;) {
            const int r = CheckFirmware();
            if (r == FIRMWARE_CHECK_STOP) return false;
            if (r == FIRMWARE_CHECK_GO) break;
            // The count covers restarts within one call: after 15 waits, the sixteenth restart
            // ends the check with the warning.
            if (++restarts == kMaxRestarts) {
                ui_.Warn(FLASH_CORRUPT);
                return false;
            }
            // Wait for the system to report the camera gone and back.
            deviceReconnected_ = false;
            ui_.StartPollTimer(kPollIntervalMs);
            const std::int64_t start = ui_.NowMs();
            while (!deviceReconnected_ && ui_.NowMs() - start < kReturnWaitMs) ui_.ProcessEvents();
            ui_.StopPollTimer();
            // Starts again with a full CheckFirmware, because the camera may now run other
            // firmware or have left its loader.
            if (deviceReconnected_) continue;
            camera_.RefreshStatus();
            ui_.Warn(NOT_DETECTED);
            return false;
        }
    }
    // Still needed after the firmware check, which lets an unsupported revision through without
    // BootLoaderStep.
    if ((flags & CHECK_BOOT_LOADER) != 0 && camera_.IsInBootLoader()) {
        ui_.Warn(NOT_IN_LOADER);
        return false;
    }
    return true;
}

int ConnectionCheck::CheckFirmware() {
    using namespace check_text;
    if (!camera_.IsPresent()) return FIRMWARE_CHECK_STOP;
    // Comes first because the revision, loader and support answers below are read from the decoded
    // status.
    camera_.RefreshStatus();
    firmwarePath_ = InstalledPackPath(startupFolderSep_, fallbackFolderSep_,
                                      PackFileName(camera_.GetDeviceId(), camera_.GetRevision()));
    if (!camera_.IsSupportedRevision()) {
        ui_.Warn(INCOMPATIBLE);
        return FIRMWARE_CHECK_GO;
    }
    // Compares only and writes nothing; the update itself happens below, after the user agrees.
    const int code =
        camera_.UpdateFirmware(firmwarePath_, FIRMWARE_OPTION_PACK | FIRMWARE_OPTION_COMPARE_ONLY);
    // The warnings that break do not refuse the command: control goes on to BootLoaderStep, which
    // stops only a camera in its loader.
    switch (code) {
        case fw::ALREADY_CURRENT:
            break;
        case fw::FILE_NOT_FOUND:
            ui_.Warn(NO_PACK);
            break;
        case fw::PACK_UNREADABLE:
        case fw::INVALID_SIZE:
        case 4:
        case fw::CHECKSUM_MISMATCH:
            ui_.Warn(ROM_INVALID);
            break;
        case fw::VENDOR_MISMATCH:
        case fw::DEVICE_MISMATCH:
            ui_.Warn(INCOMPATIBLE);
            break;
        case fw::READ_FAILED:
            ui_.Warn(RETRIEVE_FAILED);
            break;
        case fw::VERSIONS_DIFFER:
            if (ui_.AskYesNo(OUT_OF_SYNC, UPDATE_CAPTION)) {
                // Cleared before the write, so that a removal caused by the restart is not wiped
                // out and the following arrival is recognised.
                deviceRemoved_ = false;
                const int update = camera_.UpdateFirmware(firmwarePath_, FIRMWARE_OPTION_PACK);
                if (update == fw::UPDATED) return FIRMWARE_CHECK_RESTARTING;
                // Any result other than these two, like the answer No, continues to the boot
                // loader step.
                if (update == fw::WRITE_FAILED) {
                    ui_.Warn(UPDATE_FAILED);
                    return FIRMWARE_CHECK_STOP;
                }
            }
            break;
        default:
            ui_.ShowMessage(UNKNOWN_ERROR, code, MESSAGE_CAPTION);
            return FIRMWARE_CHECK_STOP;
    }
    return BootLoaderStep();
}

int ConnectionCheck::BootLoaderStep() {
    if (!camera_.IsInBootLoader()) return FIRMWARE_CHECK_GO;
    // Only stored firmware that passes is worth a reboot. A locked camera fails this test as well
    // and ends at the update message.
    if (camera_.CheckStoredFirmware()) {
        deviceRemoved_ = false;
        if (camera_.Reboot(true)) return FIRMWARE_CHECK_RESTARTING;
        ui_.Warn(check_text::REBOOT_FAILED);
        return FIRMWARE_CHECK_STOP;
    }
    ui_.ShowError(check_text::MUST_UPDATE);
    return FIRMWARE_CHECK_STOP;
}
