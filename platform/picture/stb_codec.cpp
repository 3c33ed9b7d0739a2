// The picture codecs of the Windows build: stb's image writer (JPEG, PNG) and
// reader (JPEG); no TIFF and no EXIF. Also built on Linux for its tests.
#include "platform/picture/picture_codec.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_ONLY_JPEG
#include <stb/stb_image.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace platform::picture {

namespace {

// A JPEG segment holds at most 65535 bytes, two of them its length.
constexpr std::size_t kMaxSegmentPayload = 65533;

// stb hands over the output in pieces; each is appended to the vector passed as `context`.
void Append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// The result is false in every case, so callers can report and leave in one statement.
bool Failed(const char* what, std::string* error) {
    if (error != nullptr) *error = what;
    return false;
}

}  // namespace

// stb's writer takes neither a density nor an APP1 block, so the JPEG is encoded first; the
// density bytes are then overwritten in place and the APP1 segment is inserted.
bool WriteJpeg(const RgbPicture& picture, int quality, const JpegDensity& density,
               const std::vector<std::uint8_t>& app1, std::vector<std::uint8_t>& out,
               std::string* error) {
    out.clear();
    // Checked before encoding: 65533 plus the two length bytes gives 65535, the most the 16-bit
    // length can express.
    if (app1.size() > kMaxSegmentPayload) return Failed("JPEG encoder: APP1 too long", error);
    if (stbi_write_jpg_to_func(Append, &out, picture.width, picture.height, 3,
                               picture.pixels.data(), quality) == 0) {
        return Failed("JPEG encoder failed", error);
    }
    // The writer starts with SOI and the JFIF APP0 segment: length, "JFIF\0",
    // version, density unit, horizontal and vertical density.
    if (out.size() < 18 || out[0] != 0xFF || out[1] != 0xD8 || out[2] != 0xFF || out[3] != 0xE0 ||
        std::memcmp(&out[6], "JFIF", 5) != 0) {
        // The patches below use fixed offsets up to byte 17, so any other start is refused rather
        // than overwritten.
        return Failed("JPEG encoder: unexpected header", error);
    }
    // The length is big-endian and counts its own two bytes but not the marker. With 0x00 0x10 it
    // is 16, so APP0 ends at 4 + 16 = 20.
    const std::size_t app0End = 4 + ((std::size_t(out[4]) << 8) | out[5]);
    // An end below 18 would put the density bytes outside APP0.
    if (app0End > out.size() || app0End < 18) {
        return Failed("JPEG encoder: unexpected header", error);
    }
    const int x = std::clamp(density.x, 1, 65535);
    const int y = std::clamp(density.y, 1, 65535);
    // Byte 13 is the unit, 14 and 15 the horizontal density, 16 and 17 the vertical, high byte
    // first: 300 is stored as 0x01 0x2C.
    out[13] = static_cast<std::uint8_t>(std::clamp(density.unit, 0, 2));
    out[14] = static_cast<std::uint8_t>(x >> 8);
    out[15] = static_cast<std::uint8_t>(x & 0xFF);
    out[16] = static_cast<std::uint8_t>(y >> 8);
    out[17] = static_cast<std::uint8_t>(y & 0xFF);
    if (app1.empty()) return true;
    // APP1 goes right after APP0.
    const std::size_t length = app1.size() + 2;
    // A payload of 1000 bytes gives the length 1002, stored as 0x03 0xEA.
    std::vector<std::uint8_t> segment = {0xFF, 0xE1, std::uint8_t(length >> 8),
                                         std::uint8_t(length & 0xFF)};
    segment.insert(segment.end(), app1.begin(), app1.end());
    // The whole segment goes in with one insert, so the bytes behind APP0 move only once.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(app0End), segment.begin(), segment.end());
    return true;
}

bool WritePng(const RgbPicture& picture, std::vector<std::uint8_t>& out, std::string* error) {
    out.clear();
    // The row stride, width * 3, is passed as an int and would overflow above 715827882 pixels.
    if (picture.width > INT_MAX / 3) return Failed("PNG encoder: the picture is too wide", error);
    if (stbi_write_png_to_func(Append, &out, picture.width, picture.height, 3,
                               picture.pixels.data(), picture.width * 3) == 0) {
        return Failed("PNG encoder failed", error);
    }
    return true;
}

// Leaves `out` untouched, unlike the other writers here, which clear it first.
bool WriteTiff(const RgbPicture& /*picture*/, std::vector<std::uint8_t>& /*out*/,
               std::string* error) {
    return Failed("TIFF is not available in this build", error);
}

// stb takes the input length as an int, hence the upper limit. `out` is written only once decoding
// has succeeded.
bool ReadJpeg(const std::vector<std::uint8_t>& bytes, RgbPicture& out) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
    int width = 0, height = 0, channels = 0;
    // The final 3 asks for RGB whatever the file holds, so a grey JPEG also yields three bytes per
    // pixel; `channels` receives the file's own count and is not used.
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width,
                                            &height, &channels, 3);
    if (pixels == nullptr) return false;
    out.width = width;
    out.height = height;
    // The cast comes first so that the whole product is computed in size_t, not int.
    out.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 3u);
    stbi_image_free(pixels);
    return true;
}

// `app1` keeps its old content, so callers must go by the result.
bool WriteExifThumbnailBlock(int /*fullWidth*/, int /*fullHeight*/,
                             const std::vector<std::uint8_t>& /*thumbnailJpeg*/,
                             std::vector<std::uint8_t>& /*app1*/, const std::string& /*uniqueId*/) {
    return false;
}

// Neither the thumbnail nor `uniqueId` is written, not even cleared.
bool ReadExifThumbnailBlock(const std::uint8_t* /*app1*/, std::size_t /*size*/,
                            std::vector<std::uint8_t>& /*thumbnailJpeg*/,
                            std::string* /*uniqueId*/) {
    return false;
}

}  // namespace platform::picture
