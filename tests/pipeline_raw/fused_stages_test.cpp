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
#include "imaging/offset_correction.h"
#include "imaging/white_balance.h"
#include "tests/pipeline/planes_fixture.h"

using namespace pipeline;

namespace {

// A mosaic with flat, noisy and saturated areas and values outside 0..4095, as a
// filtered frame may hold them before crosstalk limits its reading; without
// spikes, it brightens row by row, so the largest value grows through the frame.
TestPlanes Scene(int h, int w, uint32_t seed, bool spikes) {
    // The stream of random numbers depends on the seed and on the spikes flag, so calling again
    // with the same arguments gives the same frame; both paths under test start from one such
    // frame.
    TestPlanes p(h, w, 0);
    std::mt19937 random(seed);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            // With spikes, 16 kinds are drawn and three of them become outliers, roughly 3 sites
            // in 16. Without spikes the kind stays at 15 and no number is drawn for it.
            const int kind = spikes ? static_cast<int>(random() % 16) : 15;
            // Without spikes the row step is an integer quotient: 33 rows give 4096 / 33 = 124, so
            // the frame climbs by 32 * 124 = 3968 from top to bottom.
            int32_t v = (spikes ? 600 : 100) + (spikes ? 40 : 4096 / h) * r + 25 * c +
                        static_cast<int32_t>(random() % 200);
            if (kind == 0) v = 4095;
            if (kind == 1) v = 5000 + static_cast<int32_t>(random() % 100000);
            if (kind == 2) v = -static_cast<int32_t>(random() % 3000);
            // This comes after the outlier cases and replaces them, so v stays within 1000 to 1007
            // in the lower right quarter.
            if (spikes && c > w / 2 && r > h / 2) v = 1000 + static_cast<int32_t>(random() % 8);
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
        // The last entry is 4095 * 4095 / 16 + 4095 = 1052159, so table values reach far beyond
        // the range of the codes.
        if (kind == 0) lut[x] = x * x / 16 + x;
        // 37 codes in a row share an entry. The first run holds -40, which brings negative table
        // values into the test, and the last entry is 110 * 90 - 40 = 9860.
        if (kind == 1) lut[x] = (x / 37) * 90 - 40;
        // 5 * 1800 = 9000, so codes from 1800 upwards give the same value.
        if (kind == 2) lut[x] = std::min(x * 5, 9000);
    }
    return lut;
}

// Everything the two paths are compared on. The planes are copied out after the run, so changes
// made in place through the view are included.
struct Result {
    std::vector<int32_t> r, g, b;
    WhiteBalanceGains gains;
    std::string report;
    std::array<int64_t, 3 * 256> histogram;
};

// Takes the scene by value: the stages work in place, and the caller's frame has to stay as it was
// for the other path.
Result Separate(TestPlanes p, double strength, const int* lut, int gain_shift) {
    TestDiag d;
    std::vector<int32_t> scratch;
    std::array<int64_t, 3 * 256> histogram{};
    std::array<int32_t, 3 * 4096> tables{};
    CorrectCrosstalk(p.view(), scratch, d.diag, true);
    BalanceGreens(p.view(), strength, scratch, d.diag);
    // The table rises, so the entry of the largest pixel is the largest entry in use. The pixel is
    // limited to 0..4095 first because it is an index, and a negative entry, such as the -40 of
    // table 1, counts as 0.
    const int32_t largest = std::max(0, lut[Clamp(LargestValue(p.view()), 0, 4095)]);
    const WhiteBalanceGains gains = BalanceWhiteAutoLinearising(p.view(), lut, gain_shift, false,
                                                                histogram, tables, d.diag, largest);
    return {p.r, p.g, p.b, gains, d.text(), histogram};
}

Result Fused(TestPlanes p, double strength, const int* lut, int gain_shift) {
    TestDiag d;
    // One buffer serves two users: the first CrosstalkRingRoom(p.w) values are the crosstalk
    // rings, the rest is the pending room of the balance. Both sizes must be in the sum, or the
    // two areas would run past the end.
    std::vector<int32_t> rings(CrosstalkRingRoom(p.w) + CodeMosaicBalance::PendingRoom(p.h, p.w));
    std::vector<int32_t> codes(static_cast<size_t>(p.h) * p.w);
    std::array<int64_t, 3 * 256> histogram{};
    std::array<int32_t, 3 * 4096> tables{};
    // The balance is tied to the same planes and the same code buffer as the crosstalk call below.
    // It must be built before that call and finished after it, with the same tables.
    CodeMosaicBalance balance(p.view(), codes.data(), lut, tables,
                              rings.data() + CrosstalkRingRoom(p.w));
    CorrectCrosstalkBalanceGreensCodes(p.view(), strength, codes.data(), rings.data(), balance,
                                       d.diag);
    const WhiteBalanceGains gains = balance.Finish(gain_shift, histogram, tables, d.diag);
    return {p.r, p.g, p.b, gains, d.text(), histogram};
}

}  // namespace

TEST(FusedCrosstalkWhiteBalance, SameAsTheStagesOneAfterTheOther) {
    // The sizes go down to 3x3 and mix odd and even heights and widths, so the last row and column
    // fall on different mosaic colours.
    const int sizes[][2] = {{3, 3}, {3, 8},  {4, 5},   {5, 5},  {6, 7},
                            {7, 4}, {9, 13}, {24, 24}, {33, 64}};
    for (const auto& size : sizes) {
        for (int kind = 0; kind < 3; ++kind) {
            const std::vector<int> lut = Table(kind);
            // Besides two positive strengths, zero and a negative one are run, so a path that
            // treats either as a special case has to agree as well.
            for (double strength : {0.1, 0.0, -0.4, 1.0}) {
                for (int gain_shift : {0, 1}) {
                    // The gain shift also picks the scene: shift 0 runs with spikes, shift 1 with
                    // the frame that brightens row by row. The seed changes with size and table,
                    // for example 7 * 24 + 24 + 1 = 193 for 24x24 and table 1.
                    const TestPlanes scene =
                        Scene(size[0], size[1], 7u * size[0] + size[1] + kind, gain_shift == 0);
                    const Result a = Separate(scene, strength, lut.data(), gain_shift);
                    const Result b = Fused(scene, strength, lut.data(), gain_shift);
                    const std::string at = std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                                           " table " + std::to_string(kind) + " strength " +
                                           std::to_string(strength);
                    EXPECT_EQ(a.r, b.r) << at;
                    EXPECT_EQ(a.g, b.g) << at;
                    EXPECT_EQ(a.b, b.b) << at;
                    // The gains are compared without a tolerance, so the fused path must reach the
                    // same sums and divide them in the same way.
                    EXPECT_EQ(a.gains.red, b.gains.red) << at;
                    EXPECT_EQ(a.gains.blue, b.gains.blue) << at;
                    EXPECT_EQ(a.report, b.report) << at;
                    EXPECT_EQ(a.histogram, b.histogram) << at;
                }
            }
        }
    }
}

TEST(FusedCrosstalkWhiteBalance, TableSumsBeyondDoublePrecisionAreRefused) {
    std::vector<int> lut(4096, 0);
    EXPECT_TRUE(CodeMosaicBalance::Exact(482, 642, lut.data()));
    lut[4095] = 2147483647;
    // Even if every pixel read the largest entry, 482 * 642 * 2147483647 is about 6.6e14, below
    // 2^53 (about 9.0e15), up to which a double holds each integer exactly.
    EXPECT_TRUE(CodeMosaicBalance::Exact(482, 642, lut.data()));
    // 400 million pixels times 2147483647 is about 8.6e17, which is past 2^53, so a sum could lose
    // its low bits.
    EXPECT_FALSE(CodeMosaicBalance::Exact(20000, 20000, lut.data()));
}

TEST(BalanceGreens, FrameOfThreeColumnsKeepsItsLastColumn) {
    // Odd rows have their green sites in even columns; in a frame of three columns
    // the only one past column 0 is the last column, which the balance leaves.
    TestPlanes p(5, 3, 1000);
    // Both values differ from the field of 1000 and from each other, so a correction or a mix-up
    // of the two rows would show.
    p.Set(1, 2, 3000);
    p.Set(3, 2, 2000);
    TestDiag d;
    std::vector<int32_t> scratch;
    BalanceGreens(p.view(), 0.1, scratch, d.diag);
    EXPECT_EQ(p.g[p.at(1, 2)], 3000);
    EXPECT_EQ(p.g[p.at(3, 2)], 2000);
    EXPECT_EQ(p.g[p.at(2, 1)], 1000) << "equal diagonals in the middle of the flat field";
}

namespace {

// The row and column noise stage step by step, in 64-bit arithmetic.
void RowColumnReference(TestPlanes& p) {
    const int h = p.h, w = p.w;
    auto g = [&](int r, int x) -> int32_t& { return p.g[p.at(r, x)]; };
    auto fill = [&](bool vertical) {
        // Visits the red and blue sites, which start at column 1 in odd rows and column 2 in even
        // rows, and gives them the mean of two green neighbours. The sum is taken in 64 bits
        // because a value of 2147483000 would overflow it in 32.
        for (int r = 1; r <= h - 2; ++r)
            for (int x = (r & 1) != 0 ? 1 : 2; x <= w - 2; x += 2)
                g(r, x) = static_cast<int32_t>(vertical ? (int64_t{g(r - 1, x)} + g(r + 1, x)) / 2
                                                        : (int64_t{g(r, x - 1)} + g(r, x + 1)) / 2);
    };
    auto estimate = [](int64_t sum, int count, int n) {
        // The differences were divided by 16, so the mean is multiplied back: a sum of 30 over 15
        // samples gives 32. More than three quarters of n must have counted (at least 13 for n =
        // 17), which also keeps a count of 0 away from the division.
        return count > (3 * n) / 4 ? static_cast<int32_t>(sum * 16 / count) : 0;
    };
    // Filling along the row keeps a row's offset in its filled sites; filling from the rows above
    // and below would mix in their offsets.
    fill(false);
    std::vector<int32_t> row(static_cast<size_t>(h), 0), column(static_cast<size_t>(w), 0);
    // The estimate reads two rows up and down, and rows 0 and h - 1 are not filled, so it starts
    // at 3 and ends at h - 4.
    for (int r = 3; r <= h - 4; ++r) {
        int64_t sum = 0;
        int count = 0;
        for (int x = 1; x <= w - 2; ++x) {
            const int64_t d =
                (g(r, x) - (int64_t{g(r - 2, x)} + g(r - 1, x) + g(r + 1, x) + g(r + 2, x)) / 4) /
                16;
            // Keeps differences from -63 to 63 before the division by 16; larger ones are taken as
            // picture detail. A row lying 32 above its neighbours adds 2 for each sample.
            if (d > -4 && d < 4) sum += d, ++count;
        }
        row[r] = estimate(sum, count, w);
    }
    // The corrections start after the last row is estimated. Subtracting inside the loop above
    // would let a corrected row change the estimate of the next ones.
    for (std::vector<int32_t>* plane : {&p.r, &p.g, &p.b})
        for (int r = 3; r <= h - 4; ++r)
            for (int x = 1; x <= w - 2; ++x) (*plane)[p.at(r, x)] -= row[r];
    // Fills the same sites again, now down the columns, from greens that already have the row
    // offsets removed, so that a column's own offset stays in its filled sites.
    fill(true);
    for (int x = 3; x <= w - 4; ++x) {
        int64_t sum = 0;
        int count = 0;
        for (int r = 1; r <= h - 2; ++r) {
            const int64_t d =
                (g(r, x) - (int64_t{g(r, x - 2)} + g(r, x - 1) + g(r, x + 1) + g(r, x + 2)) / 4) /
                16;
            if (d > -4 && d < 4) sum += d, ++count;
        }
        column[x] = estimate(sum, count, h);
    }
    // As with the rows, the subtraction waits until the column estimates are complete, since each
    // of them reads two columns to either side.
    for (std::vector<int32_t>* plane : {&p.r, &p.g, &p.b})
        for (int r = 1; r <= h - 2; ++r)
            for (int x = 3; x <= w - 4; ++x) (*plane)[p.at(r, x)] -= column[x];
}

}  // namespace

TEST(RowColumnNoise, SameAsTheStepsWhereverAWideValueSits) {
    // Banding on a gentle gradient; a value past the int32 lanes' range sits in
    // no row, the first, a middle or the last row, or a row the estimates skip.
    for (int wide_row : {-1, 0, 1, 9, 18, 19}) {
        TestPlanes p(20, 17, 0);
        std::mt19937 random(5);
        for (int r = 0; r < p.h; ++r)
            for (int c = 0; c < p.w; ++c)
                p.Set(r, c,
                      800 + 3 * r + 2 * c + (r % 3) * 16 + (c % 5 == 0 ? 32 : 0) +
                          static_cast<int32_t>(random() % 24));
        // Column 6 is a green site in odd rows. In row 18 it is a red site of the green plane,
        // where the fill replaces the wide value; row 0 is outside the fill.
        if (wide_row >= 0) p.g[p.at(wide_row, 6)] = 2147483000;
        TestPlanes expected = p;
        RowColumnReference(expected);
        TestDiag d;
        std::vector<int32_t> scratch;
        RemoveRowColumnNoise(p.view(), scratch, d.diag);
        EXPECT_EQ(p.r, expected.r) << wide_row;
        EXPECT_EQ(p.g, expected.g) << wide_row;
        EXPECT_EQ(p.b, expected.b) << wide_row;
        EXPECT_EQ(d.text(), "NOISE - ROW COLUMN 1\n");
    }
}

TEST(OffsetStagesTogether, SameAsTheStagesOneAfterTheOther) {
    struct Case {
        int h, w;
        bool fpn, dark;
        int gain_shift;
        int32_t fpn_base;  // noise row entries around this, before the shift
        OffsetStages stages;
        int image_average;
    } cases[] = {
        {20, 17, true, true, 0, 800, {true, false}, 90},
        {20, 17, true, false, 1, 800, {true, true}, 12},
        {20, 17, false, true, 0, 0, {true, true}, 48},
        {20, 17, false, false, 0, 0, {true, true}, 20},
        {20, 17, true, false, 0, -64, {true, false}, 90},
        {20, 17, true, true, 0, 800, {false, true}, 30},
        {20, 17, true, true, 0, 800, {false, false}, 30},
        {9, 6, true, true, 2, 300, {true, true}, 10},
        {3, 3, true, true, 0, 500, {true, true}, 10},
        {2, 7, true, false, 0, 500, {true, true}, 10},
        {33, 40, true, true, 5, 700, {true, true}, 64},
    };
    for (const Case& c : cases) {
        TestPlanes p(c.h, c.w, 0);
        std::mt19937 random(static_cast<uint32_t>(c.h * 100 + c.w));
        for (int r = 0; r < p.h; ++r)
            for (int x = 0; x < p.w; ++x)
                p.Set(r, x, 900 + 5 * r + (r % 3) * 16 + static_cast<int32_t>(random() % 64));
        // Wide until the pattern limits it (or for good, which the 64-bit version takes).
        p.g[p.at(c.h / 2, c.w / 2)] = 2147483000;
        // A negative value in the corner, which the row and column corrections do not reach.
        p.r[p.at(0, 0)] = -5000;
        // The dark data has two entries per row, matching the 2 passed to both paths.
        std::vector<int32_t> fpn(static_cast<size_t>(c.w)), dark(static_cast<size_t>(c.h) * 2);
        // With a base of -64 the entries run from -64 to 135, so both signs occur in one row.
        for (int32_t& v : fpn) v = c.fpn_base + static_cast<int32_t>(random() % 200);
        for (int32_t& v : dark) v = 300 + static_cast<int32_t>(random() % 100);
        int32_t* fpn_row = c.fpn ? fpn.data() : nullptr;
        const int32_t* dark_col = c.dark ? dark.data() : nullptr;

        TestPlanes expected = p;
        // The noise row is passed through a writable pointer, so each path gets its own copy and
        // the two are compared afterwards.
        std::vector<int32_t> expected_fpn = fpn;
        TestDiag de, d;
        std::vector<int32_t> scratch;
        // Stays 1.0 when the pre-gain stage is off, and RemoveOffsets must return the same in that
        // case.
        double expected_gain = 1.0;
        if (c.stages.fixed_pattern)
            RemoveFixedPattern(expected.view(), c.fpn ? expected_fpn.data() : nullptr, dark_col, 2,
                               c.gain_shift, de.diag);
        // Runs in each case, whatever the two stage flags say, and between the other two stages:
        // the pre-gain works on planes already freed of row and column offsets.
        RemoveRowColumnNoise(expected.view(), scratch, de.diag);
        if (c.stages.pre_gain)
            expected_gain = ApplyPreGain(expected.view(), c.image_average, de.diag);
        const double gain = RemoveOffsets(p.view(), c.stages, fpn_row, dark_col, 2, c.gain_shift,
                                          c.image_average, scratch, d.diag);
        const std::string at = std::to_string(c.h) + "x" + std::to_string(c.w) + " average " +
                               std::to_string(c.image_average);
        EXPECT_EQ(p.r, expected.r) << at;
        EXPECT_EQ(p.g, expected.g) << at;
        EXPECT_EQ(p.b, expected.b) << at;
        EXPECT_EQ(fpn, expected_fpn) << at;
        EXPECT_EQ(gain, expected_gain) << at;
        // The report shows which stages ran and in what order, which equal planes alone would not
        // prove.
        EXPECT_EQ(d.text(), de.text()) << at;
    }
}
