/*
 * Checks the frame container and its conversion to 8-bit RGB. The first tests look at a new
 * frame's defaults, its crop window and the two ways storage grows: Reuse, which may swap the
 * object, and EnsureCapacity, which works on the same one. The later tests write chosen 12-bit
 * samples into the colour planes, take the picture size from FrameImageSize and compare the bytes
 * FrameToRgb writes. Samples sit at row * width + column, with the current width and not the
 * allocated one.
 */
#include "imaging/raw_frame.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

void Fill(RawFrame& f, int value) {
    const std::size_t n = static_cast<std::size_t>(f.height) * static_cast<std::size_t>(f.width);
    for (std::size_t i = 0; i < n; ++i) f.red[i] = f.green[i] = f.blue[i] = value;
}

TEST(RawFrame, NewFrameHasDefaultsAndZeroedDarkColumns) {
    RawFrame f(482, 642);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.height, 482);
    EXPECT_EQ(f.width, 642);
    EXPECT_STREQ(f.frame_name, "untitled");
    EXPECT_EQ(f.pre_gain, 1.0);
    EXPECT_EQ(f.frame_mode, 1);
    EXPECT_EQ(f.sensor_type, 0);
    EXPECT_EQ(f.num_dark_columns, 0);
    EXPECT_FALSE(f.fpnRow);
    EXPECT_FALSE(f.linear_lut);
    EXPECT_FALSE(f.diag_text);
    // Two entries per row: 964 for 482 rows. The ASSERT stops the test before the loop relies on a
    // wrong capacity.
    ASSERT_EQ(f.dark_col_capacity, 2u * 482u);
    for (std::size_t i = 0; i < f.dark_col_capacity; ++i) ASSERT_EQ(f.darkCol[i], 0);
    // The tables are filled by the constructor.
    EXPECT_EQ(f.sensor_response[3 * 5 + 0].knee_low, 174);
}

TEST(RawFrame, CropRegionFollowsWidth) {
    struct Case {
        int height, width, columns, rows, origin;
    };
    const Case cases[] = {
        {482, 642, 640, 480, 1},
        {480, 640, 320, 240, 0},
        {242, 322, 320, 240, 1},
        {150, 642, 640, 480, 1},
    };
    for (const Case& c : cases) {
        RawFrame f(c.height, c.width);
        const CropRegion r = f.crop_region();
        EXPECT_EQ(r.columns, c.columns) << c.width;
        EXPECT_EQ(r.rows, c.rows) << c.width;
        EXPECT_EQ(r.origin, c.origin) << c.width;
    }
    // A frame lower than the window: the usable window stops at the frame.
    RawFrame low(150, 642);
    // The window starts at origin 1, so 150 - 1 = 149 rows remain, while all 640 columns still fit
    // in 642.
    EXPECT_EQ(low.usable_crop_region().rows, 149);
    EXPECT_EQ(low.usable_crop_region().columns, 640);
}

TEST(RawFrame, ReuseKeepsLargerFrameAndReplacesSmallerOne) {
    std::unique_ptr<RawFrame> current;
    ASSERT_TRUE(RawFrame::Reuse(current, 482, 644));
    // Kept only to compare identity. It must not be followed after the last Reuse below, which
    // puts a new frame in current.
    RawFrame* first = current.get();
    current->sensor_type = 2;
    ASSERT_TRUE(RawFrame::Reuse(current, 242, 322));
    EXPECT_EQ(current.get(), first);
    EXPECT_EQ(current->height, 242);
    EXPECT_EQ(current->width, 322);
    EXPECT_EQ(current->alloc_width, 644);
    EXPECT_EQ(current->sensor_type, 2);  // a reused frame keeps what it had

    ASSERT_TRUE(RawFrame::Reuse(current, 1028, 1290));
    EXPECT_EQ(current->height, 1028);
    EXPECT_EQ(current->alloc_width, 1290);
    EXPECT_EQ(current->sensor_type, 0);  // a new frame
}

TEST(RawFrame, EnsureCapacityGrowsAndKeepsSize) {
    RawFrame f(10, 10);
    // Size and allocation now differ, so a growth that reset the size to 10x10 or to 20x30 would
    // show.
    f.height = 8;
    f.width = 9;
    f.gammaCode = 12;
    ASSERT_TRUE(f.EnsureCapacity(20, 30));
    EXPECT_GE(f.alloc_height, 20);
    EXPECT_GE(f.alloc_width, 30);
    EXPECT_EQ(f.height, 8);
    EXPECT_EQ(f.width, 9);
    EXPECT_EQ(f.gammaCode, 12);
}

TEST(FrameToRgb, DropsBorderAndKeepsTopEightBits) {
    RawFrame f(482, 642);
    Fill(f, 0);
    // Row 1, column 1 is the first pixel inside the one-pixel border and becomes rgb[0..2].
    // Dropping the low four bits gives 4095 >> 4 = 255, 16 >> 4 = 1 and 15 >> 4 = 0.
    f.red[1 * 642 + 1] = 4095;
    f.green[1 * 642 + 1] = 16;
    f.blue[1 * 642 + 1] = 15;
    f.red[480 * 642 + 640] = 4000;  // last pixel of the picture
    const RgbSize size = FrameImageSize(f);
    ASSERT_EQ(size.columns, 640);
    ASSERT_EQ(size.rows, 480);
    // The 0xAA fill makes a byte that was never written differ from a converted zero, as checked
    // at rgb[3].
    std::vector<std::uint8_t> rgb(640 * 480 * 3, 0xAA);
    ASSERT_TRUE(FrameToRgb(f, rgb.data(), rgb.size()));
    EXPECT_EQ(rgb[0], 255);
    EXPECT_EQ(rgb[1], 1);
    EXPECT_EQ(rgb[2], 0);
    EXPECT_EQ(rgb[rgb.size() - 3], 4000 >> 4);
    EXPECT_EQ(rgb[3], 0);
}

TEST(FrameToRgb, ListedSizesLoseAFurtherColumnPairOrRow) {
    struct Case {
        int height, width, columns, rows;
    };
    // The border takes two from each dimension; some results then lose more. 482x644 leaves 642
    // columns, cut to 640, and 483x642 leaves 481 rows, cut to 480. 484x643 loses the border alone
    // and stays 641x482.
    const Case cases[] = {
        {482, 642, 640, 480}, {242, 322, 320, 240}, {482, 644, 640, 480}, {483, 642, 640, 480},
        {243, 324, 320, 240}, {10, 1924, 1920, 8},  {484, 643, 641, 482}, {10, 1922, 1920, 8},
    };
    for (const Case& c : cases) {
        RawFrame f(c.height, c.width);
        const RgbSize s = FrameImageSize(f);
        EXPECT_EQ(s.columns, c.columns) << c.height << "x" << c.width;
        EXPECT_EQ(s.rows, c.rows) << c.height << "x" << c.width;
    }
}

TEST(FrameToRgb, ReusedFrameUsesCurrentSizeNotAllocation) {
    std::unique_ptr<RawFrame> current;
    ASSERT_TRUE(RawFrame::Reuse(current, 482, 642));
    ASSERT_TRUE(RawFrame::Reuse(current, 242, 322));
    RawFrame& f = *current;
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            // A multiple of 16, so the shift by four returns (y * 7 + x) % 256 exactly. The factor
            // 7 makes a slip by one row differ from a slip by one column.
            const int v = ((y * 7 + x) % 256) * 16;
            f.red[y * f.width + x] = v;
            f.green[y * f.width + x] = 0;
            f.blue[y * f.width + x] = 4095 - v;
        }
    }
    std::vector<std::uint8_t> rgb(320 * 240 * 3);
    ASSERT_TRUE(FrameToRgb(f, rgb.data(), rgb.size()));
    for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) {
            const std::size_t o = (static_cast<std::size_t>(y) * 320 + x) * 3;
            // The + 1 terms undo the border: output (0, 0) comes from source (1, 1), whose value
            // is 7 + 1 = 8.
            ASSERT_EQ(rgb[o], ((y + 1) * 7 + x + 1) % 256);
            ASSERT_EQ(rgb[o + 2], (4095 - (((y + 1) * 7 + x + 1) % 256) * 16) >> 4);
        }
    }
}

TEST(FrameToRgb, RefusesShortBufferAndTinyFrame) {
    RawFrame f(4, 4);
    Fill(f, 0);
    // A 4x4 frame leaves 2x2 pixels inside the border, so 12 bytes are just enough and 11 are
    // refused.
    std::vector<std::uint8_t> rgb(2 * 2 * 3);
    EXPECT_FALSE(FrameToRgb(f, rgb.data(), rgb.size() - 1));
    EXPECT_TRUE(FrameToRgb(f, rgb.data(), rgb.size()));
    // With the border gone nothing is left of 2x2, so the refusal comes from the frame and not
    // from the buffer, which sufficed above.
    RawFrame tiny(2, 2);
    EXPECT_FALSE(FrameToRgb(tiny, rgb.data(), rgb.size()));
}

}  // namespace
