// Method 1 read straight from a code mosaic through gain tables against writing the
// planes from the codes first and interpolating them: every value and the report
// must be the same, in every frame mode and whatever the planes held before.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/interpolation.h"
#include "tests/pipeline/planes_fixture.h"
#include "tests/pipeline_interp/code_mosaic_scene.h"

using namespace pipeline;

namespace {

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

// A gain table case: its top value, rising or noise.
struct TableCase {
    int32_t top;
    bool noise;
};

}  // namespace

TEST(InterpolateCodes, SameAsWritingThePlanesAndInterpolating) {
    const std::pair<int, int> sizes[] = {{2, 9}, {3, 3},   {4, 5},  {5, 5},
                                         {6, 7}, {17, 23}, {31, 50}};
    const TableCase tables[] = {{4095, false},     {900000, true},        {(1 << 20) - 1, true},
                                {1 << 20, true},   {(1 << 25) - 1, true}, {1 << 26, false},
                                {2000000000, true}};
    uint32_t seed = 3;
    for (auto [h, w] : sizes) {
        for (const TableCase& tc : tables) {
            const std::vector<int32_t> codes = SceneCodes(h, w, ++seed);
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

// Limiting around a kept window as the rows are written against interpolating and
// then limiting every value outside the window: windows inside the frame, covering
// it, empty, and reaching past it; tables whose values go past 4095 on every path.
TEST(InterpolateCodes, LimitingAroundTheWindowSameAsAPassAfterwards) {
    const std::pair<int, int> sizes[] = {{3, 3}, {4, 5}, {6, 7}, {17, 23}, {31, 50}};
    const TableCase tables[] = {
        {4095, false}, {900000, true}, {(1 << 20) + 7, true}, {1 << 26, false}};
    uint32_t seed = 101;
    for (auto [h, w] : sizes) {
        const KeptWindow windows[] = {
            {0, 0, h, w}, {1, 1, h - 2, w - 2}, {h / 3, w / 4 + 1, h / 3, w / 3},
            {1, 1, 0, 0}, {h + 2, w + 2, 5, 5}, {h / 2, w / 2, h, w}};
        for (const TableCase& tc : tables) {
            const std::vector<int32_t> codes = SceneCodes(h, w, ++seed);
            const std::array<int32_t, 3 * 4096> t = Tables(tc.top, tc.noise, ++seed);
            for (int mode = 0; mode <= 3; ++mode) {
                TestPlanes plain(h, w, 0);
                TestDiag plain_report;
                std::vector<int32_t> room(InterpolateCodesRoom(w));
                InterpolateCodes(plain.view(), codes.data(), t.data(), mode, room.data(),
                                 plain_report.diag);
                for (const KeptWindow& k : windows) {
                    TestPlanes expected = plain;
                    for (int y = 0; y < h; ++y) {
                        for (int x = 0; x < w; ++x) {
                            if (y >= k.top && y < k.top + k.rows && x >= k.left &&
                                x < k.left + k.columns)
                                continue;
                            const size_t i = static_cast<size_t>(y) * w + x;
                            for (std::vector<int32_t>* plane :
                                 {&expected.r, &expected.g, &expected.b})
                                (*plane)[i] = Clamp((*plane)[i], 0, 4095);
                        }
                    }
                    TestPlanes got(h, w, -7);
                    TestDiag report;
                    InterpolateCodes(got.view(), codes.data(), t.data(), mode, room.data(),
                                     report.diag, &k);
                    const std::string at =
                        std::to_string(h) + "x" + std::to_string(w) + " top " +
                        std::to_string(tc.top) + " mode " + std::to_string(mode) + " window " +
                        std::to_string(k.top) + "," + std::to_string(k.left) + " " +
                        std::to_string(k.rows) + "x" + std::to_string(k.columns);
                    EXPECT_EQ(got.r, expected.r) << at;
                    EXPECT_EQ(got.g, expected.g) << at;
                    EXPECT_EQ(got.b, expected.b) << at;
                    EXPECT_EQ(report.text(), plain_report.text()) << at;
                }
            }
        }
    }
}
