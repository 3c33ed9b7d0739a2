// Encoding 24-bit pictures into JPEG, PNG and TIFF bytes, decoding JPEG, and the EXIF
// thumbnail block: libjpeg, libpng, libtiff and libexif in the Linux build; in the
// Windows build, where Debian has none of them, stb's image writer and reader (JPEG
// and PNG; no TIFF, no EXIF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::picture {

// A finished picture: rows top to bottom, three bytes (red, green, blue) per pixel.
struct RgbPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 3
};

// The picture must be valid (positive size, pixels matching it). Each returns
// false, with `error` when given, when the codec fails or the build has none.
// Pixel density of the JFIF header: unit 0 gives only the aspect ratio, 1 dots per
// inch, 2 dots per centimetre; values out of range are clamped.
struct JpegDensity {
    int unit = 0;
    int x = 1;
    int y = 1;
};

// `app1`, when not empty, is written as an APP1 segment right after the JFIF header.
bool WriteJpeg(const RgbPicture& picture, int quality, const JpegDensity& density,
               const std::vector<std::uint8_t>& app1, std::vector<std::uint8_t>& out,
               std::string* error);
bool WritePng(const RgbPicture& picture, std::vector<std::uint8_t>& out, std::string* error);
bool WriteTiff(const RgbPicture& picture, std::vector<std::uint8_t>& out, std::string* error);

// Decodes a JPEG into 24-bit RGB; false when it is not one.
bool ReadJpeg(const std::vector<std::uint8_t>& bytes, RgbPicture& out);

// EXIF blocks (APP1 payloads) that carry a JPEG thumbnail: libexif on Linux; the
// Windows build has no EXIF library and makes and reads none (both return false).
// The block for a fullWidth x fullHeight picture, stored upright, whose thumbnail
// is `thumbnailJpeg`; `uniqueId`, when not empty, is stored as its ImageUniqueID.
bool WriteExifThumbnailBlock(int fullWidth, int fullHeight,
                             const std::vector<std::uint8_t>& thumbnailJpeg,
                             std::vector<std::uint8_t>& app1, const std::string& uniqueId = {});
// The thumbnail of a block; false when it has none. `uniqueId`, when given,
// receives the block's ImageUniqueID (empty when it has none).
bool ReadExifThumbnailBlock(const std::uint8_t* app1, std::size_t size,
                            std::vector<std::uint8_t>& thumbnailJpeg,
                            std::string* uniqueId = nullptr);

}  // namespace platform::picture
