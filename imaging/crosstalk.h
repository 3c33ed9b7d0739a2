// Crosstalk correction of the mosaic and the balance of its two kinds of green site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/pipeline_types.h"

namespace pipeline {

// Re-unifies the mosaic, applies the fixed gain 1.1 and the 3x3 leakage kernel.
// `scratch` holds the kernel results of the three planes.
void CorrectCrosstalk(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag);
// The same on the mosaic limited to 0..4095 first (the values it reads are limited
// as they are read).
void CorrectCrosstalk(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag,
                      bool limit_input);

// Pulls each green towards the mean of its four diagonal greens where they agree.
void BalanceGreens(const Planes& p, double strength, std::vector<int32_t>& scratch, DiagText& diag);

// Crosstalk correction of the mosaic limited to 0..4095 as it is read, then the
// green balance and the limit of the planes, in one sweep that leaves the planes
// as they are and writes the results to `codes` (height * width) instead, each row
// handed to `sink` as soon as it is final. `rings` holds CrosstalkRingRoom(width)
// values. Needs height and width of at least 3 and `strength` within -1..1.
inline size_t CrosstalkRingRoom(int width) {
    return 10 * static_cast<size_t>(width);
}
void CorrectCrosstalkBalanceGreensCodes(const Planes& p, double strength, int32_t* codes,
                                        int32_t* rings, CodeRowSink& sink, DiagText& diag);

}  // namespace pipeline
