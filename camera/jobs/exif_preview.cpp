/*
 * Builds the thumbnail block of a JPEG and splices it into an encoded stream. AddExifPreview finds
 * the insertion point and digests the bytes after it; MakeExifPreview then shrinks the picture,
 * encodes the result and wraps it as an APP1 payload, and the stream is rebuilt around that
 * segment. Encoding the preview calls EncodeJpeg, which itself ends in AddExifPreview; the
 * recursion stops there because PreviewSizeFor gives 0 x 0 for a picture within kPreviewSide. The
 * functions share no state.
 */
#include "camera/jobs/exif_preview.h"

#include "camera/jobs/jpeg_data_digest.h"

#include "platform/picture/picture_codec.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace lumacrest::jobs {

namespace {

// A JPEG segment holds at most 65535 bytes, two of them its length.
constexpr std::size_t kMaxSegmentPayload = 65533;

// Where the EXIF block goes in an encoded stream: after the start marker and
// the JFIF (APP0) segments. 0 when the stream does not start like a JPEG.
std::size_t ExifBlockPlace(const std::vector<std::uint8_t>& jpeg) {
    // 0 can stand for failure because a real place is at least 2, just past the start marker.
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return 0;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] == 0xE0) {
        // The length is big-endian and counts its own two bytes but not the marker's two: a
        // segment of length 16 at offset 2 ends at 2 + 2 + 16 = 20.
        const std::size_t length = (static_cast<std::size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
        // A length below 2 cannot cover its own field, and one that runs past the end would put
        // the block outside the stream.
        if (length < 2 || at + 2 + length > jpeg.size()) return 0;
        at += 2 + length;
    }
    return at;
}

}  // namespace

PreviewSize PreviewSizeFor(int width, int height) {
    if (width <= 0 || height <= 0) return {};
    if (width <= kPreviewSide && height <= kPreviewSide) return {};
    // The longer side becomes kPreviewSide, the other one rounded to match.
    const auto longer = static_cast<long long>(std::max(width, height));
    const auto shorter = static_cast<long long>(std::min(width, height));
    // Adding half the divisor rounds to nearest: 640 x 480 gives (480 * 320 + 640) / 1280 = 120. A
    // very flat picture such as 1000 x 1 would round to 0, so the result is raised to 1. The long
    // long operands keep the product from overflowing an int.
    const auto scaled =
        std::max<long long>(1, (shorter * kPreviewSide * 2 + longer) / (2 * longer));
    if (width >= height) return {kPreviewSide, static_cast<int>(scaled)};
    return {static_cast<int>(scaled), kPreviewSide};
}

RgbPicture ShrinkPicture(const RgbPicture& picture, int width, int height) {
    const int fullW = picture.width;
    const int fullH = picture.height;
    // Refusing to enlarge guarantees that each output pixel covers at least one source column and
    // row, so the division by count below never meets a zero.
    if (width <= 0 || height <= 0 || width > fullW || height > fullH ||
        picture.pixels.size() != static_cast<std::size_t>(fullW) * fullH * 3u) {
        return {};
    }
    RgbPicture out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(width) * height * 3u);
    // One running sum per colour of an output row. A 32-bit sum has room for 16843009 source
    // pixels of value 255 in one box.
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(width) * 3u);
    // One entry more than there are columns, so that entry x + 1 closes box x and the last entry
    // is fullW. Five columns shrunk to two give 0, 2, 5: boxes of two and three columns.
    std::vector<int> firstColumn(static_cast<std::size_t>(width) + 1);
    for (int x = 0; x <= width; ++x) {
        firstColumn[static_cast<std::size_t>(x)] =
            static_cast<int>(static_cast<long long>(x) * fullW / width);
    }
    const std::size_t stride = static_cast<std::size_t>(fullW) * 3u;
    for (int y = 0; y < height; ++y) {
        // Rows are cut the same way as columns: y1 of one output row is y0 of the next, so no
        // source row is skipped or counted twice.
        const int y0 = static_cast<int>(static_cast<long long>(y) * fullH / height);
        const int y1 = static_cast<int>(static_cast<long long>(y + 1) * fullH / height);
        // The sums are reused for each output row and must start again from zero.
        std::fill(sums.begin(), sums.end(), 0u);
        for (int sy = y0; sy < y1; ++sy) {
            const std::uint8_t* row = picture.pixels.data() + static_cast<std::size_t>(sy) * stride;
            for (int x = 0; x < width; ++x) {
                std::uint32_t* sum = &sums[static_cast<std::size_t>(x) * 3u];
                for (int sx = firstColumn[static_cast<std::size_t>(x)];
                     sx < firstColumn[static_cast<std::size_t>(x) + 1]; ++sx) {
                    const std::uint8_t* p = row + static_cast<std::size_t>(sx) * 3u;
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            }
        }
        std::uint8_t* outRow = out.pixels.data() + static_cast<std::size_t>(y) * width * 3u;
        for (int x = 0; x < width; ++x) {
            const auto columns =
                static_cast<std::uint32_t>(firstColumn[static_cast<std::size_t>(x) + 1] -
                                           firstColumn[static_cast<std::size_t>(x)]);
            const std::uint32_t count = columns * static_cast<std::uint32_t>(y1 - y0);
            for (int c = 0; c < 3; ++c) {
                // Adding count / 2 rounds the mean to nearest: 10 and 11 in a box of two give (21
                // + 1) / 2 = 11.
                outRow[x * 3 + c] = static_cast<std::uint8_t>(
                    (sums[static_cast<std::size_t>(x) * 3u + static_cast<std::size_t>(c)] +
                     count / 2) /
                    count);
            }
        }
    }
    return out;
}

bool PreviewMatches(int previewWidth, int previewHeight, int fullWidth, int fullHeight) {
    if (previewWidth <= 0 || previewHeight <= 0 || fullWidth <= 0 || fullHeight <= 0) return false;
    // Compares the two shapes by cross products, which needs no division. A 1000 x 333 picture has
    // a 160 x 53 preview: 160 * 333 - 53 * 1000 = 280, below 1000, so it matches. A 120 x 160
    // preview against 640 x 480 gives 44800, far above 640, and is refused.
    const long long cross = static_cast<long long>(previewWidth) * fullHeight -
                            static_cast<long long>(previewHeight) * fullWidth;
    return std::llabs(cross) < std::max(fullWidth, fullHeight);
}

bool BuildExifPreview(int fullWidth, int fullHeight, const std::vector<std::uint8_t>& previewJpeg,
                      std::vector<std::uint8_t>& app1, const std::string& dataDigest) {
    // The block holds the JPEG plus its own headers, so a JPEG that already fills a segment is
    // refused before the block is built.
    if (fullWidth <= 0 || fullHeight <= 0 || previewJpeg.empty() ||
        previewJpeg.size() >= kMaxSegmentPayload) {
        return false;
    }
    std::vector<std::uint8_t> block;
    // Six bytes are the "Exif" header alone, with nothing behind it. The block is built in a local
    // vector, so app1 keeps its old content on failure.
    if (!platform::picture::WriteExifThumbnailBlock(fullWidth, fullHeight, previewJpeg, block,
                                                    dataDigest) ||
        block.size() <= 6 || block.size() > kMaxSegmentPayload) {
        return false;
    }
    app1 = std::move(block);
    return true;
}

bool ReadExifPreview(const std::uint8_t* app1, std::size_t size, std::vector<std::uint8_t>& jpeg,
                     std::string* dataDigest) {
    static constexpr std::uint8_t kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    // The size is tested before the compare, so memcmp stays inside the payload. APP1 is also used
    // for other data such as XMP, which the header tells apart.
    if (app1 == nullptr || size <= sizeof kHeader || size > kMaxSegmentPayload ||
        std::memcmp(app1, kHeader, sizeof kHeader) != 0) {
        return false;
    }
    return platform::picture::ReadExifThumbnailBlock(app1, size, jpeg, dataDigest);
}

bool MakeExifPreview(const RgbPicture& picture, std::vector<std::uint8_t>& app1,
                     const std::string& dataDigest) {
    const PreviewSize size = PreviewSizeFor(picture.width, picture.height);
    if (size.width == 0) return false;
    const RgbPicture preview = ShrinkPicture(picture, size.width, size.height);
    if (preview.pixels.empty()) return false;
    // The preview is no larger than kPreviewSide, so its own JPEG carries none. A busy
    // picture may need a lower quality to fit in the segment.
    for (const int quality : {kPreviewQuality, 60, 30}) {
        std::vector<std::uint8_t> jpeg;
        // An encoder failure ends the attempt, whereas a block that cannot be built leads on to
        // the next lower quality.
        if (!EncodeJpeg(preview, quality, jpeg)) return false;
        if (BuildExifPreview(picture.width, picture.height, jpeg, app1, dataDigest)) return true;
    }
    return false;
}

void AddExifPreview(const RgbPicture& picture, std::vector<std::uint8_t>& jpeg) {
    // Ends the recursion for the preview's own JPEG, and spares small pictures the digest.
    if (PreviewSizeFor(picture.width, picture.height).width == 0) return;
    const std::size_t place = ExifBlockPlace(jpeg);
    if (place == 0) return;
    // The block is inserted exactly at place, so the bytes digested here are the ones that follow
    // it in the finished stream.
    const std::string digest = DigestJpegData(jpeg.data() + place, jpeg.size() - place);
    std::vector<std::uint8_t> app1;
    if (digest.empty() || !MakeExifPreview(picture, app1, digest)) return;
    const std::size_t length = app1.size() + 2;  // at most 65535: checked when it was built
    // The length is stored high byte first: a payload of 5000 bytes gives 5002, written as 0x13
    // 0x8A.
    const std::uint8_t marker[4] = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(length & 0xFF)};
    // The new stream is put together beside the old one, which is replaced only once it is
    // complete.
    std::vector<std::uint8_t> withBlock;
    withBlock.reserve(jpeg.size() + sizeof marker + app1.size());
    withBlock.insert(withBlock.end(), jpeg.begin(), jpeg.begin() + static_cast<long>(place));
    withBlock.insert(withBlock.end(), marker, marker + sizeof marker);
    withBlock.insert(withBlock.end(), app1.begin(), app1.end());
    withBlock.insert(withBlock.end(), jpeg.begin() + static_cast<long>(place), jpeg.end());
    jpeg = std::move(withBlock);
}

}  // namespace lumacrest::jobs
