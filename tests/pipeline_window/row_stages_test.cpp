// The row stages' shortcuts for rows known to be 12-bit, and the three-point pass
// writing its rows limited into other planes, give the values of the general forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "imaging/colour_matrix_sharpen.h"
#include "tests/pipeline_window/row_picture.h"

using namespace pipeline;

namespace {

using row_picture::Picture;

// Noise over 0..4095 with runs stuck at either end, so that the limits, the star
// killer's pairs of dependent pixels and the sharpening's edges all occur.
Picture Generate(int height, int width, uint32_t seed) {
    return row_picture::Generate(height, width, seed, [](uint32_t random, int) {
        const uint32_t pick = random >> 28;
        return pick < 3 ? 0 : pick < 6 ? 4095 : static_cast<int32_t>((random >> 8) % 4096);
    });
}

enum class Stage { Stars, Log, ThreePoint };

struct Case {
    Stage stage;
    double amount;
};

// Runs the stage over the whole picture, a few rows at a time.
void RunStage(const Case& c, Picture& p, RowValues values) {
    std::vector<int32_t> scratch;
    SharpenScratch sharpen;
    FinalStarRows stars(p.view(), scratch, values);
    LogSharpenRows log(p.view(), c.amount, sharpen, values);
    ThreePointRows three_point(p.view(), c.amount, sharpen, values);
    for (int ready = 2; ready < p.height + 2; ready += 2) {
        const int rows = std::min(ready, p.height);
        if (c.stage == Stage::Stars) stars.Advance(rows);
        if (c.stage == Stage::Log) log.Advance(rows);
        if (c.stage == Stage::ThreePoint) three_point.Advance(rows);
    }
}

// The log amounts near +-0.0115 are the largest whose sharpened luminance provably
// stays within 4096 of the luminance.
const Case kCases[] = {
    {Stage::Stars, 0},        {Stage::Log, 0.008},      {Stage::Log, 0.0115},
    {Stage::Log, -0.0115},    {Stage::Log, 0.5},        {Stage::Log, -0.3},
    {Stage::ThreePoint, 0.2}, {Stage::ThreePoint, 1.5}, {Stage::ThreePoint, -0.7}};
const std::pair<int, int> kSizes[] = {{31, 45}, {8, 7}, {7, 3}, {3, 3}, {2, 9}};

}  // namespace

TEST(RowStages, TwelveBitRowsGiveTheGeneralValues) {
    uint32_t seed = 70;
    for (const Case& c : kCases) {
        for (const auto& [h, w] : kSizes) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(c.stage) << " " << c.amount
                                              << " at " << w << "x" << h);
            Picture general = Generate(h, w, ++seed), twelve_bit = general;
            RunStage(c, general, RowValues::Any);
            RunStage(c, twelve_bit, RowValues::TwelveBit);
            EXPECT_TRUE(general == twelve_bit);
        }
    }
}

TEST(RowStages, ThreePointIntoOtherRowsGivesTheLimitedValues) {
    const double amounts[] = {0.2, 1.5, -0.7, 40};
    uint32_t seed = 170;
    for (const double amount : amounts) {
        for (const auto& [h, w] : kSizes) {
            SCOPED_TRACE(::testing::Message() << amount << " at " << w << "x" << h);
            Picture in_place = Generate(h, w, ++seed), source = in_place;
            RunStage({Stage::ThreePoint, amount}, in_place, RowValues::Any);
            for (std::vector<int32_t>* plane : {&in_place.red, &in_place.green, &in_place.blue})
                for (int32_t& v : *plane) v = std::clamp(v, 0, 4095);
            // Rows 5 apart in planes with room around them, which must stay untouched.
            const int stride = w + 5;
            std::vector<int32_t> out[3];
            for (auto& plane : out) plane.assign(static_cast<size_t>(h + 2) * stride, -7);
            auto at = [&](int k) { return out[k].data() + stride + 2; };
            SharpenScratch sharpen;
            ThreePointRows three_point(source.view(), amount, sharpen, RowValues::TwelveBit);
            three_point.LimitInto({at(0), at(1), at(2), stride});
            for (int ready = 1; ready <= h; ready += 3) three_point.Advance(ready);
            three_point.Advance(h);
            const std::vector<int32_t>* expected[3] = {&in_place.red, &in_place.green,
                                                       &in_place.blue};
            for (int k = 0; k < 3; ++k) {
                for (int y = -1; y <= h; ++y) {
                    for (int x = -2; x < w + 3; ++x) {
                        const bool inside = y >= 0 && y < h && x >= 0 && x < w;
                        const int32_t want =
                            inside ? (*expected[k])[static_cast<size_t>(y) * w + x] : -7;
                        ASSERT_EQ(at(k)[y * stride + x], want) << k << " " << x << "," << y;
                    }
                }
            }
        }
    }
}
