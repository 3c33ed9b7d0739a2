// A model of the camera's firmware: it takes 16-byte command blocks and data
// writes on its OUT pipe and answers on its IN pipe with the replies the camera
// sends, byte for byte. It keeps the camera's storage, settings, firmware and
// boot-loader state, restarts (leaving the bus and coming back after a delay),
// and offers fault hooks for tests. It knows nothing of USB: a transport or a
// bus backend moves the bytes.
//
// Thread safety: every member may be called from any thread; the model
// serialises them. The presence listener runs without the model's lock held.
#pragma once

#include "sim/image_reply.h"
#include "sim/scene.h"
#include "sim/sensor.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

enum class IoStatus {
    Ok,            // `count` bytes moved
    Failed,        // the transfer failed (an injected fault)
    Stalled,       // the IN pipe is halted until ClearStall()
    Disconnected,  // the camera is off the bus
    Timeout,       // nothing to read: the camera has no reply pending
};

struct IoResult {
    IoStatus status = IoStatus::Ok;
    std::size_t count = 0;
};

struct StoredPicture {
    // Number of the picture's file "IMG%4.4d.RAW"; a type-3 status lists it.
    std::uint16_t number = 0;
    // File name "BASE.EXT" as a type-17 status lists it (base up to 8 and
    // extension up to 3 characters); empty means "IMG%4.4d.RAW" of the number.
    std::string name;
    std::shared_ptr<const Scene> scene;
    Exposure exposure;
};

struct StorageModel {
    bool present = true;
    std::uint16_t capacity = 0;  // pictures it can hold; the free count is what is left
    std::vector<StoredPicture> pictures;
};

// Faults a test can inject; each "next" fault is used up when it strikes.
struct Faults {
    int failTransfers = 0;                  // the next N bulk transfers fail
    int failAfterCommand = -1;              // the transfer after this command code fails
    int failCommand = -1;                   // a command block with this code fails to arrive
    long long shortReplyBytes = -1;         // the next reply is cut to this many bytes
    int wrongReplyType = -1;                // the next reply carries this type byte instead
    bool inStalled = false;                 // IN pipe halted until ClearStall()
    long long disconnectAfterBytes = -1;    // leave the bus after this many more IN bytes
    bool stuckInBootLoader = false;         // every restart comes back in the boot loader
    bool corruptNextFirmwareWrite = false;  // the next stored write leaves bad firmware
};

inline constexpr std::size_t FIRMWARE_SIZE = 0x8000;

struct ModelState {
    // Identity and mode.
    std::uint16_t versionCode = 8279;
    std::uint8_t revision = 5;  // low seven bits of the mode flags
    bool bootLoader = false;    // bit 7 of the mode flags
    std::uint8_t deviceId = 0x35;
    std::uint8_t statusType = 3;  // 3 or 17
    CameraIdentity identity;

    // Storage: internal memory (type 1) and SD/MMC card (type 100).
    StorageModel internal{true, 40, {}};
    StorageModel card{false, 200, {}};
    bool cardListedFirst = false;

    // Settings.
    std::uint8_t beep = 1;
    std::uint8_t resolution = 1;  // as set: 1 VGA, 2 QVGA
    std::uint8_t lowLightLockout = 0;
    std::uint8_t autoShutoff = 40;
    std::uint16_t fileCounter = 0;
    std::uint8_t batteryCode = 7;

    // Firmware: what is stored in flash, what runs, and whether the stored image is good.
    std::vector<std::uint8_t> storedFirmware = std::vector<std::uint8_t>(FIRMWARE_SIZE, 0);
    std::vector<std::uint8_t> runningFirmware = std::vector<std::uint8_t>(FIRMWARE_SIZE, 0);
    bool storedFirmwareGood = true;
    bool firmwareFilePresent = true;  // the file "FIRMWARE.BIN" in the camera's storage

    // Pictures.
    ImageFormat imageFormat;
    SensorSettings sensor;
    Exposure exposure;                       // for captures and pictures added without their own
    std::shared_ptr<const Scene> liveScene;  // what a capture photographs
    Compressor compressor;                   // the camera's encoder, for compressed formats

    int restartDelayMs = 1500;
    Faults faults;

    // What happened, for tests.
    std::vector<std::array<std::uint8_t, 16>> commands;
    int restarts = 0;
    int firmwareWrites = 0;

    std::uint8_t ModeFlags() const {
        return static_cast<std::uint8_t>((bootLoader ? 0x80 : 0) | (revision & 0x7F));
    }
};

class CameraModel {
  public:
    using Clock = std::function<std::int64_t()>;  // milliseconds, monotonic
    using PresenceListener = std::function<void(bool present)>;

    // Without a clock the model uses the steady clock.
    explicit CameraModel(Clock clock = {});

    // --- the host's side of the pipes ---
    IoResult BulkOut(const std::uint8_t* data, std::size_t length);
    IoResult BulkIn(std::uint8_t* data, std::size_t length);
    void ClearStall();
    bool IsPresent();
    // Called when the camera leaves the bus (false) and comes back (true), on
    // the thread that saw the change. Replacing the listener waits for calls of
    // the old one in flight; a listener must not replace itself.
    void SetPresenceListener(PresenceListener listener);
    // Lets a due return happen now (the model also checks on every call).
    void Poll();
    // Takes the camera off the bus until Plug() (a pulled cable).
    void Unplug();
    void Plug();

    // --- state, for set-up and inspection ---
    template <class F>
    decltype(auto) With(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(state_);
    }
    // Adds a picture to storage 1 (internal) or 2 (card); a picture without a
    // number gets the next file counter value, one without a scene the live scene.
    bool AddPicture(int storage, StoredPicture picture);
    // Fills storage with `count` pictures cycling through `scenes`.
    void AddPictures(int storage, int count,
                     const std::vector<std::shared_ptr<const Scene>>& scenes);

  private:
    void UpdatePresenceLocked();
    void ExecuteLocked(const std::array<std::uint8_t, 16>& block);
    void SetReplyLocked(std::vector<std::uint8_t> reply);
    void RestartLocked();
    void FinishFirmwareWriteLocked();
    std::vector<std::uint8_t> StatusReplyLocked() const;
    std::vector<std::uint8_t> ImageReplyLocked(const StoredPicture& picture) const;
    StorageModel* StorageLocked(std::uint8_t selector);
    std::string PictureNameLocked(const StoredPicture& picture) const;
    void FireEvents(std::unique_lock<std::mutex>& lock);
    std::int64_t Now() const;

    mutable std::mutex mutex_;
    Clock clock_;
    PresenceListener listener_;
    int listenerCalls_ = 0;  // calls of the listener running outside the lock
    std::condition_variable listenerIdle_;
    ModelState state_;

    bool present_ = true;
    bool unplugged_ = false;
    std::int64_t returnAt_ = -1;  // when a restarting camera comes back; -1 none
    bool returnInLoader_ = false;
    std::vector<bool> events_;  // presence changes not yet told

    std::vector<std::uint8_t> commandBytes_;
    bool awaitingFirmware_ = false;
    bool firmwareToRam_ = false;
    std::vector<std::uint8_t> firmwareBytes_;

    std::vector<std::uint8_t> reply_;
    std::size_t replyPos_ = 0;
    std::shared_ptr<StoredPicture> captured_;
};

// "IMG%4.4d.RAW" of a picture number.
std::string PictureFileName(std::uint16_t number);

}  // namespace sim
