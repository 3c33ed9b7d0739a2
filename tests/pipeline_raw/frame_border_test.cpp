// The frame filter's band smoothing, line by line, against the band smoothed pixel
// by pixel from a copy of the planes as they were before the band.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "imaging/raw_filters.h"
#include "tests/pipeline/planes_fixture.h"

using namespace pipeline;

namespace {

// One border pixel from the five same-colour samples at -4, -2, 0, 2, 4 steps of `s`.
int32_t BorderPixel(const int32_t* c, ptrdiff_t s, int64_t g) {
    const int32_t v[5] = {c[-4 * s], c[-2 * s], c[0], c[2 * s], c[4 * s]};
    int64_t d = 0;
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) d += std::llabs(static_cast<int64_t>(v[i]) - v[j]);
    double outer = 0.0, inner = 0.0, centre = 1.0;
    if (d < g) {
        outer = inner = centre = 0.2;
    } else if (d < 2 * g) {
        const double t = static_cast<double>(d - g) / static_cast<double>(g);
        outer = 0.2 - 0.1 * t;
        inner = 0.2;
        centre = 0.2 * (1 + t);
    } else if (d < 3 * g) {
        const double t = static_cast<double>(d - 2 * g) / static_cast<double>(g);
        outer = 0.1 - 0.1 * t;
        inner = 0.2 - 0.2 * t;
        centre = 0.4 + 0.6 * t;
    }
    return TruncInt(v[0] * outer + inner * v[1] + v[2] * centre + outer * v[4] + inner * v[3]);
}

// The row bands from the planes before them, then the column bands from the
// planes after the row bands.
void SmoothBandsByPixel(TestPlanes& p, int64_t g) {
    const int h = p.h, w = p.w;
    auto band = [&](bool rows) {
        TestPlanes before = p;
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                const bool in_rows = (r < 4 || r >= h - 4) && c >= 4 && c <= w - 5;
                const bool in_cols = (c < 4 || c >= w - 4) && r >= 4 && r <= h - 5;
                if (rows ? !in_rows : !in_cols) continue;
                const ptrdiff_t s = rows ? 1 : w;
                const int64_t t = SiteAt(r, c) == Site::Blue ? 2 * g : g;
                p.Own(r, c)[p.at(r, c)] = BorderPixel(before.Own(r, c).data() + p.at(r, c), s, t);
            }
        }
    };
    band(true);
    band(false);
}

TestPlanes Noisy(int h, int w, uint32_t seed, int32_t spread) {
    TestPlanes p(h, w, 0);
    std::mt19937 random(seed);
    for (auto* plane : {&p.r, &p.g, &p.b})
        for (int32_t& v : *plane)
            v = 2000 + static_cast<int32_t>(random() % (2 * static_cast<uint32_t>(spread))) -
                spread;
    // A few extremes, where the sum of distances needs 64 bits and the result saturates.
    if (h * w > 20) {
        p.g[static_cast<size_t>(w) + 2] = INT32_MAX;
        p.r[static_cast<size_t>(h - 1) * w - 3] = INT32_MIN;
    }
    return p;
}

TEST(FrameBorder, LineByLineEqualsPixelByPixel) {
    // Sizes where the bands overlap, meet or leave no interior; spreads that take
    // every weighting of the distance against the threshold (g = 15 at gain shift 0).
    const struct {
        int h, w, gain_shift;
        int32_t spread;
    } cases[] = {{5, 5, 0, 20},   {6, 7, 0, 40},    {8, 8, 2, 30},   {9, 9, 0, 10},
                 {9, 12, 4, 300}, {13, 10, 0, 25},  {17, 31, 1, 60}, {32, 45, 3, 2000},
                 {40, 21, 0, 6},  {11, 64, 6, 900}, {3, 20, 0, 30},  {20, 3, 0, 30}};
    for (const auto& k : cases) {
        for (const bool unlimited : {true, false}) {
            TestPlanes p = Noisy(k.h, k.w, static_cast<uint32_t>(k.h * 131 + k.w), k.spread);
            TestPlanes want = p;
            const int64_t g = (int64_t{1} << k.gain_shift) * 30 * 16 * 30 / 30 / 16;
            SmoothBandsByPixel(want, g);
            if (!unlimited) ClampAll(want.view(), 0, 4095);
            std::vector<int32_t> scratch(7, -1);
            TestDiag d;
            if (unlimited)
                FilterFrameBorderUnlimited(p.view(), k.gain_shift, 30.0, 30, scratch, d.diag);
            else
                FilterFrameBorder(p.view(), k.gain_shift, 30.0, 30, scratch, d.diag);
            SCOPED_TRACE(testing::Message() << k.h << "x" << k.w << " unlimited " << unlimited);
            EXPECT_EQ(p.r, want.r);
            EXPECT_EQ(p.g, want.g);
            EXPECT_EQ(p.b, want.b);
            EXPECT_EQ(d.text(), "NOISE - FRAME 1\n");
        }
    }
}

}  // namespace
