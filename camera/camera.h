// The application's one handle on the camera: the command channel and every
// camera operation built on it.
#pragma once

#include "camera/camera_commands.h"
#include "camera/camera_state.h"
#include "camera/camera_transport.h"
#include "imaging/correction_settings.h"
#include "imaging/raw_frame.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Camera {
  public:
    // Pauses the calling thread; the waits for a restarting camera use it.
    using SleepFunction = std::function<void(int milliseconds)>;

    // `correctionSettingsPath` is the full path of the correction settings file;
    // a missing or unreadable file leaves the defaults. The camera owns
    // `transport` (the driver, the simulated camera or a test double).
    Camera(const std::string& correctionSettingsPath, std::unique_ptr<CameraTransport> transport);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // --- command channel ---
    bool IsPresent();
    // Writes one 16-byte command block; true when all 16 bytes were written.
    bool SendCommand(std::uint8_t code, std::uint8_t param1 = 0, std::uint8_t param2 = 0,
                     const char* name = nullptr);
    int WriteData(const void* data, std::uint32_t length);
    // Reads one reply into the reply buffer; 0 or the transport's code.
    int ReadReply(const ProgressCallback& progress = {});

    std::uint8_t* ReplyBuffer() { return replyBuffer_.get(); }
    const std::uint8_t* ReplyBuffer() const { return replyBuffer_.get(); }
    CameraState& State() { return state_; }
    const CameraState& State() const { return state_; }
    CameraTransport& Transport() { return *transport_; }
    const std::string& CorrectionSettingsPath() const { return correctionSettingsPath_; }
    CorrectionSettings& Settings() { return settings_; }
    // The frame the last image request filled; null until the first picture.
    RawFrame* CurrentFrame() { return frame_.get(); }
    std::int32_t ImageCursor() const { return imageCursor_; }
    std::int32_t AreaCursor() const { return areaCursor_; }

    // Replaces the pause used while waiting for a restart (tests use a clock).
    void SetSleepFunction(SleepFunction sleep);

    // --- status, settings and storage ---
    bool RefreshStatus();
    bool SetBeep(std::uint8_t on);
    std::uint8_t GetBeep() const { return state_.beep; }
    bool SetResolution(bool vga);
    std::uint8_t GetResolution() const { return state_.resolution; }
    bool SetLowLightLockout(std::uint8_t value);
    std::uint8_t GetLowLightLockout() const { return state_.lowLightLockout; }
    bool SetAutoShutoff(std::uint8_t value);
    std::uint8_t GetAutoShutoff() const { return state_.autoShutoff; }
    int GetBatteryLevel();
    std::string FormatBatteryState();
    bool ResetFileCounter();
    std::uint16_t GetFileCounter() const { return state_.fileCounter; }
    bool DeleteAllImages(std::uint8_t storage);
    bool FormatStorage(std::uint8_t storage, std::uint8_t option);
    std::uint16_t GetInternalImageCount() const;
    std::uint16_t GetCardImageCount() const;
    std::uint16_t GetInternalFreeCount() const;
    std::uint16_t GetCardFreeCount() const;
    std::uint16_t GetVersionCode() const { return state_.versionCode; }
    std::string FormatVersionCode() const;
    std::string FormatVersion() const;
    int GetRevision() const { return state_.Revision(); }
    bool IsSupportedRevision() const { return state_.IsSupportedRevision(); }
    bool IsInBootLoader() const { return state_.IsInBootLoader(); }
    bool IsCommandLocked() const { return state_.CommandLocked(); }
    // Byte 3 of the device-id reply; -2 when the command was not sent, -1 when
    // the reply was not read.
    int GetDeviceId();
    std::string FormatDeviceId();
    bool CheckStoredFirmware();
    // With `wait`, waits up to 1 s for the camera to leave and 4 s to return.
    bool Reboot(bool wait);
    // Tells the driver a download batch starts (1) or ended (0); true when the
    // transport answered non-zero.
    bool SetDownloadActive(bool active);

    // --- firmware ---
    // Sends `code` (read firmware, 0x30) and copies `length` bytes from reply
    // offset 256 into `destination`. Guarded.
    bool ReadFirmware(std::uint8_t* destination, std::uint32_t length, std::uint8_t code);
    // Writes the firmware of a pack (option 2) or a raw image file after
    // comparing it with the camera's; returns a status code of FirmwareStatusText.
    int UpdateFirmware(const std::string& path, int options);
    // Deletes "FIRMWARE.BIN" from the internal memory. Guarded.
    bool DeleteFirmwareFile();

  private:
    int UpdateFirmwareSteps(const std::string& path, int options);
    // The battery code of a type-4 reply, or 0xFF without one.
    int ReadBatteryCode();
    bool BatteryUnknownInLoader() const;
    void Sleep(int milliseconds);

    std::string correctionSettingsPath_;
    CorrectionSettings settings_;
    std::unique_ptr<RawFrame> frame_;
    std::int32_t imageCursor_ = -1;
    std::int32_t areaCursor_ = 0;
    std::unique_ptr<std::uint8_t[]> replyBuffer_;
    CameraState state_;
    std::unique_ptr<CameraTransport> transport_;
    SleepFunction sleep_;
};
