#include "imaging/exposure_tone.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pipeline {

void BuildToneTable(int image_average, ToneTable& table) {
    double p;
    if (image_average < 16)
        p = 1.4;
    else if (image_average < 24)
        p = 1.5;
    else if (image_average < 32)
        p = 1.6;
    else if (image_average < 48)
        p = 1.7;
    else if (image_average < 64)
        p = 1.8;
    else
        p = 2.0;
    const double k = 20 * std::pow(0.05, 1 / p);
    for (int i = 0; i <= 204; ++i) table[i] = TruncInt(i * k);
    for (int i = 205; i <= 4095; ++i)
        table[i] = TruncInt(4095 * std::pow(i * 0.0002442002442002442, 1 / p));
}

namespace {

// Centre-weighted mean of the sample grid through the tone curve at factor f.
int GridMean(const std::vector<int32_t>& samples, int grid_rows, int grid_cols, int centre_r0,
             int centre_r1, int centre_c0, int centre_c1, double f, const ToneTable& tone) {
    const size_t n = samples.size();
    if (n == 0) return 0;
    int64_t sum = 0, centre = 0;
    for (int i = 0; i < grid_rows; ++i) {
        for (int j = 0; j < grid_cols; ++j) {
            const int32_t v = tone[Clamp(TruncInt(f * samples[i * grid_cols + j]), 0, 4095)];
            sum += v;
            if (i >= centre_r0 && i <= centre_r1 && j >= centre_c0 && j <= centre_c1) centre += v;
        }
    }
    const double total = static_cast<double>(sum + 4 * centre);
    return TruncInt(total * 0.5 / static_cast<double>(n) * 0.0625);
}

}  // namespace

namespace {

// The stretch itself, from the prefix counts hist[v] = number of values below v
// (v = 0..4096) and the largest value e.
PIPELINE_HOT void StretchCounted(const Planes& p, ExposureScratch& scratch, int32_t e) {
    const size_t n = p.Count();
    int32_t* planes[3] = {p.red, p.green, p.blue};
    const auto& hist = scratch.histogram;
    auto below = [&](int level) -> int64_t {
        return hist[static_cast<size_t>(std::clamp(level, 0, 4096))];
    };
    const double all = 3.0 * static_cast<double>(n);
    int i = e / 2;
    int64_t count = 0;
    for (int b = i / 2; b > 1; b = (b + 1) / 2) {
        count = below(i);
        if (static_cast<double>(count) / all < 0.01)
            i += b;
        else
            i -= b;
    }
    while (static_cast<double>(count) < 0.01 * all && i < e) {
        count += below(i);
        ++i;
    }
    const int half = i / 2;
    if (e - i + 1 <= 0) return;  // the level passed the top: nothing to stretch
    const double slope = static_cast<double>(e - half + 1) / static_cast<double>(e - i + 1);
    // The mapping of every level 0..4095, evaluated once per level.
    auto& map = scratch.map;
    for (int v = 0; v < 4096; ++v) map[v] = half + TruncInt(slope * (v - i) + 0.5);
    for (int32_t* plane : planes) {
        for (size_t k = 0; k < n; ++k) {
            const int32_t v = plane[k];
            plane[k] = v >= 0 && v < 4096 ? map[v] : half + TruncInt(slope * (v - i) + 0.5);
        }
    }
}

}  // namespace

void StretchHistogram(const Planes& p, ExposureScratch& scratch) {
    const size_t n = p.Count();
    const int32_t* planes[3] = {p.red, p.green, p.blue};
    auto& hist = scratch.histogram;  // hist[v + 1] counts v; prefix sums follow
    hist.fill(0);
    int32_t e = 0;
    for (const int32_t* plane : planes) {
        for (size_t i = 0; i < n; ++i) {
            ++hist[static_cast<size_t>(Clamp(plane[i], 0, 4095)) + 1];
            e = std::max(e, plane[i]);
        }
    }
    for (size_t v = 1; v < hist.size(); ++v) hist[v] += hist[v - 1];
    StretchCounted(p, scratch, e);
}

PIPELINE_HOT ExposureResult ControlExposure(const Planes& p, int image_average, double pre_gain,
                                            ExposureScratch& scratch, DiagText& diag) {
    const int R = p.height, C = p.width;
    const ptrdiff_t sw = C;
    BuildToneTable(image_average, scratch.tone);
    const ToneTable& tone = scratch.tone;

    const int grid_rows = (R + 9) / 10, grid_cols = (C + 9) / 10;
    scratch.samples.resize(static_cast<size_t>(std::max(grid_rows, 0)) * std::max(grid_cols, 0));
    for (int i = 0; i < grid_rows; ++i)
        for (int j = 0; j < grid_cols; ++j)
            scratch.samples[i * grid_cols + j] = p.green[(10 * i) * sw + 10 * j];
    const int rr = R / 10, cc = C / 10;
    auto mean = [&](double f) {
        return GridMean(scratch.samples, grid_rows, grid_cols, rr / 4, 3 * rr / 4 - 1, cc / 4,
                        3 * cc / 4 - 1, f, tone);
    };

    constexpr int kTarget = 128, kTolerance = 8;
    double f = 1.0;
    int h = mean(1.0);
    bool refine = false;
    double lo = 0, hi = 0;
    if (std::abs(h - kTarget) <= kTolerance) {
        f = 1.0;
    } else if (h > kTarget) {
        f = 1.0;
        do {
            f = f / 2;
            h = mean(f);
        } while (h > kTarget);
        lo = f;
        hi = 2 * f;
        refine = true;
    } else {
        f = pre_gain == 1.0 ? 2.0 : 1.0;
        h = mean(f);
        lo = f / 2;
        hi = f;
        refine = h > kTarget;
    }
    if (refine) {
        for (int k = 0; k < 4 && std::abs(h - kTarget) > kTolerance; ++k) {
            f = (lo + hi) / 2;
            h = mean(f);
            if (h <= kTarget)
                lo = f;
            else
                hi = f;
        }
    }

    // Factor, clamp to 0..4095 and tone curve in one pass, counting the levels for
    // the stretch on the way (tone values lie in 0..4095).
    const size_t n = p.Count();
    int32_t* planes[3] = {p.red, p.green, p.blue};
    auto& hist = scratch.histogram;
    hist.fill(0);
    int32_t e = 0;
    for (int32_t* plane : planes) {
        for (size_t i = 0; i < n; ++i) {
            const int32_t v = tone[Clamp(TruncFinite(f * plane[i]), 0, 4095)];
            plane[i] = v;
            ++hist[static_cast<size_t>(v) + 1];
            e = std::max(e, v);
        }
    }
    for (size_t v = 1; v < hist.size(); ++v) hist[v] += hist[v - 1];
    StretchCounted(p, scratch, e);

    diag.Append("EXPOSURE  NEWGAMMA %d  FACTOR %d  MEAN %d\n", 3, TruncInt(f * 100), h);
    return {f, h};
}

}  // namespace pipeline
