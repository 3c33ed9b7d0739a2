#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

// A JPEG decoded for a thumbnail: either the small preview the file carries in
// its EXIF block, or the picture itself with libjpeg's DCT scaling, which skips
// most of the work for pictures much larger than the size wanted.
struct ScaledJpeg {
    int fullWidth = 0;  // size of the picture stored in the file
    int fullHeight = 0;
    int width = 0;  // size of `rgb`
    int height = 0;
    std::vector<std::uint8_t> rgb;  // width * height * 3
    bool fromPreview = false;       // `rgb` is the embedded preview
};

// True when `bytes` start like a JPEG stream.
bool LooksLikeJpeg(const std::uint8_t* bytes, std::size_t size);

// Reads the JPEG file `file` (open for reading, at its start) for a picture to
// be shown at wanted(fullWidth, fullHeight) -> minWidth x minHeight.
// When the file carries an EXIF preview of the picture's shape and at least
// that size, whose stored digest matches the file's bytes after the EXIF
// block, only the header segments and the preview are decoded.
// Otherwise the picture is decoded at the smallest scale n/8 whose size still
// covers the wanted size. False when the file is not a JPEG the library can
// read, is damaged, or has an unsupported colour space.
bool DecodeJpegThumbnail(std::FILE* file,
                         void (*wanted)(int fullW, int fullH, int* minW, int* minH),
                         ScaledJpeg& out);
