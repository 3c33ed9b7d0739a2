#include "imaging/crosstalk.h"

#include <algorithm>
#include <cstdlib>

namespace pipeline {

void CorrectCrosstalk(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag) {
    const int h = p.height;
    const int w = p.width;
    const ptrdiff_t sw = w;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const ptrdiff_t at = r * sw + c;
            const int32_t v = PlaneOf(p, SiteAt(r, c))[at];
            p.red[at] = v;
            p.green[at] = v;
            p.blue[at] = v;
        }
    }
    int32_t* planes[3] = {p.red, p.green, p.blue};
    for (int32_t* plane : planes)
        for (size_t i = 0; i < p.Count(); ++i)
            plane[i] = static_cast<int32_t>(static_cast<int64_t>(plane[i]) * 11 / 10);

    if (h >= 3 && w >= 3) {
        const ptrdiff_t iw = w - 2;
        const size_t inner = static_cast<size_t>(h - 2) * static_cast<size_t>(iw);
        scratch.resize(3 * inner);
        for (int k = 0; k < 3; ++k) {
            const int32_t* v = planes[k];
            int32_t* out = scratch.data() + k * inner;
            for (int r = 1; r <= h - 2; ++r) {
                for (int c = 1; c <= w - 2; ++c) {
                    const int32_t* x = v + r * sw + c;
                    const int64_t e = static_cast<int64_t>(x[-sw]) + x[sw] + x[-1] + x[1];
                    const int64_t d =
                        static_cast<int64_t>(x[-sw - 1]) + x[-sw + 1] + x[sw - 1] + x[sw + 1];
                    out[(r - 1) * iw + c - 1] =
                        TruncInt((-0.05 * static_cast<double>(e) - 0.01 * static_cast<double>(d)) +
                                 1.24 * x[0]);
                }
            }
        }
        for (int k = 0; k < 3; ++k) {
            const int32_t* out = scratch.data() + k * inner;
            for (int r = 1; r <= h - 2; ++r)
                for (int c = 1; c <= w - 2; ++c)
                    planes[k][r * sw + c] = Clamp(out[(r - 1) * iw + c - 1], 0, 4095);
        }
    }
    diag.Append("NOISE - CROSSTALK 1\n");
}

void BalanceGreens(const Planes& p, double strength, std::vector<int32_t>& scratch,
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
