/*
 * Makes a repeatable firmware image, generated code bytes followed by a footer and a checksum, and
 * installs it in a camera model as both the stored and the running firmware.
 */
#include "sim/packaged_firmware.h"

#include "sim/camera_model.h"

namespace sim {

namespace {
constexpr std::uint16_t kPackVendorId = 0x2E7C;

void Put16(std::vector<std::uint8_t>& image, std::size_t at, std::uint16_t value) {
    image[at] = static_cast<std::uint8_t>(value & 0xFF);
    image[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
}  // namespace

std::vector<std::uint8_t> PackagedFirmwareImage(std::uint8_t deviceId, std::uint8_t revision) {
    std::vector<std::uint8_t> image(FIRMWARE_SIZE, 0);
    // Code bytes: any fixed content will do for a camera that only stores it.
    std::uint32_t x = 0x2545F491u;
    // A xorshift generator with a fixed non-zero start, so each call gives the same bytes.
    for (std::size_t i = 0; i < 32746; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<std::uint8_t>(x);
    }
    image[32746] = revision;
    Put16(image, 32747, deviceId);
    Put16(image, 32749, kPackVendorId);
    image[32751] = 1;         // flag byte
    Put16(image, 32752, 1);   // version
    Put16(image, 32758, 3);   // format
    Put16(image, 32760, 12);  // 16-bit field
    image[32762] = 'N';
    image[32763] = 'R';
    image[32764] = 'V';
    image[32765] = 'T';
    std::uint16_t sum = 0;
    // Runs after the footer is written, since it covers everything before its own two bytes; the
    // total wraps at 65536.
    for (std::size_t i = 0; i < 32766; ++i) sum = static_cast<std::uint16_t>(sum + image[i]);
    Put16(image, 32766, sum);
    return image;
}

void RunPackagedFirmware(ModelState& state) {
    // The device id and revision must already be set in the state, because they go into the
    // footer.
    state.storedFirmware = PackagedFirmwareImage(state.deviceId, state.revision);
    state.runningFirmware = state.storedFirmware;
}

}  // namespace sim
