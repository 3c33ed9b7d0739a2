// Exposure control and tone on the working planes of the crop region.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "imaging/pipeline_types.h"

namespace pipeline {

using ToneTable = std::array<int32_t, 4096>;

// Exponent of the power-law tone curve for the scene brightness `image_average`.
double ToneExponent(int image_average);
// Power-law tone table for the scene brightness `image_average`.
void BuildToneTable(int image_average, ToneTable& table);

// Four interleaved count tables of the tone-table indices 0..4095.
using IndexCounts = std::array<std::array<uint32_t, 4096>, 4>;

struct ExposureScratch {
    ToneTable tone{};
    double tone_exponent = 0;  // exponent `tone` was built for; 0 before the first
    std::vector<int32_t> samples;
    std::array<int64_t, 4097> histogram{};
    std::array<int32_t, 4096> map{};
    IndexCounts counts{};
};

// Moves the level below which 1 % of the values lie to half its value and
// stretches the rest up to the largest value. Values must lie in 0..4095.
void StretchHistogram(const Planes& p, ExposureScratch& scratch);

struct ExposureResult {
    double factor = 1.0;
    int mean = 0;
};

// Searches the exposure factor, applies it and the tone curve, and stretches the
// histogram. `p` holds the working planes (width C, height R).
ExposureResult ControlExposure(const Planes& p, int image_average, double pre_gain,
                               ExposureScratch& scratch, DiagText& diag);

}  // namespace pipeline
