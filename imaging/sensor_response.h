#pragma once

#include <array>

// One companding curve of the sensor, in 8-bit code units. A code x maps to
// linear light L as: x < A: L = x * e^((A - a)/b) / A (straight toe);
// A <= x < B: L = e^((x - a)/b); x >= B: L = (x - c)/d.
struct SensorResponse {
    int knee_low;       // A: end of the linear toe
    int knee_high;      // B: start of the upper linear segment
    double log_offset;  // a
    double log_slope;   // b
    double lin_offset;  // c
    double lin_slope;   // d
};

// Records are looked up at 3 * gammaCode + gain_shift; codes 0..4 are unused slots.
inline constexpr int kSensorResponseSlots = 32 * 3;
inline constexpr int kFirstGammaCode = 5;
inline constexpr int kLastGammaCode = 31;
inline constexpr int kGainShifts = 3;

using SensorResponseTable = std::array<SensorResponse, kSensorResponseSlots>;

// The calibrated table for gammaCode 5..31 and gain_shift 0..2 (unused slots zero).
const SensorResponseTable& SensorResponseTables();

// Index of the record for a code and gain, or -1 when the pair has no record.
int SensorResponseIndex(int gamma_code, int gain_shift);
