// What the camera's sensor makes of a scene: a Bayer mosaic of 8-bit codes,
// companded through the sensor response for the exposure's gamma code and gain.
#pragma once

#include "imaging/sensor_response.h"
#include "sim/scene.h"

#include <cstdint>
#include <vector>

namespace sim {

// The exposure the camera chose for a picture.
struct Exposure {
    int gammaCode = 16;  // 5..31
    int gainShift = 0;   // 0..2
    int tint = 200;      // integration time code, 9 bits
    int frameRateDivisor = 0;
    // Scene white (1.0) lands on this code before `brightness` scales the light.
    double whiteCode = 230.0;
    double brightness = 1.0;
};

struct SensorSettings {
    // Relative response of the red, green and blue sites to the same light.
    double sensitivity[3] = {1.0, 1.0, 1.0};
    int darkLevel = 0;        // added to every picture sample
    int darkColumnLevel = 8;  // level of the masked columns
    // Amplitude of the fixed column pattern added to the picture and sent as the noise row.
    int columnNoise = 0;
    std::uint32_t seed = 1;
};

// Linear light (8-bit units) of a code, and its inverse rounded to the
// nearest code 0..255. The model is the sensor response's three segments.
double CodeToLinear(double code, const SensorResponse& response);
std::uint8_t LinearToCode(double linear, const SensorResponse& response);

// Fixed per-column offsets (0..columnNoise) of the sensor, the same every picture.
std::vector<std::uint8_t> ColumnPattern(int columns, const SensorSettings& settings);

struct Mosaic {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> codes;  // row-major; red at (even, even), blue at (odd, odd)
    int average = 0;                  // mean code
    int topBinCount = 0;              // samples at code 255
};

// Renders `scene` at width x height through the sensor. A gamma code or gain
// without a response record gives linear codes (light scaled to `whiteCode`).
Mosaic RenderMosaic(const Scene& scene, int width, int height, const Exposure& exposure,
                    const SensorSettings& settings);

}  // namespace sim
