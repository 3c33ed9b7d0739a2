// The small preview our JPEGs carry, the way cameras store one: a JPEG
// thumbnail in the EXIF block (APP1). Picture browsers decode it instead of
// the whole picture. Building and reading the block goes through the platform's
// EXIF library (libexif; the Windows build has none and writes no preview).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "camera/jobs/picture_files.h"

namespace lumacrest::jobs {

// The preview's longer side; it keeps the picture's shape (160 x 120 for a
// VGA picture, 120 x 160 upright), so it covers a 128 x 128 thumbnail either way.
inline constexpr int kPreviewSide = 160;
// Quality of the preview's own JPEG.
inline constexpr int kPreviewQuality = 85;

struct PreviewSize {
    int width = 0;
    int height = 0;
};

// Size of the preview of a width x height picture; 0 x 0 when the picture
// is no larger than the preview (it is its own preview).
PreviewSize PreviewSizeFor(int width, int height);

// The picture scaled down to width x height, each pixel the mean of the
// pixels it covers. Empty when a size is not positive or larger than the picture.
RgbPicture ShrinkPicture(const RgbPicture& picture, int width, int height);

// True when a preview of previewWidth x previewHeight may stand for a
// fullWidth x fullHeight picture: same shape within one pixel of rounding.
// A preview of another shape belongs to another picture (for example to the
// picture before it was rotated) and must not be shown.
bool PreviewMatches(int previewWidth, int previewHeight, int fullWidth, int fullHeight);

// The APP1 payload ("Exif\0\0", TIFF header, IFD0, Exif IFD, IFD1 with the
// thumbnail) for a fullWidth x fullHeight picture whose preview is the JPEG
// `previewJpeg`; `dataDigest` (see jpeg_data_digest.h), when not empty, is
// stored as the block's ImageUniqueID. False when it would not fit in one
// JPEG segment.
bool BuildExifPreview(int fullWidth, int fullHeight, const std::vector<std::uint8_t>& previewJpeg,
                      std::vector<std::uint8_t>& app1, const std::string& dataDigest = {});

// The JPEG thumbnail inside an APP1 payload; false when the payload is no EXIF
// block or carries no thumbnail. `dataDigest`, when given, receives the digest
// the block stores (empty when it has none).
bool ReadExifPreview(const std::uint8_t* app1, std::size_t size, std::vector<std::uint8_t>& jpeg,
                     std::string* dataDigest = nullptr);

// The APP1 payload with the preview of `picture` (shrunk, encoded, wrapped);
// false when the picture needs none or no preview fits in one segment.
bool MakeExifPreview(const RgbPicture& picture, std::vector<std::uint8_t>& app1,
                     const std::string& dataDigest = {});

// Puts the EXIF block with the preview of `picture` into `jpeg`, the picture
// just encoded without one: after the start marker and the JFIF segment, with
// the digest of the bytes that follow it. `jpeg` stays as it is when the
// picture needs no preview or none can be made.
void AddExifPreview(const RgbPicture& picture, std::vector<std::uint8_t>& jpeg);

}  // namespace lumacrest::jobs
