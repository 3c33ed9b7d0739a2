/*
 * Reads a firmware pack into a zeroed 32,768-byte buffer and fills one set of identity fields from
 * whichever of the two layouts the file uses. Load picks the layout from a word near the end of
 * the file and hands the open file to one of two private loaders, which add up the bytes and
 * compare the sum with the stored one. The fields and image are filled before the last checks, so
 * a caller should use them only after Load returned PACK_OK. Two free functions build a pack's
 * file name and turn update status codes into messages.
 */
#include "camera/firmware_pack.h"

#include "camera/byte_order.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kHeaderPackMax = kHeaderSize + FIRMWARE_IMAGE_SIZE;  // 32,778
// Twice the image size: a longer file is cut at 65,536 bytes, a count that the size check in
// LoadHeaderLayout rejects anyway.
constexpr std::size_t kReadLimit = 65536;
// 32,768 - 22: the footer occupies the last 22 bytes of the image itself, and its last two bytes
// are the checksum.
constexpr std::size_t kFooterStart = 32746;
constexpr std::size_t kChecksumAt = 32766;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

FirmwarePack::FirmwarePack() : image_(new std::uint8_t[FIRMWARE_IMAGE_SIZE]()) {}

bool FirmwarePack::CopyImage(std::uint8_t* destination, std::size_t capacity) const {
    if (destination == nullptr || capacity < FIRMWARE_IMAGE_SIZE) return false;
    std::memcpy(destination, image_.get(), FIRMWARE_IMAGE_SIZE);
    return true;
}

// The image is cleared first, so a failed or shorter load leaves no bytes of an earlier pack
// behind. The identity fields are not cleared here and keep their old values if the file cannot be
// opened.
int FirmwarePack::Load(const std::string& path) {
    std::memset(image_.get(), 0, FIRMWARE_IMAGE_SIZE);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return PACK_CANNOT_OPEN;
    // The layout word sits 12 bytes before the end; a shorter file has none.
    std::uint8_t selector[2];
    if (std::fseek(file.get(), -12, SEEK_END) != 0 || std::fread(selector, 1, 2, file.get()) != 2 ||
        std::fseek(file.get(), 0, SEEK_SET) != 0) {
        return PACK_INVALID_SIZE;
    }
    // In a full pack of either layout this word belongs to image offset 32,756: 32,768 - 12 with a
    // footer, 32,778 - 12 - 10 with a header. In the footer layout that is the upper half of
    // field32_, so a footer pack must not hold the vendor id there.
    if (ReadLe16(selector) == PACK_VENDOR_ID) return LoadHeaderLayout(file.get());
    return LoadFooterLayout(file.get());
}

// This layout stores only vendor, device, version and a covered length, so the remaining fields
// get fixed values. Revision 2 matters later: the updater compares it with the camera's revision.
int FirmwarePack::LoadHeaderLayout(std::FILE* file) {
    chipRevision_ = 2;
    format_ = 1;
    flagByte_ = 1;
    field16_ = 12;
    signature_ = 0;
    field32_ = 0;
    std::vector<std::uint8_t> data(kReadLimit);
    const std::size_t count = std::fread(data.data(), 1, data.size(), file);
    // Accepts up to 32,768 bytes in total, or exactly 32,778. In both cases the part after the
    // header fits the image buffer, which the memcpy below relies on.
    if (count > FIRMWARE_IMAGE_SIZE && count != kHeaderPackMax) return PACK_INVALID_SIZE;
    if (count < kHeaderSize) return PACK_INVALID_SIZE;
    vendorId_ = ReadLe16(&data[0]);
    deviceId_ = ReadLe16(&data[2]);
    version_ = ReadLe16(&data[4]);
    // Counts image bytes, without the header. In a 32,778-byte pack it can be at most 32,766,
    // which puts the checksum in the last two bytes of the file.
    const std::uint32_t covered = ReadLe32(&data[6]);
    const std::size_t imageBytes = count - kHeaderSize;
    // The checksum must lie within what was read, after the bytes it covers.
    if (covered > imageBytes || imageBytes - covered < 2) return PACK_INVALID_SIZE;
    std::memcpy(image_.get(), &data[kHeaderSize], imageBytes);
    // The sum wraps at 16 bits, as the stored value has only 16: 65,535 + 2 becomes 1.
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < covered; ++i)
        sum = static_cast<std::uint16_t>(sum + data[kHeaderSize + i]);
    sum_ = sum;
    storedChecksum_ = ReadLe16(&data[kHeaderSize + covered]);
    return sum_ == storedChecksum_ ? PACK_OK : PACK_CHECKSUM_MISMATCH;
}

// Reads straight into the image buffer, so the footer stays part of the image that CopyImage later
// hands out. The file must be exactly 32,768 bytes long.
int FirmwarePack::LoadFooterLayout(std::FILE* file) {
    // Never store past the image buffer: one byte beyond it means the file is too long.
    const std::size_t count = std::fread(image_.get(), 1, FIRMWARE_IMAGE_SIZE, file);
    if (count == FIRMWARE_IMAGE_SIZE && std::fgetc(file) != EOF) return PACK_TOO_LONG;
    if (count < FIRMWARE_IMAGE_SIZE) return PACK_INVALID_SIZE;
    const std::uint8_t* f = image_.get();
    chipRevision_ = f[kFooterStart];
    deviceId_ = ReadLe16(f + 32747);
    vendorId_ = ReadLe16(f + 32749);
    flagByte_ = f[32751];
    version_ = ReadLe16(f + 32752);
    field32_ = ReadLe32(f + 32754);
    format_ = ReadLe16(f + 32758);
    field16_ = ReadLe16(f + 32760);
    signature_ = ReadLe32(f + 32762);
    if (format_ != 3) return PACK_BAD_FORMAT;
    if (std::memcmp(f + 32762, "NRVT", 4) != 0) return PACK_BAD_SIGNATURE;
    std::uint16_t sum = 0;
    // Covers the footer fields too and stops just before the checksum's own two bytes.
    for (std::size_t i = 0; i < kChecksumAt; ++i) sum = static_cast<std::uint16_t>(sum + f[i]);
    sum_ = sum;
    storedChecksum_ = ReadLe16(f + kChecksumAt);
    return sum_ == storedChecksum_ ? PACK_OK : PACK_CHECKSUM_MISMATCH;
}

// The casts limit the output to four and two hex digits: device 0x1234 with revision 2 gives
// "t123402-fw.pack".
std::string PackFileName(int deviceId, int revision) {
    char name[32];
    std::snprintf(name, sizeof name, "t%02x%02x-fw.pack",
                  static_cast<unsigned>(static_cast<std::uint16_t>(deviceId)),
                  static_cast<unsigned>(static_cast<std::uint8_t>(revision)));
    return name;
}

// Expects the fw:: codes, not the results of FirmwarePack::Load, whose numbers overlap with other
// meanings: 0 is PACK_OK there but "File not found" here, and -4 is PACK_TOO_LONG there but a
// successful save here.
const char* FirmwareStatusText(int code) {
    switch (code) {
        case -4:
            return "Saved the firmware successfully";
        case -3:
            return "The camera's firmware is newer than the specified firmware";
        case -2:
            return "Camera already contains the specified firmware";
        case -1:
            return "Camera updated sucessfully";
        case 0:
            return "Error: File not found";
        case 1:
            return "Error: Not enough memory";
        case 3:
            return "Error: The specified firmware pack file is an invalid size";
        case 5:
            return "Error: The camera's VID is different than that specified in the firmware pack "
                   "file";
        case 6:
            return "Error: The camera's DID is different than that specified in the firmware pack "
                   "file";
        case 7:
            return "Error: The camera's ASIC is different than that specified in the firmware "
                   "pack file";
        case 8:
            return "Error: The specified firmware pack file has a checksum mismatch";
        case 9:
            return "Error: Problem retrieving camera's current firmware";
        case 10:
            return "Error: Problem updating camera's firmware";
        case 11:
            return "The camera's firmware does not support the SRAM boot";
        case 12:
            return "ERROR: The firmware versions do not match correctly";
        case 13:
            return "ERROR: File name specifed is not valid";
        case 14:
            return "ERROR: Insufficient resources to perform operation";
        case 15:
            return "ERROR: Option passed to save file is invalid";
        case 16:
            return "ERROR: Unable to create file with specified name";
        case 17:
            return "ERROR: Bad options has been passed to the api.";
        default:
            return "ERROR: Undefined error has occured";
    }
}
