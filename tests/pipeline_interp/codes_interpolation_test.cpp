// Method 1 read straight from a code mosaic through gain tables against writing the
// planes from the codes first and interpolating them: every value and the report
// must be the same, in every frame mode and whatever the planes held before.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imaging/interpolation.h"
#include "tests/pipeline/planes_fixture.h"

using namespace pipeline;

namespace {

// Codes of a smooth scene with noise and a few extreme codes; the green code of a
// pixel differs a little from its red/blue one, as after green balance.
std::vector<int32_t> Codes(int h, int w, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int32_t> codes(static_cast<size_t>(h) * w);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            int32_t rb =
                (r * 4096 / h + c * 2048 / w + static_cast<int32_t>(random() % 300)) % 4096;
            if (random() % 50 == 0) rb = random() % 2 == 0 ? 0 : 4095;
            const int32_t g = Clamp(rb + static_cast<int32_t>(random() % 41) - 20, 0, 4095);
            codes[static_cast<size_t>(r) * w + c] = g << 16 | rb;
        }
    }
    return codes;
}

// Gain tables rising to `top`, or noise over 0..top. Tops of 2^20 and more leave
// the range where means through floats are known to be exact, tops of 2^25 and more
// the range where method 1 is known to need no 64-bit arithmetic.
std::array<int32_t, 3 * 4096> Tables(int32_t top, bool noise, uint32_t seed) {
    std::mt19937 random(seed);
    std::array<int32_t, 3 * 4096> t{};
    for (int k = 0; k < 3; ++k)
        for (int x = 0; x < 4096; ++x)
            t[k * 4096 + x] = noise ? static_cast<int32_t>(random() % (uint32_t(top) + 1))
                                    : static_cast<int32_t>(int64_t{top} * x * (k + 2) / (4 * 4095));
    return t;
}

}  // namespace

TEST(InterpolateCodes, SameAsWritingThePlanesAndInterpolating) {
    const std::pair<int, int> sizes[] = {{2, 9}, {3, 3},   {4, 5},  {5, 5},
                                         {6, 7}, {17, 23}, {31, 50}};
    struct TableCase {
        int32_t top;
        bool noise;
    } tables[] = {{4095, false},         {900000, true},   {(1 << 20) - 1, true}, {1 << 20, true},
                  {(1 << 25) - 1, true}, {1 << 26, false}, {2000000000, true}};
    uint32_t seed = 3;
    for (auto [h, w] : sizes) {
        for (const TableCase& tc : tables) {
            const std::vector<int32_t> codes = Codes(h, w, ++seed);
            const std::array<int32_t, 3 * 4096> t = Tables(tc.top, tc.noise, ++seed);
            for (int mode = 0; mode <= 3; ++mode) {
                TestPlanes expected(h, w, 0);
                for (size_t i = 0; i < codes.size(); ++i) {
                    expected.r[i] = t[CodeOfRedBlue(codes[i])];
                    expected.g[i] = t[4096 + CodeOfGreen(codes[i])];
                    expected.b[i] = t[2 * 4096 + CodeOfRedBlue(codes[i])];
                }
                TestDiag expected_report;
                Interpolate(expected.view(), 1, mode, expected_report.diag);

                TestPlanes got(h, w, -123456789);
                TestDiag report;
                std::vector<int32_t> room(InterpolateCodesRoom(w));
                InterpolateCodes(got.view(), codes.data(), t.data(), mode, room.data(),
                                 report.diag);
                const std::string at = std::to_string(h) + "x" + std::to_string(w) + " top " +
                                       std::to_string(tc.top) + " mode " + std::to_string(mode);
                EXPECT_EQ(got.r, expected.r) << at;
                EXPECT_EQ(got.g, expected.g) << at;
                EXPECT_EQ(got.b, expected.b) << at;
                EXPECT_EQ(report.text(), expected_report.text()) << at;
            }
        }
    }
}
