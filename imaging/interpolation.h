// Colour interpolation: turns the white-balanced mosaic into three full planes.
#pragma once

#include "imaging/pipeline_types.h"

namespace pipeline {

// Method 1 is edge-directed (border treatment chosen by `frame_mode` 0..3);
// 0 bilinear, 4 nearest neighbour, 5 median, 6 gradient selection, 7 block fill,
// 9 2x2 replication; any other method leaves the planes as they are.
void Interpolate(const Planes& p, int method, int frame_mode, DiagText& diag);

}  // namespace pipeline
