// Colour interpolation: turns the white-balanced mosaic into three full planes.
#pragma once

#include <algorithm>
#include <cstdint>

#include "imaging/pipeline_types.h"

namespace pipeline {

// Choose and Blend are the two rules of the edge-directed method.
// Mean of the candidates whose gradient lies within T = 1.5 * smallest + 80, the
// quotient truncated. 2 * g <= 3 * gmin + 160 is the same test in integers.
inline int64_t Choose(const int64_t cand[4], const int64_t grad[4]) {
    const int64_t gmin = std::min(std::min(grad[0], grad[1]), std::min(grad[2], grad[3]));
    const int64_t limit = 3 * gmin + 160;
    int64_t sum = 0;
    int n = 0;
    for (int k = 0; k < 4; ++k) {
        if (2 * grad[k] <= limit) {
            sum += cand[k];
            ++n;
        }
    }
    switch (n) {
        case 1:
            return sum;
        case 2:
            return sum / 2;
        case 3:
            return sum / 3;
        default:
            return sum / 4;
    }
}

// Colour difference of two sides, each weighted by the other side's green gradient.
inline int64_t Blend(int64_t m, int64_t x1, int64_t g1, int64_t x2, int64_t g2) {
    const int64_t w1 = (m > g2 ? m - g2 : g2 - m) + 80;
    const int64_t w2 = (m > g1 ? m - g1 : g1 - m) + 80;
    const double sum = static_cast<double>(w1 + w2);
    return TruncInt64(static_cast<double>(w1) / sum * static_cast<double>(x1 - g1) +
                      static_cast<double>(w2) / sum * static_cast<double>(x2 - g2) +
                      static_cast<double>(m));
}

// Method 1 is edge-directed (border treatment chosen by `frame_mode` 0..3);
// 0 bilinear, 4 nearest neighbour, 5 median, 6 gradient selection, 7 block fill,
// 9 2x2 replication; any other method leaves the planes as they are.
void Interpolate(const Planes& p, int method, int frame_mode, DiagText& diag);

// A rectangle of the planes whose values are kept as they are while those
// around it are limited to 0..4095.
struct KeptWindow {
    int top, left, rows, columns;
};

// Method 1 from a code mosaic (see CodeRowSink) read through gain tables: the
// values are those of writing plane k (red, green, blue) of every pixel i as
// tables[4096 * k + its code of codes[i]] and then calling Interpolate(p, 1, ...).
// The planes' earlier values do not matter. `room` holds InterpolateCodesRoom(width)
// values of scratch. With `kept`, the values outside that window are then limited
// to 0..4095, each row as it is written back (saving a later pass over the planes).
void InterpolateCodes(const Planes& p, const int32_t* codes, const int32_t* tables, int frame_mode,
                      int32_t* room, DiagText& diag, const KeptWindow* kept = nullptr);
size_t InterpolateCodesRoom(int width);

}  // namespace pipeline
