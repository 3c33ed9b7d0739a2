// Firmware pack files in both layouts, written to a temporary folder.
#pragma once

#include "camera/firmware_pack.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

inline std::vector<std::uint8_t> PatternImage(std::uint8_t seed, std::size_t size = 0x8000) {
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return image;
}

struct FooterPack {
    std::uint8_t chipRevision = 5;
    std::uint16_t deviceId = 0x35;
    std::uint16_t vendorId = PACK_VENDOR_ID;
    std::uint16_t version = 0x0102;
    std::uint16_t format = 3;
    const char* signature = "NRVT";
    int checksumDelta = 0;  // added to the correct checksum

    // The whole 0x8000-byte file: `body` with the footer written over its end.
    std::vector<std::uint8_t> Build(std::vector<std::uint8_t> body) const {
        body.resize(0x8000);
        auto le16 = [&](std::size_t at, unsigned v) {
            body[at] = static_cast<std::uint8_t>(v);
            body[at + 1] = static_cast<std::uint8_t>(v >> 8);
        };
        body[32746] = chipRevision;
        le16(32747, deviceId);
        le16(32749, vendorId);
        body[32751] = 1;
        le16(32752, version);
        le16(32758, format);
        // Keep the 16-bit word 12 bytes before the end off the vendor id,
        // which would select the header layout.
        le16(32756, 0);
        le16(32760, 0);
        for (int i = 0; i < 4; ++i) body[32762 + i] = static_cast<std::uint8_t>(signature[i]);
        std::uint16_t sum = 0;
        for (std::size_t i = 0; i < 32766; ++i) sum = static_cast<std::uint16_t>(sum + body[i]);
        le16(32766, static_cast<std::uint16_t>(sum + checksumDelta));
        return body;
    }
};

// Header layout: vendor, device, version, L, the image bytes, the checksum of
// the first L image bytes at 10 + L, and the vendor id 12 bytes before the end.
inline std::vector<std::uint8_t> HeaderPack(const std::vector<std::uint8_t>& image,
                                            std::uint16_t deviceId, int checksumDelta = 0,
                                            std::uint16_t vendorId = PACK_VENDOR_ID) {
    std::vector<std::uint8_t> file(10 + image.size());
    std::copy(image.begin(), image.end(), file.begin() + 10);
    auto le16 = [&](std::size_t at, unsigned v) {
        file[at] = static_cast<std::uint8_t>(v);
        file[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    le16(0, vendorId);
    le16(2, deviceId);
    le16(4, 0x0203);
    const std::uint32_t covered = static_cast<std::uint32_t>(image.size()) - 2;
    for (int i = 0; i < 4; ++i) file[6 + i] = static_cast<std::uint8_t>(covered >> (8 * i));
    std::uint16_t sum = 0;
    for (std::uint32_t i = 0; i < covered; ++i)
        sum = static_cast<std::uint16_t>(sum + file[10 + i]);
    sum = static_cast<std::uint16_t>(sum + checksumDelta);
    le16(10 + covered, sum);
    return file;
}

// Marks an image for the header layout: the file's 16-bit word 12 bytes before
// its end is the vendor id. With the header in front and the checksum behind,
// that word is image byte (size - 12).
inline std::vector<std::uint8_t> WithLayoutWord(std::vector<std::uint8_t> image) {
    image[image.size() - 12] = static_cast<std::uint8_t>(PACK_VENDOR_ID);
    image[image.size() - 11] = static_cast<std::uint8_t>(PACK_VENDOR_ID >> 8);
    return image;
}

class TempFolder {
  public:
    TempFolder() {
        char pattern[] = "/tmp/lumacrest-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const std::string p = path_ + "/" + name;
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return p;
    }

  private:
    std::string path_;
};
