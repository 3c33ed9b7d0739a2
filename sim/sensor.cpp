/*
 * Turns a scene into the 8-bit mosaic a sensor would deliver. RenderMosaic samples the scene at
 * pixel centres, keeps one colour per site, scales the light by the exposure and maps it to a code
 * through the response curve, then adds the dark level and the column offsets. CodeToLinear and
 * LinearToCode are the two directions of that curve and must change together.
 */
#include "sim/sensor.h"

#include <algorithm>
#include <cmath>

namespace sim {

double CodeToLinear(double code, const SensorResponse& r) {
    const double a = r.log_offset, b = r.log_slope;
    // A straight line from zero, scaled to meet the logarithmic part exactly at knee_low.
    if (code < r.knee_low) return code * std::exp((r.knee_low - a) / b) / r.knee_low;
    if (code < r.knee_high) return std::exp((code - a) / b);
    return (code - r.lin_offset) / r.lin_slope;
}

std::uint8_t LinearToCode(double linear, const SensorResponse& r) {
    const double a = r.log_offset, b = r.log_slope;
    // The light at both knees, taken from the logarithmic part, decides which piece applies; zero
    // and negative light are caught before the logarithm.
    const double lightA = std::exp((r.knee_low - a) / b);
    const double lightB = std::exp((r.knee_high - a) / b);
    double code;
    if (linear <= 0) {
        code = 0;
    } else if (linear < lightA) {
        code = r.knee_low * linear / lightA;
    } else if (linear < lightB) {
        code = a + b * std::log(linear);
    } else {
        code = r.lin_offset + r.lin_slope * linear;
    }
    return static_cast<std::uint8_t>(std::clamp(std::lround(code), 0L, 255L));
}

// Repeatable for a given seed, and a shorter row is a prefix of a longer one, which
// BuildImageReply relies on. A columnNoise of 4 gives offsets 0 to 4.
std::vector<std::uint8_t> ColumnPattern(int columns, const SensorSettings& settings) {
    std::vector<std::uint8_t> pattern(static_cast<std::size_t>(std::max(columns, 0)), 0);
    if (settings.columnNoise <= 0) return pattern;
    std::uint32_t state = settings.seed * 2654435761u + 12345u;
    for (auto& p : pattern) {
        state = state * 1664525u + 1013904223u;
        // Uses the upper bits, because the low bits of such a generator repeat after short
        // periods.
        p = static_cast<std::uint8_t>((state >> 16) %
                                      static_cast<unsigned>(settings.columnNoise + 1));
    }
    return pattern;
}

Mosaic RenderMosaic(const Scene& scene, int width, int height, const Exposure& exposure,
                    const SensorSettings& settings) {
    Mosaic m;
    m.width = std::max(width, 0);
    m.height = std::max(height, 0);
    m.codes.assign(static_cast<std::size_t>(m.width) * m.height, 0);
    const int index = SensorResponseIndex(exposure.gammaCode, exposure.gainShift);
    const SensorResponse* response =
        index >= 0 ? &SensorResponseTables()[static_cast<std::size_t>(index)] : nullptr;
    // The light that yields whiteCode, so a channel of 1.0 with sensitivity and brightness 1 comes
    // out at about that code. Without a table for the gamma and gain, light and code are the same
    // scale.
    const double white =
        response != nullptr ? CodeToLinear(exposure.whiteCode, *response) : exposure.whiteCode;
    const std::vector<std::uint8_t> pattern = ColumnPattern(m.width, settings);
    long long sum = 0;
    for (int y = 0; y < m.height; ++y) {
        const double v = (y + 0.5) / m.height;
        for (int x = 0; x < m.width; ++x) {
            const LinearRgb c = scene.Sample((x + 0.5) / m.width, v);
            // Red at (even, even), blue at (odd, odd), green where row + column is odd.
            const int site = (y % 2 == 0 && x % 2 == 0) ? 0 : (y % 2 == 1 && x % 2 == 1) ? 2 : 1;
            const double channel = site == 0 ? c.r : site == 1 ? c.g : c.b;
            const double light = channel * settings.sensitivity[site] * exposure.brightness * white;
            int code = response != nullptr
                           ? LinearToCode(light, *response)
                           : static_cast<int>(std::clamp(std::lround(light), 0L, 255L));
            // Added after the curve, in code steps, then capped: 250 + 4 + 3 becomes 255 and
            // counts towards topBinCount.
            code = std::min(255, code + settings.darkLevel + pattern[static_cast<std::size_t>(x)]);
            m.codes[static_cast<std::size_t>(y) * m.width + x] = static_cast<std::uint8_t>(code);
            sum += code;
            if (code == 255) ++m.topBinCount;
        }
    }
    if (!m.codes.empty())
        m.average = static_cast<int>(sum / static_cast<long long>(m.codes.size()));
    return m;
}

}  // namespace sim
