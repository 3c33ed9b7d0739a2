/*
 * Renders built-in scenes through the sensor model, packs them into image replies and reads the
 * bytes back. Build supplies one fixed exposure, so a test varies the format, the scene or the
 * sensor settings and compares either with known header values or with a second reply from the
 * same scene. The sensor tests come first and check the codes themselves, which the replies then
 * carry as samples.
 */
#include "imaging/raw_decoder.h"
#include "imaging/raw_encoder.h"
#include "imaging/sensor_response.h"
#include "sim/image_reply.h"
#include "sim/sensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Low byte first and without a bounds check, so at + 1 must lie inside the reply. Bytes 00 01 give
// 256, the usual data offset.
unsigned Le16(const std::vector<std::uint8_t>& r, std::size_t at) {
    return r[at] | (r[at + 1] << 8);
}
std::uint32_t Le32(const std::vector<std::uint8_t>& r, std::size_t at) {
    return Le16(r, at) | (static_cast<std::uint32_t>(Le16(r, at + 2)) << 16);
}

// The scene must be a built-in name, because an unknown one gives a null pointer that is
// dereferenced here. Tint 0x123 is wider than a byte so that the header test can check its ninth
// bit apart from the low eight.
std::vector<std::uint8_t> Build(const sim::ImageFormat& f, const char* scene = "gradient",
                                sim::SensorSettings sensor = {}) {
    sim::Exposure e;
    e.gammaCode = 12;
    e.gainShift = 1;
    e.tint = 0x123;
    e.frameRateDivisor = 3;
    return sim::BuildImageReply(
        f, *sim::MakeBuiltInScene(scene), e, sensor, {},
        [](const std::uint8_t* p, std::size_t n) { return EncodeRaw(p, n); });
}

}  // namespace

TEST(SensorModel, NeutralSceneGivesEqualCodesOnEverySite) {
    for (const char* name : {"grey", "white"}) {
        const sim::Mosaic m = sim::RenderMosaic(*sim::MakeBuiltInScene(name), 8, 8, {}, {});
        for (auto code : m.codes) EXPECT_EQ(code, m.codes[0]) << name;
        // Codes strictly between 0 and 255 show that the sites agree without having been clipped
        // to the same limit.
        EXPECT_GT(m.codes[0], 0);
        EXPECT_LT(m.codes[0], 255);
    }
}

TEST(SensorModel, CodesLineariseBackToTheScenesProportions) {
    // Through the sensor response, light doubling must come back as doubling
    // once the codes are linearised again (within a code's quantisation).
    for (int gamma : {5, 12, 16, 31}) {
        for (int gain = 0; gain < 3; ++gain) {
            // A negative index means no response table for this gamma and gain, so it is checked
            // before use as a subscript.
            const int index = SensorResponseIndex(gamma, gain);
            ASSERT_GE(index, 0);
            const SensorResponse& r = SensorResponseTables()[static_cast<std::size_t>(index)];
            // The levels are scaled to the light of code 230, which keeps the brightest, 0.8,
            // clear of the top code.
            const double white = sim::CodeToLinear(230, r);
            double previous = 0;
            for (double level : {0.05, 0.1, 0.2, 0.4, 0.8}) {
                const std::uint8_t code = sim::LinearToCode(level * white, r);
                const double back = sim::CodeToLinear(code, r) / white;
                // The tolerance is relative because one code step is a larger share of a dark
                // level than of a bright one.
                EXPECT_NEAR(back / level, 1.0, 0.12) << gamma << " " << gain << " " << level;
                // Each doubling of light must raise the code, and since previous starts at 0 the
                // darkest level may not give 0.
                EXPECT_GT(code, previous);
                previous = code;
            }
        }
    }
}

TEST(ImageReply, HeaderFieldsByVersion) {
    // From version 4 on the dark column count is in the high half of byte 1. A single dark column
    // still widens the row by two, from 642 to 644.
    const struct {
        std::uint8_t version;
        int dark;
        std::uint8_t byte1;
        std::uint8_t flags;
        int storedWidth;
    } cases[] = {
        {2, 0, 2, 0x00, 642},    {3, 1, 0, 0x02, 644},  // versions 2 and 3 always send two
        {4, 1, 0x10, 0x02, 644}, {5, 2, 0x20, 0x02, 644}, {4, 0, 0x00, 0x00, 642},
    };
    for (const auto& c : cases) {
        sim::ImageFormat f;
        f.type = 1;
        f.version = c.version;
        f.darkColumns = c.dark;
        const auto r = Build(f);
        // 256 + 482 x 642 = 309700 bytes is 9.45 blocks, and the 644-wide rows come to 9.48, so
        // both need ten.
        ASSERT_EQ(r.size(), 10u * 0x8000) << int(c.version);
        EXPECT_EQ(r[0], 1);
        EXPECT_EQ(r[1], c.byte1);
        EXPECT_EQ(r[2], c.version);
        EXPECT_EQ(r[3], c.flags);
        // The version 2 header is not asked for a data offset; its samples are taken to start at
        // 256. Later versions give the offset in bytes 16 and 17.
        const std::size_t data = c.version == 2 ? 256 : Le16(r, 16);
        EXPECT_EQ(data, 256u);
        // For these frames the length field counts the header as well as the samples.
        EXPECT_EQ(Le32(r, 8), data + 482u * c.storedWidth);
        // The exposure record: Tint bit 8 in config, Tint low, gamma | gain << 5, divisor.
        const std::size_t rec = c.version == 2 ? 23 : 18;
        EXPECT_EQ(r[rec], 1);
        EXPECT_EQ(r[rec + 1], 0x23);
        EXPECT_EQ(r[rec + 2], 12 | (1 << 5));
        // The divisor is at byte 23 + 7 = 30 in version 2 and at 18 + 8 = 26 in the later ones.
        EXPECT_EQ(r[rec + (c.version == 2 ? 7 : 8)], 3);
        // Dark samples end every stored row.
        if (c.storedWidth == 644) {
            // With one dark column in version 4, only the last byte of the row is checked; its
            // neighbour is not promised to be dark.
            const int d = c.version <= 3 ? 2 : c.dark;
            for (int k = 0; k < d; ++k) EXPECT_EQ(r[data + 644 - 1 - k], 8);
        }
    }
}

TEST(ImageReply, CompressedDataDecodeToThePlainSamples) {
    for (int dark : {0, 2}) {
        sim::ImageFormat f;
        f.type = 2;
        f.version = 4;
        f.darkColumns = dark;
        const auto plain = Build(f, "skin-sky");
        f.compressed = true;
        const auto packed = Build(f, "skin-sky");
        ASSERT_EQ(packed[3] & 0x10, 0x10);
        // Dark columns are compressed along with the picture: 242 x 322 = 77924 samples without
        // them, 242 x 324 = 78408 with them.
        const std::size_t count = 242u * (322 + (dark ? 2 : 0));
        const std::size_t at = Le16(packed, 16);
        EXPECT_LT(Le32(packed, 8), count);  // the compressed length
        RawDecoder decoder;
        // The size passed runs to the end of the last block, padding included, so it is count that
        // tells the decoder how much to produce.
        const std::uint8_t* out = decoder.Decode(packed.data() + at, packed.size() - at, count);
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(std::equal(out, out + count, plain.begin() + 256)) << dark;
    }
}

TEST(ImageReply, Type255CarriesItsSizeAndIsFramedToHoldIt) {
    sim::ImageFormat f;
    f.type = 255;
    f.version = 3;
    f.rows = 300;
    f.columns = 401;
    for (bool compressed : {false, true}) {
        f.compressed = compressed;
        const auto r = Build(f);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(Le16(r, 12), 300u);
        EXPECT_EQ(Le16(r, 14), 401u);
        const std::uint32_t length = Le32(r, 8);
        // For 300 x 401 the length is a little over 120000, and shifted right by 15 that gives 3,
        // so four blocks are sent. A length that is an exact multiple of 0x8000 gets one block
        // more.
        EXPECT_EQ(r.size(), ((length >> 15) + 1) * 0x8000u);
        EXPECT_GE(r.size(), 256u + (compressed ? 4u : 300u * 401));
    }
    // A size beyond the sensor is cut to 1028 x 1288, and the header reports the cut size, not the
    // one asked for.
    f.rows = 2000;
    f.columns = 2000;
    f.compressed = false;
    const auto big = Build(f);
    EXPECT_EQ(Le16(big, 12), 1028u);
    EXPECT_EQ(Le16(big, 14), 1288u);
}

TEST(ImageReply, PatchFrameHoldsThirteenPatchesAtTheirPlaces) {
    sim::ImageFormat f;
    f.type = 1;
    f.version = 3;
    const auto full = Build(f, "resolution-chart");
    f.type = 16;
    const auto patches = Build(f, "resolution-chart");
    // Thirteen patches of 64 x 64 are 53248 bytes, which with the header fill two blocks.
    ASSERT_EQ(patches.size(), 2u * 0x8000);
    // Patch 6 (start 20544, pitch 3 x 64) sits at (289, 209).
    for (int row : {0, 31, 63}) {
        for (int col : {0, 40, 63}) {
            // Row 31, column 40 of the patch is byte 26792 here and byte 154665 of the full frame,
            // whose rows are 642 samples long.
            EXPECT_EQ(patches[256 + 20544 + static_cast<std::size_t>(row) * 192 + col],
                      full[256 + static_cast<std::size_t>(209 + row) * 642 + 289 + col]);
        }
    }
}

TEST(ImageReply, NoiseRowInEachPlace) {
    sim::SensorSettings sensor;
    sensor.columnNoise = 6;
    // Worked out apart from the reply but from the same settings, so the pattern must depend on
    // those and the width alone.
    const auto pattern = sim::ColumnPattern(642, sensor);
    for (std::uint8_t version : {4, 5}) {
        sim::ImageFormat f;
        f.type = 6;
        f.version = version;
        f.noiseRow = true;
        const auto r = Build(f, "grey", sensor);
        ASSERT_EQ(r[3] & 0x01, 0x01);
        const std::size_t data = Le16(r, 16);
        // Version 5 puts the noise row straight before the samples; version 4 puts it in their
        // midst, after 150 rows.
        const std::size_t at = version == 5 ? data - 642 : data + 150u * 642;
        EXPECT_TRUE(
            std::equal(pattern.begin(), pattern.end(), r.begin() + static_cast<std::ptrdiff_t>(at)))
            << int(version);
    }
    sim::ImageFormat f;
    f.type = 6;
    f.version = 3;
    f.noiseRow = true;
    f.compactNoiseRow = true;
    const auto r = Build(f, "grey", sensor);
    EXPECT_EQ(r[3] & 0x21, 0x21);
    // The compact form takes two bytes per column from byte 41, so the samples cannot start before
    // 41 + 1284 = 1325.
    EXPECT_GE(Le16(r, 16), 41u + 2 * 642);
    // Column 2: bytes 41 + 4 and 41 + 6 hold it; their mean gives it back.
    EXPECT_EQ((r[45] + r[47]) / 2, pattern[2]);
}
