/*
 * Turns a raw status reply into the fields of CameraState and derives rules from them.
 * DecodeStatus picks a decoder by the reply's first byte: type 3 is little-endian and lists
 * picture numbers, type 17 is big-endian and lists directory entries. Both walk the data with a
 * FieldReader and share ReadAreaRecords, so fields must be read in exactly the order they arrive.
 * Values are stored as they are read, so a reply refused part way has already replaced the earlier
 * ones. The mode flags and version code then decide revision, support and locking.
 */
#include "camera/camera_state.h"

#include "camera/byte_order.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t STATUS_DATA_OFFSET = 256;

// Sequential reader over a reply that refuses to go past its length.
class FieldReader {
  public:
    FieldReader(const std::uint8_t* data, std::size_t length, std::size_t pos, bool bigEndian)
        : data_(data), length_(length), pos_(pos), big_(bigEndian) {}

    // The position is compared first because the subtraction is unsigned: a 3-byte reply read from
    // offset 256 would otherwise wrap to a huge remainder and pass.
    bool Has(std::size_t bytes) const { return pos_ <= length_ && length_ - pos_ >= bytes; }
    std::size_t Pos() const { return pos_; }

    // A refused read changes neither the output nor the position; U8 and Take behave the same way.
    bool U16(std::uint16_t& out) {
        if (!Has(2)) return false;
        out = big_ ? ReadBe16(data_ + pos_) : ReadLe16(data_ + pos_);
        pos_ += 2;
        return true;
    }
    bool U8(std::uint8_t& out) {
        if (!Has(1)) return false;
        out = data_[pos_++];
        return true;
    }
    // Returns a pointer into the reply itself, so it is valid only as long as that buffer is
    // unchanged.
    const std::uint8_t* Take(std::size_t bytes) {
        if (!Has(bytes)) return nullptr;
        const std::uint8_t* p = data_ + pos_;
        pos_ += bytes;
        return p;
    }

  private:
    const std::uint8_t* data_;
    std::size_t length_;
    std::size_t pos_;
    bool big_;
};

std::uint8_t ResolutionFromSettings(std::uint8_t bits) {
    // Bits 1 and 2 form a two-bit code and only code 1 is VGA: 0x03 gives 1, while 0x05 holds code
    // 2 and gives 0.
    return ((bits >> 1) & 3) == 1 ? 1 : 0;
}

// "BASE    EXT" of a directory entry as "BASE.EXT", cut at the first space.
void NameFromEntry(const std::uint8_t* entry, char* out) {
    // The longest result is 8 + 1 + 3 characters plus the terminator, 13 bytes, which fits
    // AREA_NAME_SIZE. The dot is written even when the extension is blank.
    std::size_t n = 0;
    for (std::size_t i = 0; i < 8 && entry[i] != ' '; ++i) out[n++] = static_cast<char>(entry[i]);
    out[n++] = '.';
    for (std::size_t i = 8; i < 11 && entry[i] != ' '; ++i) out[n++] = static_cast<char>(entry[i]);
    out[n] = '\0';
}

// Reads up to two area records (type word, 0 ends the list; count word; then
// `count` entries, each read by `readEntry`). An area holds AREA_CAPACITY
// entries: a larger announcement is refused. After two records the terminator
// word is skipped unread, as after a zero type.
template <typename ReadEntry>
bool ReadAreaRecords(FieldReader& r, StorageArea (&areas)[2], std::uint16_t& areaCount,
                     bool sortNumbers, ReadEntry readEntry) {
    // areaCount is the caller's field and must be 0 on entry. It goes up only after an area has
    // been read whole.
    while (areaCount < 2) {
        std::uint16_t type = 0;
        if (!r.U16(type)) return false;
        if (type == 0) break;
        StorageArea& area = areas[areaCount];
        std::uint16_t count = 0;
        if (!r.U16(count)) return false;
        area.storageType = type;
        // Checked before any entry is read, so the index given to readEntry stays inside the
        // arrays. The largest count accepted is 1023.
        if (count >= AREA_CAPACITY) {
            area.imageCount = 0;
            return false;
        }
        for (std::uint16_t i = 0; i < count; ++i) {
            if (!readEntry(area, i)) return false;
        }
        area.imageCount = count;
        // Only type 3 asks for sorting; type 17 stores 0 for each number and keeps its names in
        // reply order.
        if (sortNumbers) std::sort(area.imageNumbers, area.imageNumbers + count);
        ++areaCount;
    }
    std::uint16_t word = 0;
    // With fewer than two areas the loop has already consumed the zero word. With two it has not,
    // and leaving it would shift the free counts and settings after it by one word.
    return areaCount < 2 || r.U16(word);
}

}  // namespace

// The types must be zeroed because FindArea looks at both slots whatever areaCount says. Old
// numbers and names stay in place, and imageCount 0 marks them as void.
void CameraState::ClearAreas() {
    areaCount = 0;
    for (auto& area : areas) {
        area.storageType = 0;
        area.imageCount = 0;
        area.freeCount = 0;
    }
}

// Matches by type, not by slot, since the areas may come in either order. It needs the types that
// ReadAreaRecords stored, and a count whose area is absent is dropped.
void CameraState::AssignFreeCounts(std::uint16_t internalFree, std::uint16_t cardFree) {
    for (auto& area : areas) {
        if (area.storageType == STORAGE_TYPE_INTERNAL) area.freeCount = internalFree;
        if (area.storageType == STORAGE_TYPE_CARD) area.freeCount = cardFree;
    }
}

bool CameraState::DecodeStatus(const std::uint8_t* reply, std::size_t length) {
    // Three bytes cover the type at 0 and the flags at 2; the decoders check everything further
    // on.
    if (reply == nullptr || length < 3) return false;
    modeFlags = reply[2];
    switch (reply[0]) {
        case 3:
            return DecodeType3(reply, length);
        case 17:
            return DecodeType17(reply, length);
        default:
            return false;
    }
}

bool CameraState::DecodeType3(const std::uint8_t* reply, std::size_t length) {
    FieldReader r(reply, length, STATUS_DATA_OFFSET, false);
    std::uint16_t version = 0;
    if (!r.U16(version)) return false;
    versionCode = version;
    ClearAreas();
    const bool areasRead = ReadAreaRecords(
        r, areas, areaCount, true,
        [&r](StorageArea& area, std::uint16_t i) { return r.U16(area.imageNumbers[i]); });
    if (!areasRead) return false;
    std::uint16_t internalFree = 0, cardFree = 0, settings = 0, counter = 0;
    if (!r.U16(internalFree) || !r.U16(cardFree) || !r.U16(settings) || !r.U16(counter)) {
        return false;
    }
    AssignFreeCounts(internalFree, cardFree);
    beep = settings & 1;
    resolution = ResolutionFromSettings(static_cast<std::uint8_t>(settings));
    fileCounter = counter;
    // Cleared first so that a version without these fields reports 0 and not the values of an
    // earlier reply.
    lowLightLockout = 0;
    autoShutoff = 0;
    // For version 8278 the reply ends at the counter; from 8279 two more words follow, of which
    // the low bytes are kept.
    if (versionCode > VERSION_LATE_SETTINGS) {
        std::uint16_t lockout = 0, shutoff = 0;
        if (!r.U16(lockout) || !r.U16(shutoff)) return false;
        lowLightLockout = static_cast<std::uint8_t>(lockout);
        autoShutoff = static_cast<std::uint8_t>(shutoff);
    }
    return true;
}

bool CameraState::DecodeType17(const std::uint8_t* reply, std::size_t length) {
    FieldReader r(reply, length, STATUS_DATA_OFFSET, true);
    std::uint16_t version = 0;
    if (!r.U16(version)) return false;
    versionCode = version;
    ClearAreas();
    const bool areasRead =
        ReadAreaRecords(r, areas, areaCount, false, [&r](StorageArea& area, std::uint16_t i) {
            // Each entry takes 16 bytes although the name uses only the first 11; the rest must be
            // passed over to reach the next entry.
            const std::uint8_t* entry = r.Take(16);
            if (entry == nullptr) return false;
            area.imageNumbers[i] = 0;
            NameFromEntry(entry, area.imageNames[i]);
            return true;
        });
    if (!areasRead) return false;
    std::uint16_t internalFree = 0, cardFree = 0, settings = 0, counter = 0;
    if (!r.U16(internalFree) || !r.U16(cardFree) || !r.U16(settings) || !r.U16(counter)) {
        return false;
    }
    AssignFreeCounts(internalFree, cardFree);
    const auto bits = static_cast<std::uint8_t>(settings & 0xFF);  // the field's second byte
    beep = bits & 1;
    resolution = ResolutionFromSettings(bits);
    fileCounter = counter;
    lowLightLockout = 0;
    autoShutoff = 0;
    if (versionCode > VERSION_LATE_SETTINGS) {
        // Here the two late settings are single bytes, unlike the words of type 3.
        if (!r.U8(lowLightLockout) || !r.U8(autoShutoff)) return false;
    }
    return true;
}

int CameraState::Revision() const {
    if (modeFlags == 0xFF || (modeFlags & 0x7F) == 0) return 2;
    return modeFlags & 0x7F;
}

bool CameraState::CommandLocked() const {
    if (!IsInBootLoader()) return false;
    // Flags 0x81 lock because bit 1 is clear, 0x82 do not. 0x80 and 0xFF count as revision 2 and
    // so are not old. Whatever the flags, a loader version of 8289 or more is locked.
    const bool oldLoader = modeFlags != 0xFF && (modeFlags & 0x7F) != 0 && (modeFlags & 0x02) == 0;
    return oldLoader || versionCode > VERSION_LOCK_LIMIT;
}

bool CameraState::IsSupportedRevision() const {
    // Revisions 2 to 7 have bit 1 or 2 set and pass; revision 1 has neither and fails.
    return modeFlags == 0xFF || (modeFlags & 0x7F) == 0 || (modeFlags & 0x06) != 0;
}

// Unused slots have type 0, so asking for type 0 would return one of them.
const StorageArea* CameraState::FindArea(std::uint16_t storageType) const {
    for (std::size_t i = 0; i < 2; ++i) {
        if (areas[i].storageType == storageType) return &areas[i];
    }
    return nullptr;
}

const char* BatteryText(int code) {
    if (code >= 0 && code <= 3) return "Charging...";
    if (code >= 4 && code <= 6) return "Not Charging";
    if (code == 7) return "Charge Complete";
    return "Unknown";
}

// Codes 2 and 5 are the same level with and without charging, as are 3 and 6. Codes 0, 1 and 4
// have a text in BatteryText but count as 0 percent here.
int BatteryLevel(int code) {
    switch (code) {
        case 2:
        case 5:
            return 33;
        case 3:
        case 6:
            return 66;
        case 7:
            return 100;
        default:
            return 0;
    }
}
