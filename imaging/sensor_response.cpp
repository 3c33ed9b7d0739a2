#include "imaging/sensor_response.h"

#include <cmath>

namespace {

// Measured calibration points of the sensor. The records between them are made
// from these: for each gain, A, B, a and b are interpolated linearly in the code,
// d geometrically (it spans two decades), A is held at 25 for codes 8..14 at gain
// shift 1 as measured, and c is then chosen so that the logarithmic and the upper
// linear segment meet at B (c = B - d * e^((B - a)/b)). Every curve is therefore
// continuous and rising, and its linearisation table never falls.
struct Anchor {
    int g;
    SensorResponse r;
};

constexpr Anchor kGain0[] = {
    {5, {174, 224, -395.346, 110.775, 151.557, 0.270301}},
    {12, {78, 208, -46.1346, 29.5091, 198.385, 0.00174887}},
    {16, {67, 179, -29.9619, 24.0415, 168.986, 0.00168211}},
    {31, {60, 159, -26.9381, 19.6505, 135.405, 0.00183404}},
};
constexpr Anchor kGain1[] = {
    {5, {113, 207, -200.166, 67.4822, 147.146, 0.143449}},
    {8, {25, 200, -87.6447, 37.1354, 156.791, 0.0186897}},
    {31, {55, 154, -38.869, 20.7332, 130.207, 0.00216995}},
};
constexpr Anchor kGain2[] = {
    {5, {124, 218, -410.885, 110.555, 153.399, 0.218666}},
    {20, {45, 228, -92.135, 36.6804, 187.465, 0.00656811}},
    {31, {33, 222, -83.1306, 33.7275, 179.951, 0.0049513}},
};

template <std::size_t N>
SensorResponse Between(const Anchor (&anchors)[N], int g) {
    for (std::size_t i = 0; i < N; ++i) {
        if (anchors[i].g == g) return anchors[i].r;
    }
    std::size_t hi = 1;
    while (anchors[hi].g < g) ++hi;
    const Anchor& p = anchors[hi - 1];
    const Anchor& q = anchors[hi];
    const double t = static_cast<double>(g - p.g) / (q.g - p.g);
    auto lerp = [t](double u, double v) { return u + (v - u) * t; };
    SensorResponse r{};
    r.knee_low = static_cast<int>(std::lround(lerp(p.r.knee_low, q.r.knee_low)));
    r.knee_high = static_cast<int>(std::lround(lerp(p.r.knee_high, q.r.knee_high)));
    r.log_offset = lerp(p.r.log_offset, q.r.log_offset);
    r.log_slope = lerp(p.r.log_slope, q.r.log_slope);
    r.lin_slope = std::exp(lerp(std::log(p.r.lin_slope), std::log(q.r.lin_slope)));
    return r;
}

SensorResponseTable Build() {
    SensorResponseTable table{};
    for (int g = kFirstGammaCode; g <= kLastGammaCode; ++g) {
        for (int s = 0; s < kGainShifts; ++s) {
            SensorResponse r{};
            bool measured = false;
            auto pick = [&](const auto& anchors) {
                for (const Anchor& a : anchors) measured = measured || a.g == g;
                r = Between(anchors, g);
            };
            if (s == 0) pick(kGain0);
            if (s == 1) pick(kGain1);
            if (s == 2) pick(kGain2);
            if (s == 1 && g >= 8 && g <= 14) r.knee_low = 25;
            if (!measured) {
                r.lin_offset = r.knee_high -
                               r.lin_slope * std::exp((r.knee_high - r.log_offset) / r.log_slope);
            }
            table[static_cast<std::size_t>(3 * g + s)] = r;
        }
    }
    return table;
}

}  // namespace

const SensorResponseTable& SensorResponseTables() {
    static const SensorResponseTable table = Build();
    return table;
}

int SensorResponseIndex(int gamma_code, int gain_shift) {
    if (gamma_code < kFirstGammaCode || gamma_code > kLastGammaCode) return -1;
    if (gain_shift < 0 || gain_shift >= kGainShifts) return -1;
    return 3 * gamma_code + gain_shift;
}
