/*
 * Checks that FrameToImage drops a one-pixel border and scales 12-bit samples to bytes.
 */
#include "imaging/frame_to_image.h"

#include <gtest/gtest.h>

namespace {

TEST(FrameToImage, ImageOwnsPixelsOfTheInnerWindow) {
    RawFrame f(482, 642);
    for (int i = 0; i < 482 * 642; ++i) f.red[i] = f.green[i] = f.blue[i] = 0;
    // Row 1, column 1 becomes pixel (0, 0). Samples are divided by 16 and rounded down: 4095 gives
    // 255, 16 gives 1, 15 gives 0.
    f.red[642 + 1] = 4095;
    f.green[642 + 1] = 16;
    f.blue[642 + 1] = 15;
    f.blue[480 * 642 + 640] = 2048;
    std::unique_ptr<wxImage> image = FrameToImage(f);
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->IsOk());
    EXPECT_EQ(image->GetWidth(), 640);
    EXPECT_EQ(image->GetHeight(), 480);
    EXPECT_EQ(image->GetRed(0, 0), 255);
    EXPECT_EQ(image->GetGreen(0, 0), 1);
    EXPECT_EQ(image->GetBlue(0, 0), 0);
    EXPECT_EQ(image->GetBlue(639, 479), 128);
    EXPECT_EQ(image->GetRed(1, 0), 0);
}

TEST(FrameToImage, NothingForAFrameWithoutPicture) {
    // Without its border, a 2 by 2 frame has no pixels left.
    RawFrame f(2, 2);
    EXPECT_FALSE(FrameToImage(f));
}

}  // namespace
