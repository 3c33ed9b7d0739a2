// Raw-domain noise filters on the sensor mosaic: star killer, directional filter,
// and the frame filter for the border the directional filter leaves out.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/pipeline_types.h"

namespace pipeline {

// Replaces isolated hot and dead pixels. Reads the mosaic from the red plane;
// `scratch` holds the colour-normalised copy (resized to the frame).
void KillRawStars(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag);

// Averages each pixel with the same-colour neighbours along low-contrast directions.
// `noise_scale` is K of NoiseScale(); `scratch` holds the band buffer of the walk.
void FilterDirectional(const Planes& p, int noise_scale, int base, int cap, double level,
                       std::vector<int32_t>& scratch, DiagText& diag);

// Smooths the four-pixel frame border with exposure-dependent weights.
void FilterFrameBorder(const Planes& p, int gain_shift, double frame_rate, int strength,
                       std::vector<int32_t>& scratch, DiagText& diag);
// The same without its final limit of the three planes to 0..4095, for a caller
// whose next stage applies that limit to everything it reads (CorrectCrosstalk
// with limit_input): the pass over the planes is saved.
void FilterFrameBorderUnlimited(const Planes& p, int gain_shift, double frame_rate, int strength,
                                std::vector<int32_t>& scratch, DiagText& diag);

}  // namespace pipeline
