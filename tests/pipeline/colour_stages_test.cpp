// Stages from white balance on: white balance, interpolation, exposure and tone,
// colour matrix, final star killer, sharpening.
#include <gtest/gtest.h>

#include <cmath>

#include "imaging/colour_matrix_sharpen.h"
#include "imaging/exposure_tone.h"
#include "imaging/interpolation.h"
#include "imaging/white_balance.h"
#include "tests/pipeline/planes_fixture.h"

using namespace pipeline;

namespace {

// A mosaic with one value per colour at its own sites.
TestPlanes Tinted(int h, int w, int32_t red, int32_t green, int32_t blue) {
    TestPlanes p(h, w, 0);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const Site s = SiteAt(r, c);
            p.Set(r, c, s == Site::Red ? red : (s == Site::Green ? green : blue));
        }
    }
    return p;
}

const double kDefaultMatrix[3][3] = {{1.6, -0.5, -0.1}, {-0.2, 1.6, -0.4}, {-0.3, -0.5, 1.8}};

}  // namespace

TEST(WhiteBalance, GreySceneKeepsUnityGains) {
    // Equal means and, with levels below the maximum, equal percentiles.
    TestPlanes p(100, 100, 1000);
    p.Set(99, 99, 3000);
    std::array<int64_t, 768> hist;
    TestDiag d;
    const WhiteBalanceGains g = BalanceWhiteAuto(p.view(), 0, false, hist, d.diag);
    EXPECT_EQ(d.text(), "R 100  G 100  B 100\n");
    EXPECT_DOUBLE_EQ(g.red, 1.0);
    EXPECT_DOUBLE_EQ(g.blue, 1.0);
}

TEST(WhiteBalance, OutOfRegionRatiosSnapToIlluminantFour) {
    // Every red sample is the maximum, so no block counts and the mean ratios stand:
    // GR just under 0.5, GB just over 2.5.
    TestPlanes p = Tinted(40, 40, 4000, 1999, 799);
    std::array<int64_t, 768> hist;
    TestDiag d;
    const WhiteBalanceGains g = BalanceWhiteAuto(p.view(), 0, false, hist, d.diag);
    EXPECT_EQ(d.text(), "WB BOUND GB 250 TO 200\nBERMUDA  G 200  B 400\nR 100  G 188  B 332\n");
    EXPECT_NEAR(g.green, 1.887, 0.001);
    EXPECT_NEAR(g.blue, 3.321, 0.001);
    EXPECT_EQ(p.r[p.at(0, 0)], 4000);
    EXPECT_EQ(p.g[p.at(0, 1)], static_cast<int32_t>(1999 * g.green));
    EXPECT_EQ(p.b[p.at(1, 1)], static_cast<int32_t>(799 * g.blue));
}

TEST(WhiteBalance, NoSnappingAboveUnityGainAndMosaicView) {
    TestPlanes p = Tinted(40, 40, 4000, 1999, 799);
    std::array<int64_t, 768> hist;
    TestDiag d;
    const WhiteBalanceGains g = BalanceWhiteAuto(p.view(), 1, true, hist, d.diag);
    EXPECT_EQ(d.text(), "WB BOUND GB 250 TO 200\nR 100  G 200  B 400\n");
    // Only each site's own colour is left.
    EXPECT_EQ(p.g[p.at(0, 0)], 0);
    EXPECT_EQ(p.b[p.at(0, 0)], 0);
    EXPECT_EQ(p.r[p.at(0, 1)], 0);
    EXPECT_EQ(p.g[p.at(1, 1)], 0);
    EXPECT_EQ(p.b[p.at(1, 1)], static_cast<int32_t>(799 * g.blue));
}

TEST(WhiteBalance, FixedGainsClampToTheLargestValueBeforeThem) {
    TestPlanes p = Tinted(4, 4, 3000, 2000, 1000);
    BalanceWhiteFixed(p.view(), {1.2, 1.0, 0.9});
    EXPECT_EQ(p.r[p.at(0, 0)], 3000);  // 3600 limited to M = 3000
    EXPECT_EQ(p.g[p.at(0, 1)], 2000);
    EXPECT_EQ(p.b[p.at(1, 1)], 900);
    EXPECT_EQ(p.r[p.at(1, 1)], 1200);  // every value of a plane gets its gain
}

TEST(Interpolation, ChooseAndBlendRules) {
    const int64_t cand[4] = {10, 20, 1000, 1000};
    const int64_t grad[4] = {0, 0, 100, 100};
    EXPECT_EQ(Choose(cand, grad), 15) << "threshold 80 keeps the first two";
    const int64_t grad2[4] = {100, 60, 170, 500};
    EXPECT_EQ(Choose(cand, grad2), (10 + 20 + 1000) / 3);
    // w1 = |100 - 200| + 80 = 180, w2 = 80: 180/260 * 50 + 80/260 * 100 + 100.
    EXPECT_EQ(Blend(100, 150, 100, 300, 200), 165);
}

TEST(Interpolation, UniformMosaicStaysUniformInEveryMethodAndFrameMode) {
    for (int method : {0, 1, 4, 5, 6, 7, 9}) {
        for (int mode = 0; mode <= 3; ++mode) {
            TestPlanes p(16, 20, 1000);
            TestDiag d;
            Interpolate(p.view(), method, mode, d.diag);
            EXPECT_EQ(d.text(), "INTERPOLATION " + std::to_string(method) + "\n");
            for (size_t i = 0; i < p.r.size(); ++i) {
                ASSERT_EQ(p.r[i], 1000) << method << "/" << mode << " at " << i;
                ASSERT_EQ(p.g[i], 1000) << method << "/" << mode << " at " << i;
                ASSERT_EQ(p.b[i], 1000) << method << "/" << mode << " at " << i;
            }
        }
    }
}

TEST(Interpolation, EveryMethodFillsTheMissingColoursOfItsArea) {
    // Own sites hold 1000, the missing colours 0: each method fills its area with 1000
    // (method 1 reads its border estimates up to five pixels in).
    struct Case {
        int method, mode, first, last_from_end;
    } cases[] = {
        {1, 0, 6, 7}, {1, 1, 6, 7}, {1, 2, 6, 7}, {1, 3, 6, 7}, {0, 1, 1, 2},
        {4, 1, 1, 2}, {5, 1, 1, 2}, {6, 1, 3, 4}, {9, 1, 0, 2},
    };
    auto zeros_in = [](const TestPlanes& p, int row) {
        int n = 0;
        for (int x = 0; x < p.w; ++x)
            n += (p.r[p.at(row, x)] == 0) + (p.g[p.at(row, x)] == 0) + (p.b[p.at(row, x)] == 0);
        return n;
    };
    for (const Case& c : cases) {
        TestPlanes p(16, 20, 0);
        for (int r = 0; r < 16; ++r)
            for (int x = 0; x < 20; ++x) p.Own(r, x)[p.at(r, x)] = 1000;
        TestDiag d;
        Interpolate(p.view(), c.method, c.mode, d.diag);
        for (int r = c.first; r <= 16 - c.last_from_end; ++r) {
            for (int x = c.first; x <= 20 - c.last_from_end; ++x) {
                ASSERT_EQ(p.r[p.at(r, x)], 1000)
                    << c.method << "/" << c.mode << " " << r << "," << x;
                ASSERT_EQ(p.g[p.at(r, x)], 1000)
                    << c.method << "/" << c.mode << " " << r << "," << x;
                ASSERT_EQ(p.b[p.at(r, x)], 1000)
                    << c.method << "/" << c.mode << " " << r << "," << x;
            }
        }
        if (c.method != 1) continue;
        // Mode 0 completes the outermost rows and columns; mode 1 leaves row 0 a copy
        // of row 2 (missing colours unfilled); modes 2 and 3 also skip rows 1 and L - 1.
        int zeros = 0;
        for (int r = 0; r < 16; ++r) zeros += zeros_in(p, r);
        if (c.mode == 0) {
            EXPECT_EQ(zeros, 0);
        } else if (c.mode == 1) {
            EXPECT_GT(zeros_in(p, 0), 0);
        } else {
            EXPECT_EQ(p.r[p.at(1, 2)], 0) << "border keeps the mosaic";
            EXPECT_GT(zeros_in(p, 14), 0);
        }
    }
}

TEST(Interpolation, OtherMethodsTakeTheNamedNeighbours) {
    // Own value 10 * (row * 12 + col) at each site.
    auto ramp = [] {
        TestPlanes p(12, 12, -1);
        for (int r = 0; r < 12; ++r)
            for (int c = 0; c < 12; ++c) p.Own(r, c)[p.at(r, c)] = 10 * (r * 12 + c);
        return p;
    };
    auto own = [](int r, int c) { return 10 * (r * 12 + c); };
    TestDiag d;
    {
        TestPlanes p = ramp();
        Interpolate(p.view(), 4, 1, d.diag);
        EXPECT_EQ(p.r[p.at(3, 3)], own(4, 4));  // blue site
        EXPECT_EQ(p.g[p.at(3, 3)], own(3, 4));
        EXPECT_EQ(p.r[p.at(3, 4)], own(4, 4));  // green site, odd row: red from below
        EXPECT_EQ(p.b[p.at(4, 5)], own(5, 5));  // green site, even row: blue from below
    }
    {
        TestPlanes p = ramp();
        Interpolate(p.view(), 7, 1, d.diag);
        EXPECT_EQ(p.g[p.at(2, 2)], own(2, 3));
        EXPECT_EQ(p.b[p.at(2, 2)], own(3, 3));
        EXPECT_EQ(p.r[p.at(3, 3)], -1) << "only red sites are filled";
    }
    {
        TestPlanes p = ramp();
        Interpolate(p.view(), 9, 1, d.diag);
        EXPECT_EQ(p.r[p.at(3, 3)], own(4, 4));
        EXPECT_EQ(p.g[p.at(3, 3)], (own(3, 4) + own(4, 3)) / 2);
        EXPECT_EQ(p.g[p.at(3, 4)], (own(4, 5) + own(3, 4)) / 2) << "green sites are averaged too";
    }
    {
        TestPlanes p = ramp();
        p.r[p.at(2, 4)] = 5000;  // one diagonal red of the blue site (3, 3) stands out
        Interpolate(p.view(), 5, 1, d.diag);
        EXPECT_EQ(p.r[p.at(3, 3)], (own(4, 2) + own(4, 4)) / 2) << "middle two of the four";
    }
    {
        TestPlanes p = ramp();
        Interpolate(p.view(), 2, 1, d.diag);
        EXPECT_EQ(p.r[p.at(3, 3)], -1);
        EXPECT_EQ(d.text().substr(d.text().rfind("INTERPOLATION")), "INTERPOLATION 2\n");
    }
}

TEST(Interpolation, Method6GreenAtARedSite) {
    struct Case {
        int32_t above, below, left, right, expected;
    } cases[] = {
        {100, 100, 0, 200, 100},  // h largest: vertical average
        {90, 110, 0, 300, 100},   // asymmetric: vertical 100, horizontal would be 150
        {0, 200, 100, 100, 100},  // v largest: horizontal average
        {100, 100, 100, 100, 100},
    };
    for (const Case& c : cases) {
        TestPlanes p(10, 10, 0);
        p.g[p.at(3, 4)] = c.above;
        p.g[p.at(5, 4)] = c.below;
        p.g[p.at(4, 3)] = c.left;
        p.g[p.at(4, 5)] = c.right;
        TestDiag d;
        Interpolate(p.view(), 6, 1, d.diag);
        EXPECT_EQ(p.g[p.at(4, 4)], c.expected) << c.above << " " << c.below << " " << c.left;
    }
}

TEST(Tone, EndsAndExponents) {
    ToneTable t;
    for (int average : {10, 20, 30, 40, 50, 100}) {
        BuildToneTable(average, t);
        EXPECT_EQ(t[0], 0) << average;
        EXPECT_EQ(t[4095], 4095) << average;
    }
    BuildToneTable(10, t);
    EXPECT_EQ(t[2048], 2496);  // 4095 * (2048/4095)^(1/1.4)
    BuildToneTable(100, t);
    EXPECT_EQ(t[2048], 2895);  // square root
    EXPECT_EQ(t[100], 447);    // toe: 100 * 20 * 0.05^0.5
}

TEST(Exposure, FactorSearch) {
    // Uniform green plane v: the grid mean is T[f * v] / 16 (the centre block is a
    // quarter of the grid). Square-root tone curve (image_average 100).
    struct Case {
        int32_t value;
        double pre_gain;
        const char* report;
    } cases[] = {
        {970, 1.0, "EXPOSURE  NEWGAMMA 3  FACTOR 100  MEAN 124\n"},  // within tolerance
        {4095, 1.0, "EXPOSURE  NEWGAMMA 3  FACTOR 25  MEAN 127\n"},  // halved twice
        {1500, 1.0, "EXPOSURE  NEWGAMMA 3  FACTOR 75  MEAN 134\n"},  // 0.5, then 0.75
        {100, 4.0, "EXPOSURE  NEWGAMMA 3  FACTOR 100  MEAN 27\n"},   // dark after pre-gain
        {100, 1.0, "EXPOSURE  NEWGAMMA 3  FACTOR 200  MEAN 55\n"},   // dark: doubled
    };
    for (const Case& c : cases) {
        TestPlanes p(240, 320, c.value);
        ExposureScratch scratch;
        TestDiag d;
        ControlExposure(p.view(), 100, c.pre_gain, scratch, d.diag);
        EXPECT_EQ(d.text(), c.report) << c.value;
    }
}

TEST(Exposure, StretchOfAUniformPictureLeavesIt) {
    // Every value 100: the level search ends at 101 > E, so there is nothing to stretch.
    TestPlanes p(24, 32, 100);
    ExposureScratch scratch;
    StretchHistogram(p.view(), scratch);
    for (int32_t v : p.g) ASSERT_EQ(v, 100);
}

TEST(Exposure, StretchMovesTheDarkestPercentToHalfItsLevel) {
    // Values 1000..3999 spread evenly over the three planes.
    TestPlanes p(30, 100, 0);
    for (size_t i = 0; i < p.r.size(); ++i) {
        p.r[i] = 1000 + static_cast<int32_t>(i);
        p.g[i] = 1000 + static_cast<int32_t>(i);
        p.b[i] = 1000 + static_cast<int32_t>(i);
    }
    ExposureScratch scratch;
    StretchHistogram(p.view(), scratch);
    // The 1 % level is 1029: 1000 maps to 514 + trunc(3486 / 2971 * (1000 - 1029) + 0.5).
    EXPECT_EQ(p.r[0], 481);
    EXPECT_EQ(p.r.back(), 3999);
    for (size_t i = 1; i < p.r.size(); ++i) ASSERT_LE(p.r[i - 1], p.r[i]);
}

TEST(ColourMatrix, MeanLevelSetsTheStrength) {
    // Uniform 960: mean level 60, nothing happens.
    TestPlanes dim(10, 10, 960);
    dim.r[5] = 3000;
    TestDiag d;
    ApplyColourMatrix(dim.view(), kDefaultMatrix, 0, d.diag);
    EXPECT_EQ(d.text(), "");
    EXPECT_EQ(dim.r[5], 3000);

    // Mean level 96: t = 0.5; a pixel with saturation index 128 gets the full t on
    // the red and green rows and t * t on the blue row.
    TestPlanes p(10, 10, 1535);
    p.r[5] = 3000;
    p.g[5] = 1500;
    p.b[5] = 1500;
    ApplyColourMatrix(p.view(), kDefaultMatrix, 0, d.diag);
    EXPECT_EQ(d.text(), "MATRIX  START 100  BASE 50\n");
    EXPECT_EQ(p.r[5], 3450);
    EXPECT_EQ(p.g[5], 1350);
    EXPECT_EQ(p.b[5], 1388);
    EXPECT_NEAR(p.r[0], 1535, 1) << "grey stays grey up to truncation";
    EXPECT_NEAR(p.b[0], 1535, 1);
}

TEST(FinalStarKiller, PullsAHotPixelToItsNeighbours) {
    TestPlanes p(5, 5, 1000);
    p.r[p.at(1, 1)] = 1200;  // neighbour of the hot pixel
    p.r[p.at(2, 2)] = 4000;
    p.g[p.at(3, 3)] = 10;
    TestDiag d;
    KillFinalStars(p.view(), d.diag);
    EXPECT_EQ(d.text(), "STAR KILLER FINAL 1\n");
    EXPECT_EQ(p.r[p.at(2, 2)], 1200);
    EXPECT_EQ(p.g[p.at(3, 3)], 1000);
    EXPECT_EQ(p.b[p.at(2, 2)], 1000);
}

TEST(Sharpen, UniformAreaAndReports) {
    TestPlanes p(20, 20, 1000);
    SharpenScratch scratch;
    TestDiag d;
    SharpenLog(p.view(), 0.008, scratch, d.diag);
    for (int32_t v : p.r) ASSERT_EQ(v, 1000);
    Sharpen3Point(p.view(), 0.4 * 0.5, scratch, d.diag);
    EXPECT_EQ(d.text(), "SHARPEN LOG 8\nSHARPEN 3PT 2\n");
    EXPECT_EQ(p.r[0], 1000) << "the outer ring is not sharpened";

    // An edge gains contrast on both sides.
    TestPlanes e(20, 20, 1000);
    for (int r = 0; r < 20; ++r)
        for (int c = 10; c < 20; ++c) e.Set(r, c, 2000);
    SharpenLog(e.view(), 0.008, scratch, d.diag);
    EXPECT_LT(e.g[e.at(10, 9)], 1000);
    EXPECT_GT(e.g[e.at(10, 10)], 2000);
}
