// The fused raw-domain paths against the stages they stand for, one after the
// other: every plane value, the gains and the report must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imaging/crosstalk.h"
#include "imaging/white_balance.h"
#include "tests/pipeline/planes_fixture.h"

using namespace pipeline;

namespace {

// A mosaic with flat, noisy and saturated areas and values outside 0..4095, as a
// filtered frame may hold them before crosstalk limits its reading.
TestPlanes Scene(int h, int w, uint32_t seed) {
    TestPlanes p(h, w, 0);
    std::mt19937 random(seed);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const int kind = static_cast<int>(random() % 16);
            int32_t v = 600 + 40 * r + 25 * c + static_cast<int32_t>(random() % 200);
            if (kind == 0) v = 4095;
            if (kind == 1) v = 5000 + static_cast<int32_t>(random() % 100000);
            if (kind == 2) v = -static_cast<int32_t>(random() % 3000);
            if (c > w / 2 && r > h / 2) v = 1000 + static_cast<int32_t>(random() % 8);
            p.Set(r, c, v);
            // Other planes hold other values at the site: only its own counts.
            p.r[p.at(r, c)] += static_cast<int32_t>(random() % 50);
        }
    }
    return p;
}

// Rising tables: a smooth curve, one with long flat runs, and one that tops out
// early, so that many blocks reach the largest value.
std::vector<int> Table(int kind) {
    std::vector<int> lut(4096);
    for (int x = 0; x < 4096; ++x) {
        if (kind == 0) lut[x] = x * x / 16 + x;
        if (kind == 1) lut[x] = (x / 37) * 90 - 40;
        if (kind == 2) lut[x] = std::min(x * 5, 9000);
    }
    return lut;
}

struct Result {
    std::vector<int32_t> r, g, b;
    WhiteBalanceGains gains;
    std::string report;
};

Result Separate(TestPlanes p, double strength, const int* lut, int gain_shift) {
    TestDiag d;
    std::vector<int32_t> scratch;
    std::array<int64_t, 3 * 256> histogram{};
    std::array<int32_t, 3 * 4096> tables{};
    CorrectCrosstalk(p.view(), scratch, d.diag, true);
    BalanceGreens(p.view(), strength, scratch, d.diag);
    const int32_t largest = std::max(0, lut[Clamp(LargestValue(p.view()), 0, 4095)]);
    const WhiteBalanceGains gains = BalanceWhiteAutoLinearising(p.view(), lut, gain_shift, false,
                                                                histogram, tables, d.diag, largest);
    return {p.r, p.g, p.b, gains, d.text()};
}

Result Fused(TestPlanes p, double strength, const int* lut, int gain_shift) {
    TestDiag d;
    std::vector<int32_t> rings(7 * static_cast<size_t>(p.w) +
                               CodeMosaicBalance::BlockCount(p.h, p.w));
    std::vector<int32_t> codes(static_cast<size_t>(p.h) * p.w);
    std::array<int64_t, 3 * 256> histogram{};
    std::array<int32_t, 3 * 4096> tables{};
    CodeMosaicBalance balance(p.view(), codes.data(), lut, tables, rings.data() + 7 * p.w);
    CorrectCrosstalkBalanceGreensCodes(p.view(), strength, codes.data(), rings.data(), balance,
                                       d.diag);
    const WhiteBalanceGains gains = balance.Finish(gain_shift, histogram, tables, d.diag);
    return {p.r, p.g, p.b, gains, d.text()};
}

}  // namespace

TEST(FusedCrosstalkWhiteBalance, SameAsTheStagesOneAfterTheOther) {
    const int sizes[][2] = {{3, 3}, {3, 8},  {4, 5},   {5, 5},  {6, 7},
                            {7, 4}, {9, 13}, {24, 24}, {33, 64}};
    for (const auto& size : sizes) {
        for (int kind = 0; kind < 3; ++kind) {
            const std::vector<int> lut = Table(kind);
            for (double strength : {0.1, 0.0, -0.4, 1.0}) {
                for (int gain_shift : {0, 1}) {
                    const TestPlanes scene = Scene(size[0], size[1], 7u * size[0] + size[1] + kind);
                    const Result a = Separate(scene, strength, lut.data(), gain_shift);
                    const Result b = Fused(scene, strength, lut.data(), gain_shift);
                    const std::string at = std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                                           " table " + std::to_string(kind) + " strength " +
                                           std::to_string(strength);
                    EXPECT_EQ(a.r, b.r) << at;
                    EXPECT_EQ(a.g, b.g) << at;
                    EXPECT_EQ(a.b, b.b) << at;
                    EXPECT_EQ(a.gains.red, b.gains.red) << at;
                    EXPECT_EQ(a.gains.blue, b.gains.blue) << at;
                    EXPECT_EQ(a.report, b.report) << at;
                }
            }
        }
    }
}

TEST(FusedCrosstalkWhiteBalance, TableSumsBeyondDoublePrecisionAreRefused) {
    std::vector<int> lut(4096, 0);
    EXPECT_TRUE(CodeMosaicBalance::Exact(482, 642, lut.data()));
    lut[4095] = 2147483647;
    EXPECT_TRUE(CodeMosaicBalance::Exact(482, 642, lut.data()));
    EXPECT_FALSE(CodeMosaicBalance::Exact(20000, 20000, lut.data()));
}

TEST(BalanceGreens, FrameOfThreeColumnsKeepsItsLastColumn) {
    // Odd rows have their green sites in even columns; in a frame of three columns
    // the only one past column 0 is the last column, which the balance leaves.
    TestPlanes p(5, 3, 1000);
    p.Set(1, 2, 3000);
    p.Set(3, 2, 2000);
    TestDiag d;
    std::vector<int32_t> scratch;
    BalanceGreens(p.view(), 0.1, scratch, d.diag);
    EXPECT_EQ(p.g[p.at(1, 2)], 3000);
    EXPECT_EQ(p.g[p.at(3, 2)], 2000);
    EXPECT_EQ(p.g[p.at(2, 1)], 1000) << "equal diagonals in the middle of the flat field";
}
