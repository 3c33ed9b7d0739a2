// Test helper: the payload of the first APP1 segment of a JPEG stream, found
// by walking the segments ahead of the scan. Empty when there is none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<std::uint8_t> App1Of(const std::vector<std::uint8_t>& jpeg) {
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const std::size_t length = (static_cast<std::size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
        if (jpeg[at + 1] == 0xE1 && at + 2 + length <= jpeg.size()) {
            return {jpeg.begin() + static_cast<long>(at) + 4,
                    jpeg.begin() + static_cast<long>(at + 2 + length)};
        }
        at += 2 + length;
    }
    return {};
}
