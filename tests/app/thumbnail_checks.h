// Checks shared by the thumbnail tests: where the picture sits on the
// thumbnail, and whether the fast loader shows what a full decode shows.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/image.h>

#include "app/jpeg_scaled.h"
#include "app/thumbnails.h"
#include "camera/jobs/exif_preview.h"
#include "camera/jobs/picture_files.h"
#include "tests/cli/jpeg_segments.h"

struct Box {
    int x0 = 1000, y0 = 1000, x1 = -1, y1 = -1;
};

// Bounding box of the pixels that are not black.
inline Box PictureBox(const wxImage& image) {
    Box b;
    for (int y = 0; y < image.GetHeight(); ++y) {
        for (int x = 0; x < image.GetWidth(); ++x) {
            if (image.GetRed(x, y) + image.GetGreen(x, y) + image.GetBlue(x, y) > 30) {
                b.x0 = std::min(b.x0, x);
                b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x);
                b.y1 = std::max(b.y1, y);
            }
        }
    }
    return b;
}

// A smooth w x h picture written as our download writes it: with the EXIF preview.
inline void WriteDownloadedJpeg(const std::string& path, int w, int h) {
    lumacrest::jobs::RgbPicture picture;
    picture.width = w;
    picture.height = h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            picture.pixels.push_back(static_cast<std::uint8_t>(60 + (x * 150) / w));
            picture.pixels.push_back(static_cast<std::uint8_t>(60 + (y * 150) / h));
            picture.pixels.push_back(120);
        }
    }
    ASSERT_TRUE(lumacrest::jobs::SavePicture(picture, lumacrest::jobs::PictureFormat::Jpeg, path));
}

// LoadThumbnail gives the picture at the place a full decode plus
// MakeThumbnail gives it, looking the same within scaling differences.
inline void ExpectThumbnailAsFullDecode(const std::string& path) {
    const auto fast = LoadThumbnail(path);
    const auto full = LoadThumbnailFullDecode(path);
    ASSERT_TRUE(fast && full) << path;
    const Box a = PictureBox(ThumbnailImage(*fast));
    const Box b = PictureBox(ThumbnailImage(*full));
    EXPECT_EQ(a.x0, b.x0) << path;
    EXPECT_EQ(a.y0, b.y0) << path;
    EXPECT_EQ(a.x1, b.x1) << path;
    EXPECT_EQ(a.y1, b.y1) << path;
    long diff = 0;
    for (size_t i = 0; i < fast->rgb.size(); ++i) {
        diff += std::abs(static_cast<int>(fast->rgb[i]) - static_cast<int>(full->rgb[i]));
    }
    EXPECT_LT(diff / static_cast<long>(fast->rgb.size()), 4) << path;
}

// What the thumbnail loader reads from a JPEG file (preview or picture).
inline ScaledJpeg ReadForThumbnail(const std::string& path) {
    ScaledJpeg jpeg;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) return jpeg;
    EXPECT_TRUE(DecodeJpegThumbnail(
        file,
        [](int w, int h, int* minW, int* minH) {
            const ThumbnailPlacement place = PlaceThumbnail(w, h);
            *minW = place.width;
            *minH = place.height;
        },
        jpeg))
        << path;
    std::fclose(file);
    return jpeg;
}

// A JPEG rewritten from a changed picture keeps no preview of the old one:
// any preview it carries has the picture's shape and looks like it.
inline void ExpectNoStalePreview(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        std::uint8_t buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        std::fclose(file);
    }
    lumacrest::jobs::RgbPicture picture;
    ASSERT_TRUE(lumacrest::jobs::DecodeJpeg(bytes, picture)) << path;
    const std::vector<std::uint8_t> app1 = App1Of(bytes);
    std::vector<std::uint8_t> previewJpeg;
    if (!app1.empty() && lumacrest::jobs::ReadExifPreview(app1.data(), app1.size(), previewJpeg)) {
        lumacrest::jobs::RgbPicture preview;
        ASSERT_TRUE(lumacrest::jobs::DecodeJpeg(previewJpeg, preview)) << path;
        ASSERT_TRUE(lumacrest::jobs::PreviewMatches(preview.width, preview.height, picture.width,
                                                    picture.height))
            << path << ": preview " << preview.width << "x" << preview.height;
        const auto expected =
            lumacrest::jobs::ShrinkPicture(picture, preview.width, preview.height);
        ASSERT_EQ(expected.pixels.size(), preview.pixels.size());
        long diff = 0;
        for (size_t i = 0; i < expected.pixels.size(); ++i) {
            diff += std::abs(static_cast<int>(expected.pixels[i]) -
                             static_cast<int>(preview.pixels[i]));
        }
        EXPECT_LT(diff / static_cast<long>(expected.pixels.size()), 10) << path;
    }
    ExpectThumbnailAsFullDecode(path);
}
