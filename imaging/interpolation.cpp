#include "imaging/interpolation.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace pipeline {

namespace {

using I64 = int64_t;

inline int32_t Avg2(I64 a, I64 b) {
    return static_cast<int32_t>((a + b) / 2);
}
inline int32_t Avg4(I64 a, I64 b, I64 c, I64 d) {
    return static_cast<int32_t>((a + b + c + d) / 4);
}
inline I64 Abs(I64 v) {
    return v < 0 ? -v : v;
}

// Estimates of method 1 never go below 0 (nor above 10,000,000).
inline int32_t Limit(I64 v) {
    return static_cast<int32_t>(std::clamp<I64>(v, 0, 10000000));
}

struct View {
    int32_t* R;
    int32_t* G;
    int32_t* B;
    int h, w;
    ptrdiff_t sw;
    int32_t& r(int y, int x) const { return R[y * sw + x]; }
    int32_t& g(int y, int x) const { return G[y * sw + x]; }
    int32_t& b(int y, int x) const { return B[y * sw + x]; }
};

// Bilinear estimate of the missing colours at one pixel; `limit` applies method 1's bound.
void BilinearAt(const View& v, int y, int x, bool limit) {
    auto put = [limit](int32_t& dst, I64 value) {
        dst = limit ? Limit(value) : static_cast<int32_t>(value);
    };
    const ptrdiff_t at = y * v.sw + x;
    const ptrdiff_t s = v.sw;
    switch (SiteAt(y, x)) {
        case Site::Blue:
            put(v.R[at], Avg4(v.R[at - s - 1], v.R[at - s + 1], v.R[at + s - 1], v.R[at + s + 1]));
            put(v.G[at], Avg4(v.G[at - s], v.G[at + s], v.G[at - 1], v.G[at + 1]));
            break;
        case Site::Red:
            put(v.G[at], Avg4(v.G[at - s], v.G[at + s], v.G[at - 1], v.G[at + 1]));
            put(v.B[at], Avg4(v.B[at - s - 1], v.B[at - s + 1], v.B[at + s - 1], v.B[at + s + 1]));
            break;
        case Site::Green:
            if ((y & 1) != 0) {
                put(v.R[at], Avg2(v.R[at - s], v.R[at + s]));
                put(v.B[at], Avg2(v.B[at - 1], v.B[at + 1]));
            } else {
                put(v.R[at], Avg2(v.R[at - 1], v.R[at + 1]));
                put(v.B[at], Avg2(v.B[at - s], v.B[at + s]));
            }
            break;
    }
}

void Method1Border(const View& v) {
    const int h = v.h, w = v.w;
    for (int y : {1, h - 2})
        for (int x = 1; x <= w - 2; ++x) BilinearAt(v, y, x, true);
    for (int x : {1, w - 2})
        for (int y = 1; y <= h - 2; ++y) BilinearAt(v, y, x, true);
    int32_t* planes[3] = {v.R, v.G, v.B};
    for (int32_t* plane : planes) {
        for (int y : {1, h - 2}) {
            int32_t* row = plane + y * v.sw;
            for (int x = 1; x <= w - 2; ++x)
                row[x] = static_cast<int32_t>((I64{row[x - 1]} + 2 * I64{row[x]} + row[x + 1]) / 4);
        }
        for (int x : {1, w - 2}) {
            int32_t* col = plane + x;
            for (int y = 1; y <= h - 2; ++y)
                col[y * v.sw] = static_cast<int32_t>(
                    (I64{col[(y - 1) * v.sw]} + 2 * I64{col[y * v.sw]} + col[(y + 1) * v.sw]) / 4);
        }
    }
}

void Method1CompleteEdges(const View& v) {
    const int L = v.h - 1, E = v.w - 1;
    const int nc = v.w > 3 ? (v.w - 2) / 2 : 0;
    const int nr = v.h > 3 ? (v.h - 2) / 2 : 0;
    // Row 0.
    v.g(0, 0) = v.g(0, 1);
    v.r(0, E) = v.r(0, E - 1);
    for (int k = 0, c = 2; k < nc; ++k, c += 2) {
        v.r(0, c - 1) = Avg2(v.r(0, c - 2), v.r(0, c));
        v.g(0, c) = Avg2(v.g(0, c - 1), v.g(0, c + 1));
    }
    for (int c = 1; c <= E - 1; ++c)
        v.b(0, c) = static_cast<int32_t>(I64{v.b(1, c)} + v.g(0, c) - v.g(1, c));
    v.b(0, 0) = v.b(0, 1);
    v.b(0, E) = v.b(0, E - 1);
    // Row L.
    v.b(L, 0) = v.b(L, 1);
    v.g(L, E) = v.g(L, E - 1);
    for (int k = 0, c = 2; k < nc; ++k, c += 2) {
        v.g(L, c - 1) = Avg2(v.g(L, c - 2), v.g(L, c));
        v.b(L, c) = Avg2(v.b(L, c - 1), v.b(L, c + 1));
    }
    for (int c = 1; c <= E - 1; ++c)
        v.r(L, c) = static_cast<int32_t>(I64{v.g(L, c)} + v.r(L - 1, c) - v.g(L - 1, c));
    v.r(L, 0) = v.r(L, 1);
    v.r(L, E) = v.r(L, E - 1);
    // Column 0.
    for (int k = 0, r = 1; k < nr; ++k, r += 2) {
        v.r(r, 0) = Avg2(v.r(r - 1, 0), v.r(r + 1, 0));
        v.g(r + 1, 0) = Avg2(v.g(r, 0), v.g(r + 2, 0));
    }
    for (int r = 1; r <= L - 1; ++r)
        v.b(r, 0) = static_cast<int32_t>(I64{v.b(r, 1)} + v.g(r, 0) - v.g(r, 1));
    // Column E.
    for (int k = 0, r = 1; k < nr; ++k, r += 2) {
        v.g(r, E) = Avg2(v.g(r - 1, E), v.g(r + 1, E));
        v.b(r + 1, E) = Avg2(v.b(r, E), v.b(r + 2, E));
    }
    for (int r = 1; r <= L - 1; ++r)
        v.r(r, E) = static_cast<int32_t>(I64{v.r(r, E - 1)} + v.g(r, E) - v.g(r, E - 1));
}

// Steps 4 to 8 for values of any size, one row at a time, in 64-bit integers.

// Green at `cols` sites of colour `own` from (y, x0), every other column (blue sites:
// own = B, other = R).
void GreenRowWide(const View& v, const int32_t* own, const int32_t* other, int y, int x0,
                  int cols) {
    const ptrdiff_t s = v.sw;
    const int32_t* O = other;
    const int32_t* M = own;
    const int32_t* G = v.G;
    for (int j = 0, x = x0; j < cols; ++j, x += 2) {
        const ptrdiff_t at = y * s + x;
        const I64 m = M[at];
        const I64 hg = Abs(I64{O[at - s - 1]} - O[at - s + 1]) / 2 +
                       Abs(I64{O[at + s - 1]} - O[at + s + 1]) / 2 +
                       Abs(I64{G[at - 1]} - G[at + 1]);
        const I64 vg = Abs(I64{O[at - s + 1]} - O[at + s + 1]) / 2 +
                       Abs(I64{O[at - s - 1]} - O[at + s - 1]) / 2 +
                       Abs(I64{G[at - s]} - G[at + s]);
        const I64 cand[4] = {G[at - 1] + (m - M[at - 2]) / 2, G[at + 1] + (m - M[at + 2]) / 2,
                             G[at - s] + (m - M[at - 2 * s]) / 2,
                             G[at + s] + (m - M[at + 2 * s]) / 2};
        const I64 grad[4] = {Abs(M[at - 2] - m) + hg, Abs(M[at + 2] - m) + hg,
                             Abs(M[at - 2 * s] - m) + vg, Abs(M[at + 2 * s] - m) + vg};
        v.G[at] = Limit(Choose(cand, grad));
    }
}

// Red and blue at the green sites of row y (step 6).
void BlendRowWide(const View& v, int y) {
    const ptrdiff_t s = v.sw;
    const int32_t* G = v.G;
    for (int x = (y & 1) != 0 ? 2 : 3; x <= v.w - 3; x += 2) {
        const ptrdiff_t at = y * s + x;
        const I64 m = G[at];
        if ((y & 1) != 0) {
            v.B[at] = Limit(Blend(m, v.B[at - 1], G[at - 1], v.B[at + 1], G[at + 1]));
            v.R[at] = Limit(Blend(m, v.R[at - s], G[at - s], v.R[at + s], G[at + s]));
        } else {
            v.R[at] = Limit(Blend(m, v.R[at - 1], G[at - 1], v.R[at + 1], G[at + 1]));
            v.B[at] = Limit(Blend(m, v.B[at - s], G[at - s], v.B[at + s], G[at + s]));
        }
    }
}

// The missing one of red and blue at `cols` sites from (y, x0) (target = plane written).
void OppositeRowWide(const View& v, int32_t* target, int y, int x0, int cols) {
    const ptrdiff_t s = v.sw;
    const int32_t* G = v.G;
    for (int j = 0, x = x0; j < cols; ++j, x += 2) {
        const ptrdiff_t at = y * s + x;
        const I64 h = G[at];
        const ptrdiff_t n[4] = {at - 1, at + 1, at - s, at + s};
        I64 cand[4], grad[4];
        for (int k = 0; k < 4; ++k) {
            cand[k] = I64{target[n[k]]} - G[n[k]];
            grad[k] = Abs(G[n[k]] - h);
        }
        target[at] = Limit(h + Choose(cand, grad));
    }
}

// Steps 4 to 8 for values below 2^26 in magnitude: every sum then stays inside
// 32 bits, so the sites of a row are computed as int lanes. The sites of a pass
// lie every other column; a row's estimates go to a short buffer first and then to
// their sites, which no other estimate of the same pass reads.
constexpr int kChunk = 256;

// Mean of the chosen candidates, as Choose: the quotient by 3 through a double is the
// truncated integer one (|sum| < 2^31). Through a float (Real) it still is while
// |sum| < 2^24: the sum converts exactly, halves and quarters are exact, and a third
// below 2^23 in magnitude, if not whole, lies at least 1/3 from an integer while the
// float rounds it by at most 1/4.
template <typename Real = double>
inline int32_t ChooseSmall(int32_t c0, int32_t c1, int32_t c2, int32_t c3, int32_t g0, int32_t g1,
                           int32_t g2, int32_t g3) {
    const int32_t limit = 3 * std::min(std::min(g0, g1), std::min(g2, g3)) + 160;
    const bool k0 = 2 * g0 <= limit, k1 = 2 * g1 <= limit, k2 = 2 * g2 <= limit,
               k3 = 2 * g3 <= limit;
    const int32_t sum = (k0 ? c0 : 0) + (k1 ? c1 : 0) + (k2 ? c2 : 0) + (k3 ? c3 : 0);
    const int32_t n = int32_t{k0} + int32_t{k1} + int32_t{k2} + int32_t{k3};
    return static_cast<int32_t>(static_cast<Real>(sum) / static_cast<Real>(n));
}

inline int32_t LimitSmall(int32_t v) {
    return std::clamp(v, 0, 10000000);
}

// Green at `n` sites of one row, every other column from `at` (steps 4 and 5).
PIPELINE_HOT void GreenSites(const int32_t* __restrict M, const int32_t* __restrict O,
                             const int32_t* __restrict G, ptrdiff_t s, int n,
                             int32_t* __restrict out) {
    for (int j = 0; j < n; ++j) {
        const ptrdiff_t at = 2 * j;
        const int32_t m = M[at];
        const int32_t hg = std::abs(O[at - s - 1] - O[at - s + 1]) / 2 +
                           std::abs(O[at + s - 1] - O[at + s + 1]) / 2 +
                           std::abs(G[at - 1] - G[at + 1]);
        const int32_t vg = std::abs(O[at - s + 1] - O[at + s + 1]) / 2 +
                           std::abs(O[at - s - 1] - O[at + s - 1]) / 2 +
                           std::abs(G[at - s] - G[at + s]);
        out[j] = LimitSmall(
            ChooseSmall(G[at - 1] + (m - M[at - 2]) / 2, G[at + 1] + (m - M[at + 2]) / 2,
                        G[at - s] + (m - M[at - 2 * s]) / 2, G[at + s] + (m - M[at + 2 * s]) / 2,
                        std::abs(M[at - 2] - m) + hg, std::abs(M[at + 2] - m) + hg,
                        std::abs(M[at - 2 * s] - m) + vg, std::abs(M[at + 2 * s] - m) + vg));
    }
}

// Blend with int inputs; the doubles are those of Blend. Both weights are at most 1,
// so the result stays below 2^29 in magnitude and converts to an int as it is.
inline int32_t BlendSmall(int32_t m, int32_t x1, int32_t g1, int32_t x2, int32_t g2) {
    const int32_t w1 = std::abs(m - g2) + 80;
    const int32_t w2 = std::abs(m - g1) + 80;
    const double sum = static_cast<double>(w1 + w2);
    const double v = static_cast<double>(w1) / sum * static_cast<double>(x1 - g1) +
                     static_cast<double>(w2) / sum * static_cast<double>(x2 - g2) +
                     static_cast<double>(m);
    return LimitSmall(static_cast<int32_t>(v));
}

// Step 6 at `n` green sites of one row: `side` is the colour of the left and right
// neighbours, `across` that of the neighbours above and below.
PIPELINE_HOT void BlendSites(const int32_t* __restrict G, const int32_t* __restrict side,
                             const int32_t* __restrict across, ptrdiff_t s, int n,
                             int32_t* __restrict side_out, int32_t* __restrict across_out) {
    for (int j = 0; j < n; ++j) {
        const ptrdiff_t at = 2 * j;
        const int32_t m = G[at];
        side_out[j] = BlendSmall(m, side[at - 1], G[at - 1], side[at + 1], G[at + 1]);
        across_out[j] = BlendSmall(m, across[at - s], G[at - s], across[at + s], G[at + s]);
    }
}

// Steps 7 and 8 at `n` sites of one row: the missing one of red and blue.
PIPELINE_HOT void OppositeSites(const int32_t* __restrict T, const int32_t* __restrict G,
                                ptrdiff_t s, int n, int32_t* __restrict out) {
    for (int j = 0; j < n; ++j) {
        const ptrdiff_t at = 2 * j;
        const int32_t h = G[at];
        const int32_t w = G[at - 1], e = G[at + 1], no = G[at - s], so = G[at + s];
        out[j] = LimitSmall(h + ChooseSmall(T[at - 1] - w, T[at + 1] - e, T[at - s] - no,
                                            T[at + s] - so, std::abs(w - h), std::abs(e - h),
                                            std::abs(no - h), std::abs(so - h)));
    }
}

// Writes a chunk's estimates to every other column from `to`. The column after each
// (inside the row for every pass) is written back as it was, so that the loop moves
// whole vectors of interleaved pairs.
PIPELINE_HOT void Scatter(const int32_t* __restrict from, int n, int32_t* __restrict to) {
    for (int j = 0; j < n; ++j) {
        const int32_t between = to[2 * j + 1];
        to[2 * j] = from[j];
        to[2 * j + 1] = between;
    }
}

// True when every value of row y of the three planes lies below 2^26 in magnitude.
PIPELINE_HOT bool SmallRow(const View& v, int y) {
    int32_t hi = 0, lo = 0;
    for (const int32_t* plane : {v.R, v.G, v.B}) {
        const int32_t* row = plane + y * v.sw;
        for (int x = 0; x < v.w; ++x) {
            hi = std::max(hi, row[x]);
            lo = std::min(lo, row[x]);
        }
    }
    return hi < (1 << 26) && lo > -(1 << 26);
}

// Steps 4 to 8 in one sweep down the frame. Green at the red and blue sites reads only
// measured values; red and blue at the green sites of row y read the greens of rows
// y - 1 .. y + 1; the last step at row y - 1 reads the results of rows y - 2 .. y. So
// the sweep does green one row ahead, then row y, then the last step one row behind,
// and each row's data is still in cache for the next steps. Rows are checked for
// values below 2^26 just before the sweep first reads them; from the first row that
// fails, the 64-bit forms do the rest.
void Method1Sweep(const View& v) {
    const int h = v.h, w = v.w;
    const ptrdiff_t s = v.sw;
    int32_t first[kChunk], second[kChunk];
    // Calls each(plane offset of the chunk's first site, number of sites) for the
    // chunks of `count` sites every other column from (y, x).
    auto chunks = [&](int y, int x, int count, auto&& each) {
        for (int j = 0; j < count; j += kChunk)
            each(y * s + x + 2 * static_cast<ptrdiff_t>(j), std::min(kChunk, count - j));
    };
    bool small = true;
    int checked = 0;  // rows 0 .. checked - 1 hold small values
    auto small_through = [&](int row) {
        for (row = std::min(row, h - 1); small && checked <= row; ++checked)
            small = SmallRow(v, checked);
        return small;
    };
    // Blue sites: rows 3, 5, ... (blue_rows of them), columns 3, 5, ...; red sites:
    // rows 2, 4, ... (red_rows), columns 2, 4, ...
    const int blue_rows = (h - 4) / 2, blue_cols = (w - 4) / 2;
    const int red_rows = (h - 3) / 2, red_cols = (w - 3) / 2;
    auto site_row = [&](int y, int& x0, int& cols) {
        const bool blue = (y & 1) != 0;
        const int index = (y - (blue ? 3 : 2)) / 2;
        if (y < 2 || index >= (blue ? blue_rows : red_rows)) return false;
        x0 = blue ? 3 : 2;
        cols = blue ? blue_cols : red_cols;
        return true;
    };
    auto green_row = [&](int y) {
        int x0, cols;
        if (!site_row(y, x0, cols)) return;
        const bool blue = (y & 1) != 0;
        int32_t* own = blue ? v.B : v.R;
        int32_t* other = blue ? v.R : v.B;
        if (!small_through(y + 2)) {
            GreenRowWide(v, own, other, y, x0, cols);
            return;
        }
        chunks(y, x0, cols, [&](ptrdiff_t at, int n) {
            GreenSites(own + at, other + at, v.G + at, s, n, first);
            Scatter(first, n, v.G + at);
        });
    };
    auto blend_row = [&](int y) {
        if (!small_through(y + 1)) {
            BlendRowWide(v, y);
            return;
        }
        const bool odd = (y & 1) != 0;
        const int x = odd ? 2 : 3;
        int32_t* side = odd ? v.B : v.R;
        int32_t* across = odd ? v.R : v.B;
        chunks(y, x, x <= w - 3 ? (w - 3 - x) / 2 + 1 : 0, [&](ptrdiff_t at, int n) {
            BlendSites(v.G + at, side + at, across + at, s, n, first, second);
            Scatter(first, n, side + at);
            Scatter(second, n, across + at);
        });
    };
    auto opposite_row = [&](int y) {
        int x0, cols;
        if (!site_row(y, x0, cols)) return;
        int32_t* target = (y & 1) != 0 ? v.R : v.B;
        if (!small_through(y + 1)) {
            OppositeRowWide(v, target, y, x0, cols);
            return;
        }
        chunks(y, x0, cols, [&](ptrdiff_t at, int n) {
            OppositeSites(target + at, v.G + at, s, n, first);
            Scatter(first, n, target + at);
        });
    };
    int green_next = 2, opposite_next = 2;
    for (int y = 2; y <= h - 3; ++y) {
        for (; green_next <= y + 1; ++green_next) green_row(green_next);
        blend_row(y);
        for (; opposite_next <= y - 1; ++opposite_next) opposite_row(opposite_next);
    }
    for (; green_next < h; ++green_next) green_row(green_next);
    for (; opposite_next < h; ++opposite_next) opposite_row(opposite_next);
}

void Method1(const View& v, int frame_mode) {
    const int h = v.h, w = v.w;
    if (h < 3 || w < 3) return;
    std::copy_n(v.R + 2 * v.sw, w, v.R);
    std::copy_n(v.G + 2 * v.sw, w, v.G);
    std::copy_n(v.B + 2 * v.sw, w, v.B);
    if (frame_mode < 2) Method1Border(v);
    if (frame_mode == 0) Method1CompleteEdges(v);
    Method1Sweep(v);
}

// A code mosaic read through gain tables, as white balance leaves it.
struct CodedMosaic {
    const int32_t* codes;  // stride: the width of the planes
    const int32_t* red;
    const int32_t* green;
    const int32_t* blue;
};

// Pixels from..to-1 of row `dst` of every plane from the codes of row `src`.
PIPELINE_HOT void AllPlanesFromCodes(const View& v, const CodedMosaic& m, int dst, int src,
                                     int from, int to) {
    const int32_t* __restrict code = m.codes + src * v.sw;
    const int32_t* __restrict red_table = m.red;
    const int32_t* __restrict green_table = m.green;
    const int32_t* __restrict blue_table = m.blue;
    int32_t* __restrict r = v.R + dst * v.sw;
    int32_t* __restrict g = v.G + dst * v.sw;
    int32_t* __restrict b = v.B + dst * v.sw;
    for (int x = from; x < to; ++x) {
        const int32_t rb = CodeOfRedBlue(code[x]);
        r[x] = red_table[rb];
        g[x] = green_table[CodeOfGreen(code[x])];
        b[x] = blue_table[rb];
    }
}

// Every other pixel from `from` to to-1 of one plane's row from the codes (green
// or red/blue ones).
template <bool kGreen>
PIPELINE_HOT void EveryOtherFromCodes(const int32_t* __restrict code,
                                      const int32_t* __restrict table, int32_t* __restrict row,
                                      int from, int to) {
    for (int x = from; x < to; x += 2)
        row[x] = table[kGreen ? CodeOfGreen(code[x]) : CodeOfRedBlue(code[x])];
}

// The measured colour of pixels from..to-1 of row y: the other two are estimated.
void OwnColourFromCodes(const View& v, const CodedMosaic& m, int y, int from, int to) {
    const ptrdiff_t at = y * v.sw;
    const int32_t* code = m.codes + at;
    const int even = from + (from & 1);
    const int odd = from + (~from & 1);
    if ((y & 1) == 0) {
        EveryOtherFromCodes<false>(code, m.red, v.R + at, even, to);
        EveryOtherFromCodes<true>(code, m.green, v.G + at, odd, to);
    } else {
        EveryOtherFromCodes<true>(code, m.green, v.G + at, even, to);
        EveryOtherFromCodes<false>(code, m.blue, v.B + at, odd, to);
    }
}

// The largest table value, or -1 when one is negative.
int32_t LargestTableValue(const int32_t* tables) {
    int32_t lo = 0, hi = 0;
    for (int k = 0; k < 3 * 4096; ++k) {
        lo = std::min(lo, tables[k]);
        hi = std::max(hi, tables[k]);
    }
    return lo < 0 ? -1 : hi;
}

// Method 1 inside the frame border for values below 2^26, on rows split by column
// parity. The sites of each step lie every other column, so with each row's even
// and odd columns in arrays of their own, every neighbour a step reads is a plain
// run of values and every result lands in place. A ring of such rows follows the
// sweep down the frame, and each row goes back to the planes once, when its last
// step is done.
constexpr int kSplitRing = 8;  // a row is read from 3 rows ahead of the sweep to 2 behind

// The halves of the rows in the ring: even (parity 0) or odd (1) columns of one
// colour (0 red, 1 green, 2 blue).
struct SplitRows {
    int32_t* room;
    ptrdiff_t half;  // length of one half

    static ptrdiff_t Half(int width) { return width / 2 + 2; }
    static size_t Room(int width) { return kSplitRing * 6 * static_cast<size_t>(Half(width)); }
    int32_t* at(int row, int colour, int parity) const {
        return room + ((row & (kSplitRing - 1)) * 6 + colour * 2 + parity) * half;
    }
};

// Green at `n` sites (steps 4 and 5): `m` the own colour's half of the row from the
// first site, `m_up`/`m_down` that of the rows two above and below; `o_up`/`o_down`
// the other colour's of the rows next to it and `g` green's of the row, each from
// the column left of the first site; `g_up`/`g_down` green's above and below.
template <typename Real>
PIPELINE_HOT void GreenHalf(const int32_t* __restrict m, const int32_t* __restrict m_up,
                            const int32_t* __restrict m_down, const int32_t* __restrict o_up,
                            const int32_t* __restrict o_down, const int32_t* __restrict g,
                            const int32_t* __restrict g_up, const int32_t* __restrict g_down, int n,
                            int32_t* __restrict out) {
    for (int j = 0; j < n; ++j) {
        const int32_t c = m[j];
        const int32_t hg = std::abs(o_up[j] - o_up[j + 1]) / 2 +
                           std::abs(o_down[j] - o_down[j + 1]) / 2 + std::abs(g[j] - g[j + 1]);
        const int32_t vg = std::abs(o_up[j + 1] - o_down[j + 1]) / 2 +
                           std::abs(o_up[j] - o_down[j]) / 2 + std::abs(g_up[j] - g_down[j]);
        out[j] = LimitSmall(ChooseSmall<Real>(
            g[j] + (c - m[j - 1]) / 2, g[j + 1] + (c - m[j + 1]) / 2, g_up[j] + (c - m_up[j]) / 2,
            g_down[j] + (c - m_down[j]) / 2, std::abs(m[j - 1] - c) + hg,
            std::abs(m[j + 1] - c) + hg, std::abs(m_up[j] - c) + vg, std::abs(m_down[j] - c) + vg));
    }
}

// Red and blue at `n` green sites (step 6): `g` green at the sites; `side`/`g_side`
// the side colour and green of the row from the column left of the first site;
// `a_up`, `ga_up`, `a_down`, `ga_down` the across colour and green above and below.
PIPELINE_HOT void BlendHalf(const int32_t* __restrict g, const int32_t* __restrict side,
                            const int32_t* __restrict g_side, const int32_t* __restrict a_up,
                            const int32_t* __restrict ga_up, const int32_t* __restrict a_down,
                            const int32_t* __restrict ga_down, int n, int32_t* __restrict side_out,
                            int32_t* __restrict across_out) {
    for (int j = 0; j < n; ++j) {
        const int32_t c = g[j];
        side_out[j] = BlendSmall(c, side[j], g_side[j], side[j + 1], g_side[j + 1]);
        across_out[j] = BlendSmall(c, a_up[j], ga_up[j], a_down[j], ga_down[j]);
    }
}

// The missing one of red and blue at `n` sites (steps 7 and 8): `g` green at the
// sites; `t`/`g_row` the target colour and green of the row from the column left of
// the first site; `t_up`, `g_up`, `t_down`, `g_down` those above and below.
template <typename Real>
PIPELINE_HOT void OppositeHalf(const int32_t* __restrict g, const int32_t* __restrict t,
                               const int32_t* __restrict g_row, const int32_t* __restrict t_up,
                               const int32_t* __restrict g_up, const int32_t* __restrict t_down,
                               const int32_t* __restrict g_down, int n, int32_t* __restrict out) {
    for (int j = 0; j < n; ++j) {
        const int32_t c = g[j];
        const int32_t w = g_row[j], e = g_row[j + 1], no = g_up[j], so = g_down[j];
        out[j] = LimitSmall(c + ChooseSmall<Real>(t[j] - w, t[j + 1] - e, t_up[j] - no,
                                                  t_down[j] - so, std::abs(w - c), std::abs(e - c),
                                                  std::abs(no - c), std::abs(so - c)));
    }
}

// Columns from..to-1 of a plane's row from the halves of a split row (`from` even),
// with kLimit limited to 0..4095 on the way.
template <bool kLimit>
PIPELINE_HOT void Interleave(const int32_t* __restrict even, const int32_t* __restrict odd,
                             int32_t* __restrict row, int from, int to) {
    auto put = [](int32_t x) { return kLimit ? Clamp(x, 0, 4095) : x; };
    const int pairs = (to - from) / 2;
    const int32_t* __restrict e = even + from / 2;
    const int32_t* __restrict o = odd + from / 2;
    int32_t* __restrict out = row + from;
    for (int j = 0; j < pairs; ++j) {
        out[2 * j] = put(e[j]);
        out[2 * j + 1] = put(o[j]);
    }
    if (from + 2 * pairs < to) out[2 * pairs] = put(e[pairs]);
}

// n values limited to 0..4095: a run of a column or two here, longer ones by the
// vector loop, which costs a call.
inline void LimitRun(int32_t* v, int n) {
    if (n > 8) {
        ClampPlane(v, static_cast<size_t>(n), 0, 4095);
        return;
    }
    for (int x = 0; x < n; ++x) v[x] = Clamp(v[x], 0, 4095);
}

// The values a KeptWindow leaves to be limited, row by row: a row outside the
// window whole, a row across it left and right of it.
class LimitAround {
  public:
    LimitAround(const KeptWindow& kept, int h, int w) : w_(w) {
        auto inside = [](int64_t v, int64_t lo, int64_t hi) {
            return static_cast<int>(std::clamp(v, lo, hi));
        };
        left_ = inside(kept.left, 0, w);
        right_ = inside(int64_t{kept.left} + std::max(kept.columns, 0), left_, w);
        top_ = inside(kept.top, 0, h);
        bottom_ = inside(int64_t{kept.top} + std::max(kept.rows, 0), top_, h);
    }
    bool Whole(int y) const { return y < top_ || y >= bottom_; }
    // Limits what lies outside the window of the plane's row y.
    void Row(int32_t* row, int y) const {
        if (Whole(y)) {
            ClampPlane(row, static_cast<size_t>(w_), 0, 4095);
            return;
        }
        Sides(row);
    }
    // Left and right of the window in a row across it.
    void Sides(int32_t* row) const {
        LimitRun(row, left_);
        LimitRun(row + right_, w_ - right_);
    }
    void Rows(const View& v, int from, int to) const {
        for (int y = from; y < to; ++y)
            for (int32_t* plane : {v.R, v.G, v.B}) Row(plane + y * v.sw, y);
    }

  private:
    int w_, left_, right_, top_, bottom_;
};

// Columns 2 .. w - 3 of a row's codes (from `code`, at column 2) into the halves
// of a split row: the even columns through `even_table`, the odd ones through
// `odd_table` (kEvenGreen: green codes at the even columns, else at the odd ones).
// The look-ups go a pixel at a time, two pairs a step: vectorised they become
// emulated gathers of more instructions than the plain loop takes.
#if defined(__GNUC__) && !defined(__clang__)
#define SCALAR_LOOKUPS __attribute__((optimize("no-tree-vectorize")))
#else
#define SCALAR_LOOKUPS
#endif
template <bool kEvenGreen>
SCALAR_LOOKUPS PIPELINE_HOT void SplitFromCodes(const int32_t* __restrict code,
                                                const int32_t* __restrict even_table,
                                                const int32_t* __restrict odd_table,
                                                int32_t* __restrict even, int32_t* __restrict odd,
                                                int count) {
    auto pair = [&](int j) {
        const int32_t e = code[2 * j], o = code[2 * j + 1];
        even[j] = even_table[kEvenGreen ? CodeOfGreen(e) : CodeOfRedBlue(e)];
        odd[j] = odd_table[kEvenGreen ? CodeOfRedBlue(o) : CodeOfGreen(o)];
    };
    const int pairs = count / 2;
    int j = 0;
    for (; j + 2 <= pairs; j += 2) {
        pair(j);
        pair(j + 1);
    }
    if (j < pairs) pair(j);
    if (2 * pairs < count) {
        const int32_t e = code[2 * pairs];
        even[pairs] = even_table[kEvenGreen ? CodeOfGreen(e) : CodeOfRedBlue(e)];
    }
}

// Row r into the ring: the frame border's values from the planes (all three
// colours), inside it the measured colour from the codes.
void FillSplitRow(const View& v, const CodedMosaic& m, const SplitRows& rows, int r) {
    const int h = v.h, w = v.w;
    const ptrdiff_t at = r * v.sw;
    const int32_t* planes[3] = {v.R + at, v.G + at, v.B + at};
    auto from_planes = [&](int from, int to) {
        for (int k = 0; k < 3; ++k)
            for (int x = from; x < to; ++x) rows.at(r, k, x & 1)[x >> 1] = planes[k][x];
    };
    if (r < 2 || r > h - 3) {
        from_planes(0, w);
        return;
    }
    from_planes(0, 2);
    from_planes(w - 2, w);
    // Column 2 is index 1 of the even half, column 3 index 1 of the odd one.
    const int32_t* code = m.codes + at + 2;
    if ((r & 1) == 0)
        SplitFromCodes<false>(code, m.red, m.green, rows.at(r, 0, 0) + 1, rows.at(r, 1, 1) + 1,
                              w - 4);
    else
        SplitFromCodes<true>(code, m.green, m.blue, rows.at(r, 1, 0) + 1, rows.at(r, 2, 1) + 1,
                             w - 4);
}

// Steps 4 to 8 over rows 2 .. h - 3 and columns 2 .. w - 3 in one sweep, in the
// order of Method1Sweep: green one row ahead, red and blue at the green sites of
// row y, the last step one row behind, after which the row is finished.
// Real: the type of the candidates' mean (see ChooseSmall).
// With `limit`, each finished row leaves limited as LimitAround says: its ring row
// and the frame border's values were read before.
template <typename Real>
void Method1SplitSweep(const View& v, const CodedMosaic& m, int32_t* room,
                       const LimitAround* limit) {
    const int h = v.h, w = v.w;
    const int last = h - 3;
    const SplitRows rows{room, SplitRows::Half(w)};
    int filled = 0;  // rows 0 .. filled - 1 are in the ring
    auto need = [&](int r) {
        for (r = std::min(r, h - 1); filled <= r; ++filled) FillSplitRow(v, m, rows, filled);
    };
    // Sites every other column from x0 up to column w - 3.
    auto count = [w](int x0) { return x0 <= w - 3 ? (w - 3 - x0) / 2 + 1 : 0; };
    // In row y the red (even y) or blue (odd y) sites take the half p = y & 1 from
    // column 2 + p, index 1; its green sites the other half q from column 3 - p,
    // index 1. Column x - 1 of a site x is index p in its half for the sites, 1 - p
    // for the green sites.
    auto green = [&](int y) {
        const int p = y & 1, q = p ^ 1, own = 2 * p, other = 2 - own;
        GreenHalf<Real>(
            rows.at(y, own, p) + 1, rows.at(y - 2, own, p) + 1, rows.at(y + 2, own, p) + 1,
            rows.at(y - 1, other, q) + p, rows.at(y + 1, other, q) + p, rows.at(y, 1, q) + p,
            rows.at(y - 1, 1, p) + 1, rows.at(y + 1, 1, p) + 1, count(2 + p), rows.at(y, 1, p) + 1);
    };
    auto blend = [&](int y) {
        const int p = y & 1, q = p ^ 1, own = 2 * p, other = 2 - own;
        BlendHalf(rows.at(y, 1, q) + 1, rows.at(y, own, p) + q, rows.at(y, 1, p) + q,
                  rows.at(y - 1, other, q) + 1, rows.at(y - 1, 1, q) + 1,
                  rows.at(y + 1, other, q) + 1, rows.at(y + 1, 1, q) + 1, count(3 - p),
                  rows.at(y, own, q) + 1, rows.at(y, other, q) + 1);
    };
    auto opposite = [&](int y) {
        const int p = y & 1, q = p ^ 1, other = 2 - 2 * p;
        OppositeHalf<Real>(rows.at(y, 1, p) + 1, rows.at(y, other, q) + p, rows.at(y, 1, q) + p,
                           rows.at(y - 1, other, p) + 1, rows.at(y - 1, 1, p) + 1,
                           rows.at(y + 1, other, p) + 1, rows.at(y + 1, 1, p) + 1, count(2 + p),
                           rows.at(y, other, p) + 1);
        const ptrdiff_t at = y * v.sw;
        int32_t* planes[3] = {v.R + at, v.G + at, v.B + at};
        if (limit != nullptr && limit->Whole(y)) {
            for (int k = 0; k < 3; ++k) {
                Interleave<true>(rows.at(y, k, 0), rows.at(y, k, 1), planes[k], 2, w - 2);
                ClampPlane(planes[k], 2, 0, 4095);
                ClampPlane(planes[k] + w - 2, 2, 0, 4095);
            }
            return;
        }
        for (int k = 0; k < 3; ++k) {
            Interleave<false>(rows.at(y, k, 0), rows.at(y, k, 1), planes[k], 2, w - 2);
            if (limit != nullptr) limit->Sides(planes[k]);
        }
    };
    int green_next = 2, opposite_next = 2;
    for (int y = 2; y <= last; ++y) {
        for (; green_next <= std::min(y + 1, last); ++green_next) {
            need(green_next + 2);
            green(green_next);
        }
        blend(y);
        for (; opposite_next <= y - 1; ++opposite_next) opposite(opposite_next);
    }
    for (; opposite_next <= last; ++opposite_next) opposite(opposite_next);
}

}  // namespace

size_t InterpolateCodesRoom(int width) {
    return SplitRows::Room(width);
}

// Method 1 reads, besides the frame border's values, only the measured colour of
// each pixel inside it before it estimates the other two there; so only the border
// takes all three planes from the codes first, and inside it the sweep reads the
// measured colour from the codes and writes each pixel once.
void InterpolateCodes(const Planes& p, const int32_t* codes, const int32_t* tables, int frame_mode,
                      int32_t* room, DiagText& diag, const KeptWindow* kept) {
    const View v{p.red, p.green, p.blue, p.height, p.width, p.width};
    const CodedMosaic m{codes, tables, tables + 4096, tables + 2 * 4096};
    const int h = v.h, w = v.w;
    // With table values in 0 .. T, T < 2^25, method 1 never meets a value of 2^26 or
    // more in magnitude, so its int lanes serve throughout: its estimates are limited
    // to 0..10^7, the border's means stay within the values, and the edge
    // completion's differences b + g - g' within -T .. 2T.
    //
    // Without the edge completion (frame modes 1 to 3) every value before the sweep
    // lies in 0 .. T. A green estimate's candidates g + (c - m) / 2 then lie within
    // -T/2 .. 3T/2, their sum within +-6T, the estimate within 0 .. 3T/2. A blend adds
    // to a measured m <= T a mean of two differences of at most 3T/2 in magnitude
    // (rounded weights of at most 1 whose sum is at most 1 + 2^-52), so it lies in
    // 0 .. 5T/2 + 1 once limited; the last step's candidates t - g lie within
    // +-(5T/2 + 1), their sum within +-(10T + 4). For T < 2^20 every sum the means
    // divide stays below 2^24, and a float quotient gives the same means.
    const int32_t top = LargestTableValue(tables);
    if (h < 3 || w < 3 || top < 0 || top >= (1 << 25)) {
        for (int y = 0; y < h; ++y) AllPlanesFromCodes(v, m, y, y, 0, w);
        Method1(v, frame_mode);
        if (kept != nullptr) LimitAround(*kept, h, w).Rows(v, 0, h);
    } else {
        // Row 0 takes the values of row 2, as in Method1.
        AllPlanesFromCodes(v, m, 0, 2, 0, w);
        for (int y = 1; y < h; ++y) {
            if (y < 2 || y > h - 3) {
                AllPlanesFromCodes(v, m, y, y, 0, w);
                continue;
            }
            AllPlanesFromCodes(v, m, y, y, 0, 2);
            AllPlanesFromCodes(v, m, y, y, w - 2, w);
            // The border's estimates read the measured colour next to it.
            if (frame_mode < 2) {
                if (y == 2 || y == h - 3) {
                    OwnColourFromCodes(v, m, y, 2, w - 2);
                } else {
                    OwnColourFromCodes(v, m, y, 2, 3);
                    OwnColourFromCodes(v, m, y, w - 3, w - 2);
                }
            }
        }
        if (frame_mode < 2) Method1Border(v);
        if (frame_mode == 0) Method1CompleteEdges(v);
        std::optional<LimitAround> limit;
        if (kept != nullptr) limit.emplace(*kept, h, w);
        const LimitAround* rows_limit = limit ? &*limit : nullptr;
        if (frame_mode != 0 && top < (1 << 20))
            Method1SplitSweep<float>(v, m, room, rows_limit);
        else
            Method1SplitSweep<double>(v, m, room, rows_limit);
        // The sweep finishes rows 2 .. h - 3; the frame border's rows are done now.
        if (limit) {
            limit->Rows(v, 0, std::min(2, h));
            limit->Rows(v, std::max(2, h - 2), h);
        }
    }
    diag.Append("INTERPOLATION %d\n", 1);
}

namespace {

void Method0(const View& v) {
    for (int y = 1; y <= v.h - 2; ++y)
        for (int x = 1; x <= v.w - 2; ++x) BilinearAt(v, y, x, false);
}

void Method4(const View& v) {
    for (int y = 1; y <= v.h - 2; ++y) {
        for (int x = 1; x <= v.w - 2; ++x) {
            switch (SiteAt(y, x)) {
                case Site::Blue:
                    v.r(y, x) = v.r(y + 1, x + 1);
                    v.g(y, x) = v.g(y, x + 1);
                    break;
                case Site::Red:
                    v.g(y, x) = v.g(y, x + 1);
                    v.b(y, x) = v.b(y + 1, x + 1);
                    break;
                case Site::Green:
                    if ((y & 1) != 0) {
                        v.r(y, x) = v.r(y + 1, x);
                        v.b(y, x) = v.b(y, x + 1);
                    } else {
                        v.r(y, x) = v.r(y, x + 1);
                        v.b(y, x) = v.b(y + 1, x);
                    }
                    break;
            }
        }
    }
}

inline int32_t MiddlePair(I64 a, I64 b, I64 c, I64 d) {
    I64 s[4] = {a, b, c, d};
    std::sort(s, s + 4);
    return static_cast<int32_t>((s[1] + s[2]) / 2);
}

void Method5(const View& v) {
    const ptrdiff_t s = v.sw;
    for (int y = 1; y <= v.h - 2; ++y) {
        for (int x = 1; x <= v.w - 2; ++x) {
            const ptrdiff_t at = y * s + x;
            const Site site = SiteAt(y, x);
            if (site == Site::Green) {
                BilinearAt(v, y, x, false);
                continue;
            }
            int32_t* diag = site == Site::Blue ? v.R : v.B;
            diag[at] =
                MiddlePair(diag[at - s - 1], diag[at - s + 1], diag[at + s - 1], diag[at + s + 1]);
            v.G[at] = MiddlePair(v.G[at - s], v.G[at + s], v.G[at - 1], v.G[at + 1]);
        }
    }
}

inline I64 Half(I64 a, I64 b) {
    return TruncInt64(static_cast<double>(a + b) * 0.5);
}
inline I64 Pair(I64 x1, I64 x2, I64 y1, I64 y2) {
    return std::min(Half(x1, x2), Half(y1, y2));
}

void Method6(const View& v) {
    const ptrdiff_t s = v.sw;
    for (int y = 1; y <= v.h - 2; ++y) {
        for (int x = (y & 1) != 0 ? 1 : 2; x <= v.w - 2; x += 2) {
            const ptrdiff_t at = y * s + x;
            const I64 a = v.G[at - s], b = v.G[at + s], l = v.G[at - 1], r = v.G[at + 1];
            const I64 vv = 2 * Abs(b - a), hh = 2 * Abs(r - l);
            const I64 p = Abs(a + r - b - l), q = Abs(a + l - b - r);
            I64 g;
            if (vv == hh && hh == p && p == q)
                g = (l + r + a + b) / 4;
            else if (vv >= hh && vv >= p && vv >= q)
                g = Half(l, r);
            else if (hh >= p && hh >= q)
                g = Half(a, b);
            else
                g = q < p ? Pair(b, l, a, r) : Pair(b, r, a, l);
            v.G[at] = static_cast<int32_t>(g);
        }
    }
    for (int y = 3; y <= v.h - 4; ++y) {
        for (int x = 3; x <= v.w - 4; ++x) {
            const ptrdiff_t at = y * s + x;
            const Site site = SiteAt(y, x);
            if (site == Site::Green) {
                if ((y & 1) != 0) {
                    v.B[at] = v.B[at + 1];
                    v.R[at] = v.R[at + s];
                } else {
                    v.R[at] = v.R[at + 1];
                    v.B[at] = v.B[at + s];
                }
                continue;
            }
            int32_t* src = site == Site::Blue ? v.R : v.B;
            const I64 a = src[at - s - 1], b = src[at - s + 1], c = src[at + s - 1],
                      d = src[at + s + 1];
            const I64 p = Abs(a + b - c - d), q = Abs(a + c - b - d);
            const I64 u = 2 * Abs(b - c), vv = 2 * Abs(a - d);
            I64 out;
            if (p == q && q == u && u == vv)
                out = (a + b + c + d) / 4;
            else if (p >= q && p >= u && p >= vv)
                out = Pair(d, c, b, a);
            else if (q >= u && q >= vv)
                out = Pair(b, d, a, c);
            else
                out = vv < u ? Half(d, a) : Half(b, c);
            src[at] = static_cast<int32_t>(out);
        }
    }
}

void Method7(const View& v) {
    for (int y = 0; y + 1 < v.h; y += 2) {
        for (int x = 0; x + 1 < v.w; x += 2) {
            v.g(y, x) = v.g(y, x + 1);
            v.b(y, x) = v.b(y + 1, x + 1);
        }
    }
}

void Method9(const View& v) {
    for (int y = 0; y <= v.h - 2; ++y) {
        for (int x = 0; x <= v.w - 2; ++x) {
            switch (SiteAt(y, x)) {
                case Site::Blue:
                    v.r(y, x) = v.r(y + 1, x + 1);
                    v.g(y, x) = static_cast<int32_t>(Half(v.g(y, x + 1), v.g(y + 1, x)));
                    break;
                case Site::Red:
                    v.g(y, x) = static_cast<int32_t>(Half(v.g(y, x + 1), v.g(y + 1, x)));
                    v.b(y, x) = v.b(y + 1, x + 1);
                    break;
                case Site::Green:
                    v.g(y, x) = static_cast<int32_t>(Half(v.g(y + 1, x + 1), v.g(y, x)));
                    if ((y & 1) != 0) {
                        v.r(y, x) = v.r(y + 1, x);
                        v.b(y, x) = v.b(y, x + 1);
                    } else {
                        v.r(y, x) = v.r(y, x + 1);
                        v.b(y, x) = v.b(y + 1, x);
                    }
                    break;
            }
        }
    }
}

}  // namespace

PIPELINE_HOT void Interpolate(const Planes& p, int method, int frame_mode, DiagText& diag) {
    const View v{p.red, p.green, p.blue, p.height, p.width, p.width};
    switch (method) {
        case 0:
            Method0(v);
            break;
        case 1:
            Method1(v, frame_mode);
            break;
        case 4:
            Method4(v);
            break;
        case 5:
            Method5(v);
            break;
        case 6:
            Method6(v);
            break;
        case 7:
            Method7(v);
            break;
        case 9:
            Method9(v);
            break;
        default:
            break;
    }
    diag.Append("INTERPOLATION %d\n", method);
}

}  // namespace pipeline
