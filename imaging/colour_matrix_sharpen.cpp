#include "imaging/colour_matrix_sharpen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pipeline {

namespace {

struct SumAndRange {
    int64_t sum = 0;
    int64_t largest_magnitude = 0;
};

// Sum of the three planes, in 64 bits (three 12-bit planes of a large frame pass
// 2^31), and the largest magnitude of their values.
PIPELINE_HOT SumAndRange PlaneSum(const Planes& p) {
    const size_t n = p.Count();
    int64_t total = 0;
    int32_t hi = 0, lo = 0;
    const int32_t* planes[3] = {p.red, p.green, p.blue};
    for (const int32_t* plane : planes) {
        for (size_t i = 0; i < n; ++i) {
            total += plane[i];
            hi = std::max(hi, plane[i]);
            lo = std::min(lo, plane[i]);
        }
    }
    return {total, std::max<int64_t>(hi, -int64_t{lo})};
}

struct MatrixCoefficients {
    double t, m01, m02, m10, m12, m20, m21;
};

// The matrix for values of at most 2^20 in magnitude whose products and sums stay
// well inside the int range: every truncation is then a plain conversion, and the
// loop vectorises whole. The saturation index is computed in ints, and limiting it
// to 25..102 before the strength formula gives the strengths of the ends exactly
// (0 * c + 0.5 is 0.5 and 77 * c + 0.5 is 1.0 in doubles, c = 0.006493506493506494).
PIPELINE_HOT void MatrixSmallValues(int32_t* __restrict red, int32_t* __restrict green,
                                    int32_t* __restrict blue, size_t n,
                                    const MatrixCoefficients& k) {
    const double t = k.t, m01 = k.m01, m02 = k.m02, m10 = k.m10, m12 = k.m12, m20 = k.m20,
                 m21 = k.m21;
    for (size_t i = 0; i < n; ++i) {
        const int32_t r = red[i], g = green[i], b = blue[i];
        const int32_t mx = std::max(std::max(r, g), b), mn = std::min(std::min(r, g), b);
        const double spread = static_cast<double>(mx) - static_cast<double>(mn);
        const int32_t e =
            static_cast<int32_t>(spread * 256.0 / static_cast<double>(std::max(mx, 1)));
        const int32_t u = mx > 0 ? (e <= 128 ? e : 256 - e) : 0;
        const double v =
            t * (static_cast<double>(std::clamp(u, 25, 102) - 25) * 0.006493506493506494 + 0.5);
        const double rd = r, gd = g, bd = b;
        red[i] = static_cast<int32_t>(rd * (1 - (v * m02 + v * m01))) +
                 static_cast<int32_t>(v * m02 * bd) + static_cast<int32_t>(v * m01 * gd);
        green[i] = static_cast<int32_t>(gd * (1 - (v * m12 + v * m10))) +
                   static_cast<int32_t>(v * m12 * bd) + static_cast<int32_t>(v * m10 * rd);
        blue[i] = static_cast<int32_t>(bd * (1 - (v * m20 + v * m21))) +
                  static_cast<int32_t>(v * m20 * rd) + static_cast<int32_t>(v * m21 * gd);
    }
}

// The matrix for any values and coefficients: each term saturates on its own (a
// coefficient that is not a number gives 0), the three add with wrap-around.
template <typename Trunc>
void MatrixAnyValues(const Planes& p, const MatrixCoefficients& k, Trunc trunc) {
    const double t = k.t;
    double strength[129];
    for (int u = 0; u <= 128; ++u) {
        if (u < 25)
            strength[u] = t * 0.5;
        else if (u <= 102)
            strength[u] = t * (static_cast<double>(u - 25) * 0.006493506493506494 + 0.5);
        else
            strength[u] = t;
    }
    auto sum3 = [&](double a, double b, double c) {
        return static_cast<int32_t>(static_cast<uint32_t>(trunc(a)) +
                                    static_cast<uint32_t>(trunc(b)) +
                                    static_cast<uint32_t>(trunc(c)));
    };
    for (size_t i = 0; i < p.Count(); ++i) {
        const int32_t r = p.red[i], g = p.green[i], b = p.blue[i];
        const int32_t mx = std::max({r, g, b}), mn = std::min({r, g, b});
        int64_t u = 0;
        if (mx > 0) {
            // Exact: the product stays below 2^42, far inside a double.
            const int64_t e = static_cast<int64_t>(static_cast<double>(int64_t{mx} - mn) * 256.0 /
                                                   static_cast<double>(mx));
            u = e <= 128 ? e : 256 - e;
        }
        // u never exceeds 128; a negative smallest value can push e past 256
        // and u below 0, which the formula treats as u < 25.
        const double v = u >= 0 ? strength[u] : t * 0.5;
        p.red[i] = sum3(r * (1 - (v * k.m02 + v * k.m01)), v * k.m02 * b, v * k.m01 * g);
        p.green[i] = sum3(g * (1 - (v * k.m12 + v * k.m10)), v * k.m12 * b, v * k.m10 * r);
        p.blue[i] = sum3(b * (1 - (v * k.m20 + v * k.m21)), v * k.m20 * r, v * k.m21 * g);
    }
}

}  // namespace

PIPELINE_HOT void ApplyColourMatrix(const Planes& p, const double rows[3][3], int image_average,
                                    DiagText& diag) {
    const size_t n = p.Count();
    if (n == 0) return;
    const SumAndRange levels = PlaneSum(p);
    const int64_t o = (image_average + levels.sum) / (static_cast<int64_t>(n) * 48);
    if (o < 64) return;

    MatrixCoefficients k{1, rows[0][1], rows[0][2], rows[1][0], rows[1][2], rows[2][0], rows[2][1]};
    if (o < 128) {
        k.t = static_cast<double>(o - 64) / 64;
        k.m20 *= k.t;
        k.m21 *= k.t;
    }
    if (k.t > 0) {
        const bool finite = std::isfinite(k.m01) && std::isfinite(k.m02) && std::isfinite(k.m10) &&
                            std::isfinite(k.m12) && std::isfinite(k.m20) && std::isfinite(k.m21);
        // Each output is at most 2 * B * (1 + its row's two coefficients) in magnitude.
        const double gain =
            1 + std::max({std::abs(k.m01) + std::abs(k.m02), std::abs(k.m10) + std::abs(k.m12),
                          std::abs(k.m20) + std::abs(k.m21)});
        const double bound = static_cast<double>(levels.largest_magnitude);
        if (finite && bound <= (1 << 20) && 2 * bound * gain < (1 << 30))
            MatrixSmallValues(p.red, p.green, p.blue, n, k);
        else if (finite)
            MatrixAnyValues(p, k, [](double x) { return TruncFinite(x); });
        else
            MatrixAnyValues(p, k, [](double x) { return TruncInt(x); });
    }
    diag.Append("MATRIX  START %d  BASE %d\n", 100, TruncInt(k.t * 100));
}

void KillFinalStars(const Planes& p, DiagText& diag) {
    std::vector<int32_t> scratch;
    KillFinalStars(p, scratch, diag);
}

PIPELINE_HOT void KillFinalStars(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag) {
    const int R = p.height, C = p.width;
    const ptrdiff_t s = C;
    int32_t* planes[3] = {p.red, p.green, p.blue};
    // Per row and channel: the extremes of the three pixels above (already final) and
    // the three below (not yet visited); the left and right neighbours follow in order.
    scratch.resize(2 * static_cast<size_t>(std::max(C, 0)));
    int32_t* hi = scratch.data();
    int32_t* lo = hi + std::max(C, 0);
    for (int y = 1; y <= R - 2; ++y) {
        for (int32_t* plane : planes) {
            const int32_t* up = plane + (y - 1) * s;
            int32_t* row = plane + y * s;
            const int32_t* down = row + s;
            for (int x = 1; x <= C - 2; ++x) {
                const int32_t a = std::max(std::max(up[x - 1], up[x]), up[x + 1]);
                const int32_t b = std::max(std::max(down[x - 1], down[x]), down[x + 1]);
                const int32_t c = std::min(std::min(up[x - 1], up[x]), up[x + 1]);
                const int32_t d = std::min(std::min(down[x - 1], down[x]), down[x + 1]);
                hi[x] = std::max(std::max(a, b), 0);
                lo[x] = std::min(std::min(c, d), 12285);
            }
            for (int x = 1; x <= C - 2; ++x) {
                const int32_t mx = std::max(std::max(hi[x], row[x - 1]), row[x + 1]);
                const int32_t mn = std::min(std::min(lo[x], row[x - 1]), row[x + 1]);
                if (row[x] > mx)
                    row[x] = mx;
                else if (row[x] < mn)
                    row[x] = mn;
            }
        }
    }
    diag.Append("STAR KILLER FINAL 1\n");
}

namespace {

constexpr int kKernel[7][7] = {{0, 0, -1, -2, -1, 0, 0},   {0, -2, -5, -5, -5, -2, 0},
                               {-1, -5, 0, 12, 0, -5, -1}, {-2, -5, 12, 36, 12, -5, -2},
                               {-1, -5, 0, 12, 0, -5, -1}, {0, -2, -5, -5, -5, -2, 0},
                               {0, 0, -1, -2, -1, 0, 0}};

inline int32_t Luma(int32_t r, int32_t g, int32_t b) {
    return static_cast<int32_t>(
        (5 * static_cast<int64_t>(g) + b + 2 * static_cast<int64_t>(r)) / 8 + 1);
}

inline int32_t Ratio(int32_t value, int64_t num, int64_t den) {
    if (den == 0) return value;
    return SaturateInt(MulDiv(value, num, den));
}

// Luminance of every pixel, at least `floor`. False when a value is too large for
// the 32-bit convolution below.
PIPELINE_HOT bool LumaPlane(const Planes& p, int32_t* y, int32_t floor) {
    const size_t n = p.Count();
    int32_t hi = 0, lo = 0;
    for (size_t i = 0; i < n; ++i) {
        y[i] = std::max(floor, Luma(p.red[i], p.green[i], p.blue[i]));
        hi = std::max(hi, y[i]);
        lo = std::min(lo, y[i]);
    }
    return hi < (1 << 23) && lo > -(1 << 23);
}

// Largest magnitude of the three planes' values.
PIPELINE_HOT int64_t LargestMagnitude(const Planes& p) {
    int32_t hi = 0, lo = 0;
    const int32_t* planes[3] = {p.red, p.green, p.blue};
    for (const int32_t* plane : planes) {
        for (size_t i = 0; i < p.Count(); ++i) {
            hi = std::max(hi, plane[i]);
            lo = std::min(lo, plane[i]);
        }
    }
    return std::max<int64_t>(hi, -int64_t{lo});
}

// value * num / den toward zero for a row (saturated; den 0 keeps the value),
// through exact double products: every |value| < 2^21 and |num| <= 2^31, so the
// products stay below 2^52 and the truncated quotient equals the integer one.
PIPELINE_HOT void RatioRow(int32_t* values, const int32_t* num, const int32_t* den, int from,
                           int to) {
    for (int c = from; c <= to; ++c) {
        const double d = den[c] != 0 ? static_cast<double>(den[c]) : 1.0;
        const double q = static_cast<double>(values[c]) * static_cast<double>(num[c]) / d;
        values[c] = den[c] != 0 ? TruncFinite(q) : values[c];
    }
}

// Scales each colour by sharp / luma inside a border of `border` pixels: the
// sharpening moves the luminance and keeps the colour ratios.
PIPELINE_HOT void ApplyLumaRatio(const Planes& p, const int32_t* sharp, const int32_t* luma,
                                 int border) {
    const int R = p.height, C = p.width;
    const ptrdiff_t s = C;
    const bool small_values = LargestMagnitude(p) < (1 << 21);
    for (int r = border; r <= R - 1 - border; ++r) {
        const ptrdiff_t row = r * s;
        if (small_values) {
            RatioRow(p.red + row, sharp + row, luma + row, border, C - 1 - border);
            RatioRow(p.green + row, sharp + row, luma + row, border, C - 1 - border);
            RatioRow(p.blue + row, sharp + row, luma + row, border, C - 1 - border);
            continue;
        }
        for (int c = border; c <= C - 1 - border; ++c) {
            const ptrdiff_t at = row + c;
            p.red[at] = Ratio(p.red[at], sharp[at], luma[at]);
            p.green[at] = Ratio(p.green[at], sharp[at], luma[at]);
            p.blue[at] = Ratio(p.blue[at], sharp[at], luma[at]);
        }
    }
}

// h of the 7x7 kernel for columns 3..C-4 of row r, the taps grouped by weight
// (integer sums: the grouping gives the same h). Values must be below 2^23.
PIPELINE_HOT void KernelRowGrouped(const int32_t* y, ptrdiff_t s, int r, int C, int32_t* acc) {
    const int32_t* y0 = y + (r - 3) * s;
    const int32_t* y1 = y0 + s;
    const int32_t* y2 = y1 + s;
    const int32_t* y3 = y2 + s;
    const int32_t* y4 = y3 + s;
    const int32_t* y5 = y4 + s;
    const int32_t* y6 = y5 + s;
    for (int c = 3; c <= C - 4; ++c) {
        const int32_t w1 = y0[c - 1] + y0[c + 1] + y2[c - 3] + y2[c + 3] + y4[c - 3] + y4[c + 3] +
                           y6[c - 1] + y6[c + 1];
        const int32_t w2 =
            y0[c] + y1[c - 2] + y1[c + 2] + y3[c - 3] + y3[c + 3] + y5[c - 2] + y5[c + 2] + y6[c];
        const int32_t w5 = y1[c - 1] + y1[c] + y1[c + 1] + y2[c - 2] + y2[c + 2] + y3[c - 2] +
                           y3[c + 2] + y4[c - 2] + y4[c + 2] + y5[c - 1] + y5[c] + y5[c + 1];
        const int32_t w12 = y2[c] + y3[c - 1] + y3[c + 1] + y4[c];
        acc[c] = 36 * y3[c] + 12 * w12 - w1 - 2 * w2 - 5 * w5;
    }
}

// h = sum of kernel[i][j] * Y over the 7x7 window, for columns 3..C-4 of row r.
template <typename Acc>
void KernelRow(const int32_t* y, ptrdiff_t s, int r, int C, Acc* acc) {
    for (int c = 3; c <= C - 4; ++c) acc[c] = 0;
    for (int i = 0; i < 7; ++i) {
        const int32_t* row = y + (r - 3 + i) * s;
        for (int j = 0; j < 7; ++j) {
            const Acc k = kKernel[i][j];
            if (k == 0) continue;
            const int32_t* src = row + j - 3;
            for (int c = 3; c <= C - 4; ++c) acc[c] += k * static_cast<Acc>(src[c]);
        }
    }
}

}  // namespace

PIPELINE_HOT void SharpenLog(const Planes& p, double amount, SharpenScratch& scratch,
                             DiagText& diag) {
    const int R = p.height, C = p.width;
    const ptrdiff_t s = C;
    const size_t n = p.Count();
    scratch.luma.resize(n);
    scratch.sharp.resize(n);
    scratch.wide.resize(static_cast<size_t>(std::max(C, 0)));
    int32_t* y = scratch.luma.data();
    int32_t* ys = scratch.sharp.data();
    const bool narrow = LumaPlane(p, y, 1);
    const bool finite = std::isfinite(amount);
    std::vector<int64_t>& acc64 = scratch.wide;
    scratch.row.resize(static_cast<size_t>(std::max(C, 0)));
    int32_t* acc32 = scratch.row.data();
    for (int r = 3; r <= R - 4; ++r) {
        if (narrow)
            KernelRowGrouped(y, s, r, C, acc32);
        else
            KernelRow(y, s, r, C, acc64.data());
        const int32_t* yr = y + r * s;
        int32_t* out = ys + r * s;
        for (int c = 3; c <= C - 4; ++c) {
            const double h = narrow ? static_cast<double>(acc32[c]) : static_cast<double>(acc64[c]);
            const double v = yr[c] + amount * h;
            out[c] = finite ? TruncFinite(v) : TruncInt(v);
        }
    }
    ApplyLumaRatio(p, ys, y, 3);
    ClampAll(p, 0, 4095);
    diag.Append("SHARPEN LOG %d\n", TruncInt(amount * 1000));
}

PIPELINE_HOT void Sharpen3Point(const Planes& p, double amount, SharpenScratch& scratch,
                                DiagText& diag) {
    const int R = p.height, C = p.width;
    const ptrdiff_t s = C;
    const size_t n = p.Count();
    scratch.luma.resize(n);
    scratch.sharp.resize(n);
    scratch.horizontal.resize(n);
    int32_t* y = scratch.luma.data();
    int32_t* hz = scratch.horizontal.data();
    int32_t* vt = scratch.sharp.data();
    for (size_t i = 0; i < n; ++i) y[i] = Luma(p.red[i], p.green[i], p.blue[i]);
    const double centre = 2 * amount + 1;
    auto passes = [&](auto trunc) {
        for (int r = 0; r < R; ++r) {
            const int32_t* row = y + r * s;
            int32_t* out = hz + r * s;
            for (int c = 1; c <= C - 2; ++c)
                out[c] = trunc(centre * row[c] - amount * row[c - 1] - amount * row[c + 1]);
        }
        for (int r = 1; r <= R - 2; ++r) {
            const int32_t* up = hz + (r - 1) * s;
            const int32_t* mid = up + s;
            const int32_t* down = mid + s;
            int32_t* out = vt + r * s;
            for (int c = 1; c <= C - 2; ++c)
                out[c] = trunc(centre * mid[c] - amount * up[c] - amount * down[c]);
        }
    };
    if (std::isfinite(amount))
        passes([](double v) { return TruncFinite(v); });
    else
        passes([](double v) { return TruncInt(v); });
    ApplyLumaRatio(p, vt, y, 1);
    diag.Append("SHARPEN 3PT %d\n", TruncInt(amount * 10));
}

}  // namespace pipeline
