// The picture codec of the Windows build (stb), which the Linux build runs only here.
#include "platform/picture/picture_codec.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

using platform::picture::RgbPicture;

// A picture with a different colour in every pixel, so that a swapped channel,
// row or column shows.
RgbPicture Gradient(int width, int height) {
    // Red runs from 0 to 255 across and green from 0 to 255 down. Both sizes must be at least 2,
    // since size - 1 is a divisor.
    RgbPicture picture;
    picture.width = width;
    picture.height = height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            picture.pixels.push_back(static_cast<std::uint8_t>(x * 255 / (width - 1)));
            picture.pixels.push_back(static_cast<std::uint8_t>(y * 255 / (height - 1)));
            picture.pixels.push_back(static_cast<std::uint8_t>(128));
        }
    }
    return picture;
}

TEST(StbCodec, JpegComesBackClose) {
    const RgbPicture picture = Gradient(64, 48);
    std::vector<std::uint8_t> jpeg;
    std::string error;
    ASSERT_TRUE(platform::picture::WriteJpeg(picture, 95, {}, {}, jpeg, &error)) << error;
    ASSERT_GT(jpeg.size(), 3u);
    // FF D8 is the marker that starts a JPEG stream.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);

    RgbPicture back;
    ASSERT_TRUE(platform::picture::ReadJpeg(jpeg, back));
    ASSERT_EQ(back.width, 64);
    ASSERT_EQ(back.height, 48);
    ASSERT_EQ(back.pixels.size(), picture.pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
        worst = std::max(worst, std::abs(int(back.pixels[i]) - int(picture.pixels[i])));
    }
    // JPEG is lossy, so small differences pass. Swapped red and green would not: the top right
    // pixel has red 255 and green 0.
    EXPECT_LE(worst, 12);
}

TEST(StbCodec, DensityAndApp1InTheHeader) {
    const RgbPicture picture = Gradient(16, 16);
    const std::vector<std::uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0, 1, 2, 3};
    std::vector<std::uint8_t> jpeg;
    std::string error;
    ASSERT_TRUE(platform::picture::WriteJpeg(picture, 90, {2, 300, 150}, app1, jpeg, &error))
        << error;
    ASSERT_GT(jpeg.size(), 6u);
    ASSERT_EQ(jpeg[3], 0xE0);  // JFIF APP0 first, with the density
    // Start marker (2), APP0 marker (2), length (2), the JFIF name with its zero (5) and version
    // (2) make 13 bytes before the density. Then come the unit and two big-endian 16-bit values:
    // 300 is stored as 1, 44.
    EXPECT_EQ(std::vector<std::uint8_t>(jpeg.begin() + 13, jpeg.begin() + 18),
              (std::vector<std::uint8_t>{2, 300 >> 8, 300 & 0xFF, 0, 150}));
    // A segment length counts its own two bytes, which start at byte 4, so 4 + length is the next
    // marker. A length of 16 gives 20.
    const std::size_t at = 4 + ((std::size_t(jpeg[4]) << 8) | jpeg[5]);
    ASSERT_LT(at + 4 + app1.size(), jpeg.size());
    EXPECT_EQ(jpeg[at], 0xFF);
    EXPECT_EQ(jpeg[at + 1], 0xE1);
    // Nine payload bytes plus the two length bytes give 11.
    EXPECT_EQ((std::size_t(jpeg[at + 2]) << 8) | jpeg[at + 3], app1.size() + 2);
    EXPECT_EQ(std::vector<std::uint8_t>(jpeg.begin() + long(at) + 4,
                                        jpeg.begin() + long(at + 4 + app1.size())),
              app1);
    RgbPicture back;
    ASSERT_TRUE(platform::picture::ReadJpeg(jpeg, back));
    EXPECT_EQ(back.width, 16);

    // The 16-bit length field holds at most 65535 including its own two bytes, so 65533 payload
    // bytes fit and 65534 is the first size that must be refused.
    const std::vector<std::uint8_t> tooLong(65534, 0);
    EXPECT_FALSE(platform::picture::WriteJpeg(picture, 90, {}, tooLong, jpeg, &error));
}

TEST(StbCodec, PngIsExact) {
    const RgbPicture picture = Gradient(33, 17);  // odd width: rows are not padded
    std::vector<std::uint8_t> png;
    std::string error;
    ASSERT_TRUE(platform::picture::WritePng(picture, png, &error)) << error;
    int width = 0, height = 0, channels = 0;
    // The last argument asks for three channels per pixel whatever the file holds; channels
    // receives the file's own count. The result can then be compared with the RGB pixels byte for
    // byte.
    stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width,
                                            &height, &channels, 3);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(width, 33);
    EXPECT_EQ(height, 17);
    EXPECT_EQ(std::vector<std::uint8_t>(pixels, pixels + picture.pixels.size()), picture.pixels);
    // The pixels belong to stb's allocator and not to a container, so they are released by hand.
    stbi_image_free(pixels);
}

TEST(StbCodec, TiffExifAndBrokenJpegFailCleanly) {
    const RgbPicture picture = Gradient(8, 8);
    std::vector<std::uint8_t> out;
    std::string error;
    // This codec writes neither TIFF nor Exif thumbnail blocks. It has to say so by returning
    // false, and for TIFF with an error text too.
    EXPECT_FALSE(platform::picture::WriteTiff(picture, out, &error));
    EXPECT_FALSE(error.empty());
    std::vector<std::uint8_t> block;
    EXPECT_FALSE(platform::picture::WriteExifThumbnailBlock(8, 8, {0xFF, 0xD8}, block));

    RgbPicture back;
    EXPECT_FALSE(platform::picture::ReadJpeg({}, back));
    // Starts with the right marker but ends after five bytes, so checking the signature alone
    // would not reject it.
    EXPECT_FALSE(platform::picture::ReadJpeg({0xFF, 0xD8, 0xFF, 0x00, 0x12}, back));
}

}  // namespace
