/*
 * Builds a complete picture reply in memory: the scene is rendered to a mosaic, dark columns are
 * appended to its rows, and the result goes out plain, compressed or cut into patches behind a
 * header. Offsets are settled before the buffer is allocated, because the length field, the block
 * count and the place of the noise row depend on them. NominalSize and ReplySizeFor hold the rules
 * per picture type, and BuildImageReply returns an empty vector when either yields zero.
 */
#include "sim/image_reply.h"

#include <algorithm>

namespace sim {
namespace {

constexpr std::size_t kBlock = 0x8000;
// Cap for type 255, whose block count grows with the length: 63 blocks are 2064384 bytes.
constexpr std::size_t kMaxBlocks = 63;
constexpr std::size_t kHeaderSize = 256;
// Lies past the last fixed header field written below (byte 37), so the compact noise row
// overwrites none of them.
constexpr std::size_t kCompactNoiseOffset = 41;
// A version-2 header holds several exposure records; this one, clear of the
// length and size fields, belongs to the picture.
constexpr int kVersion2Record = 2;

// Low byte first, with no bounds check. The tint and the saturation count are stored the other way
// round, so they do not go through here.
void PutLe16(std::vector<std::uint8_t>& r, std::size_t at, unsigned v) {
    r[at] = static_cast<std::uint8_t>(v);
    r[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void PutLe32(std::vector<std::uint8_t>& r, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One 64 x 64 cut-out: x, y is its top left corner in the picture, start its first byte in the
// payload, n the number of patches side by side in its group. The next row of the same patch
// therefore comes 64 * n bytes later.
struct Patch {
    std::size_t start;
    int x, y, n;
};
// The groups follow on from each other: five patches take 64 * 64 * 5 = 20480 bytes, where the
// group of three starts, and its 12288 bytes lead to 32768 for the last five.
constexpr Patch kPatches[13] = {
    {0, 5, 5, 5},         {64, 121, 5, 5},      {128, 289, 5, 5},     {192, 457, 5, 5},
    {256, 573, 5, 5},     {20480, 25, 209, 3},  {20544, 289, 209, 3}, {20608, 553, 209, 3},
    {32768, 5, 413, 5},   {32832, 121, 413, 5}, {32896, 289, 413, 5}, {32960, 457, 413, 5},
    {33024, 573, 413, 5},
};
// Counts a five-patch group from the start of the last patch, which covers its final byte at 33024
// + 63 * 320 + 63 = 53247.
constexpr std::size_t kPatchBytes = 33024 + 64 * 64 * 5;

}  // namespace

PictureSize NominalSize(const ImageFormat& format) {
    switch (format.type) {
        case 1:
        case 16:
            return {482, 642};
        case 2:
            return {242, 322};
        case 6:
            return {150, 642};
        case 255:
            return {std::min<int>(format.rows, 1028), std::min<int>(format.columns, 1288)};
        // Type 0 ends here too, so a caller has to settle on a real type before building a reply.
        default:
            return {};
    }
}

std::size_t ReplySizeFor(std::uint8_t type, std::int32_t length) {
    std::size_t blocks = 1;
    switch (type) {
        case 1:
            blocks = 10;
            break;
        case 2:
        case 6:
            blocks = 3;
            break;
        case 9:
        case 16:
        case 17:
            blocks = 2;
            break;
        case 255:
            if (length < 0) return 0;
            // The added one gives an exact multiple of the block size a further block: length
            // 32767 needs 1 block, 32768 needs 2.
            blocks = (static_cast<std::size_t>(length) >> 15) + 1;
            if (blocks > kMaxBlocks) return 0;
            break;
        default:
            break;
    }
    return blocks * kBlock;
}

std::vector<std::uint8_t> BuildImageReply(const ImageFormat& format, const Scene& scene,
                                          const Exposure& exposure, const SensorSettings& sensor,
                                          const CameraIdentity& identity,
                                          const Compressor& compressor) {
    const int version = format.version;
    if (version < 2 || version > 5) return {};
    const PictureSize size = NominalSize(format);
    if (size.rows <= 0 || size.columns <= 0) return {};
    const bool type255 = format.type == 255;
    const bool patches = format.type == 16;
    int d = 0;
    if (version <= 3) {
        d = format.darkColumns > 0 ? 2 : 0;
    } else {
        d = std::clamp(format.darkColumns, 0, 15);
    }
    // Type 255 takes the dark columns out of its own width, so at least one picture column must
    // remain.
    if (type255 && d >= size.columns) return {};
    // The other types grow by two columns as soon as there are dark ones, whatever their number:
    // type 1 with d = 2 stores 644 columns and shows 642, with d = 15 it shows 629. A type-255 row
    // of 640 with d = 4 shows 636.
    const int storedWidth = size.columns + (d > 0 && !type255 ? 2 : 0);
    const int pictureWidth = storedWidth - d;
    const int rows = size.rows;

    // The average and top-bin count in the header come from this mosaic, so the dark columns added
    // below do not affect them.
    const Mosaic mosaic = RenderMosaic(scene, pictureWidth, rows, exposure, sensor);
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(rows) * storedWidth);
    for (int y = 0; y < rows; ++y) {
        std::uint8_t* out = stored.data() + static_cast<std::size_t>(y) * storedWidth;
        std::copy_n(mosaic.codes.data() + static_cast<std::size_t>(y) * pictureWidth, pictureWidth,
                    out);
        for (int k = 0; k < d; ++k) {
            out[pictureWidth + k] = static_cast<std::uint8_t>(sensor.darkColumnLevel + (y & 1));
        }
    }

    const bool compress = format.compressed && !patches && static_cast<bool>(compressor);
    const bool compact = format.noiseRow && format.compactNoiseRow && version >= 3;
    std::size_t dataOffset = kHeaderSize;
    if (compact) {
        // Two bytes per column plus a spare group of four must fit before the data. A stored width
        // of 644 gives 41 + 1288 + 4 = 1333, rounded up to 1334; a narrow picture keeps the usual
        // 256.
        dataOffset = std::max(dataOffset,
                              kCompactNoiseOffset + 2 * static_cast<std::size_t>(storedWidth) + 4);
        dataOffset = (dataOffset + 1) & ~std::size_t{1};
    }
    const bool noiseBeforeData = format.noiseRow && !compact && version == 5;
    // The plain row of version 5 sits between header and data, so the data start one stored row
    // later.
    if (noiseBeforeData) dataOffset += static_cast<std::size_t>(storedWidth);

    std::vector<std::uint8_t> payload;
    if (patches) {
        payload.assign(kPatchBytes, 0);
        for (const Patch& p : kPatches) {
            for (int r = 0; r < 64; ++r) {
                for (int c = 0; c < 64; ++c) {
                    const int x = p.x + c, y = p.y + r;
                    // Patch 2 (start 128, corner 289, 5) puts row 1, column 0 at 128 + 320 = 448,
                    // taken from picture position (289, 6).
                    payload[p.start + static_cast<std::size_t>(r) * 64 * p.n + c] =
                        mosaic.codes[static_cast<std::size_t>(y) * pictureWidth + x];
                }
            }
        }
    } else if (compress) {
        payload = compressor(stored.data(), stored.size());
    } else {
        payload = stored;
    }

    // The plain noise row of versions 2..4 follows the uncompressed picture's
    // place, whatever the data hold; it is left out when compressed data would
    // reach it.
    bool noiseRow = format.noiseRow;
    const std::size_t plainNoiseAt = dataOffset + stored.size();
    const bool noiseAfterData = noiseRow && !compact && version <= 4;
    if (noiseAfterData && payload.size() > stored.size()) noiseRow = false;
    std::size_t end = dataOffset + payload.size();
    // When compressed data are shorter than the plain picture, the gap before the noise row stays
    // zero, but the reply must still reach past that row.
    if (noiseRow && noiseAfterData) end = std::max(end, plainNoiseAt + storedWidth);

    // L: the compressed length where the type fixes the reply size; otherwise the
    // offset where the picture data end (and the ancillary records would begin),
    // which also sizes a type-255 reply to hold them.
    std::uint32_t length = static_cast<std::uint32_t>(end);
    if (compress && !type255) length = static_cast<std::uint32_t>(payload.size());
    // A plain 480 x 640 type-255 picture without a noise row ends at 256 + 307200 = 307456, which
    // gives 9 + 1 = 10 blocks.
    const std::size_t replySize = ReplySizeFor(format.type, static_cast<std::int32_t>(length));
    // Covers a refused length as well as data that outgrow the blocks of their type; the copies
    // below rely on this check.
    if (replySize == 0 || replySize < end) return {};

    std::vector<std::uint8_t> reply(replySize, 0);
    std::uint8_t flags = 0;
    if (noiseRow) flags |= 0x01;
    if (d > 0) flags |= 0x02;
    if (compress) flags |= 0x10;
    if (noiseRow && compact) flags |= 0x20;
    reply[0] = format.type;
    reply[2] = static_cast<std::uint8_t>(version);
    reply[3] = flags;
    PutLe32(reply, 8, length);
    if (type255) {
        PutLe16(reply, 12, static_cast<unsigned>(rows));
        PutLe16(reply, 14, static_cast<unsigned>(size.columns));
    }
    // Gamma code in the low five bits, gain shift in the top three: code 9 with shift 2 gives
    // 0x49.
    const auto gammaGain =
        static_cast<std::uint8_t>((exposure.gammaCode & 0x1F) | ((exposure.gainShift & 7) << 5));
    // Limited rather than wrapped, so a large count cannot look small. A count of 300 is written
    // as bytes 1 and 44, while topBin stops at 255.
    const unsigned saturation = static_cast<unsigned>(std::min(mosaic.topBinCount, 0xFFFF));
    const auto topBin = static_cast<std::uint8_t>(std::min(mosaic.topBinCount, 255));
    if (version == 2) {
        reply[1] = kVersion2Record;
        // Records are nine bytes apart from byte 5 on, so this one starts at 23 and its fields end
        // at 30.
        const std::size_t at = 5 + 9 * kVersion2Record;
        reply[at] = static_cast<std::uint8_t>((exposure.tint >> 8) & 1);
        reply[at + 1] = static_cast<std::uint8_t>(exposure.tint);
        reply[at + 2] = gammaGain;
        reply[at + 3] = static_cast<std::uint8_t>(mosaic.average);
        reply[at + 4] = topBin;
        reply[at + 5] = static_cast<std::uint8_t>(saturation >> 8);
        reply[at + 6] = static_cast<std::uint8_t>(saturation);
        reply[at + 7] = static_cast<std::uint8_t>(exposure.frameRateDivisor);
    } else {
        // The clamp to 15 above lets the count fit the upper four bits.
        if (version >= 4) reply[1] = static_cast<std::uint8_t>(d << 4);
        PutLe16(reply, 4, identity.firmwareVersion);
        reply[6] = identity.hardwareVersion;
        reply[7] = identity.serialNumber;
        PutLe16(reply, 16, static_cast<unsigned>(dataOffset));
        // Both nine-byte records, 18 to 26 and 27 to 35, get the same exposure.
        for (std::size_t at : {std::size_t{18}, std::size_t{27}}) {
            reply[at] = static_cast<std::uint8_t>((exposure.tint >> 8) & 1);
            reply[at + 1] = static_cast<std::uint8_t>(exposure.tint);
            reply[at + 2] = gammaGain;
            reply[at + 3] = static_cast<std::uint8_t>(mosaic.average);
            reply[at + 4] = topBin;
            reply[at + 5] = static_cast<std::uint8_t>(saturation >> 8);
            reply[at + 6] = static_cast<std::uint8_t>(saturation);
            reply[at + 7] = 0;
            reply[at + 8] = static_cast<std::uint8_t>(exposure.frameRateDivisor);
        }
        reply[36] = format.sensorType;
        if (version == 5) reply[37] = static_cast<std::uint8_t>(format.frameMode & 3);
    }

    std::copy(payload.begin(), payload.end(),
              reply.begin() + static_cast<std::ptrdiff_t>(dataOffset));
    if (noiseRow) {
        // The same settings give the same sequence, so the first pictureWidth entries equal the
        // offsets RenderMosaic added to those columns; the rest belong to the dark columns.
        const std::vector<std::uint8_t> pattern = ColumnPattern(storedWidth, sensor);
        if (compact) {
            // Each 4-byte group gives an even column (mean of bytes 0 and 2) and
            // an odd one (a quarter of byte 1, half of byte 3, a quarter of the
            // next group's byte 1): equal bytes give back the value.
            for (int col = 0; col + 1 < storedWidth + 1; col += 2) {
                const std::size_t at = kCompactNoiseOffset + 2 * static_cast<std::size_t>(col);
                const std::uint8_t even = pattern[static_cast<std::size_t>(col)];
                // An odd stored width leaves the last group without a partner column, so 0 stands
                // in for it.
                const std::uint8_t odd =
                    col + 1 < storedWidth ? pattern[static_cast<std::size_t>(col) + 1] : 0;
                reply[at] = even;
                reply[at + 1] = odd;
                reply[at + 2] = even;
                reply[at + 3] = odd;
            }
        } else {
            const std::size_t at = noiseBeforeData ? dataOffset - storedWidth : plainNoiseAt;
            std::copy(pattern.begin(), pattern.end(),
                      reply.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    return reply;
}

}  // namespace sim
