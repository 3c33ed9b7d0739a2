// A plain, slow model of the colour-domain stages: colour interpolation, exposure
// and tone, colour matrix, final star killer, both sharpening passes, and the
// frame-level steps around them. Each stage is written the direct way, on full
// planes, so that the optimised stages can be checked value for value against it.
#pragma once

#include <string>

#include "imaging/sensor_response.h"
#include "tests/pipeline/planes_fixture.h"

namespace reference {

// Colour interpolation of the mosaic in `p` (method 0, 1, 4, 5, 6, 7 or 9; any other
// leaves the planes); `frame_mode` chooses method 1's border treatment.
void Interpolate(TestPlanes& p, int method, int frame_mode, std::string& diag);

// Exposure factor search, factor, tone curve and histogram stretch on the working
// planes; returns the factor.
double ControlExposure(TestPlanes& work, int image_average, double pre_gain, std::string& diag);

void ApplyColourMatrix(TestPlanes& work, const double rows[3][3], int image_average,
                       std::string& diag);
void KillFinalStars(TestPlanes& work, std::string& diag);
void SharpenLog(TestPlanes& work, double amount, std::string& diag);
void Sharpen3Point(TestPlanes& work, double amount, std::string& diag);

// The fixed tone curve through `record`; a null record only clamps to 0..4095.
void Recompress(TestPlanes& work, const SensorResponse* record);
void ClampWorking(TestPlanes& work, int low, int high);
// The same limit on the main planes.
void ClampPlanes(TestPlanes& main, int low, int high);

// The window of a frame `width` wide that the working planes hold.
struct Crop {
    int columns, rows, origin;
};
Crop CropOf(int width);
// Main planes to working planes (sized rows x columns of the crop) and back.
void CopyToWorking(const TestPlanes& main, TestPlanes& work);
void CopyFromWorking(const TestPlanes& work, TestPlanes& main);

}  // namespace reference
