// A plain, literal model of the raw-domain stages of the colour pipeline, written
// for clarity rather than speed: full planes, loops in the order the stages give,
// doubles where the stages compute in doubles. The stage functions in imaging/
// are checked against it value by value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/sensor_response.h"
#include "tests/pipeline/planes_fixture.h"

namespace reference {

// Fixed pattern and dark level. `fpnRow` (p.w entries, shifted in place) and
// `darkCol` (num_dark_columns per row, p.h rows) may be null.
void RemoveFixedPattern(TestPlanes& p, int32_t* fpnRow, const int32_t* darkCol,
                        int num_dark_columns, int gain_shift, std::string& diag);

// Row and column banding.
void RemoveRowColumnNoise(TestPlanes& p, std::string& diag);

// Digital gain for dark pictures; returns the gain (the frame's pre_gain).
double PreGain(TestPlanes& p, int image_average, std::string& diag);

// Noise scale K of the exposure.
int NoiseScale(int gain_shift, double frame_rate);

// Hot and dead pixels of the mosaic (read from the red plane).
void RawStarKiller(TestPlanes& p, std::string& diag);

// Directional noise filter with noise scale K.
void DirectionalFilter(TestPlanes& p, int K, int directional_base, int directional_cap,
                       double directional_level, std::string& diag);

// Border smoothing with strength P (the pipeline passes 30).
void FrameFilter(TestPlanes& p, int gain_shift, double frame_rate, int P, std::string& diag);

// Crosstalk kernel after the fixed gain of 1.1.
void Crosstalk(TestPlanes& p, std::string& diag);

// Green balance with picnic_strength s.
void Picnic(TestPlanes& p, double s, std::string& diag);

// The linearisation table of a response record (4096 entries).
std::vector<int> LinearTable(const SensorResponse& record);

// Linearise: clamps, then maps every value through the table of the record at
// 3 * gammaCode + gain_shift of `tables`; `lut` receives the table (left as it
// was when the pair has no record).
void Linearise(TestPlanes& p, int gammaCode, int gain_shift, const SensorResponseTable& tables,
               std::vector<int>& lut);

struct Gains {
    double red = 1.0;
    double green = 1.0;
    double blue = 1.0;
};

// Automatic white balance; returns the gains to store in the settings.
Gains AutoWhiteBalance(TestPlanes& p, int gain_shift, int write_temp_files, std::string& diag);

// Fixed gains; the results are limited to 0..M, M the largest value before the gains.
void FixedWhiteBalance(TestPlanes& p, double wb_red, double wb_green, double wb_blue);

}  // namespace reference
