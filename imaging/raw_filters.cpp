#include "imaging/raw_filters.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pipeline {

PIPELINE_HOT void KillRawStars(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag) {
    const int h = p.height;
    const int w = p.width;
    const ptrdiff_t sw = w;
    const size_t n = p.Count();
    if (n > 2000 && (p.red[2000] != p.green[2000] || p.red[2000] != p.blue[2000]))
        std::fputs("StarKillerRGB error: non-equal components!\n", stdout);

    const int32_t* mosaic = p.red;
    double sum_r = 1.0, sum_g = 1.0, sum_b = 1.0;
    if (h > 4 && w > 4) {
        for (int i = 0; i < (h + 3) / 8; ++i) {
            for (int j = 0; j < (w + 3) / 8; ++j) {
                sum_r += mosaic[(2 + 8 * i) * sw + 2 + 8 * j];
                sum_g += mosaic[(2 + 8 * i) * sw + 3 + 8 * j];
                sum_b += mosaic[(3 + 8 * i) * sw + 3 + 8 * j];
            }
        }
    }
    const double kg = sum_r / sum_g;
    const double kb = sum_r / sum_b;

    // The normalised copy covers the whole frame, so the detection window never
    // reads stale scratch at the edges of the scanned area. Behind it: per column,
    // the extremes of five rows and of the four rows around the centre.
    const size_t wz = static_cast<size_t>(std::max(w, 0));
    scratch.resize(n + 4 * wz);
    int32_t* norm = scratch.data();
    int32_t* hi5 = norm + n;
    int32_t* lo5 = hi5 + wz;
    int32_t* hi4 = lo5 + wz;
    int32_t* lo4 = hi4 + wz;
    for (int r = 0; r < h; ++r) {
        const int32_t* in = mosaic + r * sw;
        int32_t* out = norm + r * sw;
        // Even rows: red, green, red ...; odd rows: green, blue, green ...
        const double first = (r & 1) != 0 ? kg : 1.0;
        const double second = (r & 1) != 0 ? kb : kg;
        for (int c = 0; c < w; c += 2) out[c] = first == 1.0 ? in[c] : TruncInt(first * in[c]);
        for (int c = 1; c < w; c += 2) out[c] = TruncInt(second * in[c]);
    }

    for (int r = 2; r <= h - 3; ++r) {
        const int32_t* rows[5] = {norm + (r - 2) * sw, norm + (r - 1) * sw, norm + r * sw,
                                  norm + (r + 1) * sw, norm + (r + 2) * sw};
        for (int c = 0; c < w; ++c) {
            const int32_t a =
                std::max(std::max(rows[0][c], rows[1][c]), std::max(rows[3][c], rows[4][c]));
            const int32_t b =
                std::min(std::min(rows[0][c], rows[1][c]), std::min(rows[3][c], rows[4][c]));
            hi4[c] = a;
            lo4[c] = b;
            hi5[c] = std::max(a, rows[2][c]);
            lo5[c] = std::min(b, rows[2][c]);
        }
        const int32_t* centre = rows[2];
        for (int c = 2; c <= w - 3; ++c) {
            // Maximum from 0 and minimum from 4095 over the 24 other pixels.
            const int32_t mx = std::max(
                std::max(std::max(hi5[c - 2], hi5[c - 1]), std::max(hi5[c + 1], hi5[c + 2])),
                std::max(hi4[c], 0));
            const int32_t mn = std::min(
                std::min(std::min(lo5[c - 2], lo5[c - 1]), std::min(lo5[c + 1], lo5[c + 2])),
                std::min(lo4[c], 4095));
            const int64_t v = centre[c];
            // trunc(1.5 * x) is x + x / 2 for every int.
            if (v > int64_t{mx} + mx / 2 || v + v / 2 < mn) {
                const ptrdiff_t at = r * sw + c;
                const int32_t* red = p.red;
                const int32_t avg =
                    static_cast<int32_t>((static_cast<int64_t>(red[at - 2 * sw]) +
                                          red[at + 2 * sw] + red[at - 2] + red[at + 2]) /
                                         4);
                p.red[at] = avg;
                p.green[at] = avg;
                p.blue[at] = avg;
            }
        }
    }
    diag.Append("STAR RAW RGB 1\n");
}

namespace {

struct Estimate {
    int64_t mean;
    int64_t spread;
};

inline Estimate TwoPoint(const int32_t* c, ptrdiff_t s) {
    const int64_t x = c[0];
    const int64_t a = c[-s], b = c[s];
    return {(a + b) / 2, ((a - x) * (a - x) + (b - x) * (b - x)) / 2};
}

inline Estimate FourPoint(const int32_t* c, ptrdiff_t s) {
    const int64_t x = c[0];
    const int64_t a = c[-2 * s], b = c[2 * s], d = c[-s], e = c[s];
    return {(a + b + d + e) / 4,
            ((a - x) * (a - x) + (b - x) * (b - x) + (d - x) * (d - x) + (e - x) * (e - x)) / 4};
}

}  // namespace

namespace {

// Filters one plane's sites of the band rows 4..h-5, columns 4..w-5, in raster order.
// `first_col(r)` is the plane's first column of row r (sites repeat every 2 columns),
// or -1 when the row holds none of its sites.
template <bool kGreen, typename FirstCol>
void FilterPlane(int32_t* plane, int h, int w, int64_t ta, int64_t tb, FirstCol first_col) {
    const ptrdiff_t sw = w;
    for (int r = 4; r <= h - 5; ++r) {
        int c = first_col(r);
        if (c < 0) continue;
        while (c < 4) c += 2;
        for (; c <= w - 5; c += 2) {
            int32_t* centre = plane + r * sw + c;
            Estimate e[8];
            constexpr int count = kGreen ? 8 : 4;
            if constexpr (kGreen) {
                e[0] = TwoPoint(centre, 2);
                e[1] = TwoPoint(centre, 2 * sw);
                e[2] = TwoPoint(centre, sw + 1);
                e[3] = TwoPoint(centre, sw - 1);
                e[4] = FourPoint(centre, 2);
                e[5] = FourPoint(centre, 2 * sw);
                e[6] = FourPoint(centre, sw + 1);
                e[7] = FourPoint(centre, sw - 1);
            } else {
                e[0] = TwoPoint(centre, 2);
                e[1] = TwoPoint(centre, 2 * sw);
                e[2] = FourPoint(centre, 2);
                e[3] = FourPoint(centre, 2 * sw);
            }
            int64_t smin = e[0].spread;
            for (int k = 1; k < count; ++k) smin = std::min(smin, e[k].spread);
            const int64_t lim =
                std::min(TruncInt64(1.5 * static_cast<double>(smin) + static_cast<double>(ta)), tb);
            int64_t sum = centre[0];
            int used = 1;
            for (int k = 0; k < count; ++k) {
                const bool take = e[k].spread < lim;
                sum += take ? e[k].mean : 0;
                used += take ? 1 : 0;
            }
            // Exact: |sum| is far below 2^53 and the divisor at most 9.
            centre[0] = static_cast<int32_t>(static_cast<double>(sum) / used);
        }
    }
}

}  // namespace

void FilterDirectional(const Planes& p, int noise_scale, int base, int cap, double level,
                       DiagText& diag) {
    // With K = 0 both thresholds are 0: no spread lies below the limit and nothing
    // changes. Otherwise the three planes are independent (each site reads only its
    // own colour), so each is filtered on its own, in raster order.
    if (noise_scale != 0) {
        const double q = 16.0 / noise_scale;
        auto threshold = [q](int64_t v) -> int64_t {
            const int64_t t = TruncInt(16.0 * static_cast<double>(v) / q);
            return t * t;
        };
        const int h = p.height, w = p.width;
        FilterPlane<true>(p.green, h, w, threshold(base), threshold(cap),
                          [](int r) { return (r & 1) != 0 ? 0 : 1; });
        FilterPlane<false>(p.red, h, w, threshold(base), threshold(cap),
                           [](int r) { return (r & 1) != 0 ? -1 : 0; });
        FilterPlane<false>(p.blue, h, w, threshold(3 * int64_t{base}), threshold(3 * int64_t{cap}),
                           [](int r) { return (r & 1) != 0 ? 1 : -1; });
    }
    diag.Append("NOISE - DIRECTIONAL %d\n", TruncInt(level * 100.0));
}

namespace {

// One border pixel from the five same-colour samples at -4, -2, 0, 2, 4 steps of `s`.
inline int32_t SmoothBorder(const int32_t* c, ptrdiff_t s, int64_t g) {
    const int32_t s0 = c[-4 * s], s1 = c[-2 * s], s2 = c[0], s3 = c[2 * s], s4 = c[4 * s];
    const int32_t v[5] = {s0, s1, s2, s3, s4};
    int64_t d = 0;
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) d += std::llabs(static_cast<int64_t>(v[i]) - v[j]);
    double outer, inner, centre;
    if (d < g) {
        outer = inner = centre = 0.2;
    } else if (d < 2 * g) {
        const double t = static_cast<double>(d - g) / static_cast<double>(g);
        outer = 0.2 - 0.1 * t;
        inner = 0.2;
        centre = 0.2 * (1 + t);
    } else if (d < 3 * g) {
        const double t = static_cast<double>(d - 2 * g) / static_cast<double>(g);
        outer = 0.1 - 0.1 * t;
        inner = 0.2 - 0.2 * t;
        centre = 0.4 + 0.6 * t;
    } else {
        outer = inner = 0.0;
        centre = 1.0;
    }
    return TruncInt(s0 * outer + inner * s1 + s2 * centre + outer * s4 + inner * s3);
}

}  // namespace

PIPELINE_HOT void FilterFrameBorder(const Planes& p, int gain_shift, double frame_rate,
                                    int strength, std::vector<int32_t>& scratch, DiagText& diag) {
    const int h = p.height;
    const int w = p.width;
    const ptrdiff_t sw = w;
    int64_t g = 0;
    if (frame_rate > 0.0 && gain_shift >= 0 && gain_shift <= 30)
        g = TruncInt64(static_cast<double>(1 << gain_shift) * 30.0 / frame_rate * 16.0 * strength) /
            16;
    scratch.resize(p.Count());
    int32_t* out = scratch.data();

    auto band_rows = [&](auto&& each) {
        for (int r = 0; r < 4 && r < h; ++r) each(r);
        for (int r = std::max(h - 4, 0); r < h; ++r) each(r);
    };
    auto band_cols = [&](auto&& each) {
        for (int c = 0; c < 4 && c < w; ++c) each(c);
        for (int c = std::max(w - 4, 0); c < w; ++c) each(c);
    };

    // Top and bottom bands, along the rows.
    band_rows([&](int r) {
        for (int c = 4; c <= w - 5; ++c) {
            const Site s = SiteAt(r, c);
            out[r * sw + c] =
                SmoothBorder(PlaneOf(p, s) + r * sw + c, 1, s == Site::Blue ? 2 * g : g);
        }
    });
    band_rows([&](int r) {
        for (int c = 4; c <= w - 5; ++c) PlaneOf(p, SiteAt(r, c))[r * sw + c] = out[r * sw + c];
    });
    // Left and right bands, along the columns, from the values above.
    band_cols([&](int c) {
        for (int r = 4; r <= h - 5; ++r) {
            const Site s = SiteAt(r, c);
            out[r * sw + c] =
                SmoothBorder(PlaneOf(p, s) + r * sw + c, sw, s == Site::Blue ? 2 * g : g);
        }
    });
    band_cols([&](int c) {
        for (int r = 4; r <= h - 5; ++r) PlaneOf(p, SiteAt(r, c))[r * sw + c] = out[r * sw + c];
    });

    ClampAll(p, 0, 4095);
    diag.Append("NOISE - FRAME 1\n");
}

}  // namespace pipeline
