// Encoding finished 24-bit pictures into the file formats the jobs write,
// without any GUI toolkit: JPEG through libjpeg, PNG through libpng, TIFF
// through libtiff.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumacrest::jobs {

// A finished picture: rows top to bottom, three bytes (red, green, blue) per pixel.
struct RgbPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 3
};

enum class PictureFormat { Jpeg, Png, Tiff };

// The picture quality every download and snapshot saves with.
inline constexpr int kJpegQuality = 95;

// Encodes the picture; false (and `error`) when it is empty or the encoder fails.
// A JPEG of a picture larger than 160 x 160 carries its preview in an EXIF
// block (see exif_preview.h).
bool EncodeJpeg(const RgbPicture& picture, int quality, std::vector<std::uint8_t>& out,
                std::string* error = nullptr);

// Pixel density of the JFIF header: unit 0 gives only the aspect ratio
// (the encoder's default, 1:1), 1 dots per inch, 2 dots per centimetre.
struct JpegDensity {
    int unit = 0;
    int x = 1;
    int y = 1;
};
// The same, recording `density`.
bool EncodeJpeg(const RgbPicture& picture, int quality, const JpegDensity& density,
                std::vector<std::uint8_t>& out, std::string* error = nullptr);
bool EncodePng(const RgbPicture& picture, std::vector<std::uint8_t>& out,
               std::string* error = nullptr);
bool EncodeTiff(const RgbPicture& picture, std::vector<std::uint8_t>& out,
                std::string* error = nullptr);
bool EncodePicture(const RgbPicture& picture, PictureFormat format, std::vector<std::uint8_t>& out,
                   std::string* error = nullptr);

// Encodes and writes the picture safely (temporary name, flush, rename).
bool SavePicture(const RgbPicture& picture, PictureFormat format, const std::string& path,
                 std::string* error = nullptr);

// Decodes a JPEG into 24-bit RGB; used to check what was written.
bool DecodeJpeg(const std::vector<std::uint8_t>& bytes, RgbPicture& out);

// The usual extension of a format, upper case as the downloads use it (".JPG").
const char* PictureExtension(PictureFormat format);

}  // namespace lumacrest::jobs
