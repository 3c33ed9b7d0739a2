#include "imaging/crosstalk.h"

#include <algorithm>
#include <cstdlib>

namespace pipeline {

PIPELINE_HOT void CorrectCrosstalk(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag) {
    const int h = p.height;
    const int w = p.width;
    const ptrdiff_t sw = w;
    // After re-unifying, the three planes hold the same value at every pixel, so the
    // gain and the kernel are computed once, on the red plane, and copied.
    int32_t* v = p.red;
    for (int r = 0; r < h; ++r) {
        int32_t* row = v + r * sw;
        const int32_t* own_g = p.green + r * sw;
        const int32_t* own_b = p.blue + r * sw;
        // Red sites keep their red; green and blue sites take their own plane's value.
        if ((r & 1) == 0) {
            for (int c = 1; c < w; c += 2) row[c] = own_g[c];
        } else {
            for (int c = 0; c < w; c += 2) row[c] = own_g[c];
            for (int c = 1; c < w; c += 2) row[c] = own_b[c];
        }
    }
    const size_t n = p.Count();
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<int32_t>(static_cast<int64_t>(v[i]) * 11 / 10);

    if (h >= 3 && w >= 3) {
        const ptrdiff_t iw = w - 2;
        scratch.resize(static_cast<size_t>(h - 2) * static_cast<size_t>(iw));
        int32_t* out = scratch.data();
        for (int r = 1; r <= h - 2; ++r) {
            const int32_t* up = v + (r - 1) * sw;
            const int32_t* mid = up + sw;
            const int32_t* down = mid + sw;
            int32_t* o = out + (r - 1) * iw - 1;
            for (int c = 1; c <= w - 2; ++c) {
                const int64_t e = static_cast<int64_t>(up[c]) + down[c] + mid[c - 1] + mid[c + 1];
                const int64_t d =
                    static_cast<int64_t>(up[c - 1]) + up[c + 1] + down[c - 1] + down[c + 1];
                o[c] = TruncInt((-0.05 * static_cast<double>(e) - 0.01 * static_cast<double>(d)) +
                                1.24 * mid[c]);
            }
        }
        for (int r = 1; r <= h - 2; ++r) {
            const int32_t* o = out + (r - 1) * iw - 1;
            int32_t* row = v + r * sw;
            for (int c = 1; c <= w - 2; ++c) row[c] = Clamp(o[c], 0, 4095);
        }
    }
    std::copy_n(v, n, p.green);
    std::copy_n(v, n, p.blue);
    diag.Append("NOISE - CROSSTALK 1\n");
}

PIPELINE_HOT void BalanceGreens(const Planes& p, double strength, std::vector<int32_t>& scratch,
                                DiagText& diag) {
    const int h = p.height;
    const int w = p.width;
    const ptrdiff_t sw = w;
    scratch.resize(p.Count());
    int32_t* out = scratch.data();
    int32_t* g = p.green;
    for (int r = 1; r <= h - 2; ++r) {
        for (int c = (r & 1) != 0 ? 2 : 1; c <= w - 2; c += 2) {
            const int32_t* x = g + r * sw + c;
            const int64_t d0 = x[-sw - 1], d1 = x[-sw + 1], d2 = x[sw - 1], d3 = x[sw + 1];
            const int64_t a = (d0 + d1 + d2 + d3) / 4;
            const int64_t d =
                std::llabs(d0 - a) + std::llabs(d1 - a) + std::llabs(d2 - a) + std::llabs(d3 - a);
            const int64_t t = TruncInt64(strength * static_cast<double>(a));
            double u;
            if (d < t)
                u = 0.5;
            else if (d < 2 * t)
                u = 0.5 + 0.5 * static_cast<double>(d - t) / static_cast<double>(t);
            else
                u = 1.0;
            out[r * sw + c] =
                TruncInt(static_cast<double>(a) * (1 - u) + u * static_cast<double>(x[0]));
        }
    }
    for (int r = 1; r <= h - 2; ++r)
        for (int c = (r & 1) != 0 ? 2 : 1; c <= w - 2; c += 2) g[r * sw + c] = out[r * sw + c];
    ClampAll(p, 0, 4095);
    diag.Append("PICNIC 1\n");
}

}  // namespace pipeline
