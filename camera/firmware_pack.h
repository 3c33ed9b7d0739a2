// Firmware pack files: a 0x8000-byte camera firmware image together with the
// identity of the camera it is meant for and a checksum. Two layouts: a
// 10-byte header in front of the image, or a 22-byte footer at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

inline constexpr std::size_t FIRMWARE_IMAGE_SIZE = 0x8000;

// The camera maker's USB vendor id. It selects the header layout (its value 12
// bytes before the end of a pack) and is checked against every pack's vendor id.
inline constexpr std::uint16_t PACK_VENDOR_ID = 0x2E7C;

// Results of FirmwarePack::Load.
inline constexpr int PACK_OK = 0;
inline constexpr int PACK_TOO_LONG = -4;
inline constexpr int PACK_INVALID_SIZE = -6;
inline constexpr int PACK_CANNOT_OPEN = -7;
inline constexpr int PACK_BAD_FORMAT = -8;
inline constexpr int PACK_BAD_SIGNATURE = -9;
inline constexpr int PACK_CHECKSUM_MISMATCH = -10;

class FirmwarePack {
  public:
    FirmwarePack();

    // Reads and checks a pack: 0 when loaded and the checksum matches, else one
    // of the negative results above. Nothing is read or stored outside the
    // image buffer and the bytes actually read.
    int Load(const std::string& path);

    std::uint8_t ChipRevision() const { return chipRevision_; }
    std::uint16_t DeviceId() const { return deviceId_; }
    std::uint16_t VendorId() const { return vendorId_; }
    std::uint16_t Version() const { return version_; }
    std::uint8_t FlagByte() const { return flagByte_; }
    std::uint32_t Field32() const { return field32_; }
    std::uint16_t Format() const { return format_; }
    std::uint16_t Field16() const { return field16_; }
    std::uint32_t Signature() const { return signature_; }  // the four bytes, first in the low byte
    std::uint16_t StoredChecksum() const { return storedChecksum_; }
    const std::uint8_t* Image() const { return image_.get(); }

    // Copies the 0x8000-byte image; false when `capacity` is smaller.
    bool CopyImage(std::uint8_t* destination, std::size_t capacity) const;

  private:
    int LoadHeaderLayout(std::FILE* file);
    int LoadFooterLayout(std::FILE* file);

    std::unique_ptr<std::uint8_t[]> image_;
    std::uint8_t chipRevision_ = 0;
    std::uint16_t deviceId_ = 0;
    std::uint16_t vendorId_ = 0;
    std::uint8_t flagByte_ = 0;
    std::uint16_t version_ = 0;
    std::uint32_t field32_ = 0;
    std::uint16_t format_ = 0;
    std::uint16_t field16_ = 0;
    std::uint32_t signature_ = 0;
    std::uint16_t storedChecksum_ = 0;
    std::uint16_t sum_ = 0;
};

// "t%02x%02x-fw.pack" of the device id (as unsigned 16-bit) and the revision
// (as a byte): the pack installed for one camera. -1 and -2 give ffff and fffe.
std::string PackFileName(int deviceId, int revision);

// Status codes of Camera::UpdateFirmware.
namespace fw {
inline constexpr int SAVED = -4;
inline constexpr int CAMERA_NEWER = -3;
inline constexpr int ALREADY_CURRENT = -2;
inline constexpr int UPDATED = -1;
inline constexpr int FILE_NOT_FOUND = 0;
inline constexpr int NO_MEMORY = 1;
inline constexpr int PACK_UNREADABLE = 2;
inline constexpr int INVALID_SIZE = 3;
inline constexpr int VENDOR_MISMATCH = 5;
inline constexpr int DEVICE_MISMATCH = 6;
inline constexpr int REVISION_MISMATCH = 7;
inline constexpr int CHECKSUM_MISMATCH = 8;
inline constexpr int READ_FAILED = 9;
inline constexpr int WRITE_FAILED = 10;
inline constexpr int NO_SRAM_BOOT = 11;
inline constexpr int VERSIONS_DIFFER = 12;
}  // namespace fw

// Options of Camera::UpdateFirmware.
inline constexpr int FIRMWARE_OPTION_PACK = 2;
inline constexpr int FIRMWARE_OPTION_SRAM_BOOT = 8;
inline constexpr int FIRMWARE_OPTION_COMPARE_ONLY = 16;

// The message shown for a status code.
const char* FirmwareStatusText(int code);
