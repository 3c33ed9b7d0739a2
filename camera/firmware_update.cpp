// Firmware read-back, update from a raw image or a pack, and the firmware file.
#include "camera/camera.h"
#include "camera/firmware_pack.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// The firmware bytes start this far into the reply; ReadFirmware skips what comes before them.
constexpr std::size_t kFirmwareReplyOffset = 256;
constexpr const char kFirmwareFileName[] = "FIRMWARE.BIN";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Translates Load's negative results into fw:: codes, which must happen before a result reaches
// FirmwareStatusText. Format and signature errors take the default branch.
int PackLoadStatus(int load) {
    switch (load) {
        case PACK_CANNOT_OPEN:
            return fw::FILE_NOT_FOUND;
        case PACK_INVALID_SIZE:
        case PACK_TOO_LONG:
            return fw::INVALID_SIZE;
        case PACK_CHECKSUM_MISMATCH:
            return fw::CHECKSUM_MISMATCH;
        default:
            return fw::PACK_UNREADABLE;
    }
}

}  // namespace

bool Camera::ReadFirmware(std::uint8_t* destination, std::uint32_t length, std::uint8_t code) {
    if (state_.CommandLocked()) return false;
    // Limits length to the room behind the offset, so the memset and the memcpy below stay within
    // REPLY_BUFFER_SIZE.
    if (destination == nullptr || length > REPLY_BUFFER_SIZE - kFirmwareReplyOffset) return false;
    std::memset(replyBuffer_.get(), 0, length + kFirmwareReplyOffset);
    if (!SendCommand(code, 1)) return false;
    if (ReadReply() != 0) return false;
    // The destination is written only once the whole exchange has succeeded; on failure the
    // caller's buffer is unchanged.
    std::memcpy(destination, replyBuffer_.get() + kFirmwareReplyOffset, length);
    return true;
}

bool Camera::DeleteFirmwareFile() {
    if (state_.CommandLocked()) return false;
    return SendCommand(cmd::DELETE_FILE, 1, 0, kFirmwareFileName);
}

// The image buffers are allocated in the steps function, and running out of memory there becomes a
// status code instead of an exception. Open files are closed by their unique_ptr as the stack
// unwinds.
int Camera::UpdateFirmware(const std::string& path, int options) {
    try {
        return UpdateFirmwareSteps(path, options);
    } catch (const std::bad_alloc&) {
        return fw::NO_MEMORY;
    }
}

int Camera::UpdateFirmwareSteps(const std::string& path, int options) {
    RefreshStatus();
    const bool sramBoot = (options & FIRMWARE_OPTION_SRAM_BOOT) != 0;
    if (sramBoot && state_.versionCode < VERSION_BATTERY_IN_LOADER) return fw::NO_SRAM_BOOT;

    // Always the full image size, because the comparison and the write below both work on all
    // 32,768 bytes.
    std::vector<std::uint8_t> image(FIRMWARE_IMAGE_SIZE, 0);
    if ((options & FIRMWARE_OPTION_PACK) != 0) {
        FirmwarePack pack;
        const int load = pack.Load(path);
        if (load != PACK_OK) return PackLoadStatus(load);
        // A pack must match the camera in vendor, device and revision before anything is written,
        // and the first mismatch decides the code returned. Packs with a header always report
        // revision 2, so they pass only on a camera of that revision. A raw image carries no
        // identity and skips these checks.
        if (pack.VendorId() != PACK_VENDOR_ID) return fw::VENDOR_MISMATCH;
        if (GetDeviceId() != pack.DeviceId()) return fw::DEVICE_MISMATCH;
        if (state_.Revision() != pack.ChipRevision()) return fw::REVISION_MISMATCH;
        pack.CopyImage(image.data(), image.size());
    } else {
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
        if (!file) return fw::FILE_NOT_FOUND;
        if (std::fread(image.data(), 1, image.size(), file.get()) == 0 && std::ferror(file.get())) {
            return fw::FILE_NOT_FOUND;
        }
    }

    // Reads back the camera's firmware and compares it byte for byte, so an identical image is not
    // written again. Compare-only ends here with VERSIONS_DIFFER, before the first write command.
    if (!sramBoot) {
        std::vector<std::uint8_t> current(FIRMWARE_IMAGE_SIZE, 0);
        if (!ReadFirmware(current.data(), FIRMWARE_IMAGE_SIZE, cmd::READ_FIRMWARE)) {
            return fw::READ_FAILED;
        }
        if (current == image) return fw::ALREADY_CURRENT;
        if ((options & FIRMWARE_OPTION_COMPARE_ONLY) != 0) return fw::VERSIONS_DIFFER;
    }

    if (!SendCommand(cmd::WRITE_FIRMWARE, 1, sramBoot ? 1 : 0)) return fw::WRITE_FAILED;
    if (WriteData(image.data(), FIRMWARE_IMAGE_SIZE) != 0) return fw::WRITE_FAILED;
    // The camera restarts with the new image: wait (up to 2 s) for it to leave.
    for (int waits = 0; waits < 20 && IsPresent(); ++waits) Sleep(100);
    // Reported once the data has been sent, whether or not the camera disappeared during the wait.
    return fw::UPDATED;
}
