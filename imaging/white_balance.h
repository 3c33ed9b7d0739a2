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

// Applies the given gains and limits the results to 0..M, M the largest value
// of the three planes before the gains.
void BalanceWhiteFixed(const Planes& p, const WhiteBalanceGains& gains);
void BalanceWhiteFixed(const Planes& p, const WhiteBalanceGains& gains, int32_t largest);

// Largest value of the three planes, starting from 0.
int32_t LargestValue(const Planes& p);

}  // namespace pipeline
