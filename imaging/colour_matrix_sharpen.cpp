#include "imaging/colour_matrix_sharpen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pipeline {

namespace {

// Larger and smaller of two values, by value: on the references that std::max and
// std::min return, the vectoriser builds some selections from compares and blends.
inline int32_t Max(int32_t a, int32_t b) {
    return a > b ? a : b;
}
inline int32_t Min(int32_t a, int32_t b) {
    return a < b ? a : b;
}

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

// The matrix for values below 2^15 in magnitude whose products and sums stay well
// inside the int range: every truncation is then a plain conversion, and the loop
// vectorises whole. The saturation index's quotient has a numerator below 2^24, so
// its float quotient truncates to the same integer (it is never rounded across one).
// Limiting the index to 25..102 before the strength formula gives the strengths of
// the ends exactly (0 * c + 0.5 is 0.5 and 77 * c + 0.5 is 1.0 in doubles, with
// c = 0.006493506493506494).
// The loop body, optionally reading each value through a look-up table first and
// limiting the results to 0..4095 (one sweep instead of three).
template <bool kLookUp, bool kLimit>
[[gnu::always_inline]] inline void MatrixSmallBody(int32_t* __restrict red,
                                                   int32_t* __restrict green,
                                                   int32_t* __restrict blue, size_t n,
                                                   const MatrixCoefficients& k,
                                                   const int32_t* __restrict table) {
    const double t = k.t, m01 = k.m01, m02 = k.m02, m10 = k.m10, m12 = k.m12, m20 = k.m20,
                 m21 = k.m21;
    auto out = [](int32_t v) { return kLimit ? std::clamp(v, 0, 4095) : v; };
    for (size_t i = 0; i < n; ++i) {
        int32_t r = red[i], g = green[i], b = blue[i];
        if constexpr (kLookUp) {
            r = table[r];
            g = table[g];
            b = table[b];
        }
        const int32_t mx = Max(Max(r, g), b), mn = Min(Min(r, g), b);
        const int32_t e = static_cast<int32_t>(static_cast<float>((mx - mn) * 256) /
                                               static_cast<float>(std::max(mx, 1)));
        // u = e for e <= 128, else 256 - e: the smaller of the two. A picture point
        // with no positive colour takes u = 0, the strength level 0, by a mask.
        const int32_t u = Min(e, 256 - e);
        const int32_t level = (Min(Max(u, 25), 102) - 25) & -static_cast<int32_t>(mx > 0);
        const double v = t * (static_cast<double>(level) * 0.006493506493506494 + 0.5);
        const double rd = r, gd = g, bd = b;
        red[i] = out(static_cast<int32_t>(rd * (1 - (v * m02 + v * m01))) +
                     static_cast<int32_t>(v * m02 * bd) + static_cast<int32_t>(v * m01 * gd));
        green[i] = out(static_cast<int32_t>(gd * (1 - (v * m12 + v * m10))) +
                       static_cast<int32_t>(v * m12 * bd) + static_cast<int32_t>(v * m10 * rd));
        blue[i] = out(static_cast<int32_t>(bd * (1 - (v * m20 + v * m21))) +
                      static_cast<int32_t>(v * m20 * rd) + static_cast<int32_t>(v * m21 * gd));
    }
}

PIPELINE_HOT void MatrixSmallValues(int32_t* red, int32_t* green, int32_t* blue, size_t n,
                                    const MatrixCoefficients& k) {
    MatrixSmallBody<false, false>(red, green, blue, n, k, nullptr);
}

// Table indices in, limited values out.
PIPELINE_HOT void LookUpMatrixSmallValues(int32_t* red, int32_t* green, int32_t* blue, size_t n,
                                          const MatrixCoefficients& k, const int32_t* table) {
    MatrixSmallBody<true, true>(red, green, blue, n, k, table);
}

PIPELINE_HOT void LookUpPlane(int32_t* __restrict values, size_t n,
                              const int32_t* __restrict table) {
    for (size_t i = 0; i < n; ++i) values[i] = table[values[i]];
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

ColourMatrix::ColourMatrix(const double rows[3][3], int image_average, int64_t sum, int64_t largest,
                           size_t count) {
    if (count == 0) return;
    const int64_t o = (image_average + sum) / (static_cast<int64_t>(count) * 48);
    if (o < 64) return;
    m01_ = rows[0][1];
    m02_ = rows[0][2];
    m10_ = rows[1][0];
    m12_ = rows[1][2];
    m20_ = rows[2][0];
    m21_ = rows[2][1];
    if (o < 128) {
        t_ = static_cast<double>(o - 64) / 64;
        m20_ *= t_;
        m21_ *= t_;
    }
    mode_ = Mode::AnyValue;  // reported, though a strength of 0 changes nothing
    if (!(t_ > 0)) return;
    const bool finite = std::isfinite(m01_) && std::isfinite(m02_) && std::isfinite(m10_) &&
                        std::isfinite(m12_) && std::isfinite(m20_) && std::isfinite(m21_);
    // Each output is at most 2 * B * (1 + its row's two coefficients) in magnitude.
    const double gain =
        1 + std::max({std::abs(m01_) + std::abs(m02_), std::abs(m10_) + std::abs(m12_),
                      std::abs(m20_) + std::abs(m21_)});
    const double bound = static_cast<double>(largest);
    if (finite && bound < (1 << 15) && 2 * bound * gain < (1 << 30))
        mode_ = Mode::Small;
    else if (finite)
        mode_ = Mode::AnyFinite;
}

void ColourMatrix::Apply(const Planes& p, const int32_t* table, bool limit) const {
    const MatrixCoefficients k{t_, m01_, m02_, m10_, m12_, m20_, m21_};
    if (mode_ == Mode::Small && t_ > 0 && table != nullptr && limit) {
        LookUpMatrixSmallValues(p.red, p.green, p.blue, p.Count(), k, table);
        return;
    }
    if (table != nullptr)
        for (int32_t* plane : {p.red, p.green, p.blue}) LookUpPlane(plane, p.Count(), table);
    if (t_ > 0) {
        switch (mode_) {
            case Mode::None:
                break;
            case Mode::Small:
                MatrixSmallValues(p.red, p.green, p.blue, p.Count(), k);
                break;
            case Mode::AnyFinite:
                MatrixAnyValues(p, k, [](double x) { return TruncFinite(x); });
                break;
            case Mode::AnyValue:
                MatrixAnyValues(p, k, [](double x) { return TruncInt(x); });
                break;
        }
    }
    if (limit) ClampAll(p, 0, 4095);
}

void ColourMatrix::Report(DiagText& diag) const {
    if (active()) diag.Append("MATRIX  START %d  BASE %d\n", 100, TruncInt(t_ * 100));
}

void ApplyColourMatrix(const Planes& p, const double rows[3][3], int image_average,
                       DiagText& diag) {
    const size_t n = p.Count();
    if (n == 0) return;
    const SumAndRange levels = PlaneSum(p);
    const ColourMatrix matrix(rows, image_average, levels.sum, levels.largest_magnitude, n);
    matrix.Apply(p);
    matrix.Report(diag);
}

void KillFinalStars(const Planes& p, DiagText& diag) {
    std::vector<int32_t> scratch;
    KillFinalStars(p, scratch, diag);
}

namespace {

// The final star killer's rule for a value v whose left neighbour is p: a and b are
// the smallest and largest of its other seven neighbours, with the 12285 cap and 0 floor.
// Since mn <= p <= mx, limiting v from below and then from above is the same.
inline int32_t StarLimit(int32_t v, int32_t a, int32_t b, int32_t p) {
    const int32_t mx = Max(b, p), mn = Min(a, p);
    return Min(Max(v, mn), mx);
}

// The bounds a and b at x of the other seven neighbours (see StarLimit), from the
// larger and smaller of the values above and below each of the three columns and the
// right neighbour. Values of 0..4095 never reach the 0 floor and the 12285 cap.
struct StarBounds {
    int32_t low, high;
};
template <bool kTwelveBit = false>
[[gnu::always_inline]] inline StarBounds StarBoundsAt(const int32_t* up, const int32_t* row,
                                                      const int32_t* down, int x) {
    int32_t ab =
        Max(Max(Max(up[x - 1], down[x - 1]), Max(up[x], down[x])), Max(up[x + 1], down[x + 1]));
    int32_t cd =
        Min(Min(Min(up[x - 1], down[x - 1]), Min(up[x], down[x])), Min(up[x + 1], down[x + 1]));
    if constexpr (!kTwelveBit) {
        ab = Max(ab, 0);
        cd = Min(cd, 12285);
    }
    return {Min(cd, row[x + 1]), Max(ab, row[x + 1])};
}

// One row of one channel, assuming every left neighbour keeps its value: writes that
// result to `out` and whether the result depends on the left neighbour at all (it
// does not while a <= v <= b).
template <bool kTwelveBit>
[[gnu::always_inline]] inline void StarRowGuessBody(const int32_t* __restrict up,
                                                    const int32_t* __restrict row,
                                                    const int32_t* __restrict down, int C,
                                                    int32_t* __restrict out,
                                                    int32_t* __restrict depends) {
    for (int x = 1; x <= C - 2; ++x) {
        const StarBounds bounds = StarBoundsAt<kTwelveBit>(up, row, down, x);
        const int32_t v = row[x];
        out[x] = StarLimit(v, bounds.low, bounds.high, row[x - 1]);
        // All ones rather than 1: the vector compares give that without a mask.
        depends[x] = -static_cast<int32_t>((v < bounds.low) | (v > bounds.high));
    }
}

PIPELINE_HOT void StarRowGuess(const int32_t* __restrict up, const int32_t* __restrict row,
                               const int32_t* __restrict down, int C, int32_t* __restrict out,
                               int32_t* __restrict depends) {
    StarRowGuessBody<false>(up, row, down, C, out, depends);
}

PIPELINE_HOT void StarRowGuessTwelveBit(const int32_t* __restrict up, const int32_t* __restrict row,
                                        const int32_t* __restrict down, int C,
                                        int32_t* __restrict out, int32_t* __restrict depends) {
    StarRowGuessBody<true>(up, row, down, C, out, depends);
}

}  // namespace

FinalStarRows::FinalStarRows(const Planes& p, std::vector<int32_t>& scratch, RowValues input)
    : p_(p), twelve_bit_input_(input == RowValues::TwelveBit) {
    const size_t width = static_cast<size_t>(std::max(p.width, 0));
    // Grows only: the workspace's plane shares this buffer with full-frame stages, and
    // shrinking it here would make them clear a whole plane again on the next frame.
    if (scratch.size() < 2 * width) scratch.resize(2 * width);
    out_ = scratch.data();
    depends_ = out_ + width;
}

// Row y reads row y - 1 as already limited and row y + 1 as not yet.
int FinalStarRows::Advance(int ready) {
    const int R = p_.height;
    while (next_ <= R - 2 && next_ + 1 < ready) Row(next_++);
    return next_ > R - 2 ? ready : std::min(next_, ready);
}

// Each pixel's result depends on its left neighbour's new value. The row is first
// computed as if no left neighbour changed; only a pixel that depends on its left
// neighbour, right of one that may have changed (which also depends on its own), is
// then recomputed in order. Such pairs are rare outside noise.
PIPELINE_HOT void FinalStarRows::Row(int y) {
    const int C = p_.width;
    const ptrdiff_t s = C;
    int32_t* out = out_;
    for (int32_t* plane : {p_.red, p_.green, p_.blue}) {
        const int32_t* up = plane + (y - 1) * s;
        int32_t* row = plane + y * s;
        if (twelve_bit_input_)
            StarRowGuessTwelveBit(up, row, row + s, C, out, depends_);
        else
            StarRowGuess(up, row, row + s, C, out, depends_);
        // Blocks without such a pair are passed over at once; full blocks have a fixed
        // length, so that their test vectorises whole.
        constexpr int kBlock = 32;
        for (int x0 = 2; x0 <= C - 2; x0 += kBlock) {
            const int n = std::min(kBlock, C - 1 - x0);
            const int32_t* d = depends_ + x0;
            int32_t pairs = 0;
            if (n == kBlock) {
                for (int k = 0; k < kBlock; ++k) pairs |= d[k - 1] & d[k];
            } else {
                for (int k = 0; k < n; ++k) pairs |= d[k - 1] & d[k];
            }
            if (pairs == 0) continue;
            for (int x = x0; x < x0 + n; ++x) {
                if ((depends_[x - 1] & depends_[x]) == 0) continue;
                const StarBounds bounds = StarBoundsAt(up, row, row + s, x);
                out[x] = StarLimit(row[x], bounds.low, bounds.high, out[x - 1]);
            }
        }
        if (C > 2) std::copy(out + 1, out + C - 1, row + 1);
    }
}

void FinalStarRows::Report(DiagText& diag) {
    diag.Append("STAR KILLER FINAL 1\n");
}

void KillFinalStars(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag) {
    FinalStarRows(p, scratch).Advance(p.height);
    FinalStarRows::Report(diag);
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

// The sharpening passes work row by row: the luminance of a row is taken from the
// colours before the row is sharpened, and the rows that a row's sharpening reads
// are kept in rings of row buffers, row r in slot r % count.
struct RowRing {
    int32_t* data;
    int count;
    ptrdiff_t width;
    int32_t* Row(int r) const { return data + static_cast<ptrdiff_t>(r % count) * width; }
};

// Luminance of one row, at least `floor`. Colours below 2^27 in magnitude keep the
// sums inside 32 bits; the one loop takes the luminance that way (in wrapping
// unsigned sums) while it finds the colours' range, and a row outside that range is
// taken again in 64 bits.
PIPELINE_HOT LumaRowInfo LumaRow(const int32_t* __restrict r, const int32_t* __restrict g,
                                 const int32_t* __restrict b, int32_t* __restrict y, int C,
                                 int32_t floor) {
    int32_t colours_hi = 0, colours_lo = 0, hi = 0, lo = 0;
    for (int c = 0; c < C; ++c) {
        const int32_t rc = r[c], gc = g[c], bc = b[c];
        colours_hi = Max(colours_hi, Max(Max(rc, gc), bc));
        colours_lo = Min(colours_lo, Min(Min(rc, gc), bc));
        const auto sum =
            static_cast<int32_t>(5u * static_cast<uint32_t>(gc) + static_cast<uint32_t>(bc) +
                                 2u * static_cast<uint32_t>(rc));
        const int32_t v = std::max(floor, sum / 8 + 1);
        y[c] = v;
        hi = std::max(hi, v);
        lo = std::min(lo, v);
    }
    if (colours_lo <= -(1 << 27) || colours_hi >= (1 << 27)) {
        hi = lo = 0;
        for (int c = 0; c < C; ++c) {
            const int32_t v = std::max(floor, Luma(r[c], g[c], b[c]));
            y[c] = v;
            hi = std::max(hi, v);
            lo = std::min(lo, v);
        }
    }
    return {std::max<int64_t>(hi, -int64_t{lo}), colours_lo >= 0 && colours_hi <= 4095};
}

// LumaRow for rows whose colours are known to lie in 0..4095, with a floor of at most
// 1: each luminance is then 1..4096, so neither the floor nor the range matter, and
// the sum's division by 8 is a shift. Unsigned sums keep a row that breaks the
// promise from overflowing.
PIPELINE_HOT LumaRowInfo LumaRowTwelveBit(const int32_t* __restrict r, const int32_t* __restrict g,
                                          const int32_t* __restrict b, int32_t* __restrict y,
                                          int C) {
    int32_t hi = 0;
    for (int c = 0; c < C; ++c) {
        const uint32_t sum = 5u * static_cast<uint32_t>(g[c]) + static_cast<uint32_t>(b[c]) +
                             2u * static_cast<uint32_t>(r[c]);
        const auto v = static_cast<int32_t>(sum >> 3) + 1;
        y[c] = v;
        hi = Max(hi, v);
    }
    return {hi, true};
}

// What RatioRows must know of a row's num and den before it writes: the smallest num
// (0 included) and the largest |num - den|, with num limited to +-2^24 and den to
// 0..2^24 so that the difference stays inside the int range (a num beyond them, or a
// den outside 1..4096, fails the quick form's test anyway). The passes that write
// num take these as they go.
struct RatioBounds {
    int32_t num_lo = 0, step = 0;
    void Take(int32_t num, int32_t den) {
        num_lo = std::min(num_lo, num);
        step = std::max(
            step, std::abs(std::clamp(num, -(1 << 24), 1 << 24) - std::clamp(den, 0, 1 << 24)));
    }
    // Take for num and den below 2^30 in magnitude, whose difference fits an int
    // as it is. In the rows where the quick form may be used den lies in 1..4096;
    // there the limits above change a difference only where |num| > 2^24, and both
    // forms then pass 4096.
    void TakeSmall(int32_t num, int32_t den) {
        num_lo = Min(num_lo, num);
        step = Max(step, std::abs(num - den));
    }
};

RatioBounds BoundsOf(const int32_t* __restrict num, const int32_t* __restrict den, int from,
                     int to) {
    RatioBounds bounds;
    for (int c = from; c <= to; ++c) bounds.Take(num[c], den[c]);
    return bounds;
}

// The quick form's quotient (see RatioRows): value + floor(value * step / divisor),
// or with a negative num (`below`, kSigned rows only) value + its ceiling.
template <bool kSigned>
inline int32_t QuickRatio(int32_t value, int32_t step, float divisor, bool below) {
    const float q = static_cast<float>(value * step) / divisor;
    const float whole = kSigned && below ? std::ceil(q) : std::floor(q);
    return value + static_cast<int32_t>(whole);
}

inline int32_t Limited(int32_t v) {
    return std::clamp(v, 0, 4095);
}

// The quick form of RatioRows below, the three planes in one loop that shares each
// column's difference and float divisor.
template <bool kLimit, bool kSigned>
[[gnu::always_inline]] inline void RatioTwelveBit(int32_t* __restrict red,
                                                  int32_t* __restrict green,
                                                  int32_t* __restrict blue,
                                                  const int32_t* __restrict num,
                                                  const int32_t* __restrict den, int from, int to) {
    for (int c = from; c <= to; ++c) {
        const int32_t d = den[c], step = num[c] - d;
        const float divisor = static_cast<float>(d);
        const bool below = num[c] < 0;
        auto ratio = [&](int32_t value) {
            const int32_t v = QuickRatio<kSigned>(value, step, divisor, below);
            return kLimit ? Limited(v) : v;
        };
        red[c] = ratio(red[c]);
        green[c] = ratio(green[c]);
        blue[c] = ratio(blue[c]);
    }
}

// The same, limited, into the rows `to_*` (the planes keep their values).
template <bool kSigned>
[[gnu::always_inline]] inline void RatioTwelveBitInto(
    const int32_t* __restrict red, const int32_t* __restrict green, const int32_t* __restrict blue,
    int32_t* __restrict to_red, int32_t* __restrict to_green, int32_t* __restrict to_blue,
    const int32_t* __restrict num, const int32_t* __restrict den, int from, int to) {
    for (int c = from; c <= to; ++c) {
        const int32_t d = den[c], step = num[c] - d;
        const float divisor = static_cast<float>(d);
        const bool below = num[c] < 0;
        to_red[c] = Limited(QuickRatio<kSigned>(red[c], step, divisor, below));
        to_green[c] = Limited(QuickRatio<kSigned>(green[c], step, divisor, below));
        to_blue[c] = Limited(QuickRatio<kSigned>(blue[c], step, divisor, below));
    }
}

// Values from..to of a row, limited, into another row.
PIPELINE_HOT void CopyRowLimited(const int32_t* __restrict from_row, int32_t* __restrict to_row,
                                 int from, int to) {
    for (int c = from; c <= to; ++c) to_row[c] = Limited(from_row[c]);
}

// value * num / den toward zero for columns from..to of one row of the three planes
// (saturated; den 0 keeps the value), den the luminance of the row's colours and
// `bounds` those of num and den over the columns. Where every colour lies in 0..4095
// (`twelve_bit`; then 1 <= den <= 4096) and |num - den| < 4096, the quotient is
// value + floor(value * (num - den) / den) for num >= 0, and with the ceiling for
// num < 0 (the value is not negative, so toward zero is up there). The product stays
// below 2^24 in magnitude, and a float division of integers below 2^24 whose quotient
// is not whole stays strictly between the same two integers (its rounding is below
// 1 / den, the least distance to one), so floor and ceiling are exact.
//
// With `limit`, the results of the quick form are limited to 0..4095 in the same
// loop, and true tells that the whole row is then limited (its other columns are
// 12-bit already); otherwise the caller limits the row.
PIPELINE_HOT bool RatioRows(int32_t* __restrict red, int32_t* __restrict green,
                            int32_t* __restrict blue, const int32_t* __restrict num,
                            const int32_t* __restrict den, bool twelve_bit, RatioBounds bounds,
                            int from, int to, bool limit) {
    if (twelve_bit && bounds.step < 4096) {
        // Rows without a negative num, nearly all, need no choice between floor and
        // ceiling.
        const bool plus = bounds.num_lo >= 0;
        if (limit && plus)
            RatioTwelveBit<true, false>(red, green, blue, num, den, from, to);
        else if (limit)
            RatioTwelveBit<true, true>(red, green, blue, num, den, from, to);
        else if (plus)
            RatioTwelveBit<false, false>(red, green, blue, num, den, from, to);
        else
            RatioTwelveBit<false, true>(red, green, blue, num, den, from, to);
        return limit;
    }
    for (int c = from; c <= to; ++c) {
        red[c] = Ratio(red[c], num[c], den[c]);
        green[c] = Ratio(green[c], num[c], den[c]);
        blue[c] = Ratio(blue[c], num[c], den[c]);
    }
    return false;
}

// RatioRows with the results limited to 0..4095 and written to the rows `into`
// instead; the planes' rows may change too.
PIPELINE_HOT void RatioRowsInto(int32_t* __restrict red, int32_t* __restrict green,
                                int32_t* __restrict blue, const RowsOut& into, int r,
                                const int32_t* __restrict num, const int32_t* __restrict den,
                                bool twelve_bit, RatioBounds bounds, int from, int to) {
    int32_t* to_red = into.red + r * into.stride;
    int32_t* to_green = into.green + r * into.stride;
    int32_t* to_blue = into.blue + r * into.stride;
    if (twelve_bit && bounds.step < 4096) {
        if (bounds.num_lo >= 0)
            RatioTwelveBitInto<false>(red, green, blue, to_red, to_green, to_blue, num, den, from,
                                      to);
        else
            RatioTwelveBitInto<true>(red, green, blue, to_red, to_green, to_blue, num, den, from,
                                     to);
        return;
    }
    RatioRows(red, green, blue, num, den, twelve_bit, bounds, from, to, false);
    CopyRowLimited(red, to_red, from, to);
    CopyRowLimited(green, to_green, from, to);
    CopyRowLimited(blue, to_blue, from, to);
}

// h of the 7x7 kernel for columns 3..C-4 of the middle row of `y`. The kernel is
// symmetric both ways: the rows are first folded into pair sums per column and each
// column gets its weight for the distances 0..3 from the centre column (a[d]); h then
// adds those of the seven columns. Values below 2^23 keep every partial sum below
// 168 * 2^23 < 2^31 (168 the kernel's sum of magnitudes), so the integer sums give
// the same h in any order. `a` has room for 4 * C values. KernelColumns::At adds the
// seven columns' weights at c.
struct KernelColumns {
    const int32_t *a0, *a1, *a2, *a3;
    int32_t At(int c) const {
        return a0[c] + (a1[c - 1] + a1[c + 1]) + (a2[c - 2] + a2[c + 2]) + (a3[c - 3] + a3[c + 3]);
    }
};

// A call of its own: inlined into its callers, the loop lost its vectorisation.
[[gnu::noinline]] PIPELINE_HOT void FoldKernelColumns(const int32_t* const y[7], int C,
                                                      int32_t* __restrict a) {
    const int32_t* __restrict y0 = y[0];
    const int32_t* __restrict y1 = y[1];
    const int32_t* __restrict y2 = y[2];
    const int32_t* __restrict y3 = y[3];
    const int32_t* __restrict y4 = y[4];
    const int32_t* __restrict y5 = y[5];
    const int32_t* __restrict y6 = y[6];
    int32_t* __restrict a0 = a;
    int32_t* __restrict a1 = a + C;
    int32_t* __restrict a2 = a + 2 * static_cast<ptrdiff_t>(C);
    int32_t* __restrict a3 = a + 3 * static_cast<ptrdiff_t>(C);
    for (int c = 0; c < C; ++c) {
        const int32_t p0 = y0[c] + y6[c], p1 = y1[c] + y5[c], p2 = y2[c] + y4[c], m = y3[c];
        a0[c] = 36 * m + 12 * p2 - 5 * p1 - 2 * p0;
        a1[c] = 12 * m - 5 * p1 - p0;
        a2[c] = -5 * m - 5 * p2 - 2 * p1;
        a3[c] = -2 * m - p2;
    }
}

KernelColumns FoldedKernelColumns(const int32_t* const y[7], int C, int32_t* a) {
    FoldKernelColumns(y, C, a);
    const ptrdiff_t s = C;
    return {a, a + s, a + 2 * s, a + 3 * s};
}

PIPELINE_HOT void KernelRowGrouped(const int32_t* const y[7], int C, int32_t* __restrict acc,
                                   int32_t* __restrict a) {
    const KernelColumns k = FoldedKernelColumns(y, C, a);
    for (int c = 3; c <= C - 4; ++c) acc[c] = k.At(c);
}

// KernelRowGrouped and Y' = trunc(Y + amount * h) in one loop, for rows where the
// plain conversion is known to stay inside the int range (see SharpRow below); takes
// the bounds of Y' against Y that RatioRows needs on the way.
// With `small_steps` the caller knows |Y' - Y| < 4096 and only the smallest Y' is
// taken.
PIPELINE_HOT RatioBounds SharpKernelRowPlain(const int32_t* const y[7], int C, double amount,
                                             bool small_steps, int32_t* __restrict a,
                                             int32_t* __restrict out) {
    const KernelColumns k = FoldedKernelColumns(y, C, a);
    const int32_t* __restrict mid = y[3];
    RatioBounds bounds;
    if (small_steps) {
        int32_t lowest = 0;
        for (int c = 3; c <= C - 4; ++c) {
            const auto v = static_cast<int32_t>(mid[c] + amount * static_cast<double>(k.At(c)));
            out[c] = v;
            lowest = Min(lowest, v);
        }
        bounds.num_lo = lowest;
        return bounds;
    }
    for (int c = 3; c <= C - 4; ++c) {
        const auto v = static_cast<int32_t>(mid[c] + amount * static_cast<double>(k.At(c)));
        out[c] = v;
        bounds.TakeSmall(v, mid[c]);  // |v| and |mid| lie below 2^30, as `plain` tells
    }
    return bounds;
}

// h = sum of kernel[i][j] * Y over the 7x7 window, for columns 3..C-4, in 64 bits.
void KernelRowWide(const int32_t* const y[7], int C, int64_t* acc) {
    for (int c = 3; c <= C - 4; ++c) acc[c] = 0;
    for (int i = 0; i < 7; ++i) {
        for (int j = 0; j < 7; ++j) {
            const int64_t k = kKernel[i][j];
            if (k == 0) continue;
            const int32_t* src = y[i] + j - 3;
            for (int c = 3; c <= C - 4; ++c) acc[c] += k * src[c];
        }
    }
}

// Y' = trunc(Y + amount * h); a plain conversion when |Y + amount * h| is known to
// stay inside the int range, else the saturating one.
template <typename Acc>
inline void SharpRow(const int32_t* __restrict y, const Acc* __restrict h, double amount,
                     bool plain, int C, int32_t* __restrict out) {
    if (plain) {
        for (int c = 3; c <= C - 4; ++c)
            out[c] = static_cast<int32_t>(y[c] + amount * static_cast<double>(h[c]));
    } else if (std::isfinite(amount)) {
        for (int c = 3; c <= C - 4; ++c)
            out[c] = TruncFinite(y[c] + amount * static_cast<double>(h[c]));
    } else {
        for (int c = 3; c <= C - 4; ++c)
            out[c] = TruncInt(y[c] + amount * static_cast<double>(h[c]));
    }
}

// Sum of the magnitudes of the kernel's weights: |h| <= 168 * the largest |Y|.
constexpr double kKernelGain = 168;

}  // namespace

LogSharpenRows::LogSharpenRows(const Planes& p, double amount, SharpenScratch& scratch,
                               RowValues input)
    : p_(p),
      amount_(amount),
      b_(scratch.log),
      windowed_(p.height >= 7 && p.width >= 7),
      twelve_bit_input_(input == RowValues::TwelveBit),
      // Luminance of 1..4096 gives |h| <= 84 * 4095 (84 the sum of either sign's
      // weights), so |Y' - Y| < |amount| * 343980 + 1 (the truncation; one more
      // covers the rounding of the doubles).
      small_steps_(twelve_bit_input_ && std::abs(amount) * 343980.0 + 2 < 4096) {
    if (!windowed_) return;
    const int C = p.width;
    b_.luma.resize(static_cast<size_t>(8) * C);
    b_.row.resize(6 * static_cast<size_t>(C));  // h, the sharpened row, the kernel's columns
    b_.wide.resize(static_cast<size_t>(C));
    b_.rows.resize(8);
}

void LogSharpenRows::LumaOf(int r) {
    const ptrdiff_t s = p_.width;
    int32_t* y = b_.luma.data() + (r % 8) * s;
    b_.rows[r % 8] =
        twelve_bit_input_
            ? LumaRowTwelveBit(p_.red + r * s, p_.green + r * s, p_.blue + r * s, y, p_.width)
            : LumaRow(p_.red + r * s, p_.green + r * s, p_.blue + r * s, y, p_.width, 1);
}

PIPELINE_HOT bool LogSharpenRows::Row(int r) {
    const int C = p_.width;
    const ptrdiff_t s = C;
    const RowRing luma{b_.luma.data(), 8, s};
    int32_t* acc = b_.row.data();
    int32_t* sharp = acc + C;
    const int32_t* rows[7];
    int64_t largest = 0;
    for (int i = 0; i < 7; ++i) {
        rows[i] = luma.Row(r - 3 + i);
        largest = std::max(largest, b_.rows[(r - 3 + i) % 8].magnitude);
    }
    const double reach = static_cast<double>(largest) * (1 + kKernelGain * std::abs(amount_));
    const bool plain = reach < 1073741824.0;  // also false for amounts not finite
    RatioBounds bounds;
    if (largest < (1 << 23) && plain) {
        bounds = SharpKernelRowPlain(rows, C, amount_, small_steps_, sharp + C, sharp);
    } else {
        if (largest < (1 << 23)) {
            KernelRowGrouped(rows, C, acc, sharp + C);
            SharpRow(rows[3], acc, amount_, plain, C, sharp);
        } else {
            KernelRowWide(rows, C, b_.wide.data());
            SharpRow(rows[3], b_.wide.data(), amount_, plain, C, sharp);
        }
        bounds = BoundsOf(sharp, rows[3], 3, C - 4);
    }
    return RatioRows(p_.red + r * s, p_.green + r * s, p_.blue + r * s, sharp, rows[3],
                     b_.rows[r % 8].twelve_bit, bounds, 3, C - 4, true);
}

// The luminance of a row is taken before the row is sharpened or limited; every
// row ends limited to 0..4095 (the three at either end are not sharpened).
int LogSharpenRows::Advance(int ready) {
    const int R = p_.height, C = p_.width;
    const ptrdiff_t s = C;
    auto limit = [&](int from, int to) {
        if (to > from)
            ClampAll({p_.red + from * s, p_.green + from * s, p_.blue + from * s, to - from, C}, 0,
                     4095);
    };
    if (!windowed_) {
        limit(done_, ready);
        return done_ = std::max(done_, ready);
    }
    if (luma_next_ < 6) {
        while (luma_next_ < std::min(6, ready)) LumaOf(luma_next_++);
        if (luma_next_ < 6) return done_;
        limit(0, 3);
        done_ = 3;
    }
    for (; next_ <= R - 4 && next_ + 3 < ready; ++next_) {
        LumaOf(next_ + 3);                         // row next_ + 3 is still unsharpened
        if (!Row(next_)) limit(next_, next_ + 1);  // while the row is in cache
        done_ = next_ + 1;
    }
    if (next_ > R - 4 && ready == R && done_ < R) {
        limit(R - 3, R);
        done_ = R;
    }
    return done_;
}

void LogSharpenRows::Report(DiagText& diag) const {
    diag.Append("SHARPEN LOG %d\n", TruncInt(amount_ * 1000));
}

void SharpenLog(const Planes& p, double amount, SharpenScratch& scratch, DiagText& diag) {
    LogSharpenRows rows(p, amount, scratch);
    rows.Advance(p.height);
    rows.Report(diag);
}

namespace {

// One row of the three-point filter: out[c] = trunc((2x + 1) * mid[c] - x * a[c] -
// x * b[c]) for c < n, a and b the neighbours on either side.
template <typename Trunc>
void ThreePoint(const int32_t* __restrict mid, const int32_t* __restrict a,
                const int32_t* __restrict b, double centre, double amount, int n,
                int32_t* __restrict out, Trunc trunc) {
    for (int c = 0; c < n; ++c) out[c] = trunc(centre * mid[c] - amount * a[c] - amount * b[c]);
}

// The same when no result can leave the int range: a plain conversion.
PIPELINE_HOT void ThreePointPlain(const int32_t* __restrict mid, const int32_t* __restrict a,
                                  const int32_t* __restrict b, double centre, double amount, int n,
                                  int32_t* __restrict out) {
    for (int c = 0; c < n; ++c)
        out[c] = static_cast<int32_t>(centre * mid[c] - amount * a[c] - amount * b[c]);
}

// ThreePointPlain taking the bounds of out against `den` that RatioRows needs.
PIPELINE_HOT RatioBounds ThreePointPlainBounds(const int32_t* __restrict mid,
                                               const int32_t* __restrict a,
                                               const int32_t* __restrict b, double centre,
                                               double amount, int n, int32_t* __restrict out,
                                               const int32_t* __restrict den) {
    RatioBounds bounds;
    for (int c = 0; c < n; ++c) {
        const auto v = static_cast<int32_t>(centre * mid[c] - amount * a[c] - amount * b[c]);
        out[c] = v;
        bounds.TakeSmall(v, den[c]);  // |v| and |den| lie below 2^30 (see Row)
    }
    return bounds;
}

}  // namespace

ThreePointRows::ThreePointRows(const Planes& p, double amount, SharpenScratch& scratch,
                               RowValues input)
    : p_(p),
      amount_(amount),
      centre_(2 * amount + 1),
      // |output| <= gain * |input| for either direction; below 2^30 no conversion
      // can saturate.
      gain_(std::abs(2 * amount + 1) + 2 * std::abs(amount)),
      b_(scratch.three_point),
      windowed_(p.height >= 3 && p.width >= 3),
      twelve_bit_input_(input == RowValues::TwelveBit) {
    if (!windowed_) return;
    const size_t C = static_cast<size_t>(p.width);
    b_.luma.resize(3 * C);
    b_.horizontal.resize(3 * C);
    b_.row.resize(2 * C);
    b_.magnitude.resize(3);
    b_.rows.resize(3);
}

// Columns 1..C-2 of one pass; the pointers are those of column 1.
void ThreePointRows::Run(const int32_t* mid, const int32_t* a, const int32_t* b, bool plain,
                         int32_t* out) const {
    const int n = p_.width - 2;
    // Out of the plain range a finite amount can still give inf - inf = NaN (two
    // products of opposite sign that both overflow), so those rows take the
    // conversion that maps NaN to 0.
    if (plain)
        ThreePointPlain(mid, a, b, centre_, amount_, n, out);
    else
        ThreePoint(mid, a, b, centre_, amount_, n, out, [](double v) { return TruncInt(v); });
}

// Luminance and horizontal pass of row r; remembers |H| <= gain * |Y|.
void ThreePointRows::Prepare(int r) {
    const ptrdiff_t s = p_.width;
    int32_t* y = b_.luma.data() + (r % 3) * s;
    b_.rows[r % 3] =
        twelve_bit_input_
            ? LumaRowTwelveBit(p_.red + r * s, p_.green + r * s, p_.blue + r * s, y, p_.width)
            : LumaRow(p_.red + r * s, p_.green + r * s, p_.blue + r * s, y, p_.width, INT32_MIN);
    const double reach = gain_ * static_cast<double>(b_.rows[r % 3].magnitude);
    b_.magnitude[r % 3] = reach < 1073741824.0 ? static_cast<int64_t>(reach) + 1 : -1;
    Run(y + 1, y, y + 2, b_.magnitude[r % 3] >= 0, b_.horizontal.data() + (r % 3) * s + 1);
}

void ThreePointRows::Row(int r) {
    const int C = p_.width;
    const ptrdiff_t s = C;
    const RowRing horizontal{b_.horizontal.data(), 3, s};
    int32_t* vertical = b_.row.data();
    int64_t largest = 0;
    for (int i = -1; i <= 1; ++i)
        largest = b_.magnitude[(r + i) % 3] < 0 ? INT64_MAX
                                                : std::max(largest, b_.magnitude[(r + i) % 3]);
    // Plain rows keep every result below 2^30 in magnitude, and the luminance too
    // (each row's bound is at least its largest luminance, as the gain is at least 1).
    const bool plain = largest != INT64_MAX && gain_ * static_cast<double>(largest) < 1073741824.0;
    const int32_t* luma = b_.luma.data() + (r % 3) * s;
    RatioBounds bounds;
    if (plain) {
        bounds = ThreePointPlainBounds(horizontal.Row(r) + 1, horizontal.Row(r - 1) + 1,
                                       horizontal.Row(r + 1) + 1, centre_, amount_, C - 2,
                                       vertical + 1, luma + 1);
    } else {
        Run(horizontal.Row(r) + 1, horizontal.Row(r - 1) + 1, horizontal.Row(r + 1) + 1, plain,
            vertical + 1);
        bounds = BoundsOf(vertical, luma, 1, C - 2);
    }
    int32_t* red = p_.red + r * s;
    int32_t* green = p_.green + r * s;
    int32_t* blue = p_.blue + r * s;
    if (into_.red == nullptr) {
        RatioRows(red, green, blue, vertical, luma, b_.rows[r % 3].twelve_bit, bounds, 1, C - 2,
                  false);
        return;
    }
    // The end columns are not sharpened.
    for (const int c : {0, C - 1}) {
        into_.red[r * into_.stride + c] = Limited(red[c]);
        into_.green[r * into_.stride + c] = Limited(green[c]);
        into_.blue[r * into_.stride + c] = Limited(blue[c]);
    }
    RatioRowsInto(red, green, blue, into_, r, vertical, luma, b_.rows[r % 3].twelve_bit, bounds, 1,
                  C - 2);
    emitted_ = r + 1;
}

void ThreePointRows::EmitUnsharpened(int to) {
    const ptrdiff_t s = p_.width;
    for (; emitted_ < to; ++emitted_) {
        const ptrdiff_t from = emitted_ * s, into = emitted_ * into_.stride;
        CopyRowLimited(p_.red + from, into_.red + into, 0, p_.width - 1);
        CopyRowLimited(p_.green + from, into_.green + into, 0, p_.width - 1);
        CopyRowLimited(p_.blue + from, into_.blue + into, 0, p_.width - 1);
    }
}

// Row r reads the luminance of rows r - 1 .. r + 1, each taken before its row is
// sharpened.
int ThreePointRows::Advance(int ready) {
    const int R = p_.height;
    const bool into = into_.red != nullptr;
    if (!windowed_) {
        if (into) EmitUnsharpened(ready);
        return ready;
    }
    if (into && ready > 0) EmitUnsharpened(1);
    for (; next_ <= R - 2 && next_ + 1 < ready; ++next_) {
        for (; prepared_ <= next_ + 1; ++prepared_) Prepare(prepared_);
        Row(next_);
    }
    const int finished = next_ > R - 2 ? ready : std::min(next_, ready);
    if (into) EmitUnsharpened(finished);  // the last row, once it is there
    return finished;
}

void ThreePointRows::Report(DiagText& diag) const {
    diag.Append("SHARPEN 3PT %d\n", TruncInt(amount_ * 10));
}

void Sharpen3Point(const Planes& p, double amount, SharpenScratch& scratch, DiagText& diag) {
    ThreePointRows rows(p, amount, scratch);
    rows.Advance(p.height);
    rows.Report(diag);
}

}  // namespace pipeline
