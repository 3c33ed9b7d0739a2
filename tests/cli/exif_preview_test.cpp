// The preview our JPEGs carry in their EXIF block: its size, its shape check,
// and what the encoder writes.
#include "camera/jobs/exif_preview.h"
#include "camera/jobs/jpeg_data_digest.h"
#include "camera/jobs/picture_files.h"
#include "tests/cli/jpeg_segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace lumacrest::jobs;

namespace {

RgbPicture Pattern(int w, int h) {
    RgbPicture p;
    p.width = w;
    p.height = h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            p.pixels.push_back(static_cast<std::uint8_t>(x * 255 / w));
            p.pixels.push_back(static_cast<std::uint8_t>(y * 255 / h));
            p.pixels.push_back(((x / 40 + y / 40) % 2) != 0 ? 220 : 30);
        }
    }
    return p;
}

}  // namespace

TEST(ExifPreview, SizeFitsTheBoxAndKeepsTheShape) {
    struct Case {
        int w, h, pw, ph;
    };
    const Case cases[] = {
        {640, 480, 160, 120}, {480, 640, 120, 160}, {2000, 1500, 160, 120}, {161, 120, 160, 119},
        {1000, 10, 160, 2},   {10, 1000, 2, 160},   {160, 160, 0, 0},       {100, 60, 0, 0},
        {0, 480, 0, 0},       {170, 100, 160, 94},
    };
    for (const auto& c : cases) {
        const PreviewSize size = PreviewSizeFor(c.w, c.h);
        EXPECT_EQ(size.width, c.pw) << c.w << "x" << c.h;
        EXPECT_EQ(size.height, c.ph) << c.w << "x" << c.h;
        if (c.pw > 0) {
            EXPECT_TRUE(PreviewMatches(c.pw, c.ph, c.w, c.h)) << c.w << "x" << c.h;
        }
    }
    // A preview of another shape belongs to another picture.
    EXPECT_FALSE(PreviewMatches(160, 120, 480, 640));  // the picture was rotated
    EXPECT_FALSE(PreviewMatches(160, 157, 490, 500));
    EXPECT_FALSE(PreviewMatches(160, 120, 640, 360));
    EXPECT_FALSE(PreviewMatches(0, 120, 640, 480));
}

TEST(ExifPreview, ShrinkingAveragesTheCoveredPixels) {
    RgbPicture p;
    p.width = 4;
    p.height = 2;
    // Left 2 x 2 block: 0 and 100 alternate; right block: all 200.
    p.pixels = {0,   0,   0,   100, 100, 100, 200, 200, 200, 200, 200, 200,
                100, 100, 100, 0,   0,   0,   200, 200, 200, 200, 200, 200};
    const RgbPicture small = ShrinkPicture(p, 2, 1);
    ASSERT_EQ(small.pixels.size(), 6u);
    EXPECT_EQ(small.pixels[0], 50);
    EXPECT_EQ(small.pixels[3], 200);
    EXPECT_TRUE(ShrinkPicture(p, 5, 1).pixels.empty());
    EXPECT_TRUE(ShrinkPicture(p, 0, 1).pixels.empty());
}

TEST(ExifPreview, LargePicturesCarryTheirPreviewSmallOnesNone) {
    const RgbPicture picture = Pattern(640, 480);
    std::vector<std::uint8_t> jpeg;
    ASSERT_TRUE(EncodeJpeg(picture, kJpegQuality, jpeg));
    const std::vector<std::uint8_t> app1 = App1Of(jpeg);
    std::vector<std::uint8_t> previewJpeg;
    ASSERT_TRUE(ReadExifPreview(app1.data(), app1.size(), previewJpeg));
    RgbPicture preview;
    ASSERT_TRUE(DecodeJpeg(previewJpeg, preview));
    EXPECT_EQ(preview.width, 160);
    EXPECT_EQ(preview.height, 120);
    // The preview looks like the picture shrunk.
    const RgbPicture expected = ShrinkPicture(picture, 160, 120);
    long diff = 0;
    for (size_t i = 0; i < expected.pixels.size(); ++i) {
        diff +=
            std::abs(static_cast<int>(expected.pixels[i]) - static_cast<int>(preview.pixels[i]));
    }
    // Sharp colour edges lose some detail to the preview's chroma subsampling;
    // a wrong or shifted preview would differ by far more.
    EXPECT_LT(diff / static_cast<long>(expected.pixels.size()), 10);
    for (const size_t at : {(5u * 160u + 5u) * 3u, (65u * 160u + 125u) * 3u + 2u}) {
        EXPECT_NEAR(preview.pixels[at], expected.pixels[at], 8) << at;
    }
    // The picture itself is unchanged by its preview.
    RgbPicture back;
    ASSERT_TRUE(DecodeJpeg(jpeg, back));
    EXPECT_EQ(back.width, 640);
    EXPECT_EQ(back.height, 480);

    std::vector<std::uint8_t> small;
    ASSERT_TRUE(EncodeJpeg(Pattern(160, 150), kJpegQuality, small));
    EXPECT_TRUE(App1Of(small).empty());
    // No EXIF block, no preview; a damaged block gives none either.
    EXPECT_FALSE(ReadExifPreview(nullptr, 0, previewJpeg));
    std::vector<std::uint8_t> damaged = app1;
    damaged.resize(40);
    EXPECT_FALSE(ReadExifPreview(damaged.data(), damaged.size(), previewJpeg));
}

// The block holds the digest of the bytes after it, and nothing else of the
// stream changes: removing the block gives the picture encoded without one.
TEST(ExifPreview, BlockHoldsTheDigestOfTheDataAfterIt) {
    const RgbPicture picture = Pattern(640, 480);
    std::vector<std::uint8_t> jpeg;
    ASSERT_TRUE(EncodeJpeg(picture, kJpegQuality, jpeg));
    const std::vector<std::uint8_t> app1 = App1Of(jpeg);
    std::vector<std::uint8_t> previewJpeg;
    std::string digest;
    ASSERT_TRUE(ReadExifPreview(app1.data(), app1.size(), previewJpeg, &digest));
    const auto at = std::search(jpeg.begin(), jpeg.end(), app1.begin(), app1.end());
    ASSERT_NE(at, jpeg.end());
    const auto after = at + static_cast<long>(app1.size());
    EXPECT_EQ(digest, DigestJpegData(&*after, static_cast<std::size_t>(jpeg.end() - after)));
    EXPECT_NE(digest, DigestJpegData(&*after, static_cast<std::size_t>(jpeg.end() - after) - 1));

    std::vector<std::uint8_t> plain;
    ASSERT_TRUE(platform::picture::WriteJpeg(picture, kJpegQuality, {}, {}, plain, nullptr));
    std::vector<std::uint8_t> withoutBlock(jpeg.begin(), at - 4);
    withoutBlock.insert(withoutBlock.end(), after, jpeg.end());
    EXPECT_EQ(withoutBlock, plain);

    // Read in pieces, the digest is the same.
    JpegDataDigest pieces;
    pieces.Add(plain.data(), 100);
    pieces.Add(plain.data() + 100, plain.size() - 100);
    EXPECT_EQ(pieces.Hex(), DigestJpegData(plain.data(), plain.size()));
    EXPECT_EQ(pieces.Hex().size(), kJpegDataDigestLength);
}

TEST(ExifPreview, BlockLargerThanASegmentIsRefused) {
    std::vector<std::uint8_t> app1;
    const std::vector<std::uint8_t> huge(70000, 0xAB);
    EXPECT_FALSE(BuildExifPreview(640, 480, huge, app1));
    // A picture of pure noise still gets a preview that fits, at a lower quality.
    RgbPicture noise = Pattern(1600, 1200);
    std::uint32_t state = 1;
    for (auto& v : noise.pixels) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(state >> 24);
    }
    ASSERT_TRUE(MakeExifPreview(noise, app1));
    EXPECT_LE(app1.size(), 65533u);
}

// Standard tools take the files as they are written: valid JPEG, valid EXIF.
TEST(ExifPreview, ToolsAcceptTheWrittenFiles) {
    std::string pattern = (fs::temp_directory_path() / "exif_previewXXXXXX").string();
    const fs::path folder = ::mkdtemp(pattern.data());
    const std::string path = (folder / "IMG0001.JPG").string();
    ASSERT_TRUE(SavePicture(Pattern(640, 480), PictureFormat::Jpeg, path));
    const auto run = [](const std::string& command) {
        std::string out;
        if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
            if (::pclose(pipe) != 0) out += "(failed)";
        }
        return out;
    };
    EXPECT_NE(run("jpeginfo -c '" + path + "'").find(" OK"), std::string::npos);
    EXPECT_EQ(run("exiftool -s3 -validate '" + path + "'"), "OK\n");
    EXPECT_NE(run("exiftool -s3 -ThumbnailImage '" + path + "'").find("Binary data"),
              std::string::npos);
    EXPECT_EQ(run("identify -format '%wx%h' '" + path + "'"), "640x480");
    fs::remove_all(folder);
}
