#include "imaging/colour_matrix_sharpen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pipeline {

void ApplyColourMatrix(const Planes& p, const double rows[3][3], int image_average,
                       DiagText& diag) {
    const size_t n = p.Count();
    if (n == 0) return;
    int64_t total = image_average;
    const int32_t* planes[3] = {p.red, p.green, p.blue};
    for (const int32_t* plane : planes)
        for (size_t i = 0; i < n; ++i) total += plane[i];
    const int64_t o = total / (static_cast<int64_t>(n) * 48);
    if (o < 64) return;

    const double m01 = rows[0][1], m02 = rows[0][2];
    const double m10 = rows[1][0], m12 = rows[1][2];
    double m20 = rows[2][0], m21 = rows[2][1];
    double t = 1;
    if (o < 128) {
        t = static_cast<double>(o - 64) / 64;
        m20 *= t;
        m21 *= t;
    }
    if (t > 0) {
        for (size_t i = 0; i < n; ++i) {
            const int32_t r = p.red[i], g = p.green[i], b = p.blue[i];
            const int32_t mx = std::max({r, g, b}), mn = std::min({r, g, b});
            int64_t u = 0;
            if (mx > 0) {
                const int64_t e = (static_cast<int64_t>(mx - mn) * 256) / mx;
                u = e <= 128 ? e : 256 - e;
            }
            double v;
            if (u < 25)
                v = t * 0.5;
            else if (u <= 102)
                v = t * (static_cast<double>(u - 25) * 0.006493506493506494 + 0.5);
            else
                v = t;
            p.red[i] = TruncInt(r * (1 - (v * m02 + v * m01))) + TruncInt(v * m02 * b) +
                       TruncInt(v * m01 * g);
            p.green[i] = TruncInt(g * (1 - (v * m12 + v * m10))) + TruncInt(v * m12 * b) +
                         TruncInt(v * m10 * r);
            p.blue[i] = TruncInt(b * (1 - (v * m20 + v * m21))) + TruncInt(v * m20 * r) +
                        TruncInt(v * m21 * g);
        }
    }
    diag.Append("MATRIX  START %d  BASE %d\n", 100, TruncInt(t * 100));
}

void KillFinalStars(const Planes& p, DiagText& diag) {
    const int R = p.height, C = p.width;
    const ptrdiff_t s = C;
    int32_t* planes[3] = {p.red, p.green, p.blue};
    for (int y = 1; y <= R - 2; ++y) {
        for (int x = 1; x <= C - 2; ++x) {
            for (int32_t* plane : planes) {
                int32_t* c = plane + y * s + x;
                const int32_t nb[8] = {c[-s - 1], c[-s],    c[-s + 1], c[-1],
                                       c[1],      c[s - 1], c[s],      c[s + 1]};
                int32_t hi = 0, lo = 12285;
                for (int32_t v : nb) {
                    hi = std::max(hi, v);
                    lo = std::min(lo, v);
                }
                if (c[0] > hi)
                    c[0] = hi;
                else if (c[0] < lo)
                    c[0] = lo;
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
bool LumaPlane(const Planes& p, int32_t* y, int32_t floor) {
    const size_t n = p.Count();
    int32_t hi = 0;
    for (size_t i = 0; i < n; ++i) {
        y[i] = std::max(floor, Luma(p.red[i], p.green[i], p.blue[i]));
        hi = std::max(hi, std::abs(y[i]));
    }
    return hi < (1 << 23);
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

void SharpenLog(const Planes& p, double amount, SharpenScratch& scratch, DiagText& diag) {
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
            KernelRow(y, s, r, C, acc32);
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
    for (int r = 3; r <= R - 4; ++r) {
        for (int c = 3; c <= C - 4; ++c) {
            const ptrdiff_t at = r * s + c;
            p.red[at] = Ratio(p.red[at], ys[at], y[at]);
            p.green[at] = Ratio(p.green[at], ys[at], y[at]);
            p.blue[at] = Ratio(p.blue[at], ys[at], y[at]);
        }
    }
    ClampAll(p, 0, 4095);
    diag.Append("SHARPEN LOG %d\n", TruncInt(amount * 1000));
}

void Sharpen3Point(const Planes& p, double amount, SharpenScratch& scratch, DiagText& diag) {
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
    for (int r = 0; r < R; ++r) {
        const int32_t* row = y + r * s;
        for (int c = 1; c <= C - 2; ++c)
            hz[r * s + c] = TruncInt(centre * row[c] - amount * row[c - 1] - amount * row[c + 1]);
    }
    for (int r = 1; r <= R - 2; ++r) {
        for (int c = 1; c <= C - 2; ++c) {
            const ptrdiff_t at = r * s + c;
            vt[at] = TruncInt(centre * hz[at] - amount * hz[at - s] - amount * hz[at + s]);
        }
    }
    for (int r = 1; r <= R - 2; ++r) {
        for (int c = 1; c <= C - 2; ++c) {
            const ptrdiff_t at = r * s + c;
            p.red[at] = Ratio(p.red[at], vt[at], y[at]);
            p.green[at] = Ratio(p.green[at], vt[at], y[at]);
            p.blue[at] = Ratio(p.blue[at], vt[at], y[at]);
        }
    }
    diag.Append("SHARPEN 3PT %d\n", TruncInt(amount * 10));
}

}  // namespace pipeline
