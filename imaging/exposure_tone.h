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

// Four interleaved count tables of the tone-table indices 0..4095, in 16 bits so
// that they take half the first-level cache that 32-bit ones took; they are emptied
// into 64-bit totals before any can overflow.
using IndexCounts = std::array<std::array<uint16_t, 4096>, 4>;

struct ExposureScratch {
    ToneTable tone{};
    double tone_exponent = 0;  // exponent `tone` was built for; 0 before the first
    std::vector<int32_t> samples;
    std::array<int64_t, 4097> histogram{};
    std::array<int32_t, 4096> map{};
    IndexCounts counts{};
    std::array<uint64_t, 4096> count_totals{};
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

// ControlExposure in steps, for a driver that fuses them with its own passes:
// FindExposure on the green plane (R x C values, rows `stride` apart), then every
// value of the three planes through Index (counting), then ExposureTable, then each
// index through LookUpExposure, and ReportExposure.
ExposureResult FindExposure(const int32_t* green, ptrdiff_t stride, int R, int C, int image_average,
                            double pre_gain, ExposureScratch& scratch);

// Turns values into tone-table indices (the factor, truncated, limited to 0..4095)
// and counts the indices into the scratch's counts and totals, cleared by the
// constructor.
class ExposureIndexer {
  public:
    ExposureIndexer(double factor, ExposureScratch& scratch);
    // `from` and `to` may be the same.
    void Index(const int32_t* from, int32_t* to, size_t n);

  private:
    double factor_;
    int32_t top_;
    // factor = multiplier / 2^shift when that is exact and multiplier * top fits
    // an int; else shift is -1.
    int32_t multiplier_ = 0;
    int shift_ = -1;
    IndexCounts& counts_;
    std::array<uint64_t, 4096>& totals_;
    size_t pending_ = 0;  // bound on any one count table since it was last emptied
};

// Sum and largest magnitude of the looked-up values of all three planes.
struct ExposureLevels {
    int64_t sum = 0;
    int64_t largest_magnitude = 0;
};

// Fills the scratch's map with tone curve and stretch from the counts of the
// 3 * `count` indices; returns the levels of the values the look-up will give.
ExposureLevels ExposureTable(ExposureScratch& scratch, size_t count);
void LookUpExposure(int32_t* values, size_t n, const ExposureScratch& scratch);
void ReportExposure(const ExposureResult& result, DiagText& diag);

}  // namespace pipeline
