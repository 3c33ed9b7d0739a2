/*
 * Computes the colour stages pixel by pixel in plain loops, with 64-bit sums and explicit
 * truncation: interpolation of the mosaic, exposure and tone, colour matrix, star removal,
 * sharpening, recompression and the copies between the main and the working planes. The stages
 * change the planes in place, so the scan order of a loop is often part of the result. Red sits at
 * even rows and columns, blue at odd ones. Interpolation completes the three colours, the crop
 * copy moves a window into the working planes, and the copy back limits it to 0..4095. The caller
 * chooses the order of the stages.
 */
#include "tests/pipeline_reference/colour_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tests/pipeline_reference/report_text.h"

namespace reference {
namespace {

using Plane = std::vector<int32_t>;

// Double to integer, toward zero.
int64_t Trunc(double v) {
    // 2.9 gives 2 and -2.9 gives -2. The value must fit in 64 bits, since the conversion is
    // undefined outside that range.
    return static_cast<int64_t>(v);
}

// Works on 64-bit values, so the difference of two int32 samples cannot overflow before its sign
// is dropped.
int64_t Abs(int64_t v) {
    return v < 0 ? -v : v;
}

// One plane addressed by row and column.
class At {
  public:
    // Keeps a reference to the plane and no copy: writes show at once to other readers of the
    // plane, and the plane must outlive this object.
    At(Plane& plane, int width) : plane_(plane), width_(width) {}
    int32_t& operator()(int r, int c) { return plane_[static_cast<size_t>(r) * width_ + c]; }

  private:
    Plane& plane_;
    int width_;
};

// Narrows without limiting, so a caller that needs a range has to clamp before storing.
int32_t Store(int64_t v) {
    return static_cast<int32_t>(v);
}

// Together with IsBlue this fixes the mosaic phase; sites for which both are false are green.
bool IsRed(int r, int c) {
    return r % 2 == 0 && c % 2 == 0;
}
bool IsBlue(int r, int c) {
    return r % 2 == 1 && c % 2 == 1;
}

// ---- colour interpolation ----

struct Mosaic {
    // Binds the three planes by reference, so the interpolation methods write straight into the
    // caller's planes.
    explicit Mosaic(TestPlanes& p) : R(p.r, p.w), G(p.g, p.w), B(p.b, p.w), h(p.h), w(p.w) {}
    At R, G, B;
    int h, w;
};

// Stops estimates from going below zero but lets them exceed 4095: -12 becomes 0, while 5000 stays
// 5000.
int64_t LimitEstimate(int64_t v) {
    return std::clamp<int64_t>(v, 0, 10000000);
}

// Stands in for LimitEstimate where averages are stored as they come.
int64_t Keep(int64_t v) {
    return v;
}

// Averages of the measured neighbours (method 0, method 1's border, method 5's greens).
void BilinearRed(Mosaic& m, int r, int c, int64_t (*limit)(int64_t)) {
    // Reads one site in each direction, so r and c must lie inside the outermost rows and columns.
    // The site's own red sample is left alone.
    m.G(r, c) =
        Store(limit((int64_t{m.G(r - 1, c)} + m.G(r + 1, c) + m.G(r, c - 1) + m.G(r, c + 1)) / 4));
    m.B(r, c) = Store(limit(
        (int64_t{m.B(r - 1, c - 1)} + m.B(r - 1, c + 1) + m.B(r + 1, c - 1) + m.B(r + 1, c + 1)) /
        4));
}
void BilinearBlue(Mosaic& m, int r, int c, int64_t (*limit)(int64_t)) {
    m.R(r, c) = Store(limit(
        (int64_t{m.R(r - 1, c - 1)} + m.R(r - 1, c + 1) + m.R(r + 1, c - 1) + m.R(r + 1, c + 1)) /
        4));
    m.G(r, c) =
        Store(limit((int64_t{m.G(r - 1, c)} + m.G(r + 1, c) + m.G(r, c - 1) + m.G(r, c + 1)) / 4));
}
void BilinearGreen(Mosaic& m, int r, int c, int64_t (*limit)(int64_t)) {
    // In odd rows red lies above and below a green site and blue to its sides; in even rows it is
    // the other way round.
    if (r % 2 == 1) {
        m.R(r, c) = Store(limit((int64_t{m.R(r - 1, c)} + m.R(r + 1, c)) / 2));
        m.B(r, c) = Store(limit((int64_t{m.B(r, c - 1)} + m.B(r, c + 1)) / 2));
    } else {
        m.R(r, c) = Store(limit((int64_t{m.R(r, c - 1)} + m.R(r, c + 1)) / 2));
        m.B(r, c) = Store(limit((int64_t{m.B(r - 1, c)} + m.B(r + 1, c)) / 2));
    }
}
void Bilinear(Mosaic& m, int r, int c, int64_t (*limit)(int64_t)) {
    if (IsBlue(r, c)) {
        BilinearBlue(m, r, c, limit);
    } else if (IsRed(r, c)) {
        BilinearRed(m, r, c, limit);
    } else {
        BilinearGreen(m, r, c, limit);
    }
}

// Averages the candidates whose gradient is at most 1.5 times the smallest plus 80. Gradients 10,
// 40, 96 and 200 give a limit of 95, so the first two candidates count. Gradients are sums of
// absolute values, so the smallest one passes its own limit and count is at least 1.
int64_t Choose(const int64_t cand[4], const int64_t grad[4]) {
    int64_t gmin = grad[0];
    for (int k = 1; k < 4; ++k) gmin = std::min(gmin, grad[k]);
    const double threshold = 1.5 * static_cast<double>(gmin) + 80;
    int64_t sum = 0;
    int count = 0;
    for (int k = 0; k < 4; ++k) {
        if (static_cast<double>(grad[k]) <= threshold) {
            sum += cand[k];
            ++count;
        }
    }
    return Trunc(static_cast<double>(sum) / count);
}

int64_t Blend(int64_t m, int64_t x1, int64_t g1, int64_t x2, int64_t g2) {
    // The weights are crossed: each neighbour is weighted by how far the other one's green is from
    // the centre. With m = 1000, x1 = 1100, g1 = 1000 and x2 = g2 = 1240, w1 is 320 and w2 is 80,
    // giving 0.8 * 100 + 0.2 * 0 + 1000 = 1080. The 80 keeps the sum of weights above zero.
    const double w1 = static_cast<double>(Abs(m - g2) + 80);
    const double w2 = static_cast<double>(Abs(m - g1) + 80);
    return Trunc(w1 / (w1 + w2) * static_cast<double>(x1 - g1) +
                 w2 / (w1 + w2) * static_cast<double>(x2 - g2) + static_cast<double>(m));
}

// Green at a site whose own colour is in `own`; `other` holds the diagonal colour.
int64_t GreenEstimate(Mosaic& m, At& own, At& other, int r, int c) {
    const int64_t centre = own(r, c);
    // Activity along the row: half of each diagonal pair's difference in the rows above and below,
    // plus the difference of the two greens beside the site.
    const int64_t horizontal = Abs(int64_t{other(r - 1, c - 1)} - other(r - 1, c + 1)) / 2 +
                               Abs(int64_t{other(r + 1, c - 1)} - other(r + 1, c + 1)) / 2 +
                               Abs(int64_t{m.G(r, c - 1)} - m.G(r, c + 1));
    const int64_t vertical = Abs(int64_t{other(r - 1, c + 1)} - other(r + 1, c + 1)) / 2 +
                             Abs(int64_t{other(r - 1, c - 1)} - other(r + 1, c - 1)) / 2 +
                             Abs(int64_t{m.G(r - 1, c)} - m.G(r + 1, c));
    // Each candidate is a green neighbour corrected by half the change of the site's own colour
    // over two steps: green 500, centre 640 and own colour 600 two steps away give 520. This needs
    // two sites of room on each side.
    const int64_t cand[4] = {
        m.G(r, c - 1) + (centre - own(r, c - 2)) / 2, m.G(r, c + 1) + (centre - own(r, c + 2)) / 2,
        m.G(r - 1, c) + (centre - own(r - 2, c)) / 2, m.G(r + 1, c) + (centre - own(r + 2, c)) / 2};
    // The order left, right, up, down must match the candidates, because Choose pairs them by
    // index.
    const int64_t grad[4] = {
        Abs(own(r, c - 2) - centre) + horizontal, Abs(own(r, c + 2) - centre) + horizontal,
        Abs(own(r - 2, c) - centre) + vertical, Abs(own(r + 2, c) - centre) + vertical};
    return Choose(cand, grad);
}

// Red or blue (in `plane`) at a red or blue site from the colour differences of
// its four direct neighbours.
int64_t DifferenceEstimate(Mosaic& m, At& plane, int r, int c) {
    // The green at this site and the wanted colour at its four green neighbours must already be
    // filled in. With green 800, differences 50, 56, 53 and 400 and gradients 0, 20, 40 and 300,
    // the limit is 80, the last one drops out and the result is 800 + 53 = 853.
    const int64_t h = m.G(r, c);
    const int rows[4] = {r, r, r - 1, r + 1};
    const int cols[4] = {c - 1, c + 1, c, c};
    int64_t cand[4], grad[4];
    for (int k = 0; k < 4; ++k) {
        cand[k] = int64_t{plane(rows[k], cols[k])} - m.G(rows[k], cols[k]);
        grad[k] = Abs(m.G(rows[k], cols[k]) - h);
    }
    return h + Choose(cand, grad);
}

void CompleteOuterFrame(Mosaic& m) {
    // The steps below place the colours as for an even height and width, where row L and column E
    // are odd and their shared corner is a blue site.
    const int L = m.h - 1, E = m.w - 1;
    // With 10 columns this gives 4 steps, at c = 2, 4, 6 and 8, which fill red at 1, 3, 5, 7 and
    // green at 2, 4, 6, 8. The corners are handled apart.
    const int row_steps = m.w > 3 ? (m.w - 2) / 2 : 0;
    const int column_steps = m.h > 3 ? (m.h - 2) / 2 : 0;
    // Row 0.
    m.G(0, 0) = m.G(0, 1);
    m.R(0, E) = m.R(0, E - 1);
    for (int k = 0, c = 2; k < row_steps; ++k, c += 2) {
        m.R(0, c - 1) = Store((int64_t{m.R(0, c - 2)} + m.R(0, c)) / 2);
        m.G(0, c) = Store((int64_t{m.G(0, c - 1)} + m.G(0, c + 1)) / 2);
    }
    // Row 0 has no blue samples, so blue is taken from row 1 and shifted by the change in green
    // between the rows. This needs the green of row 0 from the loop above and a completed row 1.
    for (int c = 1; c <= E - 1; ++c) m.B(0, c) = Store(int64_t{m.B(1, c)} + m.G(0, c) - m.G(1, c));
    // The corners copy their neighbours, which the loop just above has set, so these two lines
    // must follow it.
    m.B(0, 0) = m.B(0, 1);
    m.B(0, E) = m.B(0, E - 1);
    // Row L.
    m.B(L, 0) = m.B(L, 1);
    m.G(L, E) = m.G(L, E - 1);
    for (int k = 0, c = 2; k < row_steps; ++k, c += 2) {
        m.G(L, c - 1) = Store((int64_t{m.G(L, c - 2)} + m.G(L, c)) / 2);
        m.B(L, c) = Store((int64_t{m.B(L, c - 1)} + m.B(L, c + 1)) / 2);
    }
    // The same green-difference step for red in the last row, using the greens completed just
    // above and row L - 1.
    for (int c = 1; c <= E - 1; ++c)
        m.R(L, c) = Store(int64_t{m.G(L, c)} + m.R(L - 1, c) - m.G(L - 1, c));
    m.R(L, 0) = m.R(L, 1);
    m.R(L, E) = m.R(L, E - 1);
    // Column 0.
    for (int k = 0, r = 1; k < column_steps; ++k, r += 2) {
        // Column 0 has red at even rows and green at odd ones, so the loop fills the gaps of both;
        // green at r + 1 reads r + 2, which for the last step is row L, completed earlier.
        m.R(r, 0) = Store((int64_t{m.R(r - 1, 0)} + m.R(r + 1, 0)) / 2);
        m.G(r + 1, 0) = Store((int64_t{m.G(r, 0)} + m.G(r + 2, 0)) / 2);
    }
    // Comes after the green of column 0 is complete, because the change in green carries blue over
    // from column 1.
    for (int r = 1; r <= L - 1; ++r) m.B(r, 0) = Store(int64_t{m.B(r, 1)} + m.G(r, 0) - m.G(r, 1));
    // Column E.
    for (int k = 0, r = 1; k < column_steps; ++k, r += 2) {
        // Column E has green at even rows and blue at odd ones, the reverse order of column 0's
        // samples, so here green is filled first and blue one row further down.
        m.G(r, E) = Store((int64_t{m.G(r - 1, E)} + m.G(r + 1, E)) / 2);
        m.B(r + 1, E) = Store((int64_t{m.B(r, E)} + m.B(r + 2, E)) / 2);
    }
    for (int r = 1; r <= L - 1; ++r)
        m.R(r, E) = Store(int64_t{m.R(r, E - 1)} + m.G(r, E) - m.G(r, E - 1));
}

void EdgeDirected(Mosaic& m, int frame_mode) {
    // Needs at least three rows, since row 0 is copied from row 2. Frame mode 0 does the border
    // and the outer frame, mode 1 the border alone, and modes from 2 up leave out both.
    const int h = m.h, w = m.w;
    At* planes[3] = {&m.R, &m.G, &m.B};
    // 1: row 0 from row 2 (same colour phase).
    for (At* plane : planes)
        for (int c = 0; c < w; ++c) (*plane)(0, c) = (*plane)(2, c);
    // 2: bilinear border, then smoothing along it.
    if (frame_mode < 2) {
        // The four corners of this border are computed in both passes. Bilinear reads samples of
        // the mosaic and leaves a site's own colour alone, so the second pass gives the same
        // values.
        for (int r : {1, h - 2})
            for (int c = 1; c <= w - 2; ++c) Bilinear(m, r, c, LimitEstimate);
        for (int c : {1, w - 2})
            for (int r = 1; r <= h - 2; ++r) Bilinear(m, r, c, LimitEstimate);
        // The smoothing runs in place, so the left neighbour is already smoothed: 0, 400, 0, 0
        // gives 200 at the second place and then (200 + 0 + 0) / 4 = 50 at the third. Reading from
        // a copy would give 100 there. It also changes the measured samples of these rows.
        for (int r : {1, h - 2})
            for (At* plane : planes)
                for (int c = 1; c <= w - 2; ++c) {
                    At& v = *plane;
                    v(r, c) =
                        Store((int64_t{v(r, c - 1)} + 2 * int64_t{v(r, c)} + v(r, c + 1)) / 4);
                }
        // Runs after the rows, so the border's corners are smoothed a second time, from values the
        // row pass has changed.
        for (int c : {1, w - 2})
            for (At* plane : planes)
                for (int r = 1; r <= h - 2; ++r) {
                    At& v = *plane;
                    v(r, c) =
                        Store((int64_t{v(r - 1, c)} + 2 * int64_t{v(r, c)} + v(r + 1, c)) / 4);
                }
    }
    // 3: the outermost rows and columns.
    if (frame_mode == 0) CompleteOuterFrame(m);
    // 4: green at blue sites; 5: green at red sites.
    for (int i = 0, r = 3; i < (h - 4) / 2; ++i, r += 2)
        for (int j = 0, c = 3; j < (w - 4) / 2; ++j, c += 2)
            m.G(r, c) = Store(LimitEstimate(GreenEstimate(m, m.B, m.R, r, c)));
    // The step counts keep the reads two sites away inside the frame: with h = 10 the rows are 2,
    // 4 and 6 here, and 3, 5 and 7 for blue. Both passes read green at green sites and write it
    // elsewhere, so neither sees the other's estimates.
    for (int i = 0, r = 2; i < (h - 3) / 2; ++i, r += 2)
        for (int j = 0, c = 2; j < (w - 3) / 2; ++j, c += 2)
            m.G(r, c) = Store(LimitEstimate(GreenEstimate(m, m.R, m.B, r, c)));
    // 6: red and blue at green sites.
    for (int r = 2; r <= h - 3; ++r) {
        // Green sites start at column 2 in odd rows and 3 in even rows. Blend uses green at the
        // red and blue neighbours, which is why steps 4 and 5 must come first.
        for (int c = (r % 2 == 1 ? 2 : 3); c <= w - 3; c += 2) {
            const int64_t centre = m.G(r, c);
            if (r % 2 == 1) {
                m.B(r, c) = Store(LimitEstimate(
                    Blend(centre, m.B(r, c - 1), m.G(r, c - 1), m.B(r, c + 1), m.G(r, c + 1))));
                m.R(r, c) = Store(LimitEstimate(
                    Blend(centre, m.R(r - 1, c), m.G(r - 1, c), m.R(r + 1, c), m.G(r + 1, c))));
            } else {
                m.R(r, c) = Store(LimitEstimate(
                    Blend(centre, m.R(r, c - 1), m.G(r, c - 1), m.R(r, c + 1), m.G(r, c + 1))));
                m.B(r, c) = Store(LimitEstimate(
                    Blend(centre, m.B(r - 1, c), m.G(r - 1, c), m.B(r + 1, c), m.G(r + 1, c))));
            }
        }
    }
    // 7: red at blue sites; 8: blue at red sites.
    for (int i = 0, r = 3; i < (h - 4) / 2; ++i, r += 2)
        for (int j = 0, c = 3; j < (w - 4) / 2; ++j, c += 2)
            m.R(r, c) = Store(LimitEstimate(DifferenceEstimate(m, m.R, r, c)));
    // Steps 7 and 8 read red and blue at green sites, where step 6 has just put them. They write
    // different planes at different sites, so their order does not matter, but both must follow
    // step 6.
    for (int i = 0, r = 2; i < (h - 3) / 2; ++i, r += 2)
        for (int j = 0, c = 2; j < (w - 3) / 2; ++j, c += 2)
            m.B(r, c) = Store(LimitEstimate(DifferenceEstimate(m, m.B, r, c)));
}

void NearestNeighbour(Mosaic& m) {
    // Copies come from the right, from below or from the diagonal between them, and go from
    // measured sites to sites without that colour, so no copied value is copied again. The
    // outermost rows and columns are left as they are.
    for (int r = 1; r <= m.h - 2; ++r)
        for (int c = 1; c <= m.w - 2; ++c) {
            if (IsBlue(r, c)) {
                m.R(r, c) = m.R(r + 1, c + 1);
                m.G(r, c) = m.G(r, c + 1);
            } else if (IsRed(r, c)) {
                m.G(r, c) = m.G(r, c + 1);
                m.B(r, c) = m.B(r + 1, c + 1);
            } else if (r % 2 == 1) {
                m.R(r, c) = m.R(r + 1, c);
                m.B(r, c) = m.B(r, c + 1);
            } else {
                m.R(r, c) = m.R(r, c + 1);
                m.B(r, c) = m.B(r + 1, c);
            }
        }
}

// The middle two of four values, averaged, so one outlier has no effect: 10, 12, 14 and 900 give
// 13.
int64_t MiddlePair(int64_t a, int64_t b, int64_t c, int64_t d) {
    int64_t v[4] = {a, b, c, d};
    std::sort(v, v + 4);
    return (v[1] + v[2]) / 2;
}

void Median(Mosaic& m) {
    for (int r = 1; r <= m.h - 2; ++r)
        for (int c = 1; c <= m.w - 2; ++c) {
            if (IsBlue(r, c) || IsRed(r, c)) {
                // Blue sites lack red and red sites lack blue; in both cases the missing colour
                // lies on the four diagonals.
                At& diagonal = IsBlue(r, c) ? m.R : m.B;
                diagonal(r, c) = Store(MiddlePair(diagonal(r - 1, c - 1), diagonal(r - 1, c + 1),
                                                  diagonal(r + 1, c - 1), diagonal(r + 1, c + 1)));
                m.G(r, c) =
                    Store(MiddlePair(m.G(r - 1, c), m.G(r + 1, c), m.G(r, c - 1), m.G(r, c + 1)));
            } else {
                // A green site has just two neighbours of each missing colour, for which a median
                // is the same as the mean.
                BilinearGreen(m, r, c, Keep);
            }
        }
}

int64_t Half(int64_t x1, int64_t x2) {
    return Trunc(static_cast<double>(x1 + x2) * 0.5);
}
// Takes the darker of two pair averages, so a bright pair does not spill over an edge.
int64_t Pair(int64_t x1, int64_t x2, int64_t y1, int64_t y2) {
    return std::min(Half(x1, x2), Half(y1, y2));
}

// Method 6's choice among the four diagonal neighbours a (top left), b (top right),
// c (bottom left), d (bottom right).
int64_t DiagonalSelect(int64_t a, int64_t b, int64_t c, int64_t d) {
    // p compares top with bottom, q left with right, and u and v the two diagonals, doubled to
    // match the sums of two differences. With a = b = 100 and c = d = 300, p, u and v are 400 and
    // q is 0; p wins the tie, and the darker of the bottom and top averages, 100, is returned.
    const int64_t p = Abs(a + b - c - d), q = Abs(a + c - b - d);
    const int64_t u = 2 * Abs(b - c), v = 2 * Abs(a - d);
    if (p == q && q == u && u == v) return (a + b + c + d) / 4;
    if (p >= q && p >= u && p >= v) return Pair(d, c, b, a);
    if (q >= u && q >= v) return Pair(b, d, a, c);
    return v < u ? Half(d, a) : Half(b, c);
}

void GradientSelection(Mosaic& m) {
    for (int r = 1; r <= m.h - 2; ++r)
        for (int c = 1; c <= m.w - 2; ++c) {
            if (!IsRed(r, c) && !IsBlue(r, c)) continue;
            const int64_t a = m.G(r - 1, c), b = m.G(r + 1, c);
            const int64_t l = m.G(r, c - 1), rt = m.G(r, c + 1);
            // The direction with the strongest change is not averaged across: a large vertical
            // difference leads to the mean of left and right, a large horizontal one to the mean
            // of above and below.
            const int64_t v = 2 * Abs(b - a), h = 2 * Abs(rt - l);
            const int64_t p = Abs(a + rt - b - l), q = Abs(a + l - b - rt);
            int64_t g;
            // Equal measures, as in a flat area, show no direction, so the four greens are
            // averaged. This test must come first, or the next branch would take such sites.
            if (v == h && h == p && p == q) {
                g = (l + rt + a + b) / 4;
            } else if (v >= h && v >= p && v >= q) {
                g = Half(l, rt);
            } else if (h >= p && h >= q) {
                g = Half(a, b);
            } else {
                // Here a slanting edge dominates. The neighbours are paired by the side of the
                // edge they lie on, and the darker side is used.
                g = q < p ? Pair(b, l, a, rt) : Pair(b, rt, a, l);
            }
            m.G(r, c) = Store(g);
        }
    // Red and blue are completed from row and column 3 up to the fourth from the end, a narrower
    // area than the green pass covers.
    for (int r = 3; r <= m.h - 4; ++r)
        for (int c = 3; c <= m.w - 4; ++c) {
            if (IsBlue(r, c) || IsRed(r, c)) {
                At& diagonal = IsBlue(r, c) ? m.R : m.B;
                diagonal(r, c) =
                    Store(DiagonalSelect(diagonal(r - 1, c - 1), diagonal(r - 1, c + 1),
                                         diagonal(r + 1, c - 1), diagonal(r + 1, c + 1)));
            } else if (r % 2 == 1) {
                m.B(r, c) = m.B(r, c + 1);
                m.R(r, c) = m.R(r + 1, c);
            } else {
                m.R(r, c) = m.R(r, c + 1);
                m.B(r, c) = m.B(r + 1, c);
            }
        }
}

void BlockFill(Mosaic& m) {
    // Works on whole 2x2 blocks and completes the top left pixel of each; the other three keep
    // their gaps. With an odd size the last row or column is left out.
    for (int r = 0; r + 1 < m.h; r += 2)
        for (int c = 0; c + 1 < m.w; c += 2) {
            m.G(r, c) = m.G(r, c + 1);
            m.B(r, c) = m.B(r + 1, c + 1);
        }
}

void Replicate(Mosaic& m) {
    for (int r = 0; r <= m.h - 2; ++r)
        for (int c = 0; c <= m.w - 2; ++c) {
            if (IsBlue(r, c)) {
                m.R(r, c) = m.R(r + 1, c + 1);
                m.G(r, c) = Store(Half(m.G(r, c + 1), m.G(r + 1, c)));
            } else if (IsRed(r, c)) {
                m.G(r, c) = Store(Half(m.G(r, c + 1), m.G(r + 1, c)));
                m.B(r, c) = m.B(r + 1, c + 1);
            } else {
                // Averages a green site with the green diagonally below it, which the scan has not
                // reached yet. This changes a measured sample, unlike the red and blue copies.
                m.G(r, c) = Store(Half(m.G(r + 1, c + 1), m.G(r, c)));
                if (r % 2 == 1) {
                    m.R(r, c) = m.R(r + 1, c);
                    m.B(r, c) = m.B(r, c + 1);
                } else {
                    m.R(r, c) = m.R(r, c + 1);
                    m.B(r, c) = m.B(r + 1, c);
                }
            }
        }
}

// ---- exposure and tone ----

using Tone = std::vector<int32_t>;

Tone ToneTable(int image_average) {
    // The power follows the image average: below 16 it is 1.4, and from 64 upwards it stays 2.0,
    // which lifts dark values more.
    double p = 2.0;
    if (image_average < 16) {
        p = 1.4;
    } else if (image_average < 24) {
        p = 1.5;
    } else if (image_average < 32) {
        p = 1.6;
    } else if (image_average < 48) {
        p = 1.7;
    } else if (image_average < 64) {
        p = 1.8;
    }
    Tone t(4096);
    // The slope makes the straight part meet the curve at 5 percent of the range, near 204.75. For
    // p = 2 it is about 4.47, so entry 204 is 912 and entry 205, from the curve, is 916. A power
    // curve from zero would be much steeper there.
    const double k = 20 * std::pow(0.05, 1 / p);
    for (int i = 0; i <= 204; ++i) t[i] = Store(Trunc(i * k));
    for (int i = 205; i <= 4095; ++i)
        t[i] = Store(Trunc(4095 * std::pow(i * 0.0002442002442002442, 1 / p)));
    return t;
}

struct Grid {
    std::vector<int32_t> samples;
    int rows, columns;
};

Grid SampleGrid(TestPlanes& work) {
    Grid g;
    // Rounds up so that a partial last step still gives a sample: 245 rows give 25, at rows 0 to
    // 240.
    g.rows = (work.h + 9) / 10;
    g.columns = (work.w + 9) / 10;
    for (int i = 0; i < g.rows; ++i)
        for (int j = 0; j < g.columns; ++j) g.samples.push_back(work.g[work.at(10 * i, 10 * j)]);
    return g;
}

int64_t Mean(const Grid& g, const Tone& tone, double f, int R, int C) {
    // Rounds down, unlike the grid's own size, so the bounds of the centre follow the full steps
    // of ten.
    const int rows = R / 10, columns = C / 10;
    int64_t sum = 0;
    for (int i = 0; i < g.rows; ++i)
        for (int j = 0; j < g.columns; ++j) {
            const int64_t v = tone[std::clamp<int64_t>(
                Trunc(f * g.samples[static_cast<size_t>(i) * g.columns + j]), 0, 4095)];
            sum += v;
            // The centre, half the rows by half the columns, counts five times. For 480x640 that
            // is 24 * 32 = 768 of 3072 samples, so the total weight is 3072 + 4 * 768 = 6144,
            // twice the sample count; the factor 0.5 below takes this back.
            if (i >= rows / 4 && i <= 3 * rows / 4 - 1 && j >= columns / 4 &&
                j <= 3 * columns / 4 - 1)
                sum += 4 * v;
        }
    const double n = static_cast<double>(g.samples.size());
    // The factor 0.0625 brings the 0..4095 scale down to 0..255: a flat tone value of 2048 gives
    // 128, the target of the exposure control.
    return Trunc(static_cast<double>(sum) * 0.5 / n * 0.0625);
}

// Number of values below `level` in the three planes.
int64_t CountBelow(const TestPlanes& p, int64_t level) {
    int64_t count = 0;
    for (const Plane* plane : {&p.r, &p.g, &p.b})
        for (int32_t v : *plane) count += v < level ? 1 : 0;
    return count;
}

void StretchHistogram(TestPlanes& p) {
    const double values = 3.0 * static_cast<double>(p.r.size());
    int64_t E = 0;
    for (const Plane* plane : {&p.r, &p.g, &p.b})
        for (int32_t v : *plane) E = std::max<int64_t>(E, v);
    // Looks for the level with about 1 percent of the values below it, starting at half the
    // largest value and moving by steps that halve. With E = 4000 it starts at 2000 with a step of
    // 1000.
    int64_t i = E / 2, b = i / 2, count = 0;
    while (b > 1) {
        count = CountBelow(p, i);
        if (static_cast<double>(count) / values < 0.01) {
            i += b;
        } else {
            i -= b;
        }
        b = (b + 1) / 2;
    }
    while (static_cast<double>(count) < 0.01 * values && i < E) {
        count += CountBelow(p, i);
        i += 1;
    }
    // Past the largest value there is nothing to stretch (and the slope would divide by 0).
    if (E - i + 1 <= 0) return;
    // Maps i to i / 2 and keeps the largest value in place. With E = 4000 and i = 1000 the slope
    // is 3501 / 3001, so 1000 becomes 500 and 4000 stays 4000, while 0 becomes -666: nothing is
    // limited here.
    const double slope = static_cast<double>(E - i / 2 + 1) / static_cast<double>(E - i + 1);
    for (Plane* plane : {&p.r, &p.g, &p.b})
        for (int32_t& v : *plane)
            v = Store(i / 2 + Trunc(slope * static_cast<double>(v - i) + 0.5));
}

// ---- colour matrix, star killer, sharpening ----

void LimitPlanes(TestPlanes& p, int low, int high) {
    for (Plane* plane : {&p.r, &p.g, &p.b})
        for (int32_t& v : *plane) v = std::clamp(v, low, high);
}

Plane Luminance(const TestPlanes& p, bool at_least_one) {
    Plane y(p.r.size());
    for (size_t k = 0; k < y.size(); ++k) {
        // Weighs green 5, blue 1 and red 2 out of 8. The added 1 keeps the result above zero for
        // planes without negative values, which matters because the sharpening divides by it;
        // at_least_one extends this to negative ones.
        const int64_t v = (5 * int64_t{p.g[k]} + p.b[k] + 2 * int64_t{p.r[k]}) / 8 + 1;
        y[k] = Store(at_least_one ? std::max<int64_t>(1, v) : v);
    }
    return y;
}

// The weights add up to 0, so a flat area gets no correction, and the kernel is symmetric, so its
// orientation does not matter.
constexpr int kSharpenKernel[7][7] = {{0, 0, -1, -2, -1, 0, 0},   {0, -2, -5, -5, -5, -2, 0},
                                      {-1, -5, 0, 12, 0, -5, -1}, {-2, -5, 12, 36, 12, -5, -2},
                                      {-1, -5, 0, 12, 0, -5, -1}, {0, -2, -5, -5, -5, -2, 0},
                                      {0, 0, -1, -2, -1, 0, 0}};

}  // namespace

// The frame mode affects method 1 alone. A method number without a case leaves the planes
// unchanged but is still reported.
void Interpolate(TestPlanes& p, int method, int frame_mode, std::string& diag) {
    Mosaic m(p);
    switch (method) {
        case 0:
            for (int r = 1; r <= p.h - 2; ++r)
                for (int c = 1; c <= p.w - 2; ++c) Bilinear(m, r, c, Keep);
            break;
        case 1:
            EdgeDirected(m, frame_mode);
            break;
        case 4:
            NearestNeighbour(m);
            break;
        case 5:
            Median(m);
            break;
        case 6:
            GradientSelection(m);
            break;
        case 7:
            BlockFill(m);
            break;
        case 9:
            Replicate(m);
            break;
        default:
            break;
    }
    Append(diag, "INTERPOLATION %d\n", method);
}

double ControlExposure(TestPlanes& work, int image_average, double pre_gain, std::string& diag) {
    const Tone tone = ToneTable(image_average);
    const Grid grid = SampleGrid(work);
    const int R = work.h, C = work.w;
    auto mean = [&](double f) { return Mean(grid, tone, f, R, C); };
    // Means from 120 to 136 are accepted as they are.
    auto off_target = [](int64_t h) { return Abs(h - 128) > 8; };

    double f = 1.0, lo = 0, hi = 0;
    int64_t h = mean(1.0);
    bool refine = false;
    if (!off_target(h)) {
        f = 1.0;
    } else if (h > 128) {
        f = 1.0;
        // Halves until the mean is no longer above the target. The factor that passed and the one
        // before it then enclose the target: if 0.5 is too bright and 0.25 is not, the search runs
        // between 0.25 and 0.5. The loop ends because entry 0 of the tone table is 0.
        do {
            f = f / 2;
            h = mean(f);
        } while (h > 128);
        lo = f;
        hi = 2 * f;
        refine = true;
    } else {
        // A dark frame is tried at double brightness, but not if a pre-gain was already applied.
        // The search follows when doubling overshoots; otherwise 2.0 is kept even if the frame is
        // still dark.
        f = pre_gain == 1.0 ? 2.0 : 1.0;
        h = mean(f);
        lo = f / 2;
        hi = f;
        refine = h > 128;
    }
    if (refine) {
        // At most four halvings of the interval, ending early inside the accepted range. f and h
        // are the last pair tried, so the factor applied and the mean reported belong together.
        for (int k = 0; k < 4 && off_target(h); ++k) {
            f = (lo + hi) / 2;
            h = mean(f);
            if (h <= 128) {
                lo = f;
            } else {
                hi = f;
            }
        }
    }

    for (Plane* plane : {&work.r, &work.g, &work.b})
        for (int32_t& v : *plane) v = Store(Trunc(static_cast<double>(v) * f));
    // Must stand between the scaling and the tone lookup, since the values become indices into a
    // table of 4096 entries.
    LimitPlanes(work, 0, 4095);
    for (Plane* plane : {&work.r, &work.g, &work.b})
        for (int32_t& v : *plane) v = tone[v];
    // Runs on tone-mapped values, after the search, so the reported mean does not include the
    // stretch.
    StretchHistogram(work);
    Append(diag, "EXPOSURE  NEWGAMMA %d  FACTOR %d  MEAN %d\n", 3, static_cast<int>(Trunc(f * 100)),
           static_cast<int>(h));
    return f;
}

void ApplyColourMatrix(TestPlanes& work, const double rows[3][3], int image_average,
                       std::string& diag) {
    int64_t sum = image_average;
    for (const Plane* plane : {&work.r, &work.g, &work.b})
        for (int32_t v : *plane) sum += v;
    // 48 is 3 planes times 16, which puts the average on a 0..255 scale.
    const int64_t o = sum / (int64_t{work.w} * work.h * 48);
    // Dark frames return before the report, so no MATRIX line is written for them.
    if (o < 64) return;
    const double m01 = rows[0][1], m02 = rows[0][2], m10 = rows[1][0], m12 = rows[1][2];
    double m20 = rows[2][0], m21 = rows[2][1];
    double t = 1;
    if (o < 128) {
        // Fades the matrix in between 64 and 127: an average of 96 gives t = 0.5. The blue row
        // takes t here and again through v below, so at that point its weights can fall to a
        // quarter.
        t = static_cast<double>(o - 64) / 64;
        m20 *= t;
        m21 *= t;
    }
    // At an average of exactly 64, t is 0 and the planes stay as they are, but the report line is
    // still written.
    if (t > 0) {
        for (size_t k = 0; k < work.r.size(); ++k) {
            const int64_t r = work.r[k], g = work.g[k], b = work.b[k];
            const int64_t mx = std::max({r, g, b}), mn = std::min({r, g, b});
            int64_t u = 0;
            if (mx > 0) {
                // Saturation on a scale of 256, folded at 128, so near-grey and fully saturated
                // pixels both give a small u. Red 1000, green 700 and blue 600 give 400 * 256 /
                // 1000 = 102.
                const int64_t e = ((mx - mn) * 256) / mx;
                u = e <= 128 ? e : 256 - e;
            }
            double v;
            if (u < 25) {
                v = t * 0.5;
            } else if (u <= 102) {
                // Rises from 0.5 at u = 25 to 1 at u = 102, since 77 * 0.0064935 is 0.5, and so
                // joins the branches on either side.
                v = t * (static_cast<double>(u - 25) * 0.006493506493506494 + 0.5);
            } else {
                v = t;
            }
            const double rd = static_cast<double>(r), gd = static_cast<double>(g),
                         bd = static_cast<double>(b);
            // A colour's own weight is 1 minus the other two, so the matrix's diagonal is not read
            // and grey stays grey but for truncation. With v = 1 and weights -0.2 for green and
            // -0.1 for blue, red 1000 and 500 for the others give 1300 - 50 - 100 = 1150. The
            // three terms are truncated one by one.
            work.r[k] = Store(Trunc(rd * (1 - (v * m02 + v * m01))) + Trunc(v * m02 * bd) +
                              Trunc(v * m01 * gd));
            work.g[k] = Store(Trunc(gd * (1 - (v * m12 + v * m10))) + Trunc(v * m12 * bd) +
                              Trunc(v * m10 * rd));
            work.b[k] = Store(Trunc(bd * (1 - (v * m20 + v * m21))) + Trunc(v * m20 * rd) +
                              Trunc(v * m21 * gd));
        }
    }
    Append(diag, "MATRIX  START %d  BASE %d\n", 100, static_cast<int>(Trunc(t * 100)));
}

// Limits a pixel to the range of its eight neighbours: with neighbours from 200 to 260, 900
// becomes 260 and 50 becomes 200. It works in place, so pixels above and to the left have already
// been limited when they are read.
void KillFinalStars(TestPlanes& work, std::string& diag) {
    for (int r = 1; r <= work.h - 2; ++r)
        for (int c = 1; c <= work.w - 2; ++c)
            for (Plane* plane : {&work.r, &work.g, &work.b}) {
                At v(*plane, work.w);
                int32_t largest = 0, smallest = 12285;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc) {
                        if (dr == 0 && dc == 0) continue;
                        largest = std::max(largest, v(r + dr, c + dc));
                        smallest = std::min(smallest, v(r + dr, c + dc));
                    }
                if (v(r, c) > largest) {
                    v(r, c) = largest;
                } else if (v(r, c) < smallest) {
                    v(r, c) = smallest;
                }
            }
    Append(diag, "STAR KILLER FINAL 1\n");
}

void SharpenLog(TestPlanes& work, double amount, std::string& diag) {
    Plane y = Luminance(work, true);
    // The kernel reads y while results go to the copy, so sharpened values do not feed into later
    // pixels.
    Plane sharpened = y;
    At Y(y, work.w), Y2(sharpened, work.w);
    for (int r = 3; r <= work.h - 4; ++r)
        for (int c = 3; c <= work.w - 4; ++c) {
            int64_t h = 0;
            for (int i = 0; i < 7; ++i)
                for (int j = 0; j < 7; ++j)
                    h += kSharpenKernel[i][j] * int64_t{Y(r - 3 + i, c - 3 + j)};
            Y2(r, c) = Store(Trunc(static_cast<double>(Y(r, c)) + amount * static_cast<double>(h)));
        }
    At R(work.r, work.w), G(work.g, work.w), B(work.b, work.w);
    for (int r = 3; r <= work.h - 4; ++r)
        for (int c = 3; c <= work.w - 4; ++c) {
            // The colours are scaled by the change in luminance, which keeps their ratios: from
            // 400 to 500, a red of 200 becomes 250. Multiplying before dividing, in 64 bits, keeps
            // the precision.
            const int64_t y0 = Y(r, c), y1 = Y2(r, c);
            R(r, c) = Store(R(r, c) * y1 / y0);
            G(r, c) = Store(y1 * G(r, c) / y0);
            B(r, c) = Store(B(r, c) * y1 / y0);
        }
    LimitPlanes(work, 0, 4095);
    Append(diag, "SHARPEN LOG %d\n", static_cast<int>(Trunc(amount * 1000)));
}

void Sharpen3Point(TestPlanes& work, double amount, std::string& diag) {
    Plane y = Luminance(work, false);
    Plane horizontal(y.size()), vertical(y.size());
    At Y(y, work.w), H(horizontal, work.w), V(vertical, work.w);
    const double x = amount;
    // Takes in the first and last rows too, because the vertical pass reads the rows above and
    // below. The weights add up to 1: with x = 0.5, a 200 between two 100s becomes 400 - 50 - 50 =
    // 300, while a flat 100 stays 100.
    for (int r = 0; r < work.h; ++r)
        for (int c = 1; c <= work.w - 2; ++c)
            H(r, c) = Store(Trunc((2 * x + 1) * Y(r, c) - x * Y(r, c - 1) - x * Y(r, c + 1)));
    for (int r = 1; r <= work.h - 2; ++r)
        for (int c = 1; c <= work.w - 2; ++c)
            V(r, c) = Store(Trunc((2 * x + 1) * H(r, c) - x * H(r - 1, c) - x * H(r + 1, c)));
    At R(work.r, work.w), G(work.g, work.w), B(work.b, work.w);
    for (int r = 1; r <= work.h - 2; ++r)
        for (int c = 1; c <= work.w - 2; ++c) {
            // Planes without negative values give a y0 of at least 1, which the divisions need.
            // Unlike SharpenLog, the results are not limited here.
            const int64_t v = V(r, c), y0 = Y(r, c);
            R(r, c) = Store(R(r, c) * v / y0);
            G(r, c) = Store(G(r, c) * v / y0);
            B(r, c) = Store(B(r, c) * v / y0);
        }
    Append(diag, "SHARPEN 3PT %d\n", static_cast<int>(Trunc(x * 10)));
}

void Recompress(TestPlanes& work, const SensorResponse* record) {
    // Without a record the curve is skipped and the values are just limited at the end.
    if (record != nullptr) {
        const double A = record->knee_low, B = record->knee_high;
        const double a = record->log_offset, b = record->log_slope;
        const double c = record->lin_offset, d = record->lin_slope;
        // Turns the knees of the response back into linear levels by inverting a + b * log(x),
        // with 16 steps to a unit. The slope b must not be 0, and LA must not come out as 0, since
        // q divides by it.
        const int64_t LA = Trunc(16 * std::exp((A - a) / b));
        const int64_t LB = Trunc(16 * std::exp((B - a) / b));
        // Makes the line from zero arrive at 16 * A at LA, so it meets the logarithmic part. With
        // A = 100, a = 0 and b = 50, LA is 118 and q about 13.56: 117 gives 1586 and 118, from the
        // logarithm, 1598.
        const double q = 16 * A / static_cast<double>(LA);
        for (Plane* plane : {&work.r, &work.g, &work.b})
            for (int32_t& v : *plane) {
                const int64_t t = v;
                const double td = static_cast<double>(t);
                if (t < LA) {
                    v = Store(Trunc(td * q));
                } else if (t < LB) {
                    v = Store(Trunc(16 * (a + b * std::log(td / 16))));
                } else {
                    v = Store(Trunc(16 * (c + d * td / 16)));
                }
            }
    }
    ClampWorking(work, 0, 4095);
}

void ClampWorking(TestPlanes& work, int low, int high) {
    LimitPlanes(work, low, high);
}

void ClampPlanes(TestPlanes& main, int low, int high) {
    LimitPlanes(main, low, high);
}

Crop CropOf(int width) {
    // The main width alone selects the window: 642 gives 640 by 480 starting at 1, 640 gives 320
    // by 240 starting at 0, and other widths give 320 by 240 starting at 1.
    if (width == 642) return {640, 480, 1};
    return {320, 240, width == 640 ? 0 : 1};
}

namespace {

// Calls visit(main index, working index) for every pixel of the crop window.
template <typename Visit>
void ForEachCropPixel(const TestPlanes& main, Visit visit) {
    // The window must lie inside the main planes. Working indices count from 0 without gaps: for a
    // width of 642, main pixel (1, 1) is working index 0 and (2, 1) is 640.
    const Crop crop = CropOf(main.w);
    for (int r = crop.origin; r <= crop.origin + crop.rows - 1; ++r)
        for (int x = crop.origin; x <= crop.origin + crop.columns - 1; ++x)
            visit(main.at(r, x),
                  static_cast<size_t>(r - crop.origin) * crop.columns + (x - crop.origin));
}

}  // namespace

void CopyToWorking(const TestPlanes& main, TestPlanes& work) {
    // The values are copied without limiting. The working planes must already have room for the
    // whole window, as nothing is resized here.
    ForEachCropPixel(main, [&](size_t from, size_t to) {
        work.r[to] = main.r[from];
        work.g[to] = main.g[from];
        work.b[to] = main.b[from];
    });
}

void CopyFromWorking(const TestPlanes& work, TestPlanes& main) {
    // The visitor gets the main index first, so the names are swapped against CopyToWorking: here
    // the main planes are the target. Pixels outside the window keep their values.
    ForEachCropPixel(main, [&](size_t to, size_t from) {
        main.r[to] = std::clamp(work.r[from], 0, 4095);
        main.g[to] = std::clamp(work.g[from], 0, 4095);
        main.b[to] = std::clamp(work.b[from], 0, 4095);
    });
}

}  // namespace reference
