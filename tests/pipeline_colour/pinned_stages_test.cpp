// Pinned outputs of the colour-domain stages (interpolation in every method and frame
// mode, exposure and tone, colour matrix, final star killer, both sharpening passes)
// on generated planes, including value ranges the default pipeline never produces.
// The stages are tuned for speed; these checksums hold every output value fixed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "imaging/colour_matrix_sharpen.h"
#include "imaging/exposure_tone.h"
#include "imaging/interpolation.h"
#include "tests/pipeline/planes_fixture.h"

using namespace pipeline;

namespace {

// Generator behind every plane here. Each draw advances the one state, so the number and order of
// draws decide all later values. A zero state would stay zero for good, as the shifts and xors
// then give zero again, so seeds must be non-zero.
struct Rng {
    uint32_t state;
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Uniform in lo..hi (inclusive).
    int32_t In(int64_t lo, int64_t hi) {
        // The range is counted in 64 bits because -(1 << 30)..(1 << 30) holds 2147483649 values,
        // one more than 2^31 and past int32_t. `hi` must not be below `lo`: with `hi` one less,
        // the divisor would be zero.
        return static_cast<int32_t>(lo + static_cast<int64_t>(Next() % (hi - lo + 1)));
    }
};

// Kinds of generated planes: a smooth colour gradient with sensor noise, its values
// in lo..hi and a few spikes to either end; plain noise over lo..hi; or 12-bit smooth
// values above the middle row and noise over lo..hi below it.
enum class Fill { Smooth, Noise, Split };

// Fills red, then green, then blue from a single random stream, row by row. An extra or dropped
// draw for one pixel shifts the noise of everything after it, the later planes included, and so
// changes the pinned checksums.
TestPlanes Generate(int h, int w, Fill fill, int32_t lo, int32_t hi, uint32_t seed) {
    TestPlanes p(h, w, 0);
    Rng rng{seed};
    std::vector<int32_t>* planes[3] = {&p.r, &p.g, &p.b};
    // Subtracted as doubles, since `hi - lo` in int32_t would overflow for the ranges that reach
    // 2^30 either way.
    const double span = static_cast<double>(hi) - lo;
    for (int k = 0; k < 3; ++k) {
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                int32_t v;
                if (fill == Fill::Noise || (fill == Fill::Split && r >= h / 2)) {
                    v = rng.In(lo, hi);
                } else if (fill == Fill::Split) {
                    // Takes no draw, so the random stream of a Split plane starts at its middle
                    // row. The ramp wraps at 4096: row 100, column 40 of the green plane gives
                    // 3700 + 440 + 500 = 4640, stored as 544.
                    v = static_cast<int32_t>((r * 37 + c * 11 + k * 500) % 4096);
                } else {
                    // Taken at pixel centres, so both lie strictly between 0 and 1. The levels
                    // below then stay between 0.1 and 0.9 of the span, and noise of 2 percent
                    // can't carry them to `lo` or `hi`; just the spikes land there.
                    const double u = (c + 0.5) / w, t = (r + 0.5) / h;
                    const double level =
                        k == 0 ? 0.2 + 0.7 * u : (k == 1 ? 0.1 + 0.4 * (u + t) : 0.9 - 0.6 * t);
                    // Cut to a whole number: a span of 4095 gives 81, so the noise runs from -81
                    // to 81.
                    const int64_t noise = static_cast<int64_t>(span * 0.02);
                    int64_t x = lo + static_cast<int64_t>(span * level) + rng.In(-noise, noise);
                    // About one pixel in 97 becomes a spike. The second draw, which picks the end,
                    // happens for spikes alone, so pixels don't all use the same number of draws.
                    if (rng.Next() % 97 == 0) x = (rng.Next() & 1) != 0 ? hi : lo;
                    v = static_cast<int32_t>(x < lo ? lo : (x > hi ? hi : x));
                }
                (*planes[k])[p.at(r, c)] = v;
            }
        }
    }
    return p;
}

// FNV-1a over the three planes.
uint64_t Fingerprint(const TestPlanes& p) {
    uint64_t hash = 1469598103934665603ull;
    for (const std::vector<int32_t>* plane : {&p.r, &p.g, &p.b}) {
        for (int32_t value : *plane) {
            // Unsigned, so that negative values are hashed by their two's complement bits. Taking
            // bytes by shifts, lowest first, keeps the result independent of the machine's byte
            // order.
            const uint32_t v = static_cast<uint32_t>(value);
            for (int b = 0; b < 4; ++b) {
                hash ^= (v >> (8 * b)) & 0xFF;
                hash *= 1099511628211ull;
            }
        }
    }
    return hash;
}

// Fixed-width text in the form of the tables, so a failed comparison prints a value that can be
// matched with them directly. Prefix, 16 digits and terminator need 19 of the 24 characters.
std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(v));
    return text;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Each case folds 5 scenes in 6 sizes, 30 interpolated pictures, into one hash. A mismatch
// therefore names the method and mode but not the scene or size.
TEST(PinnedInterpolation, EveryMethodFrameModeAndSize) {
    // The mosaic as white balance leaves it (values 0..M), and wide noise with
    // negative values that exercises the limits of method 1.
    struct Scene {
        Fill fill;
        int32_t lo, hi;
    } scenes[] = {{Fill::Smooth, 0, 4095},
                  {Fill::Smooth, 0, 800000},
                  {Fill::Noise, -5000, 4095},
                  {Fill::Noise, -(1 << 30), 1 << 30},
                  {Fill::Split, -(1 << 30), 1 << 30}};
    // Covers all four pairings of odd and even height and width, down to a 3x3 frame with a single
    // inner pixel.
    const std::pair<int, int> sizes[] = {{3, 3}, {5, 4}, {6, 7}, {17, 23}, {48, 64}, {31, 50}};
    struct Case {
        int method, mode;
        uint64_t expected;
    } cases[] = {
        {1, 0, 0xabe3e852d0fdf5f6}, {1, 1, 0x7b0f1f955993ee7e}, {1, 2, 0x4bf2b684d710f11f},
        {1, 3, 0x4bf2b684d710f11f}, {0, 1, 0x130bcc5433974f2b}, {4, 1, 0x94d651e368f92444},
        {5, 3, 0x4aa5ddbcb2656f7f}, {6, 1, 0x6bebb6c504ad8333}, {7, 1, 0xfa98c41b74c46efc},
        {9, 1, 0x6d6093b639d9fd4d}, {3, 1, 0x2f915ee7b8f33a98},
    };
    for (const Case& c : cases) {
        uint64_t hash = 0;
        // Restarted for each case, so all methods and modes get the same 30 inputs. Equal
        // checksums thus mean equal output, as for method 1 in frame modes 2 and 3.
        uint32_t seed = 11;
        for (const Scene& s : scenes) {
            for (auto [h, w] : sizes) {
                TestPlanes p = Generate(h, w, s.fill, s.lo, s.hi, ++seed);
                TestDiag d;
                Interpolate(p.view(), c.method, c.mode, d.diag);
                // The multiplication makes the order count: the same pictures visited in another
                // order would give another hash.
                hash = hash * 31 + Fingerprint(p);
            }
        }
        EXPECT_EQ(Hex(hash), Hex(c.expected)) << "method " << c.method << " mode " << c.mode;
    }
}

// Pins the planes and also the returned factor and mean, which show whether a changed picture
// comes with a changed measurement.
TEST(PinnedExposure, FactorToneAndStretch) {
    struct Case {
        int h, w;
        Fill fill;
        int32_t lo, hi;
        int image_average;
        double pre_gain;
        uint64_t expected;
        // `factor` is in hundredths, cut rather than rounded: 87 stands for a factor of about 0.87
        // up to 0.88, and 0 for one below 0.01.
        int factor, mean;
    } cases[] = {
        {48, 64, Fill::Smooth, 0, 4095, 90, 1.0, 0xfcae7b23893370a5, 87, 128},
        {48, 64, Fill::Smooth, 0, 800000, 70, 1.0, 0xf92009e7cc34adc5, 0, 132},
        {37, 61, Fill::Smooth, 0, 300, 10, 1.0, 0x27bbbe8b71ddbd1b, 200, 28},
        {37, 61, Fill::Smooth, 0, 300, 20, 4.0, 0xe82ee217d4003376, 100, 17},
        {40, 50, Fill::Noise, 0, 9000, 30, 1.0, 0x3930d7adac8c9edc, 37, 131},
        {40, 50, Fill::Smooth, 1000, 1400, 50, 1.0, 0x1539234eabc7c5a5, 125, 129},
        {23, 29, Fill::Noise, -3000, 2000, 60, 2.0, 0x95e706a62a5d4352, 100, 33},
    };
    // Runs on through the table, so the first case uses seed 6 and the next 7. A case inserted in
    // the middle reseeds those after it; append new ones at the end.
    uint32_t seed = 5;
    for (const Case& c : cases) {
        TestPlanes p = Generate(c.h, c.w, c.fill, c.lo, c.hi, ++seed);
        // New for each case, so no contents carry over from a frame of another size.
        ExposureScratch scratch;
        TestDiag d;
        const ExposureResult result =
            ControlExposure(p.view(), c.image_average, c.pre_gain, scratch, d.diag);
        EXPECT_EQ(Hex(Fingerprint(p)), Hex(c.expected)) << c.h << "x" << c.w << " " << d.text();
        EXPECT_EQ(static_cast<int>(result.factor * 100), c.factor) << d.text();
        EXPECT_EQ(result.mean, c.mean);
    }
}

TEST(PinnedColourMatrix, StrengthsRangesAndOddMatrices) {
    // Each row sums to 1, so as a plain matrix product it leaves grey unchanged: 100, 100, 100
    // gives 160 - 50 - 10 = 100 for red.
    const double usual[3][3] = {{1.6, -0.5, -0.1}, {-0.2, 1.6, -0.4}, {-0.3, -0.5, 1.8}};
    const double strong[3][3] = {{1, 2e4, -3e4}, {-1e4, 1, 5e3}, {7e3, -2e4, 1}};
    // One not-a-number in each row and each column, so every output channel and every input
    // channel meets one.
    const double broken[3][3] = {{1, kNaN, 0.1}, {0.2, 1, kNaN}, {kNaN, 0.3, 1}};
    struct Case {
        Fill fill;
        int32_t lo, hi;
        // Points at one of the three local matrices above, which outlive the table.
        const double (*rows)[3];
        uint64_t expected;
    } cases[] = {
        {Fill::Smooth, 0, 4095, usual, 0x11d9afb1777f19a6},     // mean level above 128: t = 1
        {Fill::Smooth, 2000, 6000, usual, 0xd0f57c8db8a13eac},  // values past the 12-bit range
        {Fill::Smooth, 0, 2800, usual, 0x58b380398656aab3},     // t between 0 and 1
        // Negative values: saturation index below 0.
        {Fill::Noise, -2000, 9000, usual, 0xe165d87fe2fe75b7},
        {Fill::Noise, -4000, 4000, usual, 0x162ff3be9b852100},  // mean level below 64: nothing
        {Fill::Smooth, 0, 4095, strong, 0x4bec285d63c31066},    // large products
        {Fill::Smooth, 0, 4095, broken, 0x3364a92f2198e844},    // not-a-number coefficients
        {Fill::Noise, 0, 1 << 20, usual, 0xbe91ad2c3380433e},   // large values
        {Fill::Smooth, -(3 << 20), 5 << 20, usual, 0xeea4468d345b0c09},  // larger values
    };
    uint32_t seed = 77;
    for (const Case& c : cases) {
        TestPlanes p = Generate(33, 47, c.fill, c.lo, c.hi, ++seed);
        TestDiag d;
        ApplyColourMatrix(p.view(), c.rows, 20, d.diag);
        EXPECT_EQ(Hex(Fingerprint(p)), Hex(c.expected)) << c.lo << ".." << c.hi << " " << d.text();
    }
}

// The sizes matter as well as the ranges: in a 3x5 frame just one row has neighbours both above
// and below, and in a 2x9 frame none has.
TEST(PinnedFinalStarKiller, RangesPastTheLimits) {
    struct Case {
        int h, w;
        Fill fill;
        int32_t lo, hi;
        uint64_t expected;
    } cases[] = {
        {33, 47, Fill::Smooth, 0, 4095, 0x00d9a261495cdfb0},
        {33, 47, Fill::Noise, 0, 4095, 0x93f4994419bca248},
        // Beyond the 0 floor and the 12285 cap.
        {20, 21, Fill::Noise, -500, 14000, 0xf9788c7e9bb8a89e},
        {3, 5, Fill::Noise, 0, 4095, 0x8e6e1721df2356e2},
        {2, 9, Fill::Noise, 0, 4095, 0x0d2c6d90046ed937},
    };
    uint32_t seed = 400;
    for (const Case& c : cases) {
        TestPlanes p = Generate(c.h, c.w, c.fill, c.lo, c.hi, ++seed);
        TestDiag d;
        KillFinalStars(p.view(), d.diag);
        EXPECT_EQ(Hex(Fingerprint(p)), Hex(c.expected)) << c.h << "x" << c.w;
    }
}

// Each case folds 5 scenes in 3 sizes, 15 pictures, for one pass and one amount, including
// negative, huge, infinite and not-a-number amounts.
TEST(PinnedSharpening, AmountsAndValueRanges) {
    struct Scene {
        Fill fill;
        int32_t lo, hi;
    } scenes[] = {{Fill::Smooth, 0, 4095},
                  {Fill::Noise, 0, 4095},
                  {Fill::Noise, -300, 5000},
                  {Fill::Smooth, 0, 3 << 20},   // ratios past the double shortcut
                  {Fill::Smooth, 0, 1 << 24}};  // kernel sums past 32 bits
    struct Case {
        bool log;
        double amount;
        uint64_t expected;
    } cases[] = {
        {true, 0.008, 0xe2b93f95f506e676}, {true, 0.3, 0x3d3f5a78402d3405},
        {true, -0.05, 0xd6767ccaec518226}, {true, 1e6, 0x6843c048c21cd9f9},
        {true, kInf, 0x6843c048c21cd9f9},  {true, kNaN, 0x49c13b4f2bcb6313},
        {false, 0.2, 0xcdfa2eb72d213a67},  {false, 1.5, 0x5666475aaa31aaa7},
        {false, -0.7, 0x5ff5577fe1f69c35}, {false, 1e9, 0x0d53bcaa6f66f5b1},
        {false, kInf, 0xe12a5274ea4aedc2}, {false, kNaN, 0xe12a5274ea4aedc2},
    };
    for (const Case& c : cases) {
        uint64_t hash = 0;
        // Restarted so that every amount sharpens the same pictures. The table can then show where
        // amounts act alike: 1e6 and infinity in the log pass, infinity and not-a-number in the
        // 3-point pass.
        uint32_t seed = 900;
        for (const Scene& s : scenes) {
            for (auto [h, w] : {std::pair{31, 45}, std::pair{8, 7}, std::pair{2, 3}}) {
                TestPlanes p = Generate(h, w, s.fill, s.lo, s.hi, ++seed);
                SharpenScratch scratch;
                TestDiag d;
                if (c.log)
                    SharpenLog(p.view(), c.amount, scratch, d.diag);
                else
                    Sharpen3Point(p.view(), c.amount, scratch, d.diag);
                hash = hash * 31 + Fingerprint(p);
            }
        }
        EXPECT_EQ(Hex(hash), Hex(c.expected)) << (c.log ? "log " : "3pt ") << c.amount;
    }
}
