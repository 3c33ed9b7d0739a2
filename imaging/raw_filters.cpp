#include "imaging/raw_filters.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace pipeline {

namespace {

// Marks the stars of row r of the normalised mosaic: a centre above 1.5 times the
// largest of the 24 other pixels of its 5x5 window (at least 0), or with 1.5 times
// itself below their smallest (at most 4095). `T` is the width of the test's
// arithmetic: int32 when every normalised value lies within +-2^29, else int64.
// Returns whether the row has a star; `star[c]` marks them for c = 2..w-3.
template <typename T>
PIPELINE_HOT bool MarkStars(const int32_t* __restrict norm, int r, int w, int32_t* __restrict hi5,
                            int32_t* __restrict lo5, int32_t* __restrict hi4,
                            int32_t* __restrict lo4, uint8_t* __restrict star) {
    const ptrdiff_t sw = w;
    const int32_t* __restrict r0 = norm + (r - 2) * sw;
    const int32_t* __restrict r1 = r0 + sw;
    const int32_t* __restrict centre = r1 + sw;
    const int32_t* __restrict r3 = centre + sw;
    const int32_t* __restrict r4 = r3 + sw;
    // Per column, the extremes of five rows and of the four rows around the centre.
    for (int c = 0; c < w; ++c) {
        const int32_t a = std::max(std::max(r0[c], r1[c]), std::max(r3[c], r4[c]));
        const int32_t b = std::min(std::min(r0[c], r1[c]), std::min(r3[c], r4[c]));
        hi4[c] = a;
        lo4[c] = b;
        hi5[c] = std::max(a, centre[c]);
        lo5[c] = std::min(b, centre[c]);
    }
    uint8_t any = 0;
    for (int c = 2; c <= w - 3; ++c) {
        const int32_t mx =
            std::max(std::max(std::max(hi5[c - 2], hi5[c - 1]), std::max(hi5[c + 1], hi5[c + 2])),
                     std::max(hi4[c], 0));
        const int32_t mn =
            std::min(std::min(std::min(lo5[c - 2], lo5[c - 1]), std::min(lo5[c + 1], lo5[c + 2])),
                     std::min(lo4[c], 4095));
        const T v = centre[c];
        // trunc(1.5 * x) is x + x / 2 for every int.
        const uint8_t hit = (v > T{mx} + mx / 2) | (v + v / 2 < mn);
        star[c] = hit;
        any |= hit;
    }
    return any != 0;
}

}  // namespace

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
    // the extremes of five rows and of the four rows around the centre, and the
    // row's star marks.
    const size_t wz = static_cast<size_t>(std::max(w, 0));
    scratch.resize(4 * wz + n + 5 * wz);
    // First the factor of every column of an even and of an odd row, as doubles
    // in the (suitably aligned) start of the scratch.
    static_assert(alignof(std::max_align_t) % alignof(double) == 0);
    double* factor = reinterpret_cast<double*>(scratch.data());
    for (int c = 0; c < w; ++c) {
        // Even rows: red, green, red ...; odd rows: green, blue, green ...
        ::new (static_cast<void*>(factor + c)) double((c & 1) != 0 ? kg : 1.0);
        ::new (static_cast<void*>(factor + w + c)) double((c & 1) != 0 ? kb : kg);
    }
    factor = std::launder(factor);
    int32_t* norm = scratch.data() + 4 * wz;
    int32_t* hi5 = norm + n;
    int32_t* lo5 = hi5 + wz;
    int32_t* hi4 = lo5 + wz;
    int32_t* lo4 = hi4 + wz;
    uint8_t* star = reinterpret_cast<uint8_t*>(lo4 + wz);
    // With finite factors (the sums are whole numbers, so only a zero sum makes
    // one infinite) every product is finite and converts without the NaN check.
    const bool finite = std::isfinite(kg) && std::isfinite(kb);
    int32_t lo = 0, hi = 0;
    for (int r = 0; r < h; ++r) {
        const int32_t* __restrict in = mosaic + r * sw;
        int32_t* __restrict out = norm + r * sw;
        const double* __restrict f = factor + (r & 1) * sw;
        if (finite) {
            for (int c = 0; c < w; ++c) out[c] = TruncFinite(f[c] * in[c]);
            for (int c = 0; c < w; ++c) {
                lo = std::min(lo, out[c]);
                hi = std::max(hi, out[c]);
            }
        } else {
            for (int c = 0; c < w; ++c) out[c] = TruncInt(f[c] * in[c]);
            lo = INT32_MIN;
        }
    }
    const bool narrow = lo >= -(1 << 29) && hi <= (1 << 29);

    for (int r = 2; r <= h - 3; ++r) {
        const bool any = narrow ? MarkStars<int32_t>(norm, r, w, hi5, lo5, hi4, lo4, star)
                                : MarkStars<int64_t>(norm, r, w, hi5, lo5, hi4, lo4, star);
        if (!any) continue;
        // Replacements read the mosaic as earlier ones in raster order left it.
        for (int c = 2; c <= w - 3; ++c) {
            if (star[c] == 0) continue;
            const ptrdiff_t at = r * sw + c;
            const int32_t* red = p.red;
            const int32_t avg =
                static_cast<int32_t>((static_cast<int64_t>(red[at - 2 * sw]) + red[at + 2 * sw] +
                                      red[at - 2] + red[at + 2]) /
                                     4);
            p.red[at] = avg;
            p.green[at] = avg;
            p.blue[at] = avg;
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

// The same filter for planes whose values all lie within +-kNarrow, with a ceiling
// below 2^31 and a base below 2^50: every spread, mean, sum and limit then fits an
// int32 and 1.5 * smin + ta is exact in the integers, so the results equal
// FilterPlane's.
//
// In raster order a site reads the new values of the sites before it: the rows
// above are final when a row starts, but its left neighbours change along the
// row. So the estimates that do not look sideways are computed for the whole
// row first, in loops the vectoriser takes, and only the sideways ones stay in
// the serial walk along the row, which keeps its last two results in registers.
constexpr int32_t kNarrow = 8191;

// Columns of a row whose estimates are computed ahead of the walk at a time: the
// block stays in the first-level cache and is addressed at fixed offsets.
constexpr int kBlock = 64;

// The estimates that do not look sideways, for n <= kBlock columns from `centre`:
// per direction (vertical, then the two diagonals) the spread and mean of the
// two-point and the four-point estimate, and their least spread. They read the
// rows above (final) and below (original) and the sites themselves, which the
// walk has not reached yet. The columns between the sites (other colours'
// values, in range too) are computed along with them so that the loops run on
// whole vectors; the walk reads only the sites'.
template <int kDirections>
struct BlockEstimates {
    int32_t spread[2 * kDirections][kBlock];
    int32_t mean[2 * kDirections][kBlock];
    int32_t least[kBlock];
};

template <int kDirections>
PIPELINE_HOT void EstimateBlock(const int32_t* __restrict centre, ptrdiff_t sw, int n,
                                BlockEstimates<kDirections>& e) {
    const ptrdiff_t steps[3] = {2 * sw, sw + 1, sw - 1};
    int32_t* __restrict least = e.least;
    for (int i = 0; i < n; ++i) least[i] = INT32_MAX;
    for (int k = 0; k < kDirections; ++k) {
        const ptrdiff_t s = steps[k];
        int32_t* __restrict two_spread = e.spread[2 * k];
        int32_t* __restrict four_spread = e.spread[2 * k + 1];
        int32_t* __restrict two_mean = e.mean[2 * k];
        int32_t* __restrict four_mean = e.mean[2 * k + 1];
        for (int i = 0; i < n; ++i) {
            const int32_t x = centre[i];
            const int32_t a = centre[i - s], b = centre[i + s];
            const int32_t d = centre[i - 2 * s], f = centre[i + 2 * s];
            const int32_t two = (a - x) * (a - x) + (b - x) * (b - x);
            const int32_t two_s = two >> 1;
            const int32_t four_s = (two + (d - x) * (d - x) + (f - x) * (f - x)) >> 2;
            two_spread[i] = two_s;
            four_spread[i] = four_s;
            two_mean[i] = (a + b) / 2;
            four_mean[i] = (a + b + d + f) / 4;
            const int32_t m = two_s < four_s ? two_s : four_s;
            least[i] = least[i] < m ? least[i] : m;
        }
    }
}

// Quotient of a sum of at most nine narrow values by 1..9, truncated toward zero:
// multiplication by ceil(2^32 / used) and a shift, exact for |sum| < 2^17.
inline int32_t DivideSmall(int32_t sum, int used) {
    static constexpr int64_t kReciprocal[10] = {0,          4294967296, 2147483648, 1431655766,
                                                1073741824, 858993460,  715827883,  613566757,
                                                536870912,  477218589};
    const int64_t magnitude = sum < 0 ? -int64_t{sum} : sum;
    const int32_t q = static_cast<int32_t>((magnitude * kReciprocal[used]) >> 32);
    return sum < 0 ? -q : q;
}

template <bool kGreen, typename FirstCol>
void FilterPlaneNarrow(int32_t* plane, int h, int w, int64_t ta, int64_t tb, FirstCol first_col) {
    constexpr int kDirections = kGreen ? 3 : 1;
    const ptrdiff_t sw = w;
    BlockEstimates<kDirections> e;
    for (int r = 4; r <= h - 5; ++r) {
        int c = first_col(r);
        if (c < 0) continue;
        while (c < 4) c += 2;
        if (c > w - 5) continue;
        int32_t* row = plane + r * sw;
        // The walk; `left` and `left2` are the new values two and four columns back.
        int32_t left = row[c - 2], left2 = row[c - 4];
        for (int start = c; start <= w - 5; start += kBlock) {
            const int n = std::min(kBlock, w - 4 - start);
            EstimateBlock<kDirections>(row + start, sw, n, e);
            for (int i = 0; i < n; i += 2) {
                const int32_t x = row[start + i];
                const int32_t right = row[start + i + 2], right2 = row[start + i + 4];
                const int32_t da = left - x, db = right - x, dd = left2 - x, de = right2 - x;
                const int32_t two_h = da * da + db * db;
                const int32_t two = two_h >> 1;
                const int32_t four = (two_h + dd * dd + de * de) >> 2;
                const int32_t smin = std::min(e.least[i], std::min(two, four));
                const int32_t lim =
                    static_cast<int32_t>(std::min(int64_t{smin} + (smin >> 1) + ta, tb));
                int32_t sum = x;
                int used = 1;
                auto take = [&](int32_t spread, int32_t mean) {
                    const bool t = spread < lim;
                    sum += t ? mean : 0;
                    used += t ? 1 : 0;
                };
                take(two, (left + right) / 2);
                take(four, (left + right + left2 + right2) / 4);
                for (int k = 0; k < 2 * kDirections; ++k) take(e.spread[k][i], e.mean[k][i]);
                const int32_t v = DivideSmall(sum, used);
                row[start + i] = v;
                left2 = left;
                left = v;
            }
        }
    }
}

// Filters one plane, on the narrow path when its values and thresholds allow.
template <bool kGreen, typename FirstCol>
void FilterOnePlane(int32_t* plane, int h, int w, int64_t ta, int64_t tb, FirstCol first_col) {
    // The limit then fits an int32 too.
    if (ta < (int64_t{1} << 50) && tb <= INT32_MAX &&
        WithinRange(plane, static_cast<size_t>(h) * static_cast<size_t>(w), -kNarrow, kNarrow))
        FilterPlaneNarrow<kGreen>(plane, h, w, ta, tb, first_col);
    else
        FilterPlane<kGreen>(plane, h, w, ta, tb, first_col);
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
        FilterOnePlane<true>(p.green, h, w, threshold(base), threshold(cap),
                             [](int r) { return (r & 1) != 0 ? 0 : 1; });
        FilterOnePlane<false>(p.red, h, w, threshold(base), threshold(cap),
                              [](int r) { return (r & 1) != 0 ? -1 : 0; });
        FilterOnePlane<false>(p.blue, h, w, threshold(3 * int64_t{base}),
                              threshold(3 * int64_t{cap}),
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

namespace {

// The frame filter's smoothing of the four-pixel bands.
void SmoothBands(const Planes& p, int gain_shift, double frame_rate, int strength,
                 std::vector<int32_t>& scratch) {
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
}

}  // namespace

void FilterFrameBorder(const Planes& p, int gain_shift, double frame_rate, int strength,
                       std::vector<int32_t>& scratch, DiagText& diag) {
    SmoothBands(p, gain_shift, frame_rate, strength, scratch);
    ClampAll(p, 0, 4095);
    diag.Append("NOISE - FRAME 1\n");
}

void FilterFrameBorderUnlimited(const Planes& p, int gain_shift, double frame_rate, int strength,
                                std::vector<int32_t>& scratch, DiagText& diag) {
    SmoothBands(p, gain_shift, frame_rate, strength, scratch);
    diag.Append("NOISE - FRAME 1\n");
}

}  // namespace pipeline
