#include "imaging/crosstalk.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace pipeline {

namespace {

// 11v / 10 for v in 0..4095 without a division: 576719 / 2^19 is 11 / 10 plus
// less than 1 / (10 * 45045), too little to reach the next integer for any
// numerator up to 11 * 4095 (checked for every v below); the product fits 32 bits.
inline int32_t ScaleLimited(int32_t v) {
    return static_cast<int32_t>((static_cast<uint32_t>(v) * 576719u) >> 19);
}
constexpr bool ScalesExactly() {
    for (uint32_t v = 0; v <= 4095; ++v)
        if ((v * 576719u) >> 19 != v * 11 / 10) return false;
    return true;
}
static_assert(ScalesExactly());

// Eight columns of a row at once (passed by reference only: by value they would
// take a different calling convention in the baseline and the AVX2 versions).
typedef int32_t Columns __attribute__((vector_size(8 * sizeof(int32_t))));
typedef uint32_t ColumnsUnsigned __attribute__((vector_size(8 * sizeof(uint32_t))));

// Row r of the mosaic re-unified (red sites keep their red, green and blue sites
// take their own plane's value) and given the fixed gain 1.1, truncating. True
// when the row's values lie within +-2^28 (as a picture's do).
template <bool kLimit>
PIPELINE_HOT bool UnifiedRow(const Planes& p, int r, int32_t* __restrict out) {
    const int w = p.width;
    const ptrdiff_t at = static_cast<ptrdiff_t>(r) * w;
    const int32_t* __restrict first = ((r & 1) == 0 ? p.red : p.green) + at;
    const int32_t* __restrict second = ((r & 1) == 0 ? p.green : p.blue) + at;
    if constexpr (kLimit) {
        // Limited values keep v * 11 small, and 11v / 10 is one multiply and shift
        // (ScalesExactly). Both planes are read at every column: plain loads and a
        // blend run faster than loads of every second value. Eight columns at a
        // time from column 0, the odd columns sit in the same lanes every step.
        const Columns odd = {0, -1, 0, -1, 0, -1, 0, -1};
        int c = 0;
        for (; c + 8 <= w; c += 8) {
            Columns a, b;
            std::memcpy(&a, first + c, sizeof a);
            std::memcpy(&b, second + c, sizeof b);
            Columns v = odd ? b : a;
            v = v < 0 ? Columns{} : v;
            v = v > 4095 ? Columns{} + 4095 : v;
            // 576719 * 4095 < 2^32: the products are exact in unsigned lanes.
            const ColumnsUnsigned scaled =
                (__builtin_convertvector(v, ColumnsUnsigned) * 576719u) >> 19;
            std::memcpy(out + c, &scaled, sizeof scaled);
        }
        for (; c < w; ++c)
            out[c] = ScaleLimited(Clamp((c & 1) != 0 ? second[c] : first[c], 0, 4095));
        return true;
    }
    int32_t lo = 0, hi = 0;
    for (int c = 0; c < w; ++c) {
        const int32_t read = (c & 1) != 0 ? second[c] : first[c];
        const int32_t v = read;
        out[c] = v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // v * 11 fits an int32 for the values of a picture; others take 64 bits.
    if (lo >= -(1 << 27) && hi <= (1 << 27)) {
        for (int c = 0; c < w; ++c) out[c] = out[c] * 11 / 10;
        return true;
    }
    for (int c = 0; c < w; ++c) out[c] = static_cast<int32_t>(int64_t{out[c]} * 11 / 10);
    return false;
}

// The 3x3 leakage kernel over columns 1..w-2 of the middle row, limited to 0..4095.
// The sums of four ints are exact in doubles, so the products are those of the
// 64-bit sums; rows within +-2^28 sum in int32 lanes.
PIPELINE_HOT void KernelRowNarrow(const int32_t* __restrict up, const int32_t* __restrict mid,
                                  const int32_t* __restrict down, int w, int32_t* __restrict out) {
    for (int c = 1; c <= w - 2; ++c) {
        const int32_t e = up[c] + down[c] + mid[c - 1] + mid[c + 1];
        const int32_t d = up[c - 1] + up[c + 1] + down[c - 1] + down[c + 1];
        out[c] = Clamp(TruncFinite((-0.05 * e - 0.01 * d) + 1.24 * mid[c]), 0, 4095);
    }
}
PIPELINE_HOT void KernelRow(const int32_t* __restrict up, const int32_t* __restrict mid,
                            const int32_t* __restrict down, int w, int32_t* __restrict out) {
    for (int c = 1; c <= w - 2; ++c) {
        const double e = (static_cast<double>(up[c]) + static_cast<double>(down[c])) +
                         (static_cast<double>(mid[c - 1]) + static_cast<double>(mid[c + 1]));
        const double d = (static_cast<double>(up[c - 1]) + static_cast<double>(up[c + 1])) +
                         (static_cast<double>(down[c - 1]) + static_cast<double>(down[c + 1]));
        out[c] = Clamp(TruncFinite((-0.05 * e - 0.01 * d) + 1.24 * mid[c]), 0, 4095);
    }
}

}  // namespace

// One pass over the rows: the re-unified, scaled rows wait in a ring of three
// while the kernel's row is written to all three planes (which hold the same
// mosaic afterwards). The frame's outermost rows and columns keep the scaled value.
void CorrectCrosstalk(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag) {
    CorrectCrosstalk(p, scratch, diag, false);
}

PIPELINE_HOT void CorrectCrosstalk(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag,
                                   bool limit_input) {
    const int h = p.height;
    const int w = p.width;
    if (h > 0 && w > 0) {
        const ptrdiff_t sw = w;
        if (scratch.size() < 3 * static_cast<size_t>(w)) scratch.resize(3 * static_cast<size_t>(w));
        auto ring = [&](int r) { return scratch.data() + (r % 3) * sw; };
        auto unify = [&](int r) {
            return limit_input ? UnifiedRow<true>(p, r, ring(r)) : UnifiedRow<false>(p, r, ring(r));
        };
        bool narrow[3] = {unify(0), false, false};
        for (int r = 0; r < h; ++r) {
            if (r + 1 < h) narrow[(r + 1) % 3] = unify(r + 1);
            const int32_t* mid = ring(r);
            int32_t* red = p.red + r * sw;
            if (r >= 1 && r <= h - 2 && w >= 3) {
                red[0] = mid[0];
                red[w - 1] = mid[w - 1];
                if (narrow[0] && narrow[1] && narrow[2])
                    KernelRowNarrow(ring(r - 1), mid, ring(r + 1), w, red);
                else
                    KernelRow(ring(r - 1), mid, ring(r + 1), w, red);
            } else {
                std::copy_n(mid, w, red);
            }
            std::copy_n(red, w, p.green + r * sw);
            std::copy_n(red, w, p.blue + r * sw);
        }
    }
    diag.Append("NOISE - CROSSTALK 1\n");
}

namespace {

// Rows within +-kGreenNarrow keep the diagonal sums and deviations in int32.
constexpr int32_t kGreenNarrow = 1 << 27;

// The blend of the balance where the spread d lies within t <= d < 2t (so t > 0).
inline int32_t RampSite(int32_t a, int32_t d, int32_t t, int32_t x) {
    const double u = 0.5 + 0.5 * static_cast<double>(d - t) / static_cast<double>(t);
    return TruncFinite(static_cast<double>(a) * (1 - u) + u * static_cast<double>(x));
}

// The balanced value of the green sites first, first+2, .. w-2 of the middle row,
// from the original rows above and below. With narrow rows and the strength within
// +-1, t = trunc(strength * a) and every integer here fit an int32, so the results
// equal BalanceSite's. Outside the ramp the blend is exact in integers: u = 0.5
// gives a * 0.5 + 0.5 * x, both halves and their sum exact, so trunc((a + x) / 2);
// u = 1 gives a * 0 + x = x. Those run in int32 lanes over every column of a block
// (contiguous lanes vectorise; only the green sites are kept), and only the sites
// on the ramp take the doubles.
PIPELINE_HOT void BalanceRowNarrow(const int32_t* __restrict up, const int32_t* __restrict mid,
                                   const int32_t* __restrict down, int first, int w,
                                   double strength, int32_t* __restrict out) {
    constexpr int kBlock = 256;
    int32_t mean[kBlock], spread[kBlock], level[kBlock], plain[kBlock];
    for (int c0 = 1; c0 <= w - 2; c0 += kBlock) {
        const int n = std::min(kBlock, w - 1 - c0);
        for (int i = 0; i < n; ++i) {
            const int c = c0 + i;
            const int32_t s0 = up[c - 1], s1 = up[c + 1], s2 = down[c - 1], s3 = down[c + 1];
            const int32_t a = (s0 + s1 + s2 + s3) / 4;
            const int32_t d =
                std::abs(s0 - a) + std::abs(s1 - a) + std::abs(s2 - a) + std::abs(s3 - a);
            const int32_t t = static_cast<int32_t>(strength * static_cast<double>(a));
            mean[i] = a;
            spread[i] = d;
            level[i] = t;
            plain[i] = d < t ? (a + mid[c]) / 2 : mid[c];
        }
        // c0 is odd, so the green sites of the block sit at every second lane from
        // the first one of the row's kind.
        for (int i = (first - c0) & 1; i < n; i += 2) {
            const int32_t d = spread[i], t = level[i];
            out[c0 + i] = d >= t && d < 2 * t ? RampSite(mean[i], d, t, mid[c0 + i]) : plain[i];
        }
    }
}

// The green site in column c from its four diagonal greens, for any values.
inline int32_t BalanceSite(const int32_t* up, const int32_t* x, const int32_t* down, int c,
                           double strength) {
    const int64_t d0 = up[c - 1], d1 = up[c + 1], d2 = down[c - 1], d3 = down[c + 1];
    const int64_t a = (d0 + d1 + d2 + d3) / 4;
    const int64_t d =
        std::llabs(d0 - a) + std::llabs(d1 - a) + std::llabs(d2 - a) + std::llabs(d3 - a);
    const int64_t t = TruncInt64(strength * static_cast<double>(a));
    double u;
    // d >= 0, so a level of 0 or below (t saturates for huge strengths) takes no
    // ramp; checking it first keeps 2t from overflowing.
    if (d < t)
        u = 0.5;
    else if (t > 0 && d < 2 * t)
        u = 0.5 + 0.5 * static_cast<double>(d - t) / static_cast<double>(t);
    else
        u = 1.0;
    return TruncInt(static_cast<double>(a) * (1 - u) + u * static_cast<double>(x[c]));
}

// Copies a row and tells whether its values are narrow.
PIPELINE_HOT bool CopyRow(const int32_t* __restrict from, int w, int32_t* __restrict to) {
    int32_t lo = 0, hi = 0;
    for (int c = 0; c < w; ++c) {
        to[c] = from[c];
        lo = std::min(lo, from[c]);
        hi = std::max(hi, from[c]);
    }
    return lo >= -kGreenNarrow && hi <= kGreenNarrow;
}

}  // namespace

// Row by row: every site reads the original greens, so the rows it reads wait in
// a ring of three copies while the balanced row and the limits of all three
// planes are written.
PIPELINE_HOT void BalanceGreens(const Planes& p, double strength, std::vector<int32_t>& scratch,
                                DiagText& diag) {
    const int h = p.height;
    const int w = p.width;
    const ptrdiff_t sw = w;
    if (h > 0 && w > 0) {
        if (scratch.size() < 3 * static_cast<size_t>(w)) scratch.resize(3 * static_cast<size_t>(w));
        auto ring = [&](int r) { return scratch.data() + (r % 3) * sw; };
        bool narrow[3] = {CopyRow(p.green, w, ring(0)), false, false};
        const bool strength_narrow = strength >= -1.0 && strength <= 1.0;
        for (int r = 0; r < h; ++r) {
            if (r + 1 < h) narrow[(r + 1) % 3] = CopyRow(p.green + (r + 1) * sw, w, ring(r + 1));
            int32_t* g = p.green + r * sw;
            if (r >= 1 && r <= h - 2 && w >= 3) {
                const int first = (r & 1) != 0 ? 2 : 1;
                if (strength_narrow && narrow[(r - 1) % 3] && narrow[(r + 1) % 3]) {
                    BalanceRowNarrow(ring(r - 1), ring(r), ring(r + 1), first, w, strength, g);
                } else {
                    for (int c = first; c <= w - 2; c += 2)
                        g[c] = BalanceSite(ring(r - 1), ring(r), ring(r + 1), c, strength);
                }
            }
            ClampPlane(g, static_cast<size_t>(w), 0, 4095);
            ClampPlane(p.red + r * sw, static_cast<size_t>(w), 0, 4095);
            ClampPlane(p.blue + r * sw, static_cast<size_t>(w), 0, 4095);
        }
    }
    diag.Append("PICNIC 1\n");
}

namespace {

// BalanceRowNarrow on split rows: site i reads the diagonals up[i], up[i + 1],
// down[i], down[i + 1] and its own value mid[i], and its balanced value goes to
// out[i]. Only the sites take lanes, all of them contiguous. As in BalanceRowNarrow,
// the blend is exact in int32 lanes off the ramp; the few sites on the ramp (about
// one in ten in a photograph) are marked, found eight marks at a time, and take
// the doubles one by one. The values read are those of a limited mosaic (0..4504),
// never negative: the quotients toward zero are shifts.
PIPELINE_HOT void BalanceSitesNarrow(const int32_t* __restrict up, const int32_t* __restrict down,
                                     const int32_t* __restrict mid, int n, double strength,
                                     int32_t* __restrict out) {
    constexpr int kBlock = 256;
    int32_t mean[kBlock], spread[kBlock], level[kBlock];
    alignas(8) uint8_t on_ramp[kBlock];
    for (int i0 = 0; i0 < n; i0 += kBlock) {
        const int m = std::min(kBlock, n - i0);
        const int32_t* __restrict x = mid + i0;
        int32_t* __restrict o = out + i0;
        for (int i = 0; i < m; ++i) {
            const int k = i0 + i;
            const int32_t s0 = up[k], s1 = up[k + 1], s2 = down[k], s3 = down[k + 1];
            const int32_t a = (s0 + s1 + s2 + s3) >> 2;
            const int32_t d =
                std::abs(s0 - a) + std::abs(s1 - a) + std::abs(s2 - a) + std::abs(s3 - a);
            const int32_t t = static_cast<int32_t>(strength * static_cast<double>(a));
            mean[i] = a;
            spread[i] = d;
            level[i] = t;
            o[i] = d < t ? (a + x[i]) >> 1 : x[i];
            on_ramp[i] = static_cast<uint8_t>(d >= t && d < 2 * t);
        }
        for (int i = m; i < ((m + 7) & ~7); ++i) on_ramp[i] = 0;
        for (int g = 0; g < m; g += 8) {
            uint64_t marks;
            std::memcpy(&marks, on_ramp + g, sizeof marks);
            while (marks != 0) {
                const int i = g + std::countr_zero(marks) / 8;
                marks &= marks - 1;
                o[i] = RampSite(mean[i], spread[i], level[i], x[i]);
            }
        }
    }
}

// UnifiedRow<true> in split form: the even columns, then the odd ones.
PIPELINE_HOT void UnifiedSplitRow(const Planes& p, int r, int32_t* __restrict out) {
    const int w = p.width;
    const ptrdiff_t at = static_cast<ptrdiff_t>(r) * w;
    const int32_t* __restrict first = ((r & 1) == 0 ? p.red : p.green) + at;
    const int32_t* __restrict second = ((r & 1) == 0 ? p.green : p.blue) + at;
    int32_t* __restrict even = out;
    int32_t* __restrict odd = out + (w + 1) / 2;
    for (int i = 0; i < w / 2; ++i) {
        even[i] = ScaleLimited(Clamp(first[2 * i], 0, 4095));
        odd[i] = ScaleLimited(Clamp(second[2 * i + 1], 0, 4095));
    }
    if ((w & 1) != 0) even[w / 2] = ScaleLimited(Clamp(first[w - 1], 0, 4095));
}

// The 3x3 leakage kernel over split rows of a limited mosaic (0..4504 after the
// gain), into a split row: an even column's left and right neighbours are the odd
// columns i - 1 and i, its diagonals too; an odd column's are the even columns i
// and i + 1. The result lies within +-6000, so the conversion needs no saturation.
// Columns 0 and w - 1 keep the middle row's value.
PIPELINE_HOT void KernelSplitRowLimited(const int32_t* __restrict up, const int32_t* __restrict mid,
                                        const int32_t* __restrict down, int w,
                                        int32_t* __restrict out) {
    const int half = (w + 1) / 2;
    auto kernel = [](int32_t e, int32_t d, int32_t m) {
        return Clamp(static_cast<int32_t>((-0.05 * e - 0.01 * d) + 1.24 * m), 0, 4095);
    };
    const int32_t* __restrict ue = up;
    const int32_t* __restrict uo = up + half;
    const int32_t* __restrict me = mid;
    const int32_t* __restrict mo = mid + half;
    const int32_t* __restrict be = down;
    const int32_t* __restrict bo = down + half;
    int32_t* __restrict oe = out;
    int32_t* __restrict oo = out + half;
    // Even columns 2..w-2.
    for (int i = 1; i <= (w - 2) / 2; ++i) {
        const int32_t e = ue[i] + be[i] + mo[i - 1] + mo[i];
        const int32_t d = uo[i - 1] + uo[i] + bo[i - 1] + bo[i];
        oe[i] = kernel(e, d, me[i]);
    }
    // Odd columns 1..w-2.
    for (int i = 0; i <= (w - 3) / 2; ++i) {
        const int32_t e = uo[i] + bo[i] + me[i] + me[i + 1];
        const int32_t d = ue[i] + ue[i + 1] + be[i] + be[i + 1];
        oo[i] = kernel(e, d, mo[i]);
    }
    oe[0] = me[0];
    if ((w & 1) != 0)
        oe[w / 2] = me[w / 2];
    else
        oo[w / 2 - 1] = mo[w / 2 - 1];
}

// Packs a row of crosstalk results and balanced greens, both in split form (even
// columns, then odd ones), each limited to at most 4095 (none is negative), back
// in column order.
PIPELINE_HOT void PackSplitRow(const int32_t* __restrict corrected, const int32_t* __restrict green,
                               int w, int32_t* __restrict out) {
    const int half = (w + 1) / 2;
    auto pack = [](int32_t v, int32_t g) { return std::min(v, 4095) | (std::min(g, 4095) << 16); };
    for (int i = 0; i < w / 2; ++i) {
        out[2 * i] = pack(corrected[i], green[i]);
        out[2 * i + 1] = pack(corrected[half + i], green[half + i]);
    }
    if ((w & 1) != 0) out[w - 1] = pack(corrected[w / 2], green[w / 2]);
}

}  // namespace

// The two stages fused: the limited, re-unified and scaled rows wait in one ring of
// three, the kernel's rows, split into even and odd columns (so the green balance
// reads its diagonals and sites contiguously), in another, and the green balance
// of a row follows as soon as the kernel has the row below it. Every value read by the
// limited path is 0..4504, narrow enough for the int32 kernel and the narrow balance.
void CorrectCrosstalkBalanceGreensCodes(const Planes& p, double strength, int32_t* codes,
                                        int32_t* rings, CodeRowSink& sink, DiagText& diag) {
    const int h = p.height;
    const int w = p.width;
    const ptrdiff_t sw = w;
    auto unified = [&](int r) { return rings + (r % 3) * sw; };
    auto split = [&](int r) { return rings + (6 + r % 3) * sw; };
    int32_t* green = rings + 9 * sw;  // the balanced greens of a row, split
    const int half = (w + 1) / 2;     // the odd columns start there in a split row
    auto emit = [&](int q) {
        const int32_t* x = split(q);
        std::copy_n(x, w, green);
        if (q >= 1 && q <= h - 2) {
            // Even rows: sites in odd columns 1..w-2, diagonals in even ones; odd rows
            // the other way round, sites in even columns 2..w-2.
            if ((q & 1) == 0)
                BalanceSitesNarrow(split(q - 1), split(q + 1), x + half, (w - 1) / 2, strength,
                                   green + half);
            else
                BalanceSitesNarrow(split(q - 1) + half, split(q + 1) + half, x + 1, (w - 2) / 2,
                                   strength, green + 1);
        }
        PackSplitRow(x, green, w, codes + q * sw);
        sink.Row(q, codes + q * sw);
    };
    // The rows are split as they are re-unified, and the kernel writes split rows.
    UnifiedSplitRow(p, 0, unified(0));
    for (int r = 0; r < h; ++r) {
        if (r + 1 < h) UnifiedSplitRow(p, r + 1, unified(r + 1));
        const int32_t* mid = unified(r);
        if (r >= 1 && r <= h - 2)
            KernelSplitRowLimited(unified(r - 1), mid, unified(r + 1), w, split(r));
        else
            std::copy_n(mid, w, split(r));
        if (r >= 1) emit(r - 1);
    }
    emit(h - 1);
    diag.Append("NOISE - CROSSTALK 1\n");
    diag.Append("PICNIC 1\n");
}

}  // namespace pipeline
