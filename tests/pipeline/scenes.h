// Generated test scenes for the colour pipeline: deterministic sensor mosaics on
// the 12-bit plane scale (8-bit codes x 16), the same for every build and run.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "imaging/correction_settings.h"
#include "imaging/raw_frame.h"

namespace scenes {

// Small deterministic generator (xorshift32).
struct Noise {
    uint32_t state;
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    int Range(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }
};

enum class Kind {
    Chart,     // colour patches on a grey ramp, with a few hot and dead pixels
    Gradient,  // smooth diagonal colour gradient with sensor noise
    Dark,      // a dim scene that calls for pre-gain and exposure
};

// Code (0..255) of one mosaic site for a scene point; `site` 0 red, 1 green, 2 blue.
inline int SceneCode(Kind kind, int row, int col, int height, int width, int site, Noise& noise) {
    const double u = static_cast<double>(col) / width;
    const double v = static_cast<double>(row) / height;
    double level = 0;
    switch (kind) {
        case Kind::Chart: {
            const int patch = (static_cast<int>(u * 6) + 6 * static_cast<int>(v * 4)) % 24;
            const double tint[3] = {0.4 + 0.6 * ((patch * 7) % 5) / 4.0,
                                    0.5 + 0.5 * ((patch * 3) % 4) / 3.0,
                                    0.3 + 0.7 * ((patch * 5) % 6) / 5.0};
            level = 60 + 150 * tint[site] * (0.3 + 0.7 * u);
            break;
        }
        case Kind::Gradient:
            level = 50 + 160 * (site == 0 ? u : site == 1 ? 0.5 * (u + v) : v);
            break;
        case Kind::Dark:
            level = 8 + 20 * (site == 1 ? 1.0 : 0.7) * (0.5 + 0.5 * std::sin(6.28 * u) * v);
            break;
    }
    level += noise.Range(7) - 3;
    return level < 0 ? 0 : (level > 255 ? 255 : static_cast<int>(level));
}

// The sensor's code for linear light `light` (8-bit units) on a response curve.
inline int Compand(const SensorResponse& rec, double light) {
    const double toe_end = std::exp((rec.knee_low - rec.log_offset) / rec.log_slope);
    const double log_end = std::exp((rec.knee_high - rec.log_offset) / rec.log_slope);
    double x;
    if (light < toe_end)
        x = light * rec.knee_low / toe_end;
    else if (light < log_end)
        x = rec.log_offset + rec.log_slope * std::log(light);
    else
        x = rec.lin_offset + rec.lin_slope * light;
    return x < 0 ? 0 : (x > 255 ? 255 : static_cast<int>(x + 0.5));
}

// Fills the three planes of `frame` with the same mosaic value per pixel, as a
// decoded picture has them: scene light companded through the sensor response of
// the frame's gammaCode, 8-bit codes times 16. Sets the exposure metadata.
inline void Fill(RawFrame& frame, Kind kind, uint32_t seed) {
    frame.gammaCode = 16;
    frame.gain_shift = 0;
    frame.frame_rate = 15.0;
    frame.Tint = 300;
    frame.image_average = kind == Kind::Dark ? 12 : 90;
    const SensorResponse& rec = *frame.response();
    // The sensor sees less blue and red than green.
    const double response[3] = {0.95, 1.0, 0.8};
    Noise noise{seed == 0 ? 1u : seed};
    const int h = frame.height, w = frame.width;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const int site = ((r + c) & 1) != 0 ? 1 : ((r & 1) != 0 ? 2 : 0);
            const double level = SceneCode(kind, r, c, h, w, site, noise) / 255.0;
            int code = Compand(rec, 2 + 400 * level * level * response[site]);
            if (kind == Kind::Chart && noise.Range(5000) == 0) code = noise.Range(2) != 0 ? 255 : 0;
            const size_t at = static_cast<size_t>(r) * w + c;
            frame.red[at] = frame.green[at] = frame.blue[at] = code * 16;
        }
    }
}

inline std::unique_ptr<RawFrame> Make(int height, int width, Kind kind, uint32_t seed) {
    std::unique_ptr<RawFrame> frame = RawFrame::Create(height, width);
    if (frame) Fill(*frame, kind, seed);
    return frame;
}

// FNV-1a over the three main planes (height x width each).
inline uint64_t Checksum(const RawFrame& frame) {
    uint64_t hash = 1469598103934665603ull;
    const size_t n = static_cast<size_t>(frame.height) * frame.width;
    const int* planes[3] = {frame.red.get(), frame.green.get(), frame.blue.get()};
    for (const int* plane : planes) {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t v = static_cast<uint32_t>(plane[i]);
            for (int b = 0; b < 4; ++b) {
                hash ^= (v >> (8 * b)) & 0xFF;
                hash *= 1099511628211ull;
            }
        }
    }
    return hash;
}

// Scenes and settings whose finished pictures are pinned by checksum (seed 42).
struct PinnedCase {
    const char* name;
    int h, w;
    Kind kind;
    void (*set)(CorrectionSettings&, RawFrame&);
    uint64_t checksum;
};

inline const PinnedCase kPinnedCases[] = {
    {"chart 642x482 defaults", 482, 642, Kind::Chart, [](CorrectionSettings&, RawFrame&) {},
     0xb9a7b9f5666bf0f3},
    {"gradient 322x242 defaults", 242, 322, Kind::Gradient, [](CorrectionSettings&, RawFrame&) {},
     0xe11924a14f87317d},
    {"dark 642x482 defaults", 482, 642, Kind::Dark, [](CorrectionSettings&, RawFrame&) {},
     0x3b7d9cf5e27e0270},
    {"chart 322x242 method 6, fixed tone", 242, 322, Kind::Chart,
     [](CorrectionSettings& s, RawFrame&) {
         s.interpolation = 6;
         s.exposure_control = 0;
     },
     0x7d534373186160a3},
    {"gradient 642x482 method 0, fixed gains", 482, 642, Kind::Gradient,
     [](CorrectionSettings& s, RawFrame&) {
         s.interpolation = 0;
         s.white_balance = 0;
         s.wb_red = 1.2;
         s.wb_blue = 0.9;
     },
     0x5affb486f0b8415a},
    {"chart 1288x1028 defaults", 1028, 1288, Kind::Chart, [](CorrectionSettings&, RawFrame&) {},
     0x7039a5bfb3d6b0ec},
    {"gradient 642x482 frame mode 0", 482, 642, Kind::Gradient,
     [](CorrectionSettings&, RawFrame& f) { f.frame_mode = 0; }, 0x8ee9b719d776d40c},
    {"chart 322x242 method 5, frame mode 3", 242, 322, Kind::Chart,
     [](CorrectionSettings& s, RawFrame& f) {
         s.interpolation = 5;
         f.frame_mode = 3;
     },
     0xa4eddb4b2807cec9},
    {"chart 322x242 method 9, gain 2x at 7.5 fps", 242, 322, Kind::Chart,
     [](CorrectionSettings& s, RawFrame& f) {
         s.interpolation = 9;
         f.gain_shift = 1;
         f.frame_rate = 7.5;
     },
     0x5603362be03a98a9},
    {"chart 322x242 method 4, no matrix", 242, 322, Kind::Chart,
     [](CorrectionSettings& s, RawFrame&) {
         s.interpolation = 4;
         s.matrix = 0;
     },
     0x38fb19537704f75f},
};

}  // namespace scenes
