#pragma once

// Generated pictures for the decoder and reply tests: 8-bit sensor mosaics of a
// smooth scene with edges and noise, as the camera would send them.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

inline std::vector<std::uint8_t> MosaicScene(int rows, int columns, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 4.5);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(rows) * columns);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
            // Colour of the mosaic site: red (even, even), blue (odd, odd), else green.
            const bool red = y % 2 == 0 && x % 2 == 0;
            const bool blue = y % 2 == 1 && x % 2 == 1;
            double v = 60 + 50 * std::sin(x * 0.02) * std::cos(y * 0.03) + 0.1 * y;
            if (x > columns / 2 && y > rows / 3) v += 70;  // a bright object
            if ((x / 40 + y / 40) % 5 == 0) v *= 0.5;      // a pattern of shadows
            v *= red ? 1.2 : (blue ? 0.7 : 1.0);
            v += noise(rng);
            out[static_cast<std::size_t>(y) * columns + x] =
                static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
        }
    }
    return out;
}
