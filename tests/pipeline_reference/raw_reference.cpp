/*
 * Models the raw stages of the pipeline, from fixed pattern removal to white balance, as direct
 * loops over three full-size planes that carry a colour mosaic. The stages change the caller's
 * planes in place, and those that report append to diag, so their order decides both the values
 * and the text. SiteColour ties them together by telling which plane holds the measured value at a
 * position. Filters that need unfiltered neighbours write to a scratch plane first, while the
 * directional filter deliberately reads its own earlier results. Values are limited to 0..4095 up
 * to Linearise; from there on the white balance takes its ceiling from the data.
 */
#include "tests/pipeline_reference/raw_reference.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tests/pipeline_reference/report_text.h"

namespace reference {
namespace {

// The order matters: AutoWhiteBalance uses these values as indices into its histograms and levels.
enum Colour { kRed, kGreen, kBlue };

// Red sits at even row and even column, blue at odd and odd, green where the two differ: (2, 2) is
// red, (2, 3) green, (3, 3) blue. Steps of two along a row or column therefore stay on one colour.
Colour SiteColour(int r, int c) {
    if ((r + c) % 2 == 1) return kGreen;
    return r % 2 == 1 ? kBlue : kRed;
}

std::vector<int32_t>& PlaneOf(TestPlanes& p, Colour colour) {
    return colour == kRed ? p.r : (colour == kGreen ? p.g : p.b);
}

// Takes 64-bit input so that a caller can form a sum first and narrow it only once it is inside
// the limits.
int32_t Clamp(int64_t v, int64_t low, int64_t high) {
    return static_cast<int32_t>(v < low ? low : (v > high ? high : v));
}

void ClampPlanes(TestPlanes& p, int32_t low, int32_t high) {
    for (auto* plane : {&p.r, &p.g, &p.b})
        for (auto& v : *plane) v = Clamp(v, low, high);
}

// Value of plane `v` at (r, c).
int64_t At(const std::vector<int32_t>& v, const TestPlanes& p, int r, int c) {
    // Widened to 64 bits so that sums of neighbours are formed without 32-bit overflow.
    return v[p.at(r, c)];
}

}  // namespace

// Adds max - D - fpnRow[c] to every value, which levels the columns to the highest one and takes
// off the dark level D. With max 40, D 16 and a column entry of 30, a value of 500 becomes 494,
// and the ceiling drops to 4095 - 16 = 4079. Either input may be null, and if neither max nor D is
// positive the planes stay as they are. The caller's fpnRow is left shifted.
void RemoveFixedPattern(TestPlanes& p, int32_t* fpnRow, const int32_t* darkCol,
                        int num_dark_columns, int gain_shift, std::string& diag) {
    int64_t max = 0, min = 0, average = 0;
    if (fpnRow != nullptr) {
        // Reduced to 0..31 because a shift by a negative count or by 32 is undefined for an
        // int32_t. Gain shift 0 gives 4, 2 gives 2, and 5 would give 31.
        const int shift = ((4 - gain_shift) % 32 + 32) % 32;
        int64_t sum = 0;
        for (int c = 0; c < p.w; ++c) {
            fpnRow[c] = fpnRow[c] >> shift;
            // min starts from the first entry and so may be positive or negative, whereas max
            // starts from 0 and never goes below it.
            if (c == 0 || fpnRow[c] < min) min = fpnRow[c];
            if (fpnRow[c] > max) max = fpnRow[c];
            sum += fpnRow[c];
        }
        average = sum / p.w;
    }
    int64_t D = 0;
    if (darkCol != nullptr && num_dark_columns != 0) {
        const int n = num_dark_columns;
        int64_t sum = 0;
        // The dark values lie row by row, n to a row, and only the last of each row counts: with n
        // = 4, row 2 uses index 11.
        for (int r = 0; r < p.h; ++r) sum += darkCol[r * n + n - 1];
        D = sum / p.h;
    }
    if (max > 0 || D > 0) {
        const int64_t offset = max - D;
        for (auto* plane : {&p.r, &p.g, &p.b}) {
            for (int r = 0; r < p.h; ++r) {
                for (int c = 0; c < p.w; ++c) {
                    int32_t& v = (*plane)[p.at(r, c)];
                    if (fpnRow != nullptr)
                        v = Clamp(int64_t{v} + offset - fpnRow[c], 0, 4095 - D);
                    else
                        v = Clamp(int64_t{v} - D, 0, 4095 - D);
                }
            }
        }
        // The shifts round down while D / 16 below rounds toward zero, so a minimum of -1 is
        // printed as -1 and not as 0.
        Append(diag, "NOISE - FPN MAX %d MIN %d AVE %d\n", static_cast<int>(max >> 4),
               static_cast<int>(min >> 4), static_cast<int>(average >> 4));
    } else {
        Append(diag, "NOISE - FPN 0\n");
    }
    Append(diag, "NOISE - DARK %d  CMOS %d\n", static_cast<int>(D / 16),
           darkCol != nullptr ? 1 : 0);
}

// Estimates an offset for each inner row, then for each inner column, from the green plane, and
// subtracts it from all three planes. The green fill is done twice on purpose: filling from left
// and right keeps a row's offset within that row, and filling from above and below does the same
// for columns. Filling the wrong way would blend neighbouring offsets into the estimate.
void RemoveRowColumnNoise(TestPlanes& p, std::string& diag) {
    auto& G = p.g;
    const int h = p.h, w = p.w;
    auto g = [&](int r, int c) -> int32_t& { return G[p.at(r, c)]; };
    auto subtract = [&](int r, int c, int64_t e) {
        for (auto* plane : {&p.r, &p.g, &p.b})
            (*plane)[p.at(r, c)] = static_cast<int32_t>((*plane)[p.at(r, c)] - e);
    };
    // 1. Horizontal green fill.
    for (int r = 1; r <= h - 2; ++r)
        for (int c = (r % 2 == 1 ? 1 : 2); c <= w - 2; c += 2)
            g(r, c) = (g(r, c - 1) + g(r, c + 1)) / 2;
    // 2. Row estimates.
    std::vector<int64_t> row_estimate(h, 0);
    // All rows are estimated before any is corrected, since each estimate reads two rows above and
    // two below.
    for (int r = 3; r <= h - 4; ++r) {
        int64_t sum = 0, j = 0;
        for (int x = 1; x <= w - 2; ++x) {
            const int64_t around =
                (int64_t{g(r - 2, x)} + g(r - 1, x) + g(r + 1, x) + g(r + 2, x)) / 4;
            const int64_t hv = (g(r, x) - around) / 16;
            // Only differences smaller than 64 pass, which keeps edges and detail out of the
            // estimate. A row counts only if more than three quarters of its width passes;
            // otherwise its estimate is 0. If every pixel is 35 above its surroundings, hv is 2
            // and the estimate 32.
            if (std::llabs(hv) < 4) {
                sum += hv;
                ++j;
            }
        }
        row_estimate[r] = j > (3 * w) / 4 ? (sum * 16) / j : 0;
    }
    // 3. Subtract them.
    for (int r = 3; r <= h - 4; ++r)
        for (int c = 1; c <= w - 2; ++c) subtract(r, c, row_estimate[r]);
    // 4. Vertical green fill.
    for (int r = 1; r <= h - 2; ++r)
        for (int c = (r % 2 == 1 ? 1 : 2); c <= w - 2; c += 2)
            g(r, c) = (g(r - 1, c) + g(r + 1, c)) / 2;
    // 5. Column estimates.
    std::vector<int64_t> column_estimate(w, 0);
    for (int x = 3; x <= w - 4; ++x) {
        int64_t sum = 0, k = 0;
        for (int r = 1; r <= h - 2; ++r) {
            const int64_t around =
                (int64_t{g(r, x - 2)} + g(r, x - 1) + g(r, x + 1) + g(r, x + 2)) / 4;
            const int64_t hv = (g(r, x) - around) / 16;
            if (std::llabs(hv) < 4) {
                sum += hv;
                ++k;
            }
        }
        column_estimate[x] = k > (3 * h) / 4 ? (sum * 16) / k : 0;
    }
    // 6. Subtract them.
    for (int x = 3; x <= w - 4; ++x)
        for (int r = 1; r <= h - 2; ++r) subtract(r, x, column_estimate[x]);
    Append(diag, "NOISE - ROW COLUMN 1\n");
}

// Gain by average: below 16 it is 4, from 16 to 64 it is 64 / A, above that 1. An average of 20
// gives 3.2 and reports 320. The planes are touched only for a gain above 1, and the returned gain
// is what the driver later passes to exposure control.
double PreGain(TestPlanes& p, int image_average, std::string& diag) {
    const int A = image_average;
    double gain = 1.0;
    if (A < 16)
        gain = 4.0;
    else if (A <= 64)
        gain = 64.0 / A;
    if (gain > 1) {
        for (auto* plane : {&p.r, &p.g, &p.b})
            for (auto& v : *plane) v = static_cast<int32_t>(std::trunc(v * gain));
        ClampPlanes(p, 0, 4095);
    }
    Append(diag, "NOISE - PRE GAIN %d\n", static_cast<int>(std::trunc(gain * 100)));
    return gain;
}

// Grows with gain and exposure time: shift 2 at 7.5 frames per second gives 16, shift 0 at 30
// gives 1. Shift 0 at 60 truncates to 0, which makes DirectionalFilter leave the values unchanged.
// The rate must not be zero.
int NoiseScale(int gain_shift, double frame_rate) {
    return static_cast<int>(std::trunc(std::pow(2.0, gain_shift) * 30 / frame_rate));
}

// Replaces pixels that stand out from their 5x5 surroundings. It reads the red plane alone, so all
// three planes must still hold the same mosaic; the check on entry 2000 only prints a message and
// does not stop the stage.
void RawStarKiller(TestPlanes& p, std::string& diag) {
    const int h = p.h, w = p.w;
    auto& R = p.r;
    if (p.r.size() > 2000 && (p.r[2000] != p.g[2000] || p.r[2000] != p.b[2000]))
        std::fputs("StarKillerRGB error: non-equal components!\n", stdout);
    // 2. Colour ratios from a sparse grid of the mosaic.
    double sr = 1.0, sg = 1.0, sb = 1.0;
    // The sums start at 1, so a black or very small frame gives ratios of 1 instead of a division
    // by zero.
    if (h > 4 && w > 4) {
        for (int i = 0; i < (h + 3) / 8; ++i) {
            for (int j = 0; j < (w + 3) / 8; ++j) {
                sr += At(R, p, 2 + 8 * i, 2 + 8 * j);
                sg += At(R, p, 2 + 8 * i, 3 + 8 * j);
                sb += At(R, p, 3 + 8 * i, 3 + 8 * j);
            }
        }
    }
    const double kG = sr / sg, kB = sr / sb;
    // 3. Normalised copy, filled by the same rule everywhere (also outside the
    // blocks from (2, 2), which the detection window reads).
    std::vector<int64_t> N(static_cast<size_t>(h) * w);
    // Scaling green and blue to the level of red lets neighbours of different colours be compared
    // directly. N is not updated after a replacement, so detection depends on the incoming picture
    // alone.
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const int64_t v = At(R, p, r, c);
            const Colour colour = SiteColour(r, c);
            N[p.at(r, c)] = colour == kRed
                                ? v
                                : static_cast<int64_t>(std::trunc((colour == kGreen ? kG : kB) *
                                                                  static_cast<double>(v)));
        }
    }
    // 4. Detection and replacement.
    for (int r = 2; r <= h - 3; ++r) {
        for (int c = 2; c <= w - 3; ++c) {
            int64_t M = 0, m = 4095;
            for (int dr = -2; dr <= 2; ++dr) {
                for (int dc = -2; dc <= 2; ++dc) {
                    if (dr == 0 && dc == 0) continue;
                    const int64_t n = N[p.at(r + dr, c + dc)];
                    if (n > M) M = n;
                    if (n < m) m = n;
                }
            }
            const int64_t v = N[p.at(r, c)];
            // Too bright means above 1.5 times the largest neighbour: with M = 100, 151 is
            // replaced and 150 stays. Too dark is the mirror case: with m = 300, 199 gives 298 and
            // is replaced, 200 gives 300 and stays. The new value averages unscaled pixels two
            // steps away, which share the site's colour.
            if (v > static_cast<int64_t>(std::trunc(1.5 * static_cast<double>(M))) ||
                static_cast<int64_t>(std::trunc(1.5 * static_cast<double>(v))) < m) {
                const int64_t value = (At(R, p, r - 2, c) + At(R, p, r + 2, c) +
                                       At(R, p, r, c - 2) + At(R, p, r, c + 2)) /
                                      4;
                p.Set(r, c, static_cast<int32_t>(value));
            }
        }
    }
    Append(diag, "STAR RAW RGB 1\n");
}

// Averages each pixel with the directional means that agree with it. Results go straight back into
// the plane, so pixels above and to the left are already filtered when they are read; changing the
// scan order changes the output. The margin of 4 is the reach of the four-point estimates.
void DirectionalFilter(TestPlanes& p, int K, int directional_base, int directional_cap,
                       double directional_level, std::string& diag) {
    struct Step {
        int dr, dc;
    };
    const Step horizontal{0, 2}, vertical{2, 0}, diagonal{1, 1}, anti_diagonal{1, -1};
    for (int r = 4; r <= p.h - 5; ++r) {
        for (int c = 4; c <= p.w - 5; ++c) {
            const Colour colour = SiteColour(r, c);
            std::vector<int32_t>& P = PlaneOf(p, colour);
            auto at = [&](int k, Step s) { return int64_t{P[p.at(r + k * s.dr, c + k * s.dc)]}; };
            const int64_t x = P[p.at(r, c)];
            int64_t means[8], spreads[8];
            int estimates = 0;
            // The spread is the mean squared distance from the centre x, not from the mean. With x
            // = 100 and neighbours 104 and 98 the mean is 101 and the spread 10.
            auto two_point = [&](Step s) {
                const int64_t a = at(-1, s), b = at(1, s);
                means[estimates] = (a + b) / 2;
                spreads[estimates++] = ((a - x) * (a - x) + (b - x) * (b - x)) / 2;
            };
            auto four_point = [&](Step s) {
                const int64_t a = at(-2, s), b = at(2, s), d = at(-1, s), e = at(1, s);
                means[estimates] = (a + b + d + e) / 4;
                spreads[estimates++] = ((a - x) * (a - x) + (b - x) * (b - x) + (d - x) * (d - x) +
                                        (e - x) * (e - x)) /
                                       4;
            };
            // Green has same-colour neighbours on the diagonals one step away, so it gets eight
            // estimates; red and blue get four.
            if (colour == kGreen) {
                for (Step s : {horizontal, vertical, diagonal, anti_diagonal}) two_point(s);
                for (Step s : {horizontal, vertical, diagonal, anti_diagonal}) four_point(s);
            } else {
                two_point(horizontal);
                two_point(vertical);
                four_point(horizontal);
                four_point(vertical);
            }
            int64_t A = directional_base, B = directional_cap;
            if (colour == kBlue) {
                A *= 3;
                B *= 3;
            }
            int64_t TA = 0, TB = 0;
            // The limits are squared because the spreads are. With K = 4 and A = 5, ta is 80 / 4 =
            // 20 and TA 400. K = 0 leaves both at 0, so L is 0, no spread lies below it and the
            // pixel keeps its value.
            if (K != 0) {
                const double q = 16.0 / K;
                const int64_t ta =
                    static_cast<int64_t>(std::trunc(static_cast<double>(16 * A) / q));
                const int64_t tb =
                    static_cast<int64_t>(std::trunc(static_cast<double>(16 * B) / q));
                TA = ta * ta;
                TB = tb * tb;
            }
            int64_t s_min = spreads[0];
            for (int k = 1; k < estimates; ++k)
                if (spreads[k] < s_min) s_min = spreads[k];
            const int64_t from_min = static_cast<int64_t>(
                std::trunc(1.5 * static_cast<double>(s_min) + static_cast<double>(TA)));
            // The limit follows the best direction but is capped by TB: a smallest spread of 10
            // with TA = 400 gives 415 unless TB is lower. If nothing passes, count stays 1 and x
            // is written back.
            const int64_t L = from_min < TB ? from_min : TB;
            int64_t sum = x, count = 1;
            for (int k = 0; k < estimates; ++k) {
                if (spreads[k] < L) {
                    sum += means[k];
                    ++count;
                }
            }
            P[p.at(r, c)] = static_cast<int32_t>(sum / count);
        }
    }
    Append(diag, "NOISE - DIRECTIONAL %d\n", static_cast<int>(std::trunc(directional_level * 100)));
}

namespace {

// One border pixel of the frame filter: the five same-colour samples s[0..4] at
// offsets -4, -2, 0, +2, +4 along the band, and the threshold g of the site.
int32_t FrameFilterValue(const int64_t s[5], int64_t g) {
    // D sums the differences of all ten pairs: it is 0 on a flat stretch, and one sample that is
    // off by d from four equal ones adds 4 * d.
    int64_t D = 0;
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) D += std::llabs(s[i] - s[j]);
    double outer, inner, centre;
    // The weights move from a plain average to the centre alone as D grows from g to 3 * g. They
    // add up to 1 in each branch and meet at the borders, so there is no jump: g = 60 and D = 90
    // give 0.15, 0.2 and 0.3. With g = 0 the last branch is taken, so the divisions by g are not
    // reached.
    if (D < g) {
        outer = inner = centre = 0.2;
    } else if (D < 2 * g) {
        const double t = static_cast<double>(D - g) / static_cast<double>(g);
        outer = 0.2 - 0.1 * t;
        inner = 0.2;
        centre = 0.2 * (1 + t);
    } else if (D < 3 * g) {
        const double t = static_cast<double>(D - 2 * g) / static_cast<double>(g);
        outer = 0.1 - 0.1 * t;
        inner = 0.2 - 0.2 * t;
        centre = 0.4 + 0.6 * t;
    } else {
        outer = inner = 0.0;
        centre = 1.0;
    }
    // Floating-point sums depend on the order of their terms, and the result is truncated, so
    // reordering this can change a value by one.
    const double sum = static_cast<double>(s[0]) * outer + inner * static_cast<double>(s[1]) +
                       static_cast<double>(s[2]) * centre + outer * static_cast<double>(s[4]) +
                       inner * static_cast<double>(s[3]);
    return static_cast<int32_t>(std::trunc(sum));
}

}  // namespace

// Smooths the four outermost rows and columns, the margin DirectionalFilter skips. With P = 30,
// shift 0 and 30 frames per second g is 30, and blue sites use twice that. The 4x4 corners belong
// to neither pass and are only clamped.
void FrameFilter(TestPlanes& p, int gain_shift, double frame_rate, int P, std::string& diag) {
    const int h = p.h, w = p.w;
    const int64_t g =
        static_cast<int64_t>(std::trunc(std::pow(2.0, gain_shift) * 30 / frame_rate * (16.0 * P))) /
        16;
    std::vector<int32_t> scratch(static_cast<size_t>(h) * w, 0);
    auto filter = [&](int r, int c, int dr, int dc) {
        const Colour colour = SiteColour(r, c);
        const std::vector<int32_t>& plane = PlaneOf(p, colour);
        int64_t s[5];
        for (int k = 0; k < 5; ++k) s[k] = plane[p.at(r + (2 * k - 4) * dr, c + (2 * k - 4) * dc)];
        scratch[p.at(r, c)] = FrameFilterValue(s, colour == kBlue ? 2 * g : g);
    };
    auto copy_back = [&](int r, int c) {
        PlaneOf(p, SiteColour(r, c))[p.at(r, c)] = scratch[p.at(r, c)];
    };
    // Top and bottom bands, along the rows.
    std::vector<int> band_rows;
    for (int r = 0; r <= 3; ++r) band_rows.push_back(r);
    for (int r = h - 4; r <= h - 1; ++r) band_rows.push_back(r);
    // Filtering a whole band before copying it back makes every site read unfiltered samples.
    for (int r : band_rows)
        for (int c = 4; c <= w - 5; ++c) filter(r, c, 0, 1);
    for (int r : band_rows)
        for (int c = 4; c <= w - 5; ++c) copy_back(r, c);
    // Left and right bands, along the columns.
    std::vector<int> band_columns;
    for (int c = 0; c <= 3; ++c) band_columns.push_back(c);
    for (int c = w - 4; c <= w - 1; ++c) band_columns.push_back(c);
    for (int r = 4; r <= h - 5; ++r)
        for (int c : band_columns) filter(r, c, 1, 0);
    for (int r = 4; r <= h - 5; ++r)
        for (int c : band_columns) copy_back(r, c);
    ClampPlanes(p, 0, 4095);
    Append(diag, "NOISE - FRAME 1\n");
}

// Brings the planes back to one shared mosaic, raises it by a tenth and sharpens it to undo light
// leaking between neighbours.
void Crosstalk(TestPlanes& p, std::string& diag) {
    const int h = p.h, w = p.w;
    // 1. Re-unify the mosaic from each site's own plane.
    for (int r = 0; r < h; ++r) {
        // The filters before this change only a site's own plane, so the other two may hold stale
        // values there.
        for (int c = 0; c < w; ++c) p.Set(r, c, PlaneOf(p, SiteColour(r, c))[p.at(r, c)]);
    }
    // 2. Fixed gain 1.1.
    for (auto* plane : {&p.r, &p.g, &p.b})
        for (auto& v : *plane) v = v * 11 / 10;
    // 3. Kernel into scratch, 4. back with the limit.
    for (auto* plane : {&p.r, &p.g, &p.b}) {
        std::vector<int32_t>& v = *plane;
        std::vector<int32_t> scratch(v.size());
        for (int r = 1; r <= h - 2; ++r) {
            for (int c = 1; c <= w - 2; ++c) {
                const int64_t E = At(v, p, r - 1, c) + At(v, p, r + 1, c) + At(v, p, r, c - 1) +
                                  At(v, p, r, c + 1);
                const int64_t D = At(v, p, r - 1, c - 1) + At(v, p, r - 1, c + 1) +
                                  At(v, p, r + 1, c - 1) + At(v, p, r + 1, c + 1);
                // The weights add up to 1.24 - 4 * 0.05 - 4 * 0.01 = 1, so flat areas keep their
                // level.
                scratch[p.at(r, c)] = static_cast<int32_t>(
                    std::trunc((-0.05 * static_cast<double>(E) - 0.01 * static_cast<double>(D)) +
                               1.24 * static_cast<double>(At(v, p, r, c))));
            }
        }
        // The outermost rows and columns have no kernel result and must be skipped here as well.
        // They keep the gained value without a limit, which can reach 4095 * 11 / 10 = 4504.
        for (int r = 1; r <= h - 2; ++r)
            for (int c = 1; c <= w - 2; ++c) v[p.at(r, c)] = Clamp(scratch[p.at(r, c)], 0, 4095);
    }
    Append(diag, "NOISE - CROSSTALK 1\n");
}

// Evens out the greens of odd and even rows by pulling each green toward the mean a of its four
// diagonal neighbours, which lie in the adjacent rows. Scratch holds the results until all sites
// are done, so no site reads a changed neighbour.
void Picnic(TestPlanes& p, double s, std::string& diag) {
    auto& G = p.g;
    std::vector<int32_t> scratch(G.size());
    auto sites = [&](auto&& visit) {
        for (int r = 1; r <= p.h - 2; ++r)
            for (int c = (r % 2 == 1 ? 2 : 1); c <= p.w - 2; c += 2) visit(r, c);
    };
    sites([&](int r, int c) {
        const int64_t g1 = At(G, p, r - 1, c - 1), g2 = At(G, p, r - 1, c + 1);
        const int64_t g3 = At(G, p, r + 1, c - 1), g4 = At(G, p, r + 1, c + 1);
        const int64_t a = (g1 + g2 + g3 + g4) / 4;
        const int64_t d =
            std::llabs(g1 - a) + std::llabs(g2 - a) + std::llabs(g3 - a) + std::llabs(g4 - a);
        // Flat surroundings (d below t) mix half and half, and the mix fades out up to 2 * t. With
        // a = 100, t = 50, d = 75 and an own value of 120, u is 0.75 and the result 115. If t is
        // zero or negative, u is 1 and the value stays.
        const int64_t t = static_cast<int64_t>(std::trunc(s * static_cast<double>(a)));
        double u;
        if (d < t)
            u = 0.5;
        else if (t <= d && d < 2 * t)
            u = 0.5 + 0.5 * static_cast<double>(d - t) / static_cast<double>(t);
        else
            u = 1;
        scratch[p.at(r, c)] = static_cast<int32_t>(
            std::trunc(static_cast<double>(a) * (1 - u) + u * static_cast<double>(At(G, p, r, c))));
    });
    sites([&](int r, int c) { G[p.at(r, c)] = scratch[p.at(r, c)]; });
    ClampPlanes(p, 0, 4095);
    Append(diag, "PICNIC 1\n");
}

// Builds the table in three stretches that share the index i: a line through the origin, an
// exponential, and a second line. The first slope is chosen so that the line meets the exponential
// at knee_low. The knees count in units of 16 codes, and 16 times either must not exceed 4096,
// since the first two loops have no other bound.
std::vector<int> LinearTable(const SensorResponse& record) {
    const double A = record.knee_low, B = record.knee_high;
    const double a = record.log_offset, b = record.log_slope;
    const double c = record.lin_offset, d = record.lin_slope;
    std::vector<int> lut(4096);
    int i = 0;
    // Also keeps the division by A away from a knee of zero.
    if (16 * A >= 1) {
        const double s = std::exp((A - a) / b) / A;
        for (; i <= 16 * A - 1; ++i) lut[i] = static_cast<int>(std::trunc(i * s));
    }
    for (; i < 16 * B; ++i)
        lut[i] = static_cast<int>(std::trunc(16 * std::exp((i / 16.0 - a) / b)));
    for (; i < 4096; ++i) lut[i] = static_cast<int>(std::trunc(16 * (i / 16.0 - c) / d));
    return lut;
}

void Linearise(TestPlanes& p, int gammaCode, int gain_shift, const SensorResponseTable& tables,
               std::vector<int>& lut) {
    // Must come before the lookup: values index a table of 4096 entries, and Crosstalk can leave
    // border values above 4095.
    ClampPlanes(p, 0, 4095);
    // Outside these ranges there is no response record, so the planes stay clamped but otherwise
    // unchanged and lut is not filled. Inside them, code 7 with shift 2 selects entry 23.
    if (gammaCode < 5 || gammaCode > 31 || gain_shift < 0 || gain_shift > 2) return;
    lut = LinearTable(tables[3 * gammaCode + gain_shift]);
    for (auto* plane : {&p.r, &p.g, &p.b})
        for (auto& v : *plane) v = lut[v];
}

namespace {

int64_t LargestValue(const TestPlanes& p) {
    int64_t M = 0;
    for (const auto* plane : {&p.r, &p.g, &p.b})
        for (int32_t v : *plane)
            if (v > M) M = v;
    return M;
}

void ApplyGains(TestPlanes& p, const Gains& gains, int64_t high) {
    for (int64_t i = 0; i < static_cast<int64_t>(p.r.size()); ++i) {
        p.r[i] = Clamp(static_cast<int64_t>(std::trunc(p.r[i] * gains.red)), 0, high);
        p.g[i] = Clamp(static_cast<int64_t>(std::trunc(p.g[i] * gains.green)), 0, high);
        p.b[i] = Clamp(static_cast<int64_t>(std::trunc(p.b[i] * gains.blue)), 0, high);
    }
}

}  // namespace

// Derives red and blue ratios relative to green in two ways, from plane means and from the
// brightest levels, then bounds them, possibly snaps them to a reference pair, and applies them as
// gains. M is taken first because it serves both as the histogram scale and as the ceiling for the
// result.
Gains AutoWhiteBalance(TestPlanes& p, int gain_shift, int write_temp_files, std::string& diag) {
    const int h = p.h, w = p.w;
    // 1. Largest value.
    const int64_t M = LargestValue(p);
    // 2. Mean ratios.
    double GR = 1, GB = 1;
    if (h > 4) {
        double SR = 1.0, SG = 1.0, SB = 1.0;
        int64_t columns = 0;
        for (int i = 0; i < (h - 3) / 2; ++i) {
            for (int j = 0; j < (w - 2) / 2; ++j) {
                SR += At(p.r, p, 4 + 2 * i, 2 + 2 * j);
                SG += At(p.g, p, 4 + 2 * i, 3 + 2 * j);
                SB += At(p.b, p, 3 + 2 * i, 3 + 2 * j);
                ++columns;
            }
        }
        // With 100 blocks or fewer the ratios stay at 1.
        if (columns > 100) {
            GR = SG / SR;
            GB = SG / SB;
        }
    }
    // 3. Histogram refinement.
    std::vector<int64_t> hist[3] = {std::vector<int64_t>(256), std::vector<int64_t>(256),
                                    std::vector<int64_t>(256)};
    int64_t n = 0;
    for (int i = 0; i < (h - 1) / 2; ++i) {
        for (int j = 0; j < (w - 1) / 2; ++j) {
            const int64_t g = At(p.g, p, 1 + 2 * i, 2 + 2 * j);
            const int64_t r = At(p.r, p, 2 + 2 * i, 2 + 2 * j);
            const int64_t b = At(p.b, p, 1 + 2 * i, 1 + 2 * j);
            // Blocks with a colour at the maximum are left out, since a clipped value distorts the
            // ratio. The test also keeps M = 0 away from the divisions below. With M = 4000 a
            // value of 2000 falls into bin 127.
            if (r < M && g < M && b < M) {
                ++n;
                hist[kRed][r * 255 / M] += 1;
                hist[kGreen][g * 255 / M] += 1;
                hist[kBlue][b * 255 / M] += 1;
            }
        }
    }
    if (n > int64_t{h} * w / 10) {
        // Each level is found by walking down from the top bin until a thousandth of the blocks is
        // passed; it ends one below the bin that reached the limit. With n under 1000 the limit is
        // 0, all levels stay 255 and the level ratio is 1. Green 120 against red 150 gives 0.8,
        // which with a mean ratio of 0.9 makes GR 0.85.
        const int64_t limit = n / 1000;
        int level[3];
        for (int k = 0; k < 3; ++k) {
            int pk = 255;
            int64_t sum = 0;
            while (sum < limit && pk > 0) {
                sum += hist[k][pk];
                --pk;
            }
            level[k] = pk;
        }
        // A colour whose level ends at 0 (nearly all its blocks in the lowest bin,
        // as under one far brighter highlight) gives no ratio: the mean one stands.
        if (level[kRed] > 0) GR = (static_cast<double>(level[kGreen]) / level[kRed] + GR) * 0.5;
        if (level[kBlue] > 0) GB = (static_cast<double>(level[kGreen]) / level[kBlue] + GB) * 0.5;
    }
    // 4. Bounds.
    if (GR > 1.2) {
        Append(diag, "WB BOUND GR %d TO 120\n", static_cast<int>(std::trunc(GR * 100)));
        GR = 1.2;
    }
    // Unlike the other three bounds, this one writes no line to the report.
    if (GR < 0.4) GR = 0.4;
    if (GB > 2) {
        Append(diag, "WB BOUND GB %d TO 200\n", static_cast<int>(std::trunc(GB * 100)));
        GB = 2.0;
    }
    if (GB < 1) {
        Append(diag, "WB BOUND GB %d TO 100\n", static_cast<int>(std::trunc(GB * 100)));
        GB = 1.0;
    }
    // 5. Snap to a reference illuminant outside the daylight region.
    const bool inside = 1.9 - (GR - 0.4) * 1.5384615384615383 <= GB && GB <= 1.9 &&
                        GB <= 1.9 - (GR - 0.95) * 9.99999999999999;
    // The nearest pair by summed absolute distance wins, and a tie keeps the earlier one. GR 1.1
    // with GB 1.1 lies outside the region and goes to (1.0, 1.02) at distance 0.18.
    if (gain_shift == 0 && !inside) {
        const double reference[4][2] = {{0.91, 1.16}, {1.0, 1.02}, {0.78, 1.7}, {0.53, 1.76}};
        int best = 0;
        double best_distance = 0;
        for (int k = 0; k < 4; ++k) {
            const double distance =
                std::fabs(GR - reference[k][0]) + std::fabs(GB - reference[k][1]);
            if (k == 0 || distance < best_distance) {
                best = k;
                best_distance = distance;
            }
        }
        // Reports the ratios as measured, so it has to stand before they are overwritten.
        Append(diag, "BERMUDA  G %d  B %d\n", static_cast<int>(std::trunc(100 / GR)),
               static_cast<int>(std::trunc(GB * 100 / GR)));
        GR = reference[best][0];
        GB = reference[best][1];
    }
    // 6. Gains relative to the smallest.
    double smallest = GR;
    // Dividing by the smallest keeps every gain at 1 or more, so a pixel at M in all planes stays
    // neutral under the ceiling. GR 0.8 and GB 1.5 give gains of 1, 1.25 and 1.875.
    if (1.0 < smallest) smallest = 1.0;
    if (GB < smallest) smallest = GB;
    const Gains gains{GR / smallest, 1.0 / smallest, GB / smallest};
    // 7. Apply, limited to the largest value before.
    ApplyGains(p, gains, M);
    // 9. The coloured mosaic for the stage picture.
    if (write_temp_files != 0) {
        // This alters the planes handed to the next stage, not a copy. It follows the gains and
        // leaves each site's own colour untouched.
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                const Colour own = SiteColour(r, c);
                for (Colour k : {kRed, kGreen, kBlue})
                    if (k != own) PlaneOf(p, k)[p.at(r, c)] = 0;
            }
        }
    }
    Append(diag, "R %d  G %d  B %d\n", static_cast<int>(std::trunc(gains.red * 100)),
           static_cast<int>(std::trunc(gains.green * 100)),
           static_cast<int>(std::trunc(gains.blue * 100)));
    return gains;
}

// Uses the gains exactly as given, without scaling them to the smallest and without a report line.
void FixedWhiteBalance(TestPlanes& p, double wb_red, double wb_green, double wb_blue) {
    // The limit is the largest value before the gains: linearised values reach far
    // above 4095, and a limit of 4095 would clip every bright area to grey.
    ApplyGains(p, Gains{wb_red, wb_green, wb_blue}, LargestValue(p));
}

}  // namespace reference
