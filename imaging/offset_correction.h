// Raw-domain offset stages: fixed pattern and dark level, row/column banding, pre-gain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/pipeline_types.h"

namespace pipeline {

// Removes the per-column offsets of the noise row and the dark level of the masked
// columns. `fpn_row` (width entries) may be null; it is shifted in place.
// `dark_col` holds `dark_columns` samples per row for `height` rows, or is null.
void RemoveFixedPattern(const Planes& p, int32_t* fpn_row, const int32_t* dark_col,
                        int dark_columns, int gain_shift, DiagText& diag);

// Estimates and removes whole-row and whole-column offsets. `scratch` is resized
// to height + width entries.
void RemoveRowColumnNoise(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag);

// The offset stages that run with the row/column stage, in its passes.
struct OffsetStages {
    bool fixed_pattern = false;
    bool pre_gain = false;
};
// RemoveFixedPattern (when asked), RemoveRowColumnNoise and ApplyPreGain (when
// asked) one after the other, in the passes of the row/column stage. Returns the
// pre-gain (1.0 when not asked).
double RemoveOffsets(const Planes& p, const OffsetStages& stages, int32_t* fpn_row,
                     const int32_t* dark_col, int dark_columns, int gain_shift, int image_average,
                     std::vector<int32_t>& scratch, DiagText& diag);

// Digital gain for dark pictures; returns the gain applied (1.0 when none).
double ApplyPreGain(const Planes& p, int image_average, DiagText& diag);

}  // namespace pipeline
