// The digest that ties a JPEG's EXIF preview to the picture data it was made
// from: XXH3 (128 bits) of the bytes that follow the EXIF block (tables, scan
// and end marker), stored in the block as its ImageUniqueID. A program that
// changes the pixels but copies the block leaves a digest that no longer
// matches, so the stale preview is never shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lumacrest::jobs {

// Length of the digest in hex characters.
inline constexpr std::size_t kJpegDataDigestLength = 32;

// The digest of bytes handed in pieces, for data read in chunks from a file.
class JpegDataDigest {
  public:
    JpegDataDigest();
    ~JpegDataDigest();
    JpegDataDigest(const JpegDataDigest&) = delete;
    JpegDataDigest& operator=(const JpegDataDigest&) = delete;

    void Add(const std::uint8_t* bytes, std::size_t size);
    // kJpegDataDigestLength lower-case hex characters; empty when the hash
    // state could not be made.
    std::string Hex() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of `size` bytes at once.
std::string DigestJpegData(const std::uint8_t* bytes, std::size_t size);

}  // namespace lumacrest::jobs
