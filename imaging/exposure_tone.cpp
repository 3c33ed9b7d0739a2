#include "imaging/exposure_tone.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pipeline {

double ToneExponent(int image_average) {
    if (image_average < 16) return 1.4;
    if (image_average < 24) return 1.5;
    if (image_average < 32) return 1.6;
    if (image_average < 48) return 1.7;
    if (image_average < 64) return 1.8;
    return 2.0;
}

void BuildToneTable(int image_average, ToneTable& table) {
    const double p = ToneExponent(image_average);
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

// The stretch mapping of every level 0..4095, from the prefix counts hist[v] = number
// of values below v (v = 0..4096) of `total` values and the largest value e. False
// when the search passes the top and there is nothing to stretch. `half` and `slope`
// let values outside 0..4095 use the same mapping.
struct Stretch {
    int half = 0, level = 0;
    double slope = 0;
    int32_t At(int32_t v) const { return half + TruncInt(slope * (v - level) + 0.5); }
};

bool StretchLevels(const std::array<int64_t, 4097>& hist, double total, int32_t e,
                   Stretch& stretch) {
    auto below = [&](int level) -> int64_t {
        return hist[static_cast<size_t>(std::clamp(level, 0, 4096))];
    };
    int i = e / 2;
    int64_t count = 0;
    for (int b = i / 2; b > 1; b = (b + 1) / 2) {
        count = below(i);
        if (static_cast<double>(count) / total < 0.01)
            i += b;
        else
            i -= b;
    }
    while (static_cast<double>(count) < 0.01 * total && i < e) {
        count += below(i);
        ++i;
    }
    if (e - i + 1 <= 0) return false;  // the level passed the top: nothing to stretch
    stretch.half = i / 2;
    stretch.level = i;
    stretch.slope = static_cast<double>(e - stretch.half + 1) / static_cast<double>(e - i + 1);
    return true;
}

// An input from which on every value takes the top index 4095 (f * top >= 4095) while
// f * top still fits an int; the factor is positive and finite.
int32_t TopInput(double f) {
    const double c = std::ceil(4095.0 / f);
    if (!(c < 2147483647.0)) return INT32_MAX;
    int64_t top = static_cast<int64_t>(c);
    while (top < INT32_MAX && f * static_cast<double>(top) < 4095.0) ++top;
    return static_cast<int32_t>(top);
}

// Each value becomes its tone-table index: the factor, truncated, limited to 0..4095.
// Limiting the value to 0..top first gives the same index (the product is monotonic)
// and keeps the product inside the int range, so the loop needs no double compares.
PIPELINE_HOT void FactorIndices(const int32_t* from, int32_t* to, size_t n, double f, int32_t top) {
    for (size_t i = 0; i < n; ++i) {
        const int32_t v = std::clamp(from[i], 0, top);
        to[i] = std::min(static_cast<int32_t>(f * v), 4095);
    }
}

// The same for a factor m / 2^shift with m * top below 2^31: then f * v is exact in
// a double (v <= top), so its truncation is (m * v) >> shift, in int lanes.
PIPELINE_HOT void ScaleIndices(const int32_t* from, int32_t* to, size_t n, int32_t m, int shift,
                               int32_t top) {
    for (size_t i = 0; i < n; ++i) {
        const int32_t v = std::clamp(from[i], 0, top);
        to[i] = std::min((m * v) >> shift, 4095);
    }
}

// Counts the indices 0..4095 into four interleaved tables, so that a run of equal
// values does not wait on its own increments; sixteen at a time, for fewer loop steps.
void CountIndices(const int32_t* values, size_t n, IndexCounts& counts) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (size_t k = 0; k < 16; ++k) ++counts[k % 4][values[i + k]];
    }
    for (; i < n; ++i) ++counts[i % 4][values[i]];
}

PIPELINE_HOT void LookUp(int32_t* __restrict values, size_t n, const int32_t* __restrict table) {
    for (size_t i = 0; i < n; ++i) values[i] = table[values[i]];
}

}  // namespace

void StretchHistogram(const Planes& p, ExposureScratch& scratch) {
    const size_t n = p.Count();
    int32_t* planes[3] = {p.red, p.green, p.blue};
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
    Stretch stretch;
    if (!StretchLevels(hist, 3.0 * static_cast<double>(n), e, stretch)) return;
    for (int v = 0; v < 4096; ++v) scratch.map[v] = stretch.At(v);
    for (int32_t* plane : planes) {
        for (size_t k = 0; k < n; ++k) {
            const int32_t v = plane[k];
            plane[k] = v >= 0 && v < 4096 ? scratch.map[v] : stretch.At(v);
        }
    }
}

ExposureResult FindExposure(const int32_t* green, ptrdiff_t stride, int R, int C, int image_average,
                            double pre_gain, ExposureScratch& scratch) {
    // Six exponents only: the table of the previous picture is usually the one needed.
    if (scratch.tone_exponent != ToneExponent(image_average)) {
        BuildToneTable(image_average, scratch.tone);
        scratch.tone_exponent = ToneExponent(image_average);
    }
    const ToneTable& tone = scratch.tone;

    const int grid_rows = (R + 9) / 10, grid_cols = (C + 9) / 10;
    scratch.samples.resize(static_cast<size_t>(std::max(grid_rows, 0)) * std::max(grid_cols, 0));
    for (int i = 0; i < grid_rows; ++i)
        for (int j = 0; j < grid_cols; ++j)
            scratch.samples[i * grid_cols + j] = green[(10 * i) * stride + 10 * j];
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
    return {f, h};
}

ExposureIndexer::ExposureIndexer(double factor, ExposureScratch& scratch)
    : factor_(factor),
      top_(TopInput(factor)),
      counts_(scratch.counts),
      totals_(scratch.count_totals) {
    for (auto& table : counts_) table.fill(0);
    totals_.fill(0);
    // The search halves and averages factors of 1 or 2, so they are short binary
    // fractions; any other factor keeps the double form.
    double scaled = factor;
    for (int shift = 0; shift <= 30; ++shift, scaled *= 2) {
        if (scaled != std::floor(scaled)) continue;
        if (factor > 0 && scaled * static_cast<double>(top_) < 2147483648.0) {
            multiplier_ = static_cast<int32_t>(scaled);
            shift_ = shift;
        }
        break;
    }
}

// A block at a time, counted while the block is in cache.
void ExposureIndexer::Index(const int32_t* from, int32_t* to, size_t n) {
    constexpr size_t kBlock = 2048;
    for (size_t at = 0; at < n; at += kBlock) {
        const size_t len = std::min(kBlock, n - at);
        // CountIndices adds at most len / 4 + 3 to any one table.
        const size_t most = len / 4 + 3;
        if (pending_ + most > UINT16_MAX) {
            for (const auto& table : counts_)
                for (size_t x = 0; x < 4096; ++x) totals_[x] += table[x];
            for (auto& table : counts_) table.fill(0);
            pending_ = 0;
        }
        pending_ += most;
        if (shift_ >= 0)
            ScaleIndices(from + at, to + at, len, multiplier_, shift_, top_);
        else
            FactorIndices(from + at, to + at, len, factor_, top_);
        CountIndices(to + at, len, counts_);
    }
}

// The counts through the tone table give the histogram of the toned values, from
// which the stretch follows; the map applies tone curve and stretch together.
ExposureLevels ExposureTable(ExposureScratch& scratch, size_t count) {
    const ToneTable& tone = scratch.tone;
    const IndexCounts& counts = scratch.counts;
    const auto& totals = scratch.count_totals;
    auto& hist = scratch.histogram;  // hist[v + 1] counts the toned value v, then prefix sums
    hist.fill(0);
    int32_t e = 0;
    for (int x = 0; x < 4096; ++x) {
        const int64_t c = static_cast<int64_t>(totals[x]) + counts[0][x] + counts[1][x] +
                          counts[2][x] + counts[3][x];
        hist[static_cast<size_t>(tone[x]) + 1] += c;
        if (c > 0) e = std::max(e, tone[x]);
    }
    for (size_t v = 1; v < hist.size(); ++v) hist[v] += hist[v - 1];
    Stretch stretch;
    auto& table = scratch.map;
    if (StretchLevels(hist, 3.0 * static_cast<double>(count), e, stretch)) {
        for (int x = 0; x < 4096; ++x) table[x] = stretch.At(tone[x]);
    } else {
        table = tone;
    }
    ExposureLevels levels;
    for (int x = 0; x < 4096; ++x) {
        const int64_t c = static_cast<int64_t>(totals[x]) + counts[0][x] + counts[1][x] +
                          counts[2][x] + counts[3][x];
        if (c == 0) continue;
        levels.sum += c * table[x];
        levels.largest_magnitude = std::max(levels.largest_magnitude, std::abs(int64_t{table[x]}));
    }
    return levels;
}

void LookUpExposure(int32_t* values, size_t n, const ExposureScratch& scratch) {
    LookUp(values, n, scratch.map.data());
}

void ReportExposure(const ExposureResult& result, DiagText& diag) {
    diag.Append("EXPOSURE  NEWGAMMA %d  FACTOR %d  MEAN %d\n", 3, TruncInt(result.factor * 100),
                result.mean);
}

ExposureResult ControlExposure(const Planes& p, int image_average, double pre_gain,
                               ExposureScratch& scratch, DiagText& diag) {
    const ExposureResult result =
        FindExposure(p.green, p.width, p.height, p.width, image_average, pre_gain, scratch);
    const size_t n = p.Count();
    ExposureIndexer indexer(result.factor, scratch);
    for (int32_t* plane : {p.red, p.green, p.blue}) indexer.Index(plane, plane, n);
    ExposureTable(scratch, n);
    for (int32_t* plane : {p.red, p.green, p.blue}) LookUpExposure(plane, n, scratch);
    ReportExposure(result, diag);
    return result;
}

}  // namespace pipeline
