#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Encoder of the camera's compressed picture format, the exact inverse of
// RawDecoder: the same prediction from the byte two positions back, the same
// adaptive models and updates, the same arithmetic coder, and a stuffed bit after
// every run of eight ones. The stream starts with one byte that carries nothing
// and ends with kRawStreamPadding zero bytes, which the decoder reads ahead.
inline constexpr std::size_t kRawStreamPadding = 4;

std::vector<std::uint8_t> EncodeRaw(const std::uint8_t* samples, std::size_t count);

inline std::vector<std::uint8_t> EncodeRaw(const std::vector<std::uint8_t>& samples) {
    return EncodeRaw(samples.data(), samples.size());
}
