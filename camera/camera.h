// The application's one handle on the camera: the command channel and every
// camera operation built on it.
#pragma once

#include "camera/camera_commands.h"
#include "camera/camera_state.h"
#include "camera/camera_transport.h"
#include "imaging/correction_settings.h"
#include "imaging/raw_decoder.h"
#include "imaging/raw_frame.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Fetch flags of Camera::GetNextImage.
inline constexpr int FETCH_INTERNAL = 1;  // include the internal memory
inline constexpr int FETCH_CARD = 2;      // include the SD/MMC card
inline constexpr int FETCH_RESTART = 4;   // start again at the current area's first picture
inline constexpr int FETCH_CORRECT = 8;   // run the correction pipeline on the frame
inline constexpr int FETCH_DELETE = 16;   // delete the picture once the caller has stored it

// The camera's name of a picture: "IMG%4.4d.RAW" of its number when it has
// one, else the name the camera reported (kept as sent: a caller that makes a
// path of it must make it safe first). Empty for an index outside the area.
std::string CameraImageName(const StorageArea& area, int index);
// A frame's name: the picture's name cut to its first 7 characters.
std::string FrameNameOf(const std::string& imageName);

class Camera {
  public:
    // Pauses the calling thread; the waits for a restarting camera use it.
    using SleepFunction = std::function<void(int milliseconds)>;
    // The correction pipeline run on a fetched frame when asked.
    using FrameProcessor = std::function<void(RawFrame& frame, CorrectionSettings& settings)>;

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

    RawDecoder& Decoder() { return *decoder_; }

    // Replaces the pause used while waiting for a restart (tests use a clock).
    void SetSleepFunction(SleepFunction sleep);
    // Replaces the correction pipeline (ProcessFrame by default).
    void SetFrameProcessor(FrameProcessor processor);

    // --- pictures ---
    // Fetches the next picture of the walk over the areas the last status
    // listed into the camera's current frame; null when there is none or the
    // fetch failed. With FETCH_DELETE the picture is deleted only when the
    // caller confirms it was stored, with DeleteFetchedImage.
    RawFrame* GetNextImage(int fetchFlags, const ProgressCallback& progress = {});
    // The walk's one step, into `target` or (with `useCameraFrame`) the
    // camera's current frame. `deleteAfter` marks the picture for
    // DeleteFetchedImage; nothing is deleted here.
    bool FetchImage(RawFrame* target, bool deleteAfter, const ProgressCallback& progress,
                    bool includeInternal, bool includeCard, bool restart, bool correct,
                    bool useCameraFrame);
    // Deletes the picture the last successful fetch marked for deletion, once
    // the caller has decoded, processed and saved it. False when there is none
    // or the delete could not be sent. A later fetch drops an unconfirmed mark.
    bool DeleteFetchedImage();
    bool HasFetchedImageToDelete() const { return pendingDelete_.has_value(); }
    // Takes a picture now and decodes it, uncorrected, into `target` (or the
    // camera's current frame when null).
    bool Capture(RawFrame* target);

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
    bool DecodeReply(RawFrame* target);

    struct PendingDelete {
        std::uint8_t storage;
        std::string name;
    };

    std::string correctionSettingsPath_;
    CorrectionSettings settings_;
    std::unique_ptr<RawFrame> frame_;
    std::int32_t imageCursor_ = -1;
    std::int32_t areaCursor_ = 0;
    std::unique_ptr<std::uint8_t[]> replyBuffer_;
    CameraState state_;
    std::unique_ptr<CameraTransport> transport_;
    std::unique_ptr<RawDecoder> decoder_;
    SleepFunction sleep_;
    FrameProcessor processor_;
    std::optional<PendingDelete> pendingDelete_;
};
