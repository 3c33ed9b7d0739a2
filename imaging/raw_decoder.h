#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Decompressor of the camera's arithmetic-coded pictures. Owned by the camera and
// reused for every picture; the output buffer is allocated on first use and kept.
class RawDecoder {
  public:
    static constexpr std::size_t kOutputCapacity = 8'000'000;
    // The input position stops here: this byte is read again and again.
    static constexpr std::size_t kInputCap = 2'000'000;

    RawDecoder();
    ~RawDecoder();
    RawDecoder(const RawDecoder&) = delete;
    RawDecoder& operator=(const RawDecoder&) = delete;

    // Decodes count bytes from the stream at source, of which source_size bytes
    // may be read. Returns the decoded bytes (valid until the next call), or null
    // when the output buffer cannot be allocated, count exceeds it, or the stream
    // would need input beyond source_size.
    const std::uint8_t* Decode(const std::uint8_t* source, std::size_t source_size,
                               std::size_t count);

    // Input bytes the last Decode consumed.
    std::size_t input_used() const { return input_used_; }

  private:
    std::unique_ptr<std::uint8_t[]> output_;
    std::size_t input_used_ = 0;
};
