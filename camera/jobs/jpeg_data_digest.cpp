/*
 * Hashes bytes in pieces with XXH3 and returns the result as text. A null state_ marks failure:
 * once allocation, reset or an update fails, later Add calls do nothing and Hex returns an empty
 * string.
 */
#include "camera/jobs/jpeg_data_digest.h"

#include <new>

// Inlined: the hash is small, and the Windows build has only the header.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace lumacrest::jobs {

struct JpegDataDigest::State {
    XXH3_state_t hash;
};

JpegDataDigest::JpegDataDigest() : state_(new (std::nothrow) State) {
    if (state_ && XXH3_128bits_reset(&state_->hash) != XXH_OK) state_.reset();
}

// Defined here because unique_ptr needs the complete State to delete it.
JpegDataDigest::~JpegDataDigest() = default;

void JpegDataDigest::Add(const std::uint8_t* bytes, std::size_t size) {
    if (state_ && size > 0 && XXH3_128bits_update(&state_->hash, bytes, size) != XXH_OK) {
        state_.reset();
    }
}

std::string JpegDataDigest::Hex() const {
    if (!state_) return {};
    XXH128_canonical_t canonical;
    // The canonical form has a fixed byte order, so the text is the same on every machine.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state_->hash));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(kJpegDataDigestLength);
    for (const unsigned char byte : canonical.digest) {
        // High half first: 0xA7 becomes "a7".
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return hex;
}

std::string DigestJpegData(const std::uint8_t* bytes, std::size_t size) {
    JpegDataDigest digest;
    digest.Add(bytes, size);
    return digest.Hex();
}

}  // namespace lumacrest::jobs
