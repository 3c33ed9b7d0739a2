// The raw star killer against its plain reading in 64-bit arithmetic, with values
// beyond the int32 test's range in some rows: the windows around them take the
// 64-bit test, the others the int32 one, and every value must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "imaging/raw_filters.h"
#include "tests/pipeline/planes_fixture.h"

using namespace pipeline;

namespace {

void StarsReference(TestPlanes& p) {
    const int h = p.h, w = p.w;
    double sum_r = 1.0, sum_g = 1.0, sum_b = 1.0;
    for (int i = 0; i < (h + 3) / 8; ++i)
        for (int j = 0; j < (w + 3) / 8; ++j) {
            sum_r += p.r[p.at(2 + 8 * i, 2 + 8 * j)];
            sum_g += p.r[p.at(2 + 8 * i, 3 + 8 * j)];
            sum_b += p.r[p.at(3 + 8 * i, 3 + 8 * j)];
        }
    const double kg = sum_r / sum_g, kb = sum_r / sum_b;
    std::vector<int64_t> norm(p.r.size());
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const double f = (r & 1) == 0 ? ((c & 1) != 0 ? kg : 1.0) : ((c & 1) != 0 ? kb : kg);
            norm[p.at(r, c)] = TruncInt(f * p.r[p.at(r, c)]);
        }
    for (int r = 2; r <= h - 3; ++r)
        for (int c = 2; c <= w - 3; ++c) {
            int64_t mx = 0, mn = 4095;
            for (int dr = -2; dr <= 2; ++dr)
                for (int dc = -2; dc <= 2; ++dc) {
                    if (dr == 0 && dc == 0) continue;
                    mx = std::max(mx, norm[p.at(r + dr, c + dc)]);
                    mn = std::min(mn, norm[p.at(r + dr, c + dc)]);
                }
            const int64_t v = norm[p.at(r, c)];
            if (v > mx + mx / 2 || v + v / 2 < mn) {
                const int64_t sum = int64_t{p.r[p.at(r - 2, c)]} + p.r[p.at(r + 2, c)] +
                                    p.r[p.at(r, c - 2)] + p.r[p.at(r, c + 2)];
                p.Set(r, c, static_cast<int32_t>(sum / 4));
            }
        }
}

}  // namespace

TEST(RawStarKiller, WideRowsGiveTheSameValuesAsThePlainReading) {
    struct Case {
        int wide_row;  // -1: none
        int32_t wide;
    } cases[] = {
        {-1, 0},        {0, INT32_MAX},     {2, (1 << 29) + 1}, {5, -(1 << 30)},
        {7, INT32_MIN}, {8, (1 << 29) - 3}, {13, INT32_MAX},    {10, -(1 << 29) - 9},
    };
    for (const Case& k : cases) {
        TestPlanes p(14, 19, 0);
        std::mt19937 random(static_cast<uint32_t>(k.wide_row + 40));
        for (int r = 0; r < p.h; ++r)
            for (int c = 0; c < p.w; ++c)
                p.Set(r, c,
                      900 + 20 * r + ((r + c) & 1) * 150 + static_cast<int32_t>(random() % 60));
        // Hot and dead pixels, some next to the wide row and one beside the wide value;
        // and a bright pair two rows apart, each above its row but not its window.
        const std::tuple<int, int, int32_t> marks[] = {
            {4, 6, 4000},  {6, 9, 0},     {9, 4, 3900}, {11, 12, 20}, {k.wide_row + 1, 8, 4050},
            {8, 15, 3800}, {10, 15, 3700}};
        for (const auto& [r, c, v] : marks)
            if (r >= 0 && r < p.h) p.Set(r, c, v);
        if (k.wide_row >= 0) p.Set(k.wide_row, 9, k.wide);
        const TestPlanes input = p;
        TestPlanes expected = p;
        StarsReference(expected);
        std::vector<int32_t> scratch;
        TestDiag d;
        KillRawStars(p.view(), scratch, d.diag);
        const std::string at = "wide row " + std::to_string(k.wide_row);
        EXPECT_EQ(p.r, expected.r) << at;
        EXPECT_EQ(p.g, expected.g) << at;
        EXPECT_EQ(p.b, expected.b) << at;
        EXPECT_NE(expected.r, input.r) << at << ": some stars were replaced";
    }
}
