// Colour matrix, final star killer and sharpening on the working planes.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/pipeline_types.h"

namespace pipeline {

// Applies the off-diagonal entries of `rows` with a strength that follows the
// mean level of the picture and each pixel's saturation.
void ApplyColourMatrix(const Planes& p, const double rows[3][3], int image_average, DiagText& diag);

// Clamps every inner pixel of each channel into the range of its eight neighbours.
void KillFinalStars(const Planes& p, DiagText& diag);
void KillFinalStars(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag);

// What the sharpening passes remember of a row: the largest magnitude of its
// luminance, and whether all its colours lie in 0..4095.
struct LumaRowInfo {
    int64_t magnitude = 0;
    bool twelve_bit = false;
};

// Row buffers of the sharpening passes.
struct SharpenScratch {
    std::vector<int32_t> luma;
    std::vector<int32_t> horizontal;
    std::vector<int32_t> row;
    std::vector<int64_t> wide;
    std::vector<int64_t> magnitude;
    std::vector<LumaRowInfo> rows;
};

// First pass: 7x7 kernel on a luminance signal, transferred by a common ratio.
void SharpenLog(const Planes& p, double amount, SharpenScratch& scratch, DiagText& diag);

// Second pass: separable three-point sharpening of the luminance.
void Sharpen3Point(const Planes& p, double amount, SharpenScratch& scratch, DiagText& diag);

}  // namespace pipeline
