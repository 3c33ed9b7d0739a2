/*
 * Simulates a camera at the level of its two bulk pipes. Bytes written are gathered into 16-byte
 * command blocks or, after a firmware-write command, into a firmware image. A command that answers
 * builds its whole reply at once, and reads then hand it out piece by piece. Restarts and
 * unplugging take the camera off the bus, and a timed return is noticed only when a later call
 * checks the clock. One mutex guards the model's state, and functions ending in Locked expect it
 * held; presence changes are queued under it and told to the listener after it is released.
 */
#include "sim/camera_model.h"

#include "imaging/raw_encoder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr std::size_t kBlock = 0x8000;
// Where the payload starts in the status, firmware-check and firmware replies; the type byte stays
// at offset 0.
constexpr std::size_t kStatusOffset = 256;

namespace code {
constexpr std::uint8_t CAPTURE = 0x10;
constexpr std::uint8_t GET_IMAGE = 0x11;
constexpr std::uint8_t GET_STATUS = 0x12;
constexpr std::uint8_t GET_BATTERY = 0x15;
constexpr std::uint8_t DELETE_ALL = 0x18;
constexpr std::uint8_t FORMAT_STORAGE = 0x19;
constexpr std::uint8_t DELETE_FILE = 0x22;
constexpr std::uint8_t SET_BEEP = 0x23;
constexpr std::uint8_t SET_RESOLUTION = 0x24;
constexpr std::uint8_t RESET_FILE_COUNTER = 0x25;
constexpr std::uint8_t WRITE_FIRMWARE = 0x26;
constexpr std::uint8_t REBOOT = 0x28;
constexpr std::uint8_t CHECK_STORED_FIRMWARE = 0x29;
constexpr std::uint8_t READ_FIRMWARE = 0x30;
constexpr std::uint8_t GET_DEVICE_ID = 0x31;
constexpr std::uint8_t SET_LOW_LIGHT_LOCKOUT = 0x45;
constexpr std::uint8_t SET_AUTO_SHUTOFF = 0x46;
}  // namespace code

// Reply types of the answers that are not pictures or status.
constexpr std::uint8_t kBatteryReply = 4;
constexpr std::uint8_t kDeviceIdReply = 5;
constexpr std::uint8_t kCheckReply = 7;
constexpr std::uint8_t kFirmwareReply = 9;  // two blocks: the image from offset 256
constexpr std::uint8_t kNoPictureReply = 0;

// Versions above this accept the low-light and shut-off commands and append both values to the
// status; the default 8279 is the lowest that does.
constexpr std::uint16_t kLateSettingsAbove = 8278;

// Reads the file name a command carries in bytes 3 to 15: at most 13 characters, ending early at a
// zero byte.
std::string NameField(const std::array<std::uint8_t, 16>& block) {
    std::string name;
    for (std::size_t i = 3; i < 16 && block[i] != 0; ++i)
        name.push_back(static_cast<char>(block[i]));
    return name;
}

std::vector<std::uint8_t> OneBlock(std::uint8_t type) {
    std::vector<std::uint8_t> r(kBlock, 0);
    r[0] = type;
    return r;
}

// Status writer: little-endian words for type 3, big-endian for type 17.
class StatusWriter {
  public:
    StatusWriter(std::vector<std::uint8_t>& r, bool big) : r_(r), big_(big) {}
    // A word that does not fit is dropped whole, so a long picture list is cut off instead of
    // running past the buffer. Version 8279 (0x2057) is written as 57 20 little-endian and as 20
    // 57 big-endian.
    void U16(unsigned v) {
        if (pos_ + 2 > r_.size()) return;
        r_[pos_] = static_cast<std::uint8_t>(big_ ? v >> 8 : v);
        r_[pos_ + 1] = static_cast<std::uint8_t>(big_ ? v : v >> 8);
        pos_ += 2;
    }
    void U8(unsigned v) {
        if (pos_ < r_.size()) r_[pos_++] = static_cast<std::uint8_t>(v);
    }
    void Bytes(const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) U8(p[i]);
    }

  private:
    std::vector<std::uint8_t>& r_;
    bool big_;
    std::size_t pos_ = kStatusOffset;
};

// The 16-byte directory entry of a "BASE.EXT" name: base and extension padded
// with spaces, then a 32-bit big-endian length.
std::array<std::uint8_t, 16> DirectoryEntry(const std::string& name, std::uint32_t length) {
    // Eleven name bytes and four length bytes leave byte 15 zero. "IMG0007.RAW" becomes "IMG0007
    // RAW"; longer parts are cut to 8 and 3 characters.
    std::array<std::uint8_t, 16> e{};
    std::fill(e.begin(), e.begin() + 11, static_cast<std::uint8_t>(' '));
    const std::size_t dot = name.rfind('.');
    // Without a dot, substr gets npos and the whole name becomes the base.
    const std::string base = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    for (std::size_t i = 0; i < base.size() && i < 8; ++i)
        e[i] = static_cast<std::uint8_t>(base[i]);
    for (std::size_t i = 0; i < ext.size() && i < 3; ++i)
        e[8 + i] = static_cast<std::uint8_t>(ext[i]);
    for (int i = 0; i < 4; ++i) e[11 + i] = static_cast<std::uint8_t>(length >> (8 * (3 - i)));
    return e;
}

}  // namespace

std::string PictureFileName(std::uint16_t number) {
    char name[16];
    // At least four digits: 7 gives IMG0007.RAW, and 65535 gives IMG65535.RAW, whose 12 characters
    // and terminator fit the buffer.
    std::snprintf(name, sizeof name, "IMG%4.4d.RAW", static_cast<int>(number));
    return name;
}

CameraModel::CameraModel(Clock clock) : clock_(std::move(clock)) {
    state_.compressor = [](const std::uint8_t* samples, std::size_t count) {
        return EncodeRaw(samples, count);
    };
}

std::int64_t CameraModel::Now() const {
    if (clock_) return clock_();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Tells the listener about queued changes. Callers make this their last step and settle their
// results beforehand, because the lock may be released on return; with an empty queue it stays
// held and the caller's unique_lock frees it.
void CameraModel::FireEvents(std::unique_lock<std::mutex>& lock) {
    if (events_.empty()) return;
    std::vector<bool> events;
    // Emptying the queue under the lock means each change is told once, even when several threads
    // get here together.
    events.swap(events_);
    PresenceListener listener = listener_;
    // Without a listener the changes are dropped, not kept for one set later.
    if (!listener) {
        lock.unlock();
        return;
    }
    // Called outside the lock; SetPresenceListener waits for calls in flight.
    ++listenerCalls_;
    lock.unlock();
    for (bool present : events) listener(present);
    lock.lock();
    if (--listenerCalls_ == 0) listenerIdle_.notify_all();
    lock.unlock();
}

// Completes a restart whose delay is over; the mode chosen at the restart takes effect here. While
// the camera is unplugged returnAt_ is kept, so the return waits for Plug.
void CameraModel::UpdatePresenceLocked() {
    if (!present_ && !unplugged_ && returnAt_ >= 0 && Now() >= returnAt_) {
        present_ = true;
        returnAt_ = -1;
        state_.bootLoader = returnInLoader_;
        events_.push_back(true);
    }
}

bool CameraModel::IsPresent() {
    std::unique_lock<std::mutex> lock(mutex_);
    UpdatePresenceLocked();
    // Copied now because FireEvents may give up the lock.
    const bool present = present_;
    FireEvents(lock);
    return present;
}

void CameraModel::Poll() {
    IsPresent();
}

void CameraModel::SetPresenceListener(PresenceListener listener) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Once this returns, the old listener is not running and is never called
    // again, so whatever it points to may go away.
    listenerIdle_.wait(lock, [this] { return listenerCalls_ == 0; });
    listener_ = std::move(listener);
}

void CameraModel::Unplug() {
    std::unique_lock<std::mutex> lock(mutex_);
    unplugged_ = true;
    // During a restart the camera is already gone and its absence already queued, so no second
    // event is added.
    if (present_) {
        present_ = false;
        events_.push_back(false);
    }
    reply_.clear();
    commandBytes_.clear();
    awaitingFirmware_ = false;
    FireEvents(lock);
}

void CameraModel::Plug() {
    std::unique_lock<std::mutex> lock(mutex_);
    unplugged_ = false;
    // A pending restart keeps its own time: the camera reappears at once only if no return is
    // scheduled, or if the check below finds the scheduled one due.
    if (!present_ && returnAt_ < 0) {
        present_ = true;
        events_.push_back(true);
    }
    UpdatePresenceLocked();
    FireEvents(lock);
}

// Lifts only the halt; a reply that was waiting stays, and the next read continues it.
void CameraModel::ClearStall() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.faults.inStalled = false;
}

// Takes the camera off the bus, drops half-received commands and unread output, and schedules the
// return. With the clock at 1000 and a delay of 1500 it is due at 2500. A delay of 0 or less makes
// it due at once, but the camera still counts as absent until the next presence check.
void CameraModel::RestartLocked() {
    ++state_.restarts;
    present_ = false;
    events_.push_back(false);
    reply_.clear();
    replyPos_ = 0;
    commandBytes_.clear();
    awaitingFirmware_ = false;
    returnAt_ = Now() + std::max(state_.restartDelayMs, 0);
    returnInLoader_ = state_.faults.stuckInBootLoader || !state_.storedFirmwareGood;
}

// Treats writes as a byte stream without regard to transfer boundaries: 40 bytes of ordinary
// commands run two blocks and leave 8 bytes waiting for the next write.
IoResult CameraModel::BulkOut(const std::uint8_t* data, std::size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    UpdatePresenceLocked();
    IoResult result;
    if (!present_) {
        result.status = IoStatus::Disconnected;
    } else if (state_.faults.failTransfers > 0) {
        --state_.faults.failTransfers;
        result.status = IoStatus::Failed;
    } else if (!awaitingFirmware_ && commandBytes_.empty() && length > 0 &&
               state_.faults.failCommand == data[0]) {
        // Tested only at the start of a block, so firmware data or the rest of a split command is
        // not mistaken for a command code. The block is lost and does not run.
        state_.faults.failCommand = -1;
        result.status = IoStatus::Failed;
    } else {
        // The full length is reported even if a command restarts the camera midway; the loop then
        // stops and the remaining bytes are discarded.
        result.count = length;
        for (std::size_t i = 0; i < length && present_; ++i) {
            // Checked again for each byte, so image data may follow the firmware-write command
            // within the same transfer.
            if (awaitingFirmware_) {
                firmwareBytes_.push_back(data[i]);
                if (firmwareBytes_.size() == FIRMWARE_SIZE) FinishFirmwareWriteLocked();
                continue;
            }
            commandBytes_.push_back(data[i]);
            if (commandBytes_.size() == 16) {
                std::array<std::uint8_t, 16> block;
                std::copy(commandBytes_.begin(), commandBytes_.end(), block.begin());
                commandBytes_.clear();
                ExecuteLocked(block);
            }
        }
    }
    FireEvents(lock);
    return result;
}

// Hands out the pending reply from replyPos_ on. Injected failures are used up before the stall is
// looked at, and a camera with nothing to say gives Timeout.
IoResult CameraModel::BulkIn(std::uint8_t* data, std::size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    UpdatePresenceLocked();
    IoResult result;
    Faults& faults = state_.faults;
    if (!present_) {
        result.status = IoStatus::Disconnected;
    } else if (faults.failTransfers > 0) {
        --faults.failTransfers;
        result.status = IoStatus::Failed;
    } else if (faults.inStalled) {
        result.status = IoStatus::Stalled;
    } else if (replyPos_ >= reply_.size()) {
        result.status = IoStatus::Timeout;
    } else {
        std::size_t n = std::min(length, reply_.size() - replyPos_);
        bool leave = false;
        // The budget runs across reads: with 1000 set and enough reply pending, a read of 600
        // leaves 400, and the next read of 600 returns 400 bytes together with Disconnected. A
        // budget of 0 drops the camera before any byte moves.
        if (faults.disconnectAfterBytes >= 0 &&
            static_cast<long long>(n) >= faults.disconnectAfterBytes) {
            n = static_cast<std::size_t>(faults.disconnectAfterBytes);
            faults.disconnectAfterBytes = -1;
            leave = true;
        } else if (faults.disconnectAfterBytes >= 0) {
            faults.disconnectAfterBytes -= static_cast<long long>(n);
        }
        std::memcpy(data, reply_.data() + replyPos_, n);
        replyPos_ += n;
        result.count = n;
        if (replyPos_ >= reply_.size()) {
            reply_.clear();
            replyPos_ = 0;
        }
        if (leave) {
            // A brown-out: off the bus mid-transfer, back after the restart delay
            // in whatever mode its stored firmware gives.
            result.status = IoStatus::Disconnected;
            RestartLocked();
            // Takes back the count RestartLocked made, so an injected drop does not show up among
            // the restarts caused by commands and firmware writes.
            --state_.restarts;
        }
    }
    FireEvents(lock);
    return result;
}

// Installs a reply after applying the one-shot faults. The type byte is replaced before the cut,
// so both faults can strike the same reply.
void CameraModel::SetReplyLocked(std::vector<std::uint8_t> reply) {
    Faults& faults = state_.faults;
    if (faults.wrongReplyType >= 0 && !reply.empty()) {
        reply[0] = static_cast<std::uint8_t>(faults.wrongReplyType);
        faults.wrongReplyType = -1;
    }
    if (faults.shortReplyBytes >= 0) {
        // A limit longer than the reply changes nothing but is still used up; a limit of 0 leaves
        // an empty reply, which reads as Timeout.
        reply.resize(std::min(reply.size(), static_cast<std::size_t>(faults.shortReplyBytes)));
        faults.shortReplyBytes = -1;
    }
    reply_ = std::move(reply);
    replyPos_ = 0;
}

// Selectors in commands differ from the area types in a status, where the card is 100. An absent
// card gives null, just as an unknown selector does.
StorageModel* CameraModel::StorageLocked(std::uint8_t selector) {
    if (selector == 1) return &state_.internal;
    if (selector == 2 && state_.card.present) return &state_.card;
    return nullptr;
}

// Lookups go by the name the status implies, so with status type 3 a picture's own name is ignored
// in favour of its number.
std::string CameraModel::PictureNameLocked(const StoredPicture& picture) const {
    if (state_.statusType == 17 && !picture.name.empty()) return picture.name;
    return PictureFileName(picture.number);
}

// Runs one complete block. Commands without an answer leave the reply empty, so a following read
// times out. In the boot loader, capturing, deleting pictures and changing settings have no effect
// and a picture request finds nothing, while status, battery, device ID, firmware and reboot
// commands still work.
void CameraModel::ExecuteLocked(const std::array<std::uint8_t, 16>& block) {
    state_.commands.push_back(block);
    if (state_.faults.failAfterCommand == block[0]) {
        state_.faults.failAfterCommand = -1;
        // The command itself still runs; the fault hits the next transfer in either direction,
        // such as the read of its reply.
        state_.faults.failTransfers = 1;
    }
    // A new command drops whatever of the last reply was not read.
    reply_.clear();
    replyPos_ = 0;
    const std::uint8_t op = block[0], p1 = block[1], p2 = block[2];
    const bool loader = state_.bootLoader;
    switch (op) {
        case code::GET_STATUS:
            SetReplyLocked(StatusReplyLocked());
            break;
        case code::GET_BATTERY: {
            auto r = OneBlock(kBatteryReply);
            r[3] = state_.batteryCode;
            SetReplyLocked(std::move(r));
            break;
        }
        case code::GET_DEVICE_ID: {
            auto r = OneBlock(kDeviceIdReply);
            r[3] = state_.deviceId;
            SetReplyLocked(std::move(r));
            break;
        }
        case code::CHECK_STORED_FIRMWARE: {
            auto r = OneBlock(kCheckReply);
            r[kStatusOffset] = state_.storedFirmwareGood ? 0 : 1;
            SetReplyLocked(std::move(r));
            break;
        }
        case code::READ_FIRMWARE: {
            // A firmware image is as large as one block, so starting at offset 256 it runs into a
            // second.
            std::vector<std::uint8_t> r(2 * kBlock, 0);
            r[0] = kFirmwareReply;
            std::copy(state_.storedFirmware.begin(), state_.storedFirmware.end(),
                      r.begin() + kStatusOffset);
            SetReplyLocked(std::move(r));
            break;
        }
        case code::WRITE_FIRMWARE:
            // From the next byte on, BulkOut collects FIRMWARE_SIZE bytes as data instead of
            // commands.
            awaitingFirmware_ = true;
            firmwareToRam_ = p2 == 1;
            firmwareBytes_.clear();
            break;
        case code::REBOOT:
            RestartLocked();
            break;
        case code::CAPTURE:
            if (loader) break;
            // Keeps the scene and exposure of this moment. Image bytes are made only when the
            // picture is fetched, with the format and sensor settings of that time.
            captured_ = std::make_shared<StoredPicture>();
            captured_->scene = state_.liveScene;
            captured_->exposure = state_.exposure;
            break;
        case code::GET_IMAGE: {
            const StoredPicture* found = nullptr;
            if (!loader && p1 == 0) {
                found = captured_.get();
            } else if (!loader) {
                const std::string wanted = NameField(block);
                if (StorageModel* s = StorageLocked(p1)) {
                    for (const auto& p : s->pictures) {
                        // Names are compared over the 13 characters a command can carry. The first
                        // match wins here, whereas DELETE_FILE removes every match.
                        if (PictureNameLocked(p).compare(0, 13, wanted) == 0) {
                            found = &p;
                            break;
                        }
                    }
                }
            }
            std::vector<std::uint8_t> r =
                found ? ImageReplyLocked(*found) : std::vector<std::uint8_t>{};
            // An empty result turns into a one-block reply of type 0, so the host gets an answer
            // even when no picture was found.
            SetReplyLocked(r.empty() ? OneBlock(kNoPictureReply) : std::move(r));
            break;
        }
        case code::DELETE_FILE: {
            const std::string wanted = NameField(block);
            // Handled ahead of the loader check, so the firmware file can be deleted in either
            // mode.
            if (p1 == 1 && wanted == "FIRMWARE.BIN") {
                // Without its firmware file the camera starts its boot loader next time.
                state_.firmwareFilePresent = false;
                state_.storedFirmwareGood = false;
                break;
            }
            if (loader) break;
            if (StorageModel* s = StorageLocked(p1)) {
                auto& pics = s->pictures;
                pics.erase(std::remove_if(pics.begin(), pics.end(),
                                          [&](const StoredPicture& p) {
                                              return PictureNameLocked(p).compare(0, 13, wanted) ==
                                                     0;
                                          }),
                           pics.end());
            }
            break;
        }
        case code::DELETE_ALL:
        case code::FORMAT_STORAGE:
            if (loader) break;
            if (StorageModel* s = StorageLocked(p1)) s->pictures.clear();
            break;
        case code::SET_BEEP:
            // Stored as 0 or 1 because the status gives it a single bit.
            if (!loader) state_.beep = p2 ? 1 : 0;
            break;
        case code::SET_RESOLUTION:
            // Other values are ignored and the old resolution stays.
            if (!loader && (p2 == 1 || p2 == 2)) state_.resolution = p2;
            break;
        case code::RESET_FILE_COUNTER:
            if (!loader) state_.fileCounter = 0;
            break;
        case code::SET_LOW_LIGHT_LOCKOUT:
            if (!loader && state_.versionCode > kLateSettingsAbove) state_.lowLightLockout = p2;
            break;
        case code::SET_AUTO_SHUTOFF:
            if (!loader && state_.versionCode > kLateSettingsAbove) state_.autoShutoff = p2;
            break;
        default:
            break;  // unknown commands are ignored, as the camera does
    }
}

// Runs when the last byte of the image arrives. A write to RAM changes only the running firmware:
// the stored image, its good flag and a pending corruption fault are left as they were.
void CameraModel::FinishFirmwareWriteLocked() {
    awaitingFirmware_ = false;
    ++state_.firmwareWrites;
    state_.runningFirmware = firmwareBytes_;
    if (!firmwareToRam_) {
        state_.storedFirmware = firmwareBytes_;
        state_.storedFirmwareGood = !state_.faults.corruptNextFirmwareWrite;
        state_.faults.corruptNextFirmwareWrite = false;
        state_.firmwareFilePresent = true;
    }
    firmwareBytes_.clear();
    // Must come before returnInLoader_ is set below, because it derives that flag from the stored
    // image alone. For a RAM write over a bad stored image it sets true, which the next statement
    // turns into false unless stuckInBootLoader is set.
    RestartLocked();
    // Booted from RAM or from a good new image, the camera runs its firmware.
    returnInLoader_ =
        state_.faults.stuckInBootLoader || (!firmwareToRam_ && !state_.storedFirmwareGood);
}

// Lays out the version, then for each storage area its type, count and entries, then a zero word,
// the free counts, the settings and the file counter. Type 17 spends 16 bytes on a picture where
// type 3 spends 2, and gets a second block.
std::vector<std::uint8_t> CameraModel::StatusReplyLocked() const {
    const bool big = state_.statusType == 17;
    std::vector<std::uint8_t> r((big ? 2 : 1) * kBlock, 0);
    r[0] = big ? 17 : 3;
    r[2] = state_.ModeFlags();
    StatusWriter w(r, big);
    w.U16(state_.versionCode);
    std::vector<std::pair<std::uint16_t, const StorageModel*>> areas;
    areas.emplace_back(1, &state_.internal);
    if (state_.card.present) {
        // Only the order of the lists changes; the free counts further down stay internal first,
        // then card.
        areas.emplace(state_.cardListedFirst ? areas.begin() : areas.end(), 100, &state_.card);
    }
    for (const auto& [type, storage] : areas) {
        w.U16(type);
        w.U16(static_cast<unsigned>(storage->pictures.size()));
        for (const auto& p : storage->pictures) {
            if (big) {
                const auto e = DirectoryEntry(PictureNameLocked(p), 0);
                w.Bytes(e.data(), e.size());
            } else {
                w.U16(p.number);
            }
        }
    }
    w.U16(0);  // terminator
    auto freeOf = [](const StorageModel& s) {
        // AddPicture does not enforce the capacity, so 41 pictures in 40 places must give 0 here;
        // a plain subtraction would wrap round.
        return s.capacity > s.pictures.size()
                   ? static_cast<unsigned>(s.capacity - s.pictures.size())
                   : 0u;
    };
    w.U16(freeOf(state_.internal));
    w.U16(state_.card.present ? freeOf(state_.card) : 0u);
    // Bit 0 is the beep, and bit 1 or bit 2 the resolution: with the beep on, resolution 1 gives 3
    // and resolution 2 gives 5.
    const unsigned settings = (state_.beep & 1u) | (state_.resolution == 1 ? 2u : 4u);
    w.U16(settings);
    w.U16(state_.fileCounter);
    if (state_.versionCode > kLateSettingsAbove) {
        if (big) {
            w.U8(state_.lowLightLockout);
            w.U8(state_.autoShutoff);
        } else {
            w.U16(state_.lowLightLockout);
            w.U16(state_.autoShutoff);
        }
    }
    return r;
}

std::vector<std::uint8_t> CameraModel::ImageReplyLocked(const StoredPicture& picture) const {
    ImageFormat format = state_.imageFormat;
    // Type 0 follows the resolution setting, and an explicit type wins over it. Only the local
    // copy is changed, so a later resolution change still counts.
    if (format.type == 0) format.type = state_.resolution == 1 ? 1 : 2;
    // A picture without a scene shows the live one as it is at fetch time, and a built-in scene
    // stands in if that is missing too, since the builder is handed a reference.
    auto scene = picture.scene ? picture.scene : state_.liveScene;
    if (!scene) scene = MakeBuiltInScene("colour-bars");
    return BuildImageReply(format, *scene, picture.exposure, state_.sensor, state_.identity,
                           state_.compressor);
}

// Returns false, storing nothing, for an unknown selector or an absent card.
bool CameraModel::AddPicture(int storage, StoredPicture picture) {
    std::lock_guard<std::mutex> lock(mutex_);
    StorageModel* s = StorageLocked(static_cast<std::uint8_t>(storage));
    if (s == nullptr) return false;
    // A picture that has a name but no number keeps number 0 and uses up no counter value.
    if (picture.number == 0 && picture.name.empty()) picture.number = ++state_.fileCounter;
    // Fixes the scene now, so replacing the live scene later does not alter pictures already
    // stored.
    if (!picture.scene) picture.scene = state_.liveScene;
    s->pictures.push_back(std::move(picture));
    return true;
}

void CameraModel::AddPictures(int storage, int count,
                              const std::vector<std::shared_ptr<const Scene>>& scenes) {
    // With gives the lock back before the loop starts, as it must: AddPicture takes the same
    // non-recursive mutex. Other threads can therefore add pictures in between.
    Exposure exposure = With([](ModelState& s) { return s.exposure; });
    for (int i = 0; i < count; ++i) {
        StoredPicture p;
        // With three scenes, the fifth picture (i = 4) gets scenes[1]. Without scenes, AddPicture
        // fills in the live one.
        if (!scenes.empty()) p.scene = scenes[static_cast<std::size_t>(i) % scenes.size()];
        p.exposure = exposure;
        AddPicture(storage, std::move(p));
    }
}

}  // namespace sim
