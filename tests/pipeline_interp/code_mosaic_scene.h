// A code mosaic for tests: a smooth scene with noise and a few extreme codes.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "imaging/pipeline_types.h"

// The green code of a pixel differs a little from its red/blue one, as after
// green balance.
inline std::vector<int32_t> SceneCodes(int h, int w, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int32_t> codes(static_cast<size_t>(h) * w);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            int32_t rb =
                (r * 4096 / h + c * 2048 / w + static_cast<int32_t>(random() % 300)) % 4096;
            if (random() % 50 == 0) rb = random() % 2 == 0 ? 0 : 4095;
            const int32_t g =
                pipeline::Clamp(rb + static_cast<int32_t>(random() % 41) - 20, 0, 4095);
            codes[static_cast<size_t>(r) * w + c] = g << 16 | rb;
        }
    }
    return codes;
}
