// Encoding finished 24-bit pictures into the file formats the jobs write,
// without any GUI toolkit, through the platform's picture codecs
// (platform/picture: libjpeg, libpng and libtiff on Linux).
#pragma once

#include "platform/picture/picture_codec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lumacrest::jobs {

// A finished picture: rows top to bottom, three bytes (red, green, blue) per pixel.
using RgbPicture = platform::picture::RgbPicture;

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
using JpegDensity = platform::picture::JpegDensity;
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
