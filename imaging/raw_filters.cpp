#include "imaging/raw_filters.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pipeline {

namespace {

// The extremes of the 5x5 windows of row r of the normalised mosaic: per column,
// the extremes of the five rows and of the four rows around the centre row.
struct WindowColumns {
    int32_t* hi5;
    int32_t* lo5;
    int32_t* hi4;
    int32_t* lo4;
};

// A centre above 1.5 times the largest of the 24 other pixels of its 5x5 window
// (at least 0), or with 1.5 times itself below their smallest (at most 4095), is a
// star. `T` is the width of the test's arithmetic: int32 when every normalised
// value lies within +-2^29, else int64.
template <typename T>
inline bool IsStar(const int32_t* __restrict hi5, const int32_t* __restrict lo5,
                   const int32_t* __restrict hi4, const int32_t* __restrict lo4, int32_t centre,
                   int c) {
    const int32_t mx =
        std::max(std::max(std::max(hi5[c - 2], hi5[c - 1]), std::max(hi5[c + 1], hi5[c + 2])),
                 std::max(hi4[c], 0));
    const int32_t mn =
        std::min(std::min(std::min(lo5[c - 2], lo5[c - 1]), std::min(lo5[c + 1], lo5[c + 2])),
                 std::min(lo4[c], 4095));
    const T v = centre;
    // trunc(1.5 * x) is x + x / 2 for every int; mx is not negative.
    return (v > T{mx} + (mx >> 1)) | (v + v / 2 < mn);
}

// Fills the window extremes of the row `rows[2]` from the five rows around it and
// returns whether the row has a star in columns 2..w-3.
template <typename T>
PIPELINE_HOT bool RowHasStar(const int32_t* __restrict r0, const int32_t* __restrict r1,
                             const int32_t* __restrict centre, const int32_t* __restrict r3,
                             const int32_t* __restrict r4, int w, WindowColumns x) {
    int32_t* __restrict hi5 = x.hi5;
    int32_t* __restrict lo5 = x.lo5;
    int32_t* __restrict hi4 = x.hi4;
    int32_t* __restrict lo4 = x.lo4;
    for (int c = 0; c < w; ++c) {
        const int32_t a = std::max(std::max(r0[c], r1[c]), std::max(r3[c], r4[c]));
        const int32_t b = std::min(std::min(r0[c], r1[c]), std::min(r3[c], r4[c]));
        hi4[c] = a;
        lo4[c] = b;
        hi5[c] = std::max(a, centre[c]);
        lo5[c] = std::min(b, centre[c]);
    }
    // Only whether the row has one: rows with stars are rare, and find them again.
    int32_t any = 0;  // an int: the vectoriser takes no reduction of bools
    for (int c = 2; c <= w - 3; ++c)
        any |= static_cast<int32_t>(IsStar<T>(hi5, lo5, hi4, lo4, centre[c], c));
    return any != 0;
}

// Whether row `centre` may have a star in columns 2..w-3, from its own row only:
// the four pixels left and right of a centre are among the 24 of its window, so a
// centre that passes neither test against them passes neither against all 24.
// Rows without a candidate (nearly all of them) skip the window's extremes.
template <typename T>
PIPELINE_HOT bool RowMayHaveStar(const int32_t* __restrict centre, int w) {
    int32_t any = 0;  // an int: the vectoriser takes no reduction of bools
    for (int c = 2; c <= w - 3; ++c) {
        const int32_t mx = std::max(std::max(std::max(centre[c - 2], centre[c - 1]),
                                             std::max(centre[c + 1], centre[c + 2])),
                                    0);
        const int32_t mn = std::min(std::min(std::min(centre[c - 2], centre[c - 1]),
                                             std::min(centre[c + 1], centre[c + 2])),
                                    4095);
        const T v = centre[c];
        any |= static_cast<int32_t>((v > T{mx} + (mx >> 1)) | (v + v / 2 < mn));
    }
    return any != 0;
}

// Normalises one mosaic row with the factors of its columns; true when every
// result lies within +-2^29 (the star test's int32 arithmetic is exact there).
// `bound` is 2^29 / (the largest |factor|): inputs within it give products within
// +-2^29, which convert without limits.
PIPELINE_HOT bool NormaliseRow(const int32_t* __restrict in, const double* __restrict f, int w,
                               bool finite, int32_t bound, int32_t* __restrict out) {
    if (finite && WithinRange(in, static_cast<size_t>(w), -bound, bound)) {
        for (int c = 0; c < w; ++c) out[c] = static_cast<int32_t>(f[c] * in[c]);
        return true;
    }
    int32_t lo = 0, hi = 0;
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
    return lo >= -(1 << 29) && hi <= (1 << 29);
}

// Room of at least n values without clearing what is kept: the stages share one
// scratch, and each writes what it reads.
int32_t* Room(std::vector<int32_t>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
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
    if (h < 5 || w < 5) {
        diag.Append("STAR RAW RGB 1\n");
        return;
    }

    // The normalised mosaic is needed only for the five rows of the detection
    // window, so it lives in a ring of five rows: row r + 2 is normalised when the
    // scan reaches row r, before any replacement can reach it (replacements change
    // only the row being scanned). Behind the ring: per column, the extremes of
    // five rows and of the four rows around the centre.
    const size_t wz = static_cast<size_t>(w);
    int32_t* room = Room(scratch, 4 * wz + 5 * wz + 4 * wz);
    // First the factor of every column of an even and of an odd row, as doubles
    // in the (suitably aligned) start of the scratch.
    static_assert(alignof(std::max_align_t) % alignof(double) == 0);
    double* factor = reinterpret_cast<double*>(room);
    for (int c = 0; c < w; ++c) {
        // Even rows: red, green, red ...; odd rows: green, blue, green ...
        ::new (static_cast<void*>(factor + c)) double((c & 1) != 0 ? kg : 1.0);
        ::new (static_cast<void*>(factor + w + c)) double((c & 1) != 0 ? kb : kg);
    }
    factor = std::launder(factor);
    int32_t* ring = room + 4 * wz;
    int32_t* hi5 = ring + 5 * wz;
    int32_t* lo5 = hi5 + wz;
    int32_t* hi4 = lo5 + wz;
    int32_t* lo4 = hi4 + wz;
    // With finite factors (the sums are whole numbers, so only a zero sum makes
    // one infinite) every product is finite and converts without the NaN check.
    const bool finite = std::isfinite(kg) && std::isfinite(kb);
    const double largest = std::max({1.0, std::fabs(kg), std::fabs(kb)});
    const auto bound = static_cast<int32_t>(std::ldexp(1.0, 29) / largest);
    // Whether each ring row is narrow: a window of narrow rows takes the int32 test.
    bool narrow_row[5] = {};
    auto normalise = [&](int r) {
        narrow_row[r % 5] = NormaliseRow(mosaic + r * sw, factor + (r & 1) * sw, w, finite, bound,
                                         ring + (r % 5) * sw);
    };
    for (int r = 0; r < 4; ++r) normalise(r);

    for (int r = 2; r <= h - 3; ++r) {
        normalise(r + 2);
        const int32_t* rows[5];
        for (int k = 0; k < 5; ++k) rows[k] = ring + ((r - 2 + k) % 5) * sw;
        const bool narrow =
            narrow_row[0] && narrow_row[1] && narrow_row[2] && narrow_row[3] && narrow_row[4];
        if (!(narrow ? RowMayHaveStar<int32_t>(rows[2], w) : RowMayHaveStar<int64_t>(rows[2], w)))
            continue;
        const WindowColumns x{hi5, lo5, hi4, lo4};
        const bool any =
            narrow ? RowHasStar<int32_t>(rows[0], rows[1], rows[2], rows[3], rows[4], w, x)
                   : RowHasStar<int64_t>(rows[0], rows[1], rows[2], rows[3], rows[4], w, x);
        if (!any) continue;
        // Replacements read the mosaic as earlier ones in raster order left it.
        const int32_t* centre = rows[2];
        for (int c = 2; c <= w - 3; ++c) {
            const bool star = narrow ? IsStar<int32_t>(hi5, lo5, hi4, lo4, centre[c], c)
                                     : IsStar<int64_t>(hi5, lo5, hi4, lo4, centre[c], c);
            if (!star) continue;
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

// A plane's sites as a grid: the plane row of grid row i, and per row the first
// site column and its grid column.
struct SiteGrid {
    int row0, row_step, col0;
    bool green;
    int Row(int i) const { return row0 + row_step * i; }
    bool Holds(int r) const { return (r - row0) % row_step == 0; }
    int FirstCol(int r) const { return green ? (r + 1) & 1 : col0; }
    int FirstU(int r) const { return green ? r >> 1 : 0; }
};

// Filters one plane's sites of the rows from..to within the band rows 4..h-5,
// columns 4..w-5, in raster order.
template <bool kGreen>
void FilterPlane(int32_t* plane, int h, int w, int64_t ta, int64_t tb, SiteGrid grid, int from,
                 int to) {
    const ptrdiff_t sw = w;
    for (int r = std::max(from, 4); r <= std::min(to, h - 5); ++r) {
        if (!grid.Holds(r)) continue;
        int c = grid.FirstCol(r);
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
// int32 (spreads stay below 2^31 for differences up to 2 * kNarrow), so the results
// equal FilterPlane's.
//
// In raster order a site reads the new values of the sites before it and the old
// ones of the sites after it, which makes each row one long serial chain. But a
// site reads only the rows a few columns ahead of it, so several rows can move at
// once on a skewed front: a plane's sites are taken as a grid (grid row i, grid
// column u) in which every estimate reads a fixed (row, column) offset, and grid
// row i0 + j is walked at column t - j in step t. Every neighbour earlier in
// raster order then lies in an earlier step, every later one in a later step, so
// the kLanes rows of a step are independent and go through one vector loop. The
// rows are copied into a band buffer whose line t holds the sites of step t side
// by side, which makes each neighbour a fixed offset in the buffer.
constexpr int32_t kNarrow = 8191;

// Rows walked at once, and the rows above and below them that they read.
constexpr int kLanes = 16;
constexpr int kMargin = 4;
// One line of the band buffer: one 64-byte cache line.
constexpr int kStride = kLanes + 2 * kMargin;
// Lines before and after the walked steps that the estimates of a step may read.
constexpr int kReach = 6;

// Buffer offset of the grid neighbour (dr, du): grid row + dr is lane + dr, and
// its column u + du is walked in step t + du + dr.
constexpr ptrdiff_t GridStep(int dr, int du) {
    return ptrdiff_t{du + dr} * kStride + dr;
}
// Red and blue sites: grid rows are every other plane row, grid columns every
// other column; the steps are along the row and along the column.
constexpr ptrdiff_t kSideSteps[2] = {GridStep(0, 1), GridStep(1, 0)};
// Green sites: grid row = plane row, grid column u = (c + r - 1) / 2 (a green site
// has r + c odd), so the sheared grid keeps every direction at a fixed offset:
// two columns right (0, 1), two rows down (2, 1), down-right (1, 1), down-left (1, 0).
constexpr ptrdiff_t kGreenSteps[4] = {GridStep(0, 1), GridStep(2, 1), GridStep(1, 1),
                                      GridStep(1, 0)};

// One int32 per walked row, and the same as floats. Groups of lanes go to helpers
// by reference: passed by value they would take a different calling convention in
// the baseline and the AVX2 versions of a loop.
constexpr int kGroup = 8;
typedef int32_t Lanes __attribute__((vector_size(kGroup * sizeof(int32_t))));
typedef float LanesF __attribute__((vector_size(kGroup * sizeof(float))));

inline void LoadLanes(Lanes& v, const int32_t* p) {
    std::memcpy(&v, p, sizeof v);
}
// The lane-wise least of `a` and `b`, into `a`.
inline void LeastOf(Lanes& a, const Lanes& b) {
    a = b < a ? b : a;
}

// Walks the steps first..last of a band: for each lane the site's estimates along
// each direction (two-point and four-point), the limit from the least spread, and
// the mean of the site and the estimates below the limit. `on_from`/`on_to` give
// each lane's steps that are sites of the filtered area; the others keep their
// values.
template <bool kGreen, bool kNonNegative>
PIPELINE_HOT void WalkBand(int32_t* band, int first, int last, const int32_t* on_from,
                           const int32_t* on_to, int32_t base, int32_t span) {
    constexpr int kDirections = kGreen ? 4 : 2;
    const Lanes span_v = Lanes{} + span;
    for (int t = first; t <= last; ++t) {
        // The groups of a step are independent: their chains overlap.
        for (int g = 0; g < kLanes; g += kGroup) {
            // Line 0 of the buffer is step first - kReach.
            int32_t* line = band + ptrdiff_t{t - first + kReach} * kStride + kMargin + g;
            Lanes x;
            LoadLanes(x, line);
            Lanes spread[2 * kDirections], mean[2 * kDirections];
            Lanes least = Lanes{} + INT32_MAX;
            for (int k = 0; k < kDirections; ++k) {
                const ptrdiff_t s = kGreen ? kGreenSteps[k] : kSideSteps[k];
                Lanes a, b, d, f;
                LoadLanes(a, line - s);
                LoadLanes(b, line + s);
                LoadLanes(d, line - 2 * s);
                LoadLanes(f, line + 2 * s);
                const Lanes two = (a - x) * (a - x) + (b - x) * (b - x);
                spread[2 * k] = two >> 1;
                spread[2 * k + 1] = (two + (d - x) * (d - x) + (f - x) * (f - x)) >> 2;
                // Quotients toward zero; a shift when no value is negative.
                if constexpr (kNonNegative) {
                    mean[2 * k] = (a + b) >> 1;
                    mean[2 * k + 1] = (a + b + d + f) >> 2;
                } else {
                    mean[2 * k] = (a + b) / 2;
                    mean[2 * k + 1] = (a + b + d + f) / 4;
                }
                LeastOf(least, spread[2 * k]);
                LeastOf(least, spread[2 * k + 1]);
            }
            // min(1.5 * smin + ta, tb) as ta' + min(1.5 * smin, tb - ta') with
            // ta' = min(ta, tb): the same value, and no sum beyond tb.
            Lanes lim = least + (least >> 1);
            LeastOf(lim, span_v);
            lim += base;
            Lanes sum = x, used = Lanes{} + 1;
            for (int k = 0; k < 2 * kDirections; ++k) {
                const Lanes take = spread[k] < lim;  // -1 or 0
                sum += mean[k] & take;
                used -= take;
            }
            // |sum| < 2^17: the float quotient lies within 2^-7 of the exact one, and
            // a quotient that is no integer is at least 1/9 from the next one, so its
            // truncation is the integer division's.
            const LanesF q =
                __builtin_convertvector(sum, LanesF) / __builtin_convertvector(used, LanesF);
            const Lanes v = __builtin_convertvector(q, Lanes);
            Lanes from, to;
            LoadLanes(from, on_from + g);
            LoadLanes(to, on_to + g);
            const Lanes step = Lanes{} + t;
            const Lanes out = ((step >= from) & (step <= to)) ? v : x;
            std::memcpy(line, &out, sizeof out);
        }
    }
}

// The band buffer in the caller's scratch, so that a second frame allocates nothing.
int32_t* BandBuffer(std::vector<int32_t>& buffer, size_t lines) {
    const size_t need = lines * kStride + kStride;
    if (buffer.size() < need) buffer.resize(need);
    // Lines on cache-line boundaries, so that no load of a lane group splits one.
    const auto at = reinterpret_cast<uintptr_t>(buffer.data());
    const uintptr_t aligned = (at + 63) & ~uintptr_t{63};
    return buffer.data() + (aligned - at) / sizeof(int32_t);
}

// A lane's row in the band: its sites (one every second plane column) and the
// band line of site 0, so that site k lies in line `line0` + k; `count` sites
// (0 for lanes beyond the plane).
struct LaneRow {
    const int32_t* sites;
    int line0;
    int count;
};

// Eight rows of eight values into eight columns, in place.
inline void Transpose8(Lanes v[8]) {
    Lanes t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = __builtin_shufflevector(v[k], v[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[k + 1] = __builtin_shufflevector(v[k], v[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int k = 0; k < 8; k += 4) {
        u[k] = __builtin_shufflevector(t[k], t[k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[k + 1] = __builtin_shufflevector(t[k], t[k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[k + 2] = __builtin_shufflevector(t[k + 1], t[k + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[k + 3] = __builtin_shufflevector(t[k + 1], t[k + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int k = 0; k < 4; ++k) {
        v[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        v[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// Fills the band's columns of eight lanes (from `column`, one column per lane) for
// lines 0..lines-1 with the lanes' sites, 0 where a line holds none, and widens
// lo..hi to every value written. Where all eight lanes have sites for eight lines
// in a row, those go through registers eight by eight: two loads per row take
// its next eight sites, and a transpose makes them eight band lines.
PIPELINE_HOT void CopyLanesIn(const LaneRow* lane, int32_t* column, int lines, int32_t& lo,
                              int32_t& hi) {
    // Blocks of eight lines that every lane fills, reading two values past each
    // site (within its row: the block ends a site before the row's last one).
    int from = 0, to = lines;
    for (int j = 0; j < 8; ++j) {
        from = std::max(from, lane[j].line0);
        to = std::min(to, lane[j].line0 + lane[j].count - 1);
    }
    const int blocks = to - from >= 8 ? (to - from) / 8 : 0;
    if (blocks == 0) from = to = 0;
    const int block_end = from + 8 * blocks;
    // Each lane's next site, from local pointers (stores to the band could
    // otherwise alias the lanes' fields).
    const int32_t* at[8] = {};
    for (int j = 0; j < 8 && blocks > 0; ++j) at[j] = lane[j].sites + 2 * (from - lane[j].line0);
    // The extremes start at 0: 0 lies within every range the walk is chosen by,
    // and the gaps hold 0 anyway.
    Lanes low = Lanes{}, high = Lanes{};
    for (int b = 0; b < blocks; ++b) {
        Lanes v[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            Lanes a, c;
            LoadLanes(a, at[j] + 16 * b);
            LoadLanes(c, at[j] + 16 * b + 8);
            v[j] = __builtin_shufflevector(a, c, 0, 2, 4, 6, 8, 10, 12, 14);
        }
        Transpose8(v);
        int32_t* out = column + ptrdiff_t{from + 8 * b} * kStride;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            LeastOf(low, v[k]);
            high = v[k] > high ? v[k] : high;
            std::memcpy(out + k * kStride, &v[k], sizeof v[k]);
        }
    }
    int32_t least = 0, most = 0;
    for (int k = 0; k < kGroup; ++k) {
        least = std::min(least, low[k]);
        most = std::max(most, high[k]);
    }
    // The lines before and after the blocks, lane by lane: sites where the lane
    // has them, 0 elsewhere.
    for (int j = 0; j < 8; ++j) {
        const int32_t* src = lane[j].sites;
        const int line0 = lane[j].line0;
        const int end = line0 + lane[j].count;  // past the lane's last site
        int32_t* c = column + j;
        auto fill = [&](int l0, int l1) {
            const int s0 = std::clamp(line0, l0, l1), s1 = std::clamp(end, s0, l1);
            for (int l = l0; l < s0; ++l) c[ptrdiff_t{l} * kStride] = 0;
            for (int l = s0; l < s1; ++l) {
                const int32_t v = src[2 * (l - line0)];
                least = std::min(least, v);
                most = std::max(most, v);
                c[ptrdiff_t{l} * kStride] = v;
            }
            for (int l = s1; l < l1; ++l) c[ptrdiff_t{l} * kStride] = 0;
        };
        fill(0, from);
        fill(block_end, lines);
    }
    lo = std::min(lo, least);
    hi = std::max(hi, most);
}

// A lane's filtered sites in the band: lines first..last, to its row's sites
// (site k from line `line0` + k).
struct LaneOut {
    int32_t* sites;
    int line0;
    int first, last;
};

// Writes the filtered sites of eight lanes (from `column`, one column per lane)
// back to their rows, leaving every other value of the rows as it is. Where all
// eight lanes have filtered sites for eight lines in a row, those go through
// registers: a transpose makes them eight sites per row, merged with the other
// colour's values between them.
PIPELINE_HOT void CopyLanesOut(const LaneOut* lane, const int32_t* column) {
    int from = INT32_MIN, to = INT32_MAX;
    for (int j = 0; j < 8; ++j) {
        from = std::max(from, lane[j].first);
        to = std::min(to, lane[j].last + 1);
    }
    const int blocks = to - from >= 8 ? (to - from) / 8 : 0;
    const int block_end = from + 8 * blocks;
    int32_t* at[8] = {};
    for (int j = 0; j < 8 && blocks > 0; ++j) at[j] = lane[j].sites + 2 * (from - lane[j].line0);
    for (int b = 0; b < blocks; ++b) {
        Lanes v[8];
        const int32_t* in = column + ptrdiff_t{from + 8 * b} * kStride;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) LoadLanes(v[k], in + k * kStride);
        Transpose8(v);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            int32_t* out = at[j] + 16 * b;
            Lanes a, c;
            LoadLanes(a, out);
            LoadLanes(c, out + 8);
            a = __builtin_shufflevector(v[j], a, 0, 9, 1, 11, 2, 13, 3, 15);
            c = __builtin_shufflevector(v[j], c, 4, 9, 5, 11, 6, 13, 7, 15);
            std::memcpy(out, &a, sizeof a);
            std::memcpy(out + 8, &c, sizeof c);
        }
    }
    for (int j = 0; j < 8; ++j) {
        const LaneOut& r = lane[j];
        const int32_t* c = column + j;
        auto one = [&](int l) { r.sites[2 * (l - r.line0)] = c[ptrdiff_t{l} * kStride]; };
        if (blocks == 0) {
            for (int l = r.first; l <= r.last; ++l) one(l);
            continue;
        }
        for (int l = r.first; l < from; ++l) one(l);
        for (int l = block_end; l <= r.last; ++l) one(l);
    }
}

template <bool kGreen>
void FilterPlaneNarrow(int32_t* plane, int h, int w, int64_t ta, int64_t tb, SiteGrid grid,
                       std::vector<int32_t>& scratch) {
    const ptrdiff_t sw = w;
    const int32_t base = static_cast<int32_t>(std::min(ta, tb));
    const int32_t span = static_cast<int32_t>(tb) - base;
    // Grid rows of the plane, and those of the filtered rows 4..h-5.
    const int rows = (h - grid.row0 + grid.row_step - 1) / grid.row_step;
    const int first_row = (4 - grid.row0 + grid.row_step - 1) / grid.row_step;
    const int last_row = (h - 5 - grid.row0) / grid.row_step;
    if (last_row < first_row) return;
    // Sites of row r: columns FirstCol, +2, ... up to w - 1; the filtered ones start
    // at FirstCol + 4 (grid column FirstU + 2) and end at w - 5.
    auto sites = [&](int r) { return (w - grid.FirstCol(r) + 1) / 2; };
    auto filtered = [&](int r) {
        const int room = w - 9 - grid.FirstCol(r);
        return room < 0 ? 0 : room / 2 + 1;
    };

    for (int i0 = first_row; i0 <= last_row; i0 += kLanes) {
        // Steps of each lane's filtered sites: lane j walks grid column u in step u + j.
        int32_t on_from[kLanes], on_to[kLanes];
        int first = INT32_MAX, last = INT32_MIN;
        for (int j = 0; j < kLanes; ++j) {
            const int r = grid.Row(i0 + j);
            const int n = i0 + j <= last_row ? filtered(r) : 0;
            on_from[j] = grid.FirstU(r) + 2 + j;
            on_to[j] = on_from[j] + n - 1;
            if (n == 0) continue;
            first = std::min(first, on_from[j]);
            last = std::max(last, on_to[j]);
        }
        if (first > last) continue;
        // Buffer lines for steps first - kReach .. last + kReach.
        const int origin = first - kReach;
        const int lines = last - first + 1 + 2 * kReach;
        int32_t* band = BandBuffer(scratch, static_cast<size_t>(lines));
        // Each lane's column of the buffer: its row's sites where the lines reach
        // them, 0 before and after (read only by steps outside the filtered area);
        // the range of what the band reads comes with the copy.
        int32_t lo = 0, hi = 0;
        for (int jb = -kMargin; jb < kLanes + kMargin; jb += 8) {
            LaneRow lane[8];
            for (int j = jb; j < jb + 8; ++j) {
                const int i = i0 + j;
                LaneRow& l = lane[j - jb];
                l = {plane, 0, 0};
                if (i >= 0 && i < rows) {
                    const int r = grid.Row(i);
                    l = {plane + r * sw + grid.FirstCol(r), grid.FirstU(r) + j - origin, sites(r)};
                }
            }
            CopyLanesIn(lane, band + kMargin + jb, lines, lo, hi);
        }
        if (lo >= 0 && hi <= kNarrow) {
            WalkBand<kGreen, true>(band, first, last, on_from, on_to, base, span);
        } else if (lo >= -kNarrow && hi <= kNarrow) {
            WalkBand<kGreen, false>(band, first, last, on_from, on_to, base, span);
        } else {
            // Values the 32-bit arithmetic cannot take: these rows go the 64-bit way.
            FilterPlane<kGreen>(plane, h, w, ta, tb, grid, grid.Row(i0),
                                grid.Row(std::min(i0 + kLanes - 1, last_row)));
            continue;
        }
        for (int jb = 0; jb < kLanes; jb += 8) {
            LaneOut lane[8];
            for (int j = jb; j < jb + 8; ++j) {
                lane[j - jb] = {plane, 0, 0, -1};
                if (on_from[j] > on_to[j]) continue;
                const int r = grid.Row(i0 + j);
                // Lane j walks grid column u in step u + j, kept in line u + j - origin.
                lane[j - jb] = {plane + r * sw + grid.FirstCol(r), grid.FirstU(r) + j - origin,
                                on_from[j] - origin, on_to[j] - origin};
            }
            CopyLanesOut(lane, band + kMargin + jb);
        }
    }
}

// Filters one plane, on the narrow path when its thresholds allow (the path checks
// the values band by band).
template <bool kGreen>
void FilterOnePlane(int32_t* plane, int h, int w, int64_t ta, int64_t tb, SiteGrid grid,
                    std::vector<int32_t>& scratch) {
    // The limit then fits an int32 too.
    if (ta < (int64_t{1} << 50) && tb <= INT32_MAX)
        FilterPlaneNarrow<kGreen>(plane, h, w, ta, tb, grid, scratch);
    else
        FilterPlane<kGreen>(plane, h, w, ta, tb, grid, 0, h - 1);
}

}  // namespace

void FilterDirectional(const Planes& p, int noise_scale, int base, int cap, double level,
                       std::vector<int32_t>& scratch, DiagText& diag) {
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
                             SiteGrid{0, 1, 1, true}, scratch);
        FilterOnePlane<false>(p.red, h, w, threshold(base), threshold(cap),
                              SiteGrid{0, 2, 0, false}, scratch);
        FilterOnePlane<false>(p.blue, h, w, threshold(3 * int64_t{base}),
                              threshold(3 * int64_t{cap}), SiteGrid{1, 2, 1, false}, scratch);
    }
    diag.Append("NOISE - DIRECTIONAL %d\n", TruncInt(level * 100.0));
}

namespace {

// The smoothed value of a border sample s2 from the same-colour samples s0, s1
// (before it) and s3, s4 (after it), with the sum d of their ten pairwise distances.
inline int32_t SmoothBorder(int32_t s0, int32_t s1, int32_t s2, int32_t s3, int32_t s4, int64_t d,
                            int64_t g) {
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

// Smooths one line of same-colour samples, base[k * step] for k = 0..n-1: samples
// 2..n-3 from the two on either side. The line is gathered first, so every sample
// reads the values from before the line's smoothing, as the whole band does.
PIPELINE_HOT void SmoothLine(int32_t* base, ptrdiff_t step, int n, int64_t g, int32_t* __restrict v,
                             int64_t* __restrict d) {
    if (n < 5) return;
    for (int k = 0; k < n; ++k) v[k] = base[k * step];
    // The distances on their own, so that the loop runs in vector lanes.
    for (int k = 2; k < n - 2; ++k) {
        const int64_t a = v[k - 2], b = v[k - 1], c = v[k], e = v[k + 1], f = v[k + 2];
        d[k] = std::llabs(a - b) + std::llabs(a - c) + std::llabs(a - e) + std::llabs(a - f) +
               std::llabs(b - c) + std::llabs(b - e) + std::llabs(b - f) + std::llabs(c - e) +
               std::llabs(c - f) + std::llabs(e - f);
    }
    for (int k = 2; k < n - 2; ++k)
        base[k * step] = SmoothBorder(v[k - 2], v[k - 1], v[k], v[k + 1], v[k + 2], d[k], g);
}

// The frame filter's smoothing of the four-pixel bands: rows 0..3 and h-4..h-1
// along the rows (columns 4..w-5), then columns 0..3 and w-4..w-1 along the
// columns (rows 4..h-5). A sample reads only the same-colour samples of its own
// row or column, and the row bands write no column the column bands read, so each
// line of one colour is smoothed on its own.
void SmoothBands(const Planes& p, int gain_shift, double frame_rate, int strength,
                 std::vector<int32_t>& scratch) {
    const int h = p.height;
    const int w = p.width;
    const ptrdiff_t sw = w;
    int64_t g = 0;
    if (frame_rate > 0.0 && gain_shift >= 0 && gain_shift <= 30)
        g = TruncInt64(static_cast<double>(1 << gain_shift) * 30.0 / frame_rate * 16.0 * strength) /
            16;
    if (h <= 0 || w <= 0) return;
    // A line's samples, then its distances (int64, from an even index of the
    // suitably aligned scratch).
    const size_t longest = static_cast<size_t>(std::max(h, w) + 1) / 2;
    const size_t at = (longest + 1) & ~size_t{1};
    int32_t* v = Room(scratch, at + 2 * longest);
    static_assert(alignof(std::max_align_t) % alignof(int64_t) == 0);
    auto* d = reinterpret_cast<int64_t*>(v + at);
    for (size_t k = 0; k < longest; ++k) ::new (static_cast<void*>(d + k)) int64_t;
    d = std::launder(d);
    // One line per colour of a band row or column: the samples of parity q.
    auto threshold = [&](Site s) { return s == Site::Blue ? 2 * g : g; };
    auto band_row = [&](int r) {
        for (int q = 0; q < 2 && q < w; ++q) {
            const Site s = SiteAt(r, q);
            SmoothLine(PlaneOf(p, s) + r * sw + q, 2, (w - q + 1) / 2, threshold(s), v, d);
        }
    };
    auto band_col = [&](int c) {
        for (int q = 0; q < 2 && q < h; ++q) {
            const Site s = SiteAt(q, c);
            SmoothLine(PlaneOf(p, s) + q * sw + c, 2 * sw, (h - q + 1) / 2, threshold(s), v, d);
        }
    };
    // Each row and column once, also where the bands overlap.
    for (int r = 0; r < h; r = r == 3 ? std::max(4, h - 4) : r + 1) band_row(r);
    for (int c = 0; c < w; c = c == 3 ? std::max(4, w - 4) : c + 1) band_col(c);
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
