#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A JPEG decoded with libjpeg's DCT scaling: the decoder skips most of the work
// for pictures much larger than the size wanted.
struct ScaledJpeg {
    int fullWidth = 0;  // size stored in the file
    int fullHeight = 0;
    int width = 0;  // size of `rgb`
    int height = 0;
    std::vector<std::uint8_t> rgb;  // width * height * 3
};

// True when `bytes` start like a JPEG stream.
bool LooksLikeJpeg(const std::vector<std::uint8_t>& bytes);

// Decodes `bytes` at the smallest scale (n/8) whose size still covers
// minWidth x minHeight, where those are computed from the stored size by
// `wanted(fullWidth, fullHeight)`. False when the data is not a JPEG the
// library can read, is damaged, or has an unsupported colour space.
bool DecodeJpegScaled(const std::vector<std::uint8_t>& bytes,
                      void (*wanted)(int fullW, int fullH, int* minW, int* minH), ScaledJpeg& out);
