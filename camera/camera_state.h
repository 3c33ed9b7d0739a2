// The camera's decoded status: storage areas with their pictures, settings,
// version code and mode flags, and the rules derived from them.
#pragma once

#include <cstddef>
#include <cstdint>

// Storage type codes inside a status reply.
inline constexpr std::uint16_t STORAGE_TYPE_INTERNAL = 1;
inline constexpr std::uint16_t STORAGE_TYPE_CARD = 100;
// Storage selectors sent in param1.
inline constexpr std::uint8_t STORAGE_INTERNAL = 1;
inline constexpr std::uint8_t STORAGE_CARD = 2;

inline constexpr std::size_t AREA_CAPACITY = 1024;
inline constexpr std::size_t AREA_NAME_SIZE = 16;
// Versions above this one report low-light lockout and auto shut-off, and
// accept their set commands from the next one on.
inline constexpr std::uint16_t VERSION_LATE_SETTINGS = 8278;
// Boot-loader firmware above this version may run guarded commands only with flag bit 1.
inline constexpr std::uint16_t VERSION_LOCK_LIMIT = 8288;
// From this version on the battery may be asked in boot loader mode and SRAM boot works.
inline constexpr std::uint16_t VERSION_BATTERY_IN_LOADER = 8277;

struct StorageArea {
    std::uint16_t storageType = 0;  // 1 internal memory, 100 card, 0 none
    std::uint16_t imageCount = 0;
    std::uint16_t freeCount = 0;
    std::uint16_t imageNumbers[AREA_CAPACITY] = {};
    // Names as the camera reported them (type-17 status), NUL-terminated.
    char imageNames[AREA_CAPACITY][AREA_NAME_SIZE] = {};
};

class CameraState {
  public:
    std::uint16_t fileCounter = 0;
    std::uint16_t areaCount = 0;
    StorageArea areas[2];
    std::uint8_t beep = 0;
    std::uint8_t resolution = 0;  // 1 VGA, 0 QVGA
    std::uint8_t lowLightLockout = 0;
    std::uint8_t autoShutoff = 0;
    std::uint16_t versionCode = 0;
    std::uint8_t modeFlags = 0;

    // Decodes a status reply of type 3 or 17 from a buffer of `length` bytes.
    // The mode flags are taken from every reply, even one then rejected. False
    // for another type, an area announcing 1024 or more pictures, or a reply
    // whose fields would run past `length`.
    bool DecodeStatus(const std::uint8_t* reply, std::size_t length);

    bool IsInBootLoader() const { return (modeFlags & 0x80) != 0; }
    // Low seven bits of the flags; 0xFF or 0 there count as revision 2.
    int Revision() const;
    // True when guarded commands must not be sent: boot loader mode and either
    // a revision without bit 1, or a version code above 8288.
    bool CommandLocked() const;
    bool IsSupportedRevision() const;

    // First area of the given storage type, or null.
    const StorageArea* FindArea(std::uint16_t storageType) const;

  private:
    bool DecodeType3(const std::uint8_t* reply, std::size_t length);
    bool DecodeType17(const std::uint8_t* reply, std::size_t length);
    void ClearAreas();
    void AssignFreeCounts(std::uint16_t internalFree, std::uint16_t cardFree);
};

// Battery codes of the type-4 reply, as text and level in percent.
const char* BatteryText(int code);
int BatteryLevel(int code);
