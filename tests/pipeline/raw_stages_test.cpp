// Raw-domain stages: offsets, pre-gain, star killer, directional and frame filters,
// crosstalk and green balance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/crosstalk.h"
#include "imaging/offset_correction.h"
#include "imaging/raw_filters.h"
#include "tests/pipeline/planes_fixture.h"

using namespace pipeline;

TEST(PreGain, GainAndReportFollowTheImageAverage) {
    struct Case {
        int average;
        double gain;
        const char* report;
        int32_t result;  // of a pixel at 1000
    } cases[] = {
        {32, 2.0, "NOISE - PRE GAIN 200\n", 2000},  {64, 1.0, "NOISE - PRE GAIN 100\n", 1000},
        {10, 4.0, "NOISE - PRE GAIN 400\n", 4000},  {48, 64.0 / 48, "NOISE - PRE GAIN 133\n", 1333},
        {200, 1.0, "NOISE - PRE GAIN 100\n", 1000},
    };
    for (const Case& c : cases) {
        TestPlanes p(4, 4, 1000);
        p.Set(1, 1, 3500);
        TestDiag d;
        EXPECT_DOUBLE_EQ(ApplyPreGain(p.view(), c.average, d.diag), c.gain) << c.average;
        EXPECT_EQ(d.text(), c.report);
        EXPECT_EQ(p.r[0], c.result) << c.average;
        EXPECT_EQ(p.b[p.at(1, 1)], c.gain > 1 ? 4095 : 3500) << "clamped after the gain";
    }
}

TEST(FixedPattern, NothingMeasuredLeavesThePlanes) {
    TestPlanes p(6, 6, 1234);
    TestDiag d;
    RemoveFixedPattern(p.view(), nullptr, nullptr, 0, 0, d.diag);
    EXPECT_EQ(d.text(), "NOISE - FPN 0\nNOISE - DARK 0  CMOS 0\n");
    for (int32_t v : p.g) EXPECT_EQ(v, 1234);
}

TEST(FixedPattern, DarkLevelLowersValuesAndCeiling) {
    TestPlanes p(4, 3, 20);
    p.Set(0, 1, 32);
    p.Set(0, 2, 33);
    p.Set(1, 0, 4095);
    // Two dark columns per row; only the last of each row counts: 32 on average.
    std::vector<int32_t> dark = {900, 30, 900, 34, 900, 31, 900, 33};
    TestDiag d;
    RemoveFixedPattern(p.view(), nullptr, dark.data(), 2, 0, d.diag);
    EXPECT_EQ(d.text(), "NOISE - FPN MAX 0 MIN 0 AVE 0\nNOISE - DARK 2  CMOS 1\n");
    EXPECT_EQ(p.r[p.at(0, 0)], 0);
    EXPECT_EQ(p.g[p.at(0, 1)], 0);
    EXPECT_EQ(p.b[p.at(0, 2)], 1);
    EXPECT_EQ(p.r[p.at(1, 0)], 4063);
}

TEST(FixedPattern, NoiseRowLiftsColumnsToTheHighest) {
    TestPlanes p(2, 4, 1000);
    // Entries are shifted right by 4 - gain_shift before use.
    std::vector<int32_t> row = {16 * 10, 16 * 40, 16 * 20, 16 * 30};
    TestDiag d;
    RemoveFixedPattern(p.view(), row.data(), nullptr, 0, 0, d.diag);
    EXPECT_EQ(row, (std::vector<int32_t>{10, 40, 20, 30}));
    EXPECT_EQ(d.text(), "NOISE - FPN MAX 2 MIN 0 AVE 1\nNOISE - DARK 0  CMOS 0\n");
    EXPECT_EQ(p.r, (std::vector<int32_t>{1030, 1000, 1020, 1010, 1030, 1000, 1020, 1010}));
}

TEST(FixedPattern, LargeGainShiftLeavesOnlyTheDarkLevel) {
    for (int shift : {5, 6, 7}) {
        TestPlanes p(2, 3, 500);
        std::vector<int32_t> row = {4000, 100, 2000};
        std::vector<int32_t> dark = {64, 64};
        TestDiag d;
        RemoveFixedPattern(p.view(), row.data(), dark.data(), 1, shift, d.diag);
        EXPECT_EQ(row, (std::vector<int32_t>{0, 0, 0})) << shift;
        for (int32_t v : p.g) EXPECT_EQ(v, 436) << shift;
    }
}

TEST(RowColumnNoise, RemovesARowOffsetButNotABusyRow) {
    // Flat field with one row 48 (three 8-bit steps) brighter: detected and removed.
    TestPlanes p(24, 24, 1600);
    for (int c = 0; c < 24; ++c) p.Set(10, c, 1648);
    std::vector<int32_t> scratch;
    TestDiag d;
    RemoveRowColumnNoise(p.view(), scratch, d.diag);
    EXPECT_EQ(d.text(), "NOISE - ROW COLUMN 1\n");
    for (int c = 1; c <= 22; ++c) EXPECT_EQ(p.r[p.at(10, c)], 1600) << c;
    EXPECT_EQ(p.r[p.at(10, 0)], 1648) << "outer columns are not corrected";

    // The same row with large swings at most of its greens: too few usable columns.
    TestPlanes q(24, 24, 1600);
    for (int c = 1; c < 24; c += 2) q.Set(10, c, c % 4 == 1 ? 1648 : 2600);
    RemoveRowColumnNoise(q.view(), scratch, d.diag);
    EXPECT_EQ(q.r[q.at(10, 5)], 1648);
    EXPECT_EQ(q.r[q.at(10, 7)], 2600);
}

TEST(RawStarKiller, ReplacesHotAndDeadPixelsOnly) {
    struct Case {
        int32_t value;
        int32_t expected;
    } cases[] = {{4000, 1000}, {1400, 1400}, {0, 1000}, {1000, 1000}};
    // A far corner pixel beyond +-2^29 (outside every window the test looks at) sends
    // the whole frame to the limited conversion and the 64-bit test.
    for (const int32_t far : {1000, (1 << 29) + 1, -(1 << 30), INT32_MAX}) {
        for (const Case& c : cases) {
            TestPlanes p(12, 12, 1000);
            p.Set(6, 6, c.value);
            p.Set(0, 0, far);
            std::vector<int32_t> scratch;
            TestDiag d;
            KillRawStars(p.view(), scratch, d.diag);
            EXPECT_EQ(d.text(), "STAR RAW RGB 1\n");
            EXPECT_EQ(p.r[p.at(6, 6)], c.expected) << c.value << " far " << far;
            EXPECT_EQ(p.b[p.at(6, 6)], c.expected) << c.value << " far " << far;
            EXPECT_EQ(p.r[p.at(6, 7)], 1000);
            EXPECT_EQ(p.r[p.at(0, 0)], far);
        }
    }
}

TEST(Directional, NoiseScaleFromExposure) {
    EXPECT_EQ(NoiseScale(0, 30.5), 0);
    EXPECT_EQ(NoiseScale(1, 15.0), 4);
    EXPECT_EQ(NoiseScale(0, 0.0), 0) << "no frame rate, no filtering";
}

TEST(Directional, AveragesOnlyWithinTheLimit) {
    // One raised pixel in a flat field: every spread is d^2. With K = 4 the limit of a
    // green site is min(1.5 d^2 + (8*4)^2, (50*4)^2); blue sites triple both levels.
    struct Case {
        int row, col, k, raise;
        int32_t expected;
    } cases[] = {
        {8, 9, 0, 150, 1150},  // K = 0: thresholds 0, unchanged
        {8, 9, 4, 150, 1016},  // green: (1150 + 8 * 1000) / 9
        {8, 9, 4, 250, 1250},  // green: 62500 is over the ceiling 40000
        {9, 9, 4, 250, 1050},  // blue: ceiling 360000, (1250 + 4 * 1000) / 5
        {8, 8, 4, 250, 1250},  // red: ceiling 40000
    };
    std::vector<int32_t> scratch;
    for (const Case& c : cases) {
        TestPlanes p(18, 18, 1000);
        p.Set(c.row, c.col, 1000 + c.raise);
        TestDiag d;
        FilterDirectional(p.view(), c.k, 8, 50, 0.7, scratch, d.diag);
        EXPECT_EQ(d.text(), "NOISE - DIRECTIONAL 70\n");
        EXPECT_EQ(p.Own(c.row, c.col)[p.at(c.row, c.col)], c.expected)
            << c.row << "," << c.col << " K " << c.k << " +" << c.raise;
    }
}

TEST(Directional, LargeValuesGiveTheSameAverages) {
    // Planes beyond the range of the 32-bit loops take the 64-bit ones: the same
    // raised pixel on a field of 20000.
    struct Case {
        int row, col, raise;
        int32_t expected;
    } cases[] = {
        {8, 9, 150, 20016},  // green: (20150 + 8 * 20000) / 9
        {8, 9, 250, 20250},  // green: over the ceiling
        {9, 9, 250, 20050},  // blue: (20250 + 4 * 20000) / 5
    };
    std::vector<int32_t> scratch;
    for (const Case& c : cases) {
        TestPlanes p(18, 18, 20000);
        p.Set(c.row, c.col, 20000 + c.raise);
        TestDiag d;
        FilterDirectional(p.view(), 4, 8, 50, 0.7, scratch, d.diag);
        EXPECT_EQ(p.Own(c.row, c.col)[p.at(c.row, c.col)], c.expected)
            << c.row << "," << c.col << " +" << c.raise;
    }
}

TEST(Directional, BothPathsAgreeOnNoisyPlanes) {
    // The 32-bit walk over several rows at once and the 64-bit raster walk give the
    // same values. Two ways to send a plane to the 64-bit walk without changing what
    // it should give: (1) a ceiling beyond 2^31 where the ceiling of the 32-bit run
    // lies above every limit anyway; (2) for planes without negative values, all
    // values raised by 20000 (the averages rise by as much, the spreads stay).
    struct Case {
        int h, w, k, amplitude;
        int32_t low, high;
    } cases[] = {
        {9, 9, 4, 60, 0, 4095},         {10, 13, 4, 300, 0, 4095},
        {17, 31, 1, 40, 0, 4095},       {33, 20, 16, 900, 0, 4095},
        {40, 41, 4, 8000, -8191, 8191}, {9, 200, 64, 200, 0, 4095},
        {31, 64, 8, 2000, -8191, 8191}, {26, 27, 2, 120, 0, 4095},
        {50, 37, 2, 400, -900, 4095},
    };
    std::vector<int32_t> scratch;
    for (const Case& c : cases) {
        TestPlanes input(c.h, c.w, 0);
        uint32_t seed = 12345u + static_cast<uint32_t>(c.h * 97 + c.w);
        for (int r = 0; r < c.h; ++r)
            for (int col = 0; col < c.w; ++col) {
                seed = seed * 1664525u + 1013904223u;
                const int noise = static_cast<int>(seed >> 8) % (2 * c.amplitude + 1) - c.amplitude;
                input.Set(r, col, std::clamp(2000 + 30 * r - 20 * col + noise, c.low, c.high));
            }
        auto run = [&](int32_t raise, int cap) {
            TestPlanes p = input;
            for (auto* plane : {&p.r, &p.g, &p.b})
                for (int32_t& v : *plane) v += raise;
            TestDiag d;
            FilterDirectional(p.view(), c.k, 8, cap, 0.7, scratch, d.diag);
            return p;
        };
        const std::string where = std::to_string(c.h) + "x" + std::to_string(c.w);
        auto expect_same = [&](TestPlanes narrow, TestPlanes wide, int32_t raise) {
            int changed = 0;
            for (int r = 0; r < c.h; ++r)
                for (int col = 0; col < c.w; ++col) {
                    const size_t at = input.at(r, col);
                    const int32_t got = narrow.Own(r, col)[at];
                    ASSERT_EQ(got + raise, wide.Own(r, col)[at])
                        << where << " at " << r << "," << col;
                    changed += got != input.r[at] ? 1 : 0;
                }
            EXPECT_GT(changed, 0) << where << ": the filter averaged some sites";
        };
        // (1) K * cap 40000: a ceiling of 1.6e9, above 1.5 * 16382^2 + (8 K)^2.
        expect_same(run(0, 40000 / c.k), run(0, 100000 / c.k), 0);
        if (c.low >= 0) expect_same(run(0, 50), run(20000, 50), 20000);
    }
}

TEST(FrameFilter, SmoothsQuietBorderAndKeepsEdges) {
    // gain_shift 0 at 30 fps: g = trunc(1 * 30 / 30 * 16 * 30) / 16 = 30.
    struct Case {
        int raise;
        int32_t expected;
    } cases[] = {{0, 1000}, {5, 1001}, {100, 1100}};
    for (const Case& c : cases) {
        TestPlanes p(16, 16, 1000);
        p.Set(1, 8, 1000 + c.raise);  // top band, green site
        p.Set(8, 2, 1000 + c.raise);  // left band, red site
        std::vector<int32_t> scratch;
        TestDiag d;
        FilterFrameBorder(p.view(), 0, 30.0, 30, scratch, d.diag);
        EXPECT_EQ(d.text(), "NOISE - FRAME 1\n");
        EXPECT_EQ(p.g[p.at(1, 8)], c.expected) << c.raise;
        EXPECT_EQ(p.r[p.at(8, 2)], c.expected) << c.raise;
    }
}

TEST(Crosstalk, FlatFieldGainsTenPercentAndAPeakGains24Percent) {
    TestPlanes flat(6, 6, 1000);
    std::vector<int32_t> scratch;
    TestDiag d;
    CorrectCrosstalk(flat.view(), scratch, d.diag);
    EXPECT_EQ(d.text(), "NOISE - CROSSTALK 1\n");
    for (size_t i = 0; i < flat.r.size(); ++i) {
        EXPECT_EQ(flat.r[i], 1100);
        EXPECT_EQ(flat.g[i], 1100);
        EXPECT_EQ(flat.b[i], 1100);
    }

    TestPlanes peak(7, 7, 1000);
    peak.Set(3, 3, 2000);  // excess 1100 after the fixed gain
    CorrectCrosstalk(peak.view(), scratch, d.diag);
    EXPECT_EQ(peak.g[peak.at(3, 3)], 1100 + 1364);  // + 24 % of 1100
    EXPECT_EQ(peak.r[peak.at(2, 3)], 1100 - 55);    // - 5 % for each direct neighbour
    EXPECT_EQ(peak.b[peak.at(2, 2)], 1100 - 11);    // - 1 % for each diagonal one
}

TEST(Crosstalk, ReunifiesTheMosaicFromEachSitesOwnPlane) {
    TestPlanes p(4, 4, 0);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) p.Own(r, c)[p.at(r, c)] = 100 * (r * 4 + c);
    std::vector<int32_t> scratch;
    TestDiag d;
    CorrectCrosstalk(p.view(), scratch, d.diag);
    // Border pixels only get the gain: 11/10 of the own-colour value in every plane.
    EXPECT_EQ(p.r[p.at(0, 1)], 110);
    EXPECT_EQ(p.b[p.at(3, 3)], 1650);
    EXPECT_EQ(p.g[p.at(3, 3)], 1650);
}

TEST(Picnic, GreensMoveHalfwayOrStayWithZeroStrength) {
    for (double strength : {0.1, 0.0}) {
        TestPlanes p(8, 8, 1000);
        p.g[p.at(3, 4)] = 1200;  // green site, its four diagonal greens are 1000
        std::vector<int32_t> scratch;
        TestDiag d;
        BalanceGreens(p.view(), strength, scratch, d.diag);
        EXPECT_EQ(d.text(), "PICNIC 1\n");
        EXPECT_EQ(p.g[p.at(3, 4)], strength > 0 ? 1100 : 1200) << strength;
    }
}
