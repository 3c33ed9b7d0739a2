/*
 * Writes small pictures into a temporary folder with libpng and libjpeg, loads them back as scenes
 * and checks the light sampled from them. Sample positions run from 0 to 1 across the picture, and
 * the results are linear, not sRGB codes. The built-in scenes are checked for range at a few
 * points as well.
 */
#include "sim/scene.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Holds a new folder for one test and removes it with its contents at the end of the scope, also
// when an ASSERT returns early.
struct Folder {
    Folder() {
        // A writable array, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/lumacrest-scenes-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~Folder() {
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// A 4 x 2 picture: left half pure red, right half mid grey (sRGB 128).
std::vector<std::uint8_t> TestPixels() {
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            if (x < 2) {
                rgb.insert(rgb.end(), {255, 0, 0});
            } else {
                rgb.insert(rgb.end(), {128, 128, 128});
            }
        }
    }
    return rgb;
}

// The size is fixed at 4 x 2, so rgb must hold 24 bytes. A failed ASSERT in here leaves this
// helper, not the test that called it.
void WritePng(const std::string& path, const std::vector<std::uint8_t>& rgb) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 4;
    image.height = 2;
    image.format = PNG_FORMAT_RGB;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr));
}

void WriteJpeg(const std::string& path, const std::vector<std::uint8_t>& rgb, int width,
               int height) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    // The error handler has to be in place before the compressor is created, because creation can
    // already report errors.
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, f);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults are derived from the input colour space, so that is set first, and the quality
    // comes after because it adjusts the defaults.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(rgb.data()) + info.next_scanline * width * 3;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(f);
}

}  // namespace

TEST(PhotoScene, PngIsSampledInLinearLight) {
    Folder dir;
    WritePng(dir.path + "/a.png", TestPixels());
    std::string error;
    auto scene = sim::LoadPhotoScene(dir.path + "/a.png", &error);
    ASSERT_NE(scene, nullptr) << error;
    // 0.1 of the width falls in the red half and 0.9 in the grey half, both well away from the
    // edge between them.
    const sim::LinearRgb red = scene->Sample(0.1, 0.5);
    EXPECT_NEAR(red.r, 1.0, 1e-6);
    EXPECT_NEAR(red.g, 0.0, 1e-6);
    const sim::LinearRgb grey = scene->Sample(0.9, 0.5);
    EXPECT_NEAR(grey.g, sim::SrgbToLinear(128), 1e-6);
    // Pins the conversion itself: code 128 is about half of 255 but only 0.216 of full light.
    EXPECT_NEAR(sim::SrgbToLinear(128), 0.2158, 1e-3);
}

TEST(PhotoScene, JpegLoadsAndFolderListsPhotosInNameOrderSkippingOthers) {
    Folder dir;
    // A flat colour loses little in JPEG, so the sampled light can be held to within 0.01.
    std::vector<std::uint8_t> grey(16 * 16 * 3, 200);
    // Written before a.png, so the expected order must come from the names. The upper-case
    // extension has to be recognised too.
    WriteJpeg(dir.path + "/b.JPG", grey, 16, 16);
    WritePng(dir.path + "/a.png", TestPixels());
    {
        std::FILE* f = std::fopen((dir.path + "/c.jpeg").c_str(), "wb");
        std::fputs("not a picture", f);
        std::fclose(f);
        f = std::fopen((dir.path + "/notes.txt").c_str(), "wb");
        std::fputs("ignored", f);
        std::fclose(f);
    }
    std::vector<std::string> errors;
    const auto scenes = sim::LoadPhotoFolder(dir.path, &errors);
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_EQ(scenes[0]->Name(), "a.png");
    EXPECT_EQ(scenes[1]->Name(), "b.JPG");
    EXPECT_NEAR(scenes[1]->Sample(0.5, 0.5).g, sim::SrgbToLinear(200), 0.01);
    // The broken c.jpeg is reported and does not stop the others from loading, while notes.txt is
    // passed over without an error.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("c.jpeg"), std::string::npos);
}

TEST(BuiltInScenes, EveryNamedSceneExistsAndStaysInRange) {
    for (const auto& name : sim::BuiltInSceneNames()) {
        auto scene = sim::MakeBuiltInScene(name);
        ASSERT_NE(scene, nullptr) << name;
        EXPECT_EQ(scene->Name(), name);
        for (double u : {0.0, 0.3, 0.99}) {
            for (double v : {0.0, 0.5, 0.99}) {
                const auto c = scene->Sample(u, v);
                for (double ch : {c.r, c.g, c.b}) {
                    EXPECT_GE(ch, 0.0) << name;
                    EXPECT_LE(ch, 1.0) << name;
                }
            }
        }
    }
    // An unknown name gives null, so callers that dereference the result must use a listed name.
    EXPECT_EQ(sim::MakeBuiltInScene("no-such-scene"), nullptr);
}
