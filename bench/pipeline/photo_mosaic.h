// The benchmarks' input: a photograph made into a sensor mosaic of the asked size.
//
// The photograph: $LUMACREST_BENCH_PHOTO, else a photograph that a Debian package
// ships (scikit-image's data), else ImageMagick's built-in "rose:"; ImageMagick's
// convert scales it to the frame size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "imaging/raw_frame.h"

namespace bench_photo {

inline std::string PhotoSource() {
    if (const char* env = std::getenv("LUMACREST_BENCH_PHOTO")) return env;
    for (const char* path : {"/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
                             "/usr/lib/python3/dist-packages/skimage/data/coffee.png",
                             "/usr/lib/python3/dist-packages/skimage/data/chelsea.png"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return "rose:";
}

// The photograph as 8-bit RGB of the given size, or empty when convert failed.
inline std::vector<uint8_t> LoadPhoto(int width, int height) {
    const std::string cmd = "convert '" + PhotoSource() + "' -resize " + std::to_string(width) +
                            "x" + std::to_string(height) + "! -depth 8 ppm:- 2>/dev/null";
    std::FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return {};
    int w = 0, h = 0, max = 0;
    std::vector<uint8_t> rgb;
    if (std::fscanf(pipe, "P6 %d %d %d", &w, &h, &max) == 3 && w == width && h == height &&
        std::fgetc(pipe) != EOF) {
        rgb.resize(static_cast<size_t>(w) * h * 3);
        if (std::fread(rgb.data(), 1, rgb.size(), pipe) != rgb.size()) rgb.clear();
    }
    pclose(pipe);
    return rgb;
}

// The sensor mosaic of the photograph on the 12-bit scale: red at (even, even),
// blue at (odd, odd), green elsewhere.
struct Mosaic {
    int width = 0, height = 0;
    std::vector<int> values;
};

inline const Mosaic& MosaicOf(int width, int height) {
    static std::map<std::pair<int, int>, Mosaic> cache;
    Mosaic& m = cache[{width, height}];
    if (m.values.empty()) {
        const std::vector<uint8_t> rgb = LoadPhoto(width, height);
        m.width = width;
        m.height = height;
        m.values.resize(static_cast<size_t>(width) * height);
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                const int channel = ((r + c) & 1) != 0 ? 1 : ((r & 1) != 0 ? 2 : 0);
                const size_t at = static_cast<size_t>(r) * width + c;
                const int v = rgb.empty() ? (r * 7 + c * 3) & 255 : rgb[3 * at + channel];
                m.values[at] = v * 16;
            }
        }
    }
    return m;
}

// Puts the mosaic into all three planes of the frame (as a decoded picture has it)
// with the exposure metadata of a well-lit picture.
inline void LoadFrame(RawFrame& frame, const Mosaic& m) {
    const size_t n = m.values.size();
    std::memcpy(frame.red.get(), m.values.data(), n * sizeof(int));
    std::memcpy(frame.green.get(), m.values.data(), n * sizeof(int));
    std::memcpy(frame.blue.get(), m.values.data(), n * sizeof(int));
    frame.gammaCode = 16;
    frame.gain_shift = 0;
    frame.frame_rate = 15.0;
    frame.image_average = 90;
    frame.frame_mode = 1;
}

}  // namespace bench_photo
