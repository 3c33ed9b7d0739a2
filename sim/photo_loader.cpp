// Photo scenes from PNG and JPEG files, read with libpng and libjpeg.
#include "sim/scene.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace sim {
namespace {

// Largest photo accepted, per side; larger files are refused rather than
// allowed to claim unbounded memory.
constexpr unsigned kMaxSide = 16384;

// Uses libpng's simplified interface: the first call reads the header, the size is checked, and
// the pixels are decoded only after that.
bool ReadPng(const std::string& path, int& width, int& height, std::vector<std::uint8_t>& rgb,
             std::string& error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        error = image.message;
        return false;
    }
    // Checked before any pixel memory is requested; at the limit the buffer is 16384 * 16384 * 3
    // bytes, about 805 million. The image is open by now, so leaving early has to free it.
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide ||
        image.height > kMaxSide) {
        png_image_free(&image);
        error = "unsupported picture size";
        return false;
    }
    // Must come before PNG_IMAGE_SIZE, which works out the buffer size from this format: three
    // 8-bit samples per pixel, whatever the file holds.
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        error = image.message;
        png_image_free(&image);
        return false;
    }
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return true;
}

// mgr has to stay the first member: libjpeg hands back a pointer to it, and JpegErrorExit casts
// that to the whole struct.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which ends the process. An error_exit handler must not
// return, so it keeps the text and jumps back into ReadJpegInto.
void JpegErrorExit(j_common_ptr info) {
    auto* err = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, err->message);
    std::longjmp(err->jump, 1);
}

// Plain C state only between setjmp and longjmp: nothing here needs a destructor.
bool ReadJpegInto(std::FILE* file, jpeg_decompress_struct* info, JpegError* err,
                  std::vector<std::uint8_t>& rgb, int& width, int& height) {
    // Set before the first libjpeg call, so that an error in any later one lands here and becomes
    // a plain false.
    if (setjmp(err->jump)) return false;
    jpeg_create_decompress(info);
    jpeg_stdio_src(info, file);
    jpeg_read_header(info, TRUE);
    // Reading the header fills in default settings, so the colour space is chosen after it and
    // before decompression starts.
    info->out_color_space = JCS_RGB;
    jpeg_start_decompress(info);
    if (info->output_width == 0 || info->output_height == 0 || info->output_width > kMaxSide ||
        info->output_height > kMaxSide || info->output_components != 3) {
        std::snprintf(err->message, sizeof err->message, "unsupported picture size");
        // Leaving in mid-picture is fine here, since ReadJpeg destroys the decompressor on success
        // and failure alike.
        return false;
    }
    width = static_cast<int>(info->output_width);
    height = static_cast<int>(info->output_height);
    rgb.resize(static_cast<std::size_t>(width) * height * 3);
    // libjpeg moves output_scanline on as rows are delivered, and the target follows it: at width
    // 640, row 2 starts at byte 3840.
    while (info->output_scanline < info->output_height) {
        JSAMPROW row = rgb.data() + static_cast<std::size_t>(info->output_scanline) * width * 3;
        jpeg_read_scanlines(info, &row, 1);
    }
    jpeg_finish_decompress(info);
    return true;
}

// Owns the file, the decompressor and the error record, so that they outlive a jump out of libjpeg
// and are released in one place.
bool ReadJpeg(const std::string& path, int& width, int& height, std::vector<std::uint8_t>& rgb,
              std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open file";
        return false;
    }
    jpeg_decompress_struct info{};
    JpegError err{};
    // jpeg_std_error fills in all the handlers, so the replacement has to be assigned after it.
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegErrorExit;
    const bool ok = ReadJpegInto(file, &info, &err, rgb, width, height);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    if (!ok) error = err.message;
    return ok;
}

// Ignores the case of the name but not of the suffix, which must be given in lower case: "A.JPG"
// matches ".jpg". The length test keeps the subtraction from wrapping on short names.
bool HasSuffix(std::string name, const char* suffix) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string s = suffix;
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
}

}  // namespace

std::shared_ptr<const Scene> LoadPhotoScene(const std::string& path, std::string* error) {
    unsigned char magic[8] = {};
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        const std::size_t got = std::fread(magic, 1, sizeof magic, f);
        std::fclose(f);
        // Fewer than three bytes can match neither signature; clearing the first byte makes both
        // tests below fail.
        if (got < 3) magic[0] = 0;
    } else {
        if (error) *error = path + ": cannot open file";
        return nullptr;
    }
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::string why;
    bool ok = false;
    if (png_sig_cmp(magic, 0, 8) == 0) {
        ok = ReadPng(path, width, height, rgb, why);
    } else if (magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) {
        ok = ReadJpeg(path, width, height, rgb, why);
    } else {
        why = "neither PNG nor JPEG";
    }
    if (!ok) {
        if (error) *error = path + ": " + why;
        return nullptr;
    }
    // The scene is named after the file without its folder, so equal file names in two folders
    // give equal scene names.
    const std::string name = std::filesystem::path(path).filename().string();
    return std::make_shared<PhotoScene>(name, width, height, std::move(rgb));
}

// A folder that cannot be opened gives an empty list and one entry in errors.
std::vector<std::shared_ptr<const Scene>> LoadPhotoFolder(const std::string& folder,
                                                          std::vector<std::string>* errors) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        const std::string name = entry.path().filename().string();
        if (HasSuffix(name, ".png") || HasSuffix(name, ".jpg") || HasSuffix(name, ".jpeg")) {
            paths.push_back(entry.path().string());
        }
    }
    if (ec && errors) errors->push_back(folder + ": " + ec.message());
    // Directory order is unspecified, so sorting makes the result repeatable. The comparison is by
    // character code, which puts "B.png" before "a.png".
    std::sort(paths.begin(), paths.end());
    std::vector<std::shared_ptr<const Scene>> scenes;
    for (const auto& p : paths) {
        std::string error;
        if (auto scene = LoadPhotoScene(p, &error)) {
            scenes.push_back(std::move(scene));
        } else if (errors) {
            errors->push_back(error);
        }
    }
    return scenes;
}

}  // namespace sim
