// White balance of the linearised mosaic: automatic (measured ratios, bounds,
// snapping to a reference illuminant) or fixed gains.
#pragma once

#include <array>
#include <cstdint>

#include "imaging/pipeline_types.h"

namespace pipeline {

struct WhiteBalanceGains {
    double red = 1.0;
    double green = 1.0;
    double blue = 1.0;
};

// Measures and applies the gains; the caller stores them into the settings.
// `histogram` is caller-owned scratch of three 256-bin histograms.
// With `show_mosaic` every pixel keeps only its own site's colour afterwards.
WhiteBalanceGains BalanceWhiteAuto(const Planes& p, int gain_shift, bool show_mosaic,
                                   std::array<int64_t, 3 * 256>& histogram, DiagText& diag);
// The same with LargestValue(p) known already.
WhiteBalanceGains BalanceWhiteAuto(const Planes& p, int gain_shift, bool show_mosaic,
                                   std::array<int64_t, 3 * 256>& histogram, DiagText& diag,
                                   int32_t largest);
// The same on planes that still hold the codes before linearisation: every value
// is read as lut[code limited to 0..4095] (`lut` the 4096 entries of the table,
// `largest` the largest such value), and the planes end as BalanceWhiteAuto leaves
// the linearised ones, in one pass through a table per plane (`tables`).
WhiteBalanceGains BalanceWhiteAutoLinearising(const Planes& p, const int* lut, int gain_shift,
                                              bool show_mosaic,
                                              std::array<int64_t, 3 * 256>& histogram,
                                              std::array<int32_t, 3 * 4096>& tables, DiagText& diag,
                                              int32_t largest);

// Applies the given gains and limits the results to 0..M, M the largest value
// of the three planes before the gains.
void BalanceWhiteFixed(const Planes& p, const WhiteBalanceGains& gains);
void BalanceWhiteFixed(const Planes& p, const WhiteBalanceGains& gains, int32_t largest);

// Largest value of the three planes, starting from 0.
int32_t LargestValue(const Planes& p);

}  // namespace pipeline
