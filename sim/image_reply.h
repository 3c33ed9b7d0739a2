// Picture replies as the camera sends them: header, plain or compressed samples,
// dark columns and the fixed-pattern noise row.
#pragma once

#include "sim/scene.h"
#include "sim/sensor.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

struct ImageFormat {
    // 1 or 16: 642 x 482; 2: 322 x 242; 6: 642 x 150; 255: rows x columns below.
    // 0 lets the camera choose by its resolution setting (VGA 1, QVGA 2).
    std::uint8_t type = 0;
    std::uint8_t version = 4;  // header version 2..5
    bool compressed = false;   // type 16 is always sent plain
    // Dark columns per row: versions 2 and 3 send two when this is non-zero;
    // versions 4 and 5 send this many (1..15).
    int darkColumns = 0;
    bool noiseRow = false;
    bool compactNoiseRow = false;  // the noise row in the header (versions 3..5)
    std::uint16_t rows = 480;      // type 255
    std::uint16_t columns = 640;   // type 255
    std::uint8_t sensorType = 0;
    std::uint8_t frameMode = 1;  // version 5
};

struct CameraIdentity {
    std::uint16_t firmwareVersion = 0x2057;
    std::uint8_t hardwareVersion = 2;
    std::uint8_t serialNumber = 7;
};

// Turns 8-bit samples into the camera's compressed stream (with its padding).
using Compressor = std::function<std::vector<std::uint8_t>(const std::uint8_t*, std::size_t)>;

// Nominal size of a picture type (rows, columns); {0, 0} for an unknown type.
struct PictureSize {
    int rows = 0;
    int columns = 0;
};
PictureSize NominalSize(const ImageFormat& format);

// Size of the reply in bytes for the camera's block framing: a whole number
// of 0x8000-byte blocks as the type (and, for 255, the length at offset 8) calls for.
std::size_t ReplySizeFor(std::uint8_t type, std::int32_t length);

// Builds one whole picture reply, padded to its block count. A compressed
// format without a compressor is sent plain. Empty when the format cannot be
// built (unknown type or version, or a picture too large for the reply).
std::vector<std::uint8_t> BuildImageReply(const ImageFormat& format, const Scene& scene,
                                          const Exposure& exposure, const SensorSettings& sensor,
                                          const CameraIdentity& identity,
                                          const Compressor& compressor = {});

}  // namespace sim
