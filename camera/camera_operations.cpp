// Status, settings and storage operations. Guarded operations refuse to talk to
// a camera whose boot loader cannot run ordinary commands.
#include "camera/camera.h"

#include <cstdio>

// Asks for a status reply, reads it into replyBuffer_ and lets state_ decode it. The two cursors
// go back to their start values only after a full decode, because they refer to the picture lists
// that decode has just replaced. On a failed send or read, state_ is left as it was.
bool Camera::RefreshStatus() {
    if (!SendCommand(cmd::GET_STATUS)) return false;
    if (ReadReply() != 0) return false;
    if (!state_.DecodeStatus(replyBuffer_.get(), REPLY_BUFFER_SIZE)) return false;
    imageCursor_ = -1;
    areaCursor_ = 0;
    return true;
}

// The lock is judged from the last decoded status, not asked of the camera. The cached value
// changes only once the command has been sent, so a failed send leaves state_ as it was.
bool Camera::SetBeep(std::uint8_t on) {
    if (state_.CommandLocked()) return false;
    if (!SendCommand(cmd::SET_BEEP, 0, on)) return false;
    state_.beep = on;
    return true;
}

bool Camera::SetResolution(bool vga) {
    if (state_.CommandLocked()) return false;
    // The wire value differs from the cached one: VGA is 1 in both, but QVGA is sent as 2 and kept
    // as 0.
    if (!SendCommand(cmd::SET_RESOLUTION, 0, vga ? 1 : 2)) return false;
    state_.resolution = vga ? 1 : 0;
    // Reads back the free counts and settings after the change. The result is ignored because the
    // command has already gone out, so true here means sent, not refreshed.
    RefreshStatus();
    return true;
}

bool Camera::SetLowLightLockout(std::uint8_t value) {
    // The bound is inclusive: version 8278 is refused and 8279 is the first accepted. The decoder
    // uses the same limit to decide whether the reply carries this setting.
    if (state_.CommandLocked() || state_.versionCode <= VERSION_LATE_SETTINGS) return false;
    if (!SendCommand(cmd::SET_LOW_LIGHT_LOCKOUT, 0, value)) return false;
    state_.lowLightLockout = value;
    return true;
}

bool Camera::SetAutoShutoff(std::uint8_t value) {
    if (state_.CommandLocked() || state_.versionCode <= VERSION_LATE_SETTINGS) return false;
    if (!SendCommand(cmd::SET_AUTO_SHUTOFF, 0, value)) return false;
    state_.autoShutoff = value;
    return true;
}

bool Camera::BatteryUnknownInLoader() const {
    // In boot loader mode version 8276 gives true and 8277 false; outside it the version does not
    // matter.
    return state_.IsInBootLoader() && state_.versionCode < VERSION_BATTERY_IN_LOADER;
}

// A failed send, a failed read and a reply of another type than 4 all give 0xFF, which BatteryText
// shows as "Unknown" and BatteryLevel turns into 0.
int Camera::ReadBatteryCode() {
    if (!SendCommand(cmd::GET_BATTERY)) return 0xFF;
    if (ReadReply() != 0 || replyBuffer_[0] != 4) return 0xFF;
    return replyBuffer_[3];
}

// A result of 0 can mean an unasked or unreadable battery as well as a low one; FormatBatteryState
// tells these apart.
int Camera::GetBatteryLevel() {
    if (state_.CommandLocked()) return 0;
    if (BatteryUnknownInLoader()) return 0;
    return BatteryLevel(ReadBatteryCode());
}

std::string Camera::FormatBatteryState() {
    if (BatteryUnknownInLoader()) return BatteryText(0xFF);
    const int code = state_.CommandLocked() ? 0xFF : ReadBatteryCode();
    return BatteryText(code);
}

bool Camera::ResetFileCounter() {
    if (state_.CommandLocked()) return false;
    if (!SendCommand(cmd::RESET_FILE_COUNTER)) return false;
    state_.fileCounter = 0;
    return true;
}

bool Camera::DeleteAllImages(std::uint8_t storage) {
    if (state_.CommandLocked()) return false;
    if (!SendCommand(cmd::DELETE_ALL, storage)) return false;
    // Brings the cached counts in line with the emptied storage and resets the cursors; a failed
    // refresh does not turn the deletion into a failure.
    RefreshStatus();
    return true;
}

bool Camera::FormatStorage(std::uint8_t storage, std::uint8_t option) {
    if (state_.CommandLocked()) return false;
    if (!SendCommand(cmd::FORMAT_STORAGE, storage, option)) return false;
    RefreshStatus();
    return true;
}

// Answers from the last decoded status without contacting the camera; a missing area counts as 0,
// as in the three getters below.
std::uint16_t Camera::GetInternalImageCount() const {
    const StorageArea* area = state_.FindArea(STORAGE_TYPE_INTERNAL);
    return area != nullptr ? area->imageCount : 0;
}

std::uint16_t Camera::GetCardImageCount() const {
    const StorageArea* area = state_.FindArea(STORAGE_TYPE_CARD);
    return area != nullptr ? area->imageCount : 0;
}

std::uint16_t Camera::GetInternalFreeCount() const {
    const StorageArea* area = state_.FindArea(STORAGE_TYPE_INTERNAL);
    return area != nullptr ? area->freeCount : 0;
}

std::uint16_t Camera::GetCardFreeCount() const {
    const StorageArea* area = state_.FindArea(STORAGE_TYPE_CARD);
    return area != nullptr ? area->freeCount : 0;
}

std::string Camera::FormatVersionCode() const {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(state_.versionCode));
    return text;
}

std::string Camera::FormatVersion() const {
    const char* suffix = state_.IsInBootLoader() ? "BLDR" : "";
    const std::uint8_t flags = state_.modeFlags;
    char text[32];
    // Flags of 0xFF or with no low bits show as revision 2, as in CameraState::Revision. So 0x83
    // gives "1.3 BLDR" and 0xFF gives "1.2 BLDR", since its top bit is set too. Outside the loader
    // the text ends in a space.
    if (flags == 0xFF || (flags & 0x7F) == 0) {
        std::snprintf(text, sizeof text, "1.2 %s", suffix);
    } else {
        std::snprintf(text, sizeof text, "1.%d %s", flags & 0x7F, suffix);
    }
    return text;
}

// Has no lock check, so it also runs on a locked camera. A valid id is 0 to 255; -2 means the send
// failed and -1 that the reply did.
int Camera::GetDeviceId() {
    if (!SendCommand(cmd::GET_DEVICE_ID, 1)) return -2;
    if (ReadReply() != 0) return -1;
    return replyBuffer_[3];
}

std::string Camera::FormatDeviceId() {
    const int id = GetDeviceId();
    if (id < 0) return "Unknown";
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(id));
    return text;
}

bool Camera::CheckStoredFirmware() {
    if (state_.CommandLocked()) return false;
    if (!SendCommand(cmd::CHECK_STORED_FIRMWARE, 1)) return false;
    if (ReadReply() != 0) return false;
    // Zero at this byte means the stored firmware passed. A false result also covers a locked
    // camera and a failed exchange.
    return replyBuffer_[256] == 0;
}

bool Camera::Reboot(bool wait) {
    if (state_.CommandLocked()) return false;
    if (!SendCommand(cmd::REBOOT, 1)) return false;
    if (wait) {
        // First waits for the camera to vanish, at most 10 pauses. Without this the second loop
        // would find it still present and end at once. The second allows 40 pauses for its return,
        // and running out of them still gives true.
        for (int waits = 0; waits < 10 && IsPresent(); ++waits) Sleep(100);
        for (int waits = 0; waits < 40 && !IsPresent(); ++waits) Sleep(100);
    }
    return true;
}
