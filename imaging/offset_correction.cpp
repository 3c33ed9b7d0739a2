#include "imaging/offset_correction.h"

#include <algorithm>
#include <cstring>

namespace pipeline {

namespace {

// One row less its noise-row entries and plus the offset (or less the dark level
// without a noise row), limited to 0..ceiling; in 64 bits, as values of any size
// may arrive, and with the choice outside the loop so that it runs in vector lanes.
PIPELINE_HOT void RemoveFromRow(int32_t* __restrict row, int w, const int32_t* __restrict fpn_row,
                                int64_t offset, int32_t dark, int32_t ceiling) {
    if (fpn_row != nullptr) {
        for (int x = 0; x < w; ++x)
            row[x] =
                static_cast<int32_t>(std::clamp<int64_t>(row[x] + offset - fpn_row[x], 0, ceiling));
    } else {
        for (int x = 0; x < w; ++x)
            row[x] = static_cast<int32_t>(
                std::clamp<int64_t>(static_cast<int64_t>(row[x]) - dark, 0, ceiling));
    }
}

// The pre-gain for an image average: 4 below 16, 64 / A up to 64, else 1.
double PreGainOf(int image_average) {
    if (image_average < 16) return 4.0;
    if (image_average <= 64) return 64.0 / image_average;
    return 1.0;
}

// The gain is finite (4 at most), so every product is: TruncFinite equals TruncInt
// there and lets the loop run in vector lanes.
PIPELINE_HOT void GainValues(int32_t* __restrict v, size_t n, double gain) {
    for (size_t i = 0; i < n; ++i) v[i] = Clamp(TruncFinite(v[i] * gain), 0, 4095);
}

void ApplyGain(const Planes& p, double gain) {
    GainValues(p.red, p.Count(), gain);
    GainValues(p.green, p.Count(), gain);
    GainValues(p.blue, p.Count(), gain);
}

// The fixed pattern as measured: what a row loses or gains.
struct FixedPattern {
    const int32_t* fpn_row = nullptr;
    int64_t offset = 0;
    int32_t dark = 0;
    int32_t ceiling = 4095;
    bool apply = false;

    void Row(int32_t* row, int w) const { RemoveFromRow(row, w, fpn_row, offset, dark, ceiling); }
};

// Shifts the noise row in place, measures the dark level, and reports both.
FixedPattern MeasureFixedPattern(int h, int w, int32_t* fpn_row, const int32_t* dark_col,
                                 int dark_columns, int gain_shift, DiagText& diag) {
    int32_t max = 0, min = 0, average = 0;
    if (fpn_row != nullptr && w > 0) {
        const int shift = ((4 - gain_shift) % 32 + 32) % 32;
        int64_t sum = 0;
        min = fpn_row[0] >> shift;
        for (int x = 0; x < w; ++x) {
            fpn_row[x] >>= shift;
            max = std::max(max, fpn_row[x]);
            min = std::min(min, fpn_row[x]);
            sum += fpn_row[x];
        }
        average = static_cast<int32_t>(sum / w);
    }
    const bool has_dark = dark_col != nullptr && dark_columns > 0;
    int32_t dark = 0;
    if (has_dark && h > 0) {
        int64_t sum = 0;
        for (int r = 0; r < h; ++r)
            sum += dark_col[static_cast<size_t>(r) * dark_columns + dark_columns - 1];
        dark = static_cast<int32_t>(sum / h);
    }
    FixedPattern f;
    if (max > 0 || dark > 0) {
        f = {fpn_row, static_cast<int64_t>(max) - dark, dark, 4095 - dark, true};
        diag.Append("NOISE - FPN MAX %d MIN %d AVE %d\n", max >> 4, min >> 4, average >> 4);
    } else {
        diag.Append("NOISE - FPN 0\n");
    }
    diag.Append("NOISE - DARK %d  CMOS %d\n", dark / 16, has_dark ? 1 : 0);
    return f;
}

void ApplyFixedPattern(const Planes& p, const FixedPattern& f) {
    int32_t* planes[3] = {p.red, p.green, p.blue};
    for (int32_t* plane : planes)
        for (int r = 0; r < p.height; ++r) f.Row(plane + static_cast<size_t>(r) * p.width, p.width);
}

}  // namespace

void RemoveFixedPattern(const Planes& p, int32_t* fpn_row, const int32_t* dark_col,
                        int dark_columns, int gain_shift, DiagText& diag) {
    const FixedPattern f =
        MeasureFixedPattern(p.height, p.width, fpn_row, dark_col, dark_columns, gain_shift, diag);
    if (f.apply) ApplyFixedPattern(p, f);
}

namespace {

// Room of at least n values without clearing what is kept: the stages share one
// scratch, and each writes what it reads.
int32_t* Room(std::vector<int32_t>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

// Fills the green plane at the non-green sites of rows 1..h-2, columns 1..w-2,
// from the two greens left and right or above and below.
void FillGreen(const Planes& p, bool vertical) {
    const int w = p.width;
    const ptrdiff_t step = vertical ? w : 1;
    for (int r = 1; r <= p.height - 2; ++r) {
        int32_t* g = p.green + static_cast<ptrdiff_t>(r) * w;
        for (int x = (r & 1) != 0 ? 1 : 2; x <= w - 2; x += 2)
            g[x] = static_cast<int32_t>((static_cast<int64_t>(g[x - step]) + g[x + step]) / 2);
    }
}

// The stage as it reads, in 64-bit arithmetic, for planes of any values.
void RemoveRowColumnNoiseWide(const Planes& p, std::vector<int32_t>& scratch) {
    const int w = p.width;
    const int h = p.height;
    int32_t* row_est = Room(scratch, static_cast<size_t>(std::max(h, 0)) + std::max(w, 0));
    int32_t* col_est = row_est + std::max(h, 0);
    const ptrdiff_t sw = w;

    FillGreen(p, false);
    for (int r = 3; r <= h - 4; ++r) {
        const int32_t* g = p.green + r * sw;
        int64_t sum = 0;
        int count = 0;
        for (int x = 1; x <= w - 2; ++x) {
            const int64_t around =
                (static_cast<int64_t>(g[x - 2 * sw]) + g[x - sw] + g[x + sw] + g[x + 2 * sw]) / 4;
            const int64_t d = (g[x] - around) / 16;
            if (d > -4 && d < 4) {
                sum += d;
                ++count;
            }
        }
        row_est[r] = count > (3 * w) / 4 ? static_cast<int32_t>((sum * 16) / count) : 0;
    }
    int32_t* planes[3] = {p.red, p.green, p.blue};
    for (int32_t* plane : planes)
        for (int r = 3; r <= h - 4; ++r)
            for (int x = 1; x <= w - 2; ++x) plane[r * sw + x] -= row_est[r];

    FillGreen(p, true);
    for (int x = 3; x <= w - 4; ++x) {
        int64_t sum = 0;
        int count = 0;
        for (int r = 1; r <= h - 2; ++r) {
            const int32_t* g = p.green + r * sw + x;
            const int64_t around = (static_cast<int64_t>(g[-2]) + g[-1] + g[1] + g[2]) / 4;
            const int64_t d = (g[0] - around) / 16;
            if (d > -4 && d < 4) {
                sum += d;
                ++count;
            }
        }
        col_est[x] = count > (3 * h) / 4 ? static_cast<int32_t>((sum * 16) / count) : 0;
    }
    for (int32_t* plane : planes)
        for (int r = 1; r <= h - 2; ++r)
            for (int x = 3; x <= w - 4; ++x) plane[r * sw + x] -= col_est[x];
}

// Values of the green plane within +-kNarrow keep every sum of the estimates
// below 2^31, so they run in int32 lanes.
constexpr int32_t kNarrow = 1 << 28;

// Eight columns of a row at once. The fills below write every column and keep
// the green sites by a fixed lane pattern: stepping by eight from column 1, the
// lanes of a row hold green sites at the same places in every step (written out,
// as the vectoriser would otherwise recompute the pattern and mask its loads).
// Groups of columns go to functions by reference: passed by value they would take a
// different calling convention in the baseline and the AVX2 versions of a loop.
typedef int32_t Columns __attribute__((vector_size(8 * sizeof(int32_t))));

inline void LoadColumns(Columns& v, const int32_t* p) {
    std::memcpy(&v, p, sizeof v);
}
// All ones in the lanes of columns x..x+7 (x - 1 a multiple of 8) that are green
// sites of row r.
inline void GreenLanes(Columns& green, int r) {
    const Columns column = {1, 2, 3, 4, 5, 6, 7, 8};
    green = ((column + (r & 1)) & 1) != 0;
}
// Columns x..x+7 of a row filled at its non-green sites with the mean (toward
// zero) of two narrow rows, `a` and `b`, the green sites kept.
inline void StoreFilled(int32_t* out, const Columns& green, const Columns& kept, const Columns& a,
                        const Columns& b) {
    const Columns sum = a + b;
    const Columns fill = (sum - (sum >> 31)) >> 1;
    const Columns v = green ? kept : fill;
    std::memcpy(out, &v, sizeof v);
}

// The green row r as the horizontal fill leaves it, columns 1..w-2: green sites
// as they are, the others the mean of their left and right neighbours.
PIPELINE_HOT void FilledRow(const int32_t* __restrict g, int w, int r, int32_t* __restrict out) {
    Columns green, kept, left, right;
    GreenLanes(green, r);
    int x = 1;
    for (; x + 7 <= w - 2; x += 8) {
        LoadColumns(kept, g + x);
        LoadColumns(left, g + x - 1);
        LoadColumns(right, g + x + 1);
        StoreFilled(out + x, green, kept, left, right);
    }
    const int odd = r & 1;
    for (; x <= w - 2; ++x) out[x] = ((x + odd) & 1) != 0 ? g[x] : (g[x - 1] + g[x + 1]) / 2;
}

// v / 2^k toward zero, as shifts: written as a division next to a subtraction,
// it vectorises as a multiplication by a reciprocal, at twice the cost. Needs
// v + 2^k - 1 to fit (the narrow values' sums are far from the limits).
template <int k>
inline int32_t TowardZero(int32_t v) {
    return (v + ((v >> 31) & ((1 << k) - 1))) >> k;
}

// Row offset of row r from the filled rows r-2..r+2.
PIPELINE_HOT int32_t RowEstimate(const int32_t* const rows[5], int w) {
    const int32_t* __restrict a = rows[0];
    const int32_t* __restrict b = rows[1];
    const int32_t* __restrict m = rows[2];
    const int32_t* __restrict c = rows[3];
    const int32_t* __restrict d = rows[4];
    int32_t sum = 0, count = 0;
    for (int x = 1; x <= w - 2; ++x) {
        const int32_t dev = TowardZero<4>(m[x] - TowardZero<2>(a[x] + b[x] + c[x] + d[x]));
        const int32_t small = -static_cast<int32_t>(dev > -4 && dev < 4);  // all ones or 0
        sum += dev & small;
        count -= small;
    }
    return count > (3 * w) / 4 ? (sum * 16) / count : 0;
}

// Adds the column deviations of green row `g` (columns 3..w-4) to the sums.
PIPELINE_HOT void AddColumnDeviations(const int32_t* __restrict g, int w, int32_t* __restrict sum,
                                      int32_t* __restrict count) {
    for (int x = 3; x <= w - 4; ++x) {
        const int32_t dev =
            TowardZero<4>(g[x] - TowardZero<2>(g[x - 2] + g[x - 1] + g[x + 1] + g[x + 2]));
        const int32_t small = -static_cast<int32_t>(dev > -4 && dev < 4);  // all ones or 0
        sum[x] += dev & small;
        count[x] -= small;
    }
}

// Row r of the green plane filled at its non-green sites (columns 1..w-2) with the
// mean of the greens above and below, after `below_offset` comes off columns
// 1..w-2 of the row below (its row offset, taken while the fill reads it); every
// column is computed so the loop runs in vector lanes, and the green sites keep
// their value.
PIPELINE_HOT void FillFromAboveAndBelow(const int32_t* __restrict above, int32_t* __restrict row,
                                        int32_t* __restrict below, int w, int r,
                                        int32_t below_offset) {
    Columns green, kept, up, down;
    GreenLanes(green, r);
    int x = 1;
    for (; x + 7 <= w - 2; x += 8) {
        LoadColumns(kept, row + x);
        LoadColumns(up, above + x);
        LoadColumns(down, below + x);
        down -= below_offset;
        std::memcpy(below + x, &down, sizeof down);
        StoreFilled(row + x, green, kept, up, down);
    }
    const int odd = r & 1;
    for (; x <= w - 2; ++x) {
        below[x] -= below_offset;
        if (((x + odd) & 1) == 0) row[x] = (above[x] + below[x]) / 2;
    }
}

// Subtracts the column offsets from columns 1..w-2 of a green row, and the row
// offset, then the column offsets, from those of the red and blue rows.
PIPELINE_HOT void SubtractOffsets(int32_t* green, int32_t* red, int32_t* blue, int w,
                                  int32_t row_offset, const int32_t* __restrict column_offset) {
    for (int x = 1; x <= w - 2; ++x) {
        const int32_t c = column_offset[x];
        green[x] -= c;
        red[x] = red[x] - row_offset - c;
        blue[x] = blue[x] - row_offset - c;
    }
}

// The same stage in fewer passes: the horizontally filled green rows, needed only
// for the row estimates, live in a ring of five rows (the vertical fill overwrites
// the very same sites in the plane); the green plane is corrected, filled and
// measured for the column estimates row by row; and both offsets leave all three
// planes in one last pass.
// With `fixed`, the fixed pattern comes off each green row as it is first read and
// off red and blue in the last pass (its values are 0..4095 afterwards, narrow).
// With `gain` above 1, the pre-gain follows in the last pass.
PIPELINE_HOT void RowColumnNoise(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag,
                                 const FixedPattern* fixed, double gain) {
    const int w = p.width;
    const int h = p.height;
    const size_t wz = static_cast<size_t>(w);
    const ptrdiff_t sw = w;
    // Each green row is checked for narrow values as it is first read; nothing has
    // changed before the last check, so a wide value hands the frame whole to the
    // 64-bit version.
    auto narrow = [&](int r) { return WithinRange(p.green + r * sw, wz, -kNarrow, kNarrow); };
    auto wide = [&] {
        RemoveRowColumnNoiseWide(p, scratch);
        diag.Append("NOISE - ROW COLUMN 1\n");
        if (gain > 1.0) ApplyGain(p, gain);
    };
    if (h < 3 || w < 3) {
        if (fixed != nullptr) ApplyFixedPattern(p, *fixed);
        return wide();
    }
    if (fixed != nullptr) {
        fixed->Row(p.green, w);
        fixed->Row(p.green + (h - 1) * sw, w);
    } else if (!narrow(0) || !narrow(h - 1)) {
        return wide();
    }
    int32_t* row_est = Room(scratch, static_cast<size_t>(h) + 9 * wz);
    int32_t* col_est = row_est + h;
    int32_t* col_sum = col_est + wz;
    int32_t* col_count = col_sum + wz;
    int32_t* ring = col_count + wz;  // five filled rows
    // The sums start at 0, and the columns without an estimate take none; row
    // estimates are read only where written.
    std::fill_n(col_est, 3 * wz, 0);

    // Row estimates of rows 3..h-4 from the filled rows 1..h-2.
    for (int r = 1; r <= h - 2; ++r) {
        if (fixed != nullptr)
            fixed->Row(p.green + r * sw, w);
        else if (!narrow(r))
            return wide();
        FilledRow(p.green + r * sw, w, r, ring + (r % 5) * sw);
        const int centre = r - 2;
        if (centre >= 3 && centre <= h - 4) {
            const int32_t* rows[5];
            for (int k = 0; k < 5; ++k) rows[k] = ring + ((centre - 2 + k) % 5) * sw;
            row_est[centre] = RowEstimate(rows, w);
        }
    }

    // Green: row offsets off, vertical fill (from the corrected rows above and
    // below), then the column deviations of the filled row.
    // Rows 1 and 2 take no row offset; each row below is corrected as the fill of
    // the row above reads it.
    for (int r = 1; r <= h - 2; ++r) {
        int32_t* g = p.green + r * sw;
        const int32_t below_offset = r + 1 >= 3 && r + 1 <= h - 4 ? row_est[r + 1] : 0;
        FillFromAboveAndBelow(g - sw, g, g + sw, w, r, below_offset);
        AddColumnDeviations(g, w, col_sum, col_count);
    }
    for (int x = 3; x <= w - 4; ++x)
        col_est[x] = col_count[x] > (3 * h) / 4 ? (col_sum[x] * 16) / col_count[x] : 0;

    // Column offsets off green; both offsets (and the fixed pattern before them)
    // off red and blue.
    for (int r = 0; r < h; ++r) {
        int32_t* red = p.red + r * sw;
        int32_t* blue = p.blue + r * sw;
        if (fixed != nullptr) {
            fixed->Row(red, w);
            fixed->Row(blue, w);
        }
        int32_t* green = p.green + r * sw;
        if (r >= 1 && r <= h - 2) {
            const int32_t row_offset = r >= 3 && r <= h - 4 ? row_est[r] : 0;
            SubtractOffsets(green, red, blue, w, row_offset, col_est);
        }
        if (gain > 1.0) {
            GainValues(red, wz, gain);
            GainValues(green, wz, gain);
            GainValues(blue, wz, gain);
        }
    }
    diag.Append("NOISE - ROW COLUMN 1\n");
}

}  // namespace

void RemoveRowColumnNoise(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag) {
    RowColumnNoise(p, scratch, diag, nullptr, 1.0);
}

double RemoveOffsets(const Planes& p, const OffsetStages& stages, int32_t* fpn_row,
                     const int32_t* dark_col, int dark_columns, int gain_shift, int image_average,
                     std::vector<int32_t>& scratch, DiagText& diag) {
    FixedPattern f;
    if (stages.fixed_pattern)
        f = MeasureFixedPattern(p.height, p.width, fpn_row, dark_col, dark_columns, gain_shift,
                                diag);
    const double gain = stages.pre_gain ? PreGainOf(image_average) : 1.0;
    RowColumnNoise(p, scratch, diag, f.apply ? &f : nullptr, gain);
    if (stages.pre_gain) diag.Append("NOISE - PRE GAIN %d\n", TruncInt(gain * 100.0));
    return gain;
}

double ApplyPreGain(const Planes& p, int image_average, DiagText& diag) {
    const double gain = PreGainOf(image_average);
    if (gain > 1.0) ApplyGain(p, gain);
    diag.Append("NOISE - PRE GAIN %d\n", TruncInt(gain * 100.0));
    return gain;
}

}  // namespace pipeline
