/*
 * Builds image replies byte by byte, decodes them and compares the resulting frames with values
 * worked out by hand. ReplyBuilder fills the header and samples, and Decode runs the reply with an
 * empty frame pointer; tests that start from an existing frame call DecodeImageReply directly. The
 * data offset must be set before samples are copied, because they go to the offset the header
 * holds at that moment. Expected pixels are the 8-bit sample times 16. Tests with several replies
 * pass them through one decoder, so a result must not depend on the reply before it.
 */
#include "imaging/image_reply.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/raw_encoder.h"
#include "test_scenes.h"

namespace {

// An image reply in a buffer of the camera's reply size.
struct ReplyBuilder {
    // Starts as zeros, so a header field that a test does not set reads as 0.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kReplyBufferSize, 0);

    // From version 3 on the header stores the data offset, 64 unless a test changes it. Version 2
    // gets none, as its data start at a fixed place.
    ReplyBuilder(int type, int version, int flags) {
        bytes[0] = static_cast<std::uint8_t>(type);
        bytes[2] = static_cast<std::uint8_t>(version);
        bytes[3] = static_cast<std::uint8_t>(flags);
        if (version >= 3) DataOffset(64);
    }
    ReplyBuilder& Set(std::size_t at, int value) {
        bytes[at] = static_cast<std::uint8_t>(value);
        return *this;
    }
    // Low byte first: Set16(12, 2000) puts 0xD0 at 12 and 0x07 at 13.
    ReplyBuilder& Set16(std::size_t at, int value) {
        bytes[at] = static_cast<std::uint8_t>(value);
        bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
        return *this;
    }
    // Low byte first as well; a negative value keeps its two's complement bytes, so -10 becomes F6
    // FF FF FF.
    ReplyBuilder& Set32(std::size_t at, std::int32_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return *this;
    }
    ReplyBuilder& DataOffset(int offset) { return Set16(16, offset); }
    // Reads the offset back from the header so that samples land where the decoder looks for them.
    // Version 2 ignores bytes 16 and 17 and uses 256.
    std::size_t data_offset() const {
        return bytes[2] == 2 ? 256 : static_cast<std::size_t>(bytes[16] | (bytes[17] << 8));
    }
    // Copies to the current offset without growing the buffer: call DataOffset first, and keep the
    // samples within the space behind it.
    ReplyBuilder& Samples(const std::vector<std::uint8_t>& samples) {
        std::copy(samples.begin(), samples.end(), bytes.begin() + data_offset());
        return *this;
    }
};

// Repeats every 251 samples, which divides none of the row widths used here, so a pixel taken from
// a wrong row or column shows up as a wrong value. Seed 1 gives 1, 32, 63 and so on.
std::vector<std::uint8_t> Pattern(std::size_t n, int seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
    return v;
}

// The frame can be set even when ok is false: a reply refused for its version still leaves a sized
// frame.
struct Decoded {
    bool ok;
    std::unique_ptr<RawFrame> frame;
};

// The null first argument makes the decoder put its frame in out.frame, which starts empty, so no
// state carries over from an earlier frame.
Decoded Decode(const ReplyBuilder& reply, RawDecoder& decoder, const char* log = nullptr) {
    Decoded out;
    out.ok =
        DecodeImageReply(nullptr, out.frame, reply.bytes.data(), reply.bytes.size(), decoder, log);
    return out;
}

// Rows are packed at the frame's own width, so the index uses that and not the width of the stored
// rows.
int Red(const RawFrame& f, int row, int col) {
    return f.red[row * f.width + col];
}

TEST(DecodeImageReply, TypesGiveTheirSizes) {
    struct Case {
        int type, rows, columns;
    };
    const Case cases[] = {{1, 482, 642}, {2, 242, 322}, {6, 150, 642}};
    RawDecoder decoder;
    for (const Case& c : cases) {
        ReplyBuilder reply(c.type, 3, 0);
        // The type is also the seed, so samples left from the previous case would not match.
        reply.Samples(Pattern(static_cast<std::size_t>(c.rows) * c.columns, c.type));
        Decoded d = Decode(reply, decoder);
        ASSERT_TRUE(d.ok) << c.type;
        EXPECT_EQ(d.frame->height, c.rows);
        EXPECT_EQ(d.frame->width, c.columns);
        // An uncompressed reply reports a saving of 0 percent.
        EXPECT_EQ(d.frame->compression_per, 0.0);
        EXPECT_FALSE(d.frame->darkCol);
        EXPECT_FALSE(d.frame->fpnRow);
        // The last sample of the picture lands in all three planes, x 16.
        const std::size_t last = static_cast<std::size_t>(c.rows) * c.columns - 1;
        // For type 1 this is sample 482 * 642 - 1 = 309443; a wrong row count or stride would miss
        // it.
        const int want = reply.bytes[reply.data_offset() + last] * 16;
        EXPECT_EQ(d.frame->red[last], want);
        EXPECT_EQ(d.frame->green[last], want);
        EXPECT_EQ(d.frame->blue[last], want);
    }
}

TEST(DecodeImageReply, ExplicitSizeIsCapped) {
    ReplyBuilder reply(255, 3, 0);
    // Type 255 takes its rows from byte 12 and its columns from byte 14. Each is limited
    // separately, 2000 to 1028 and 2000 to 1288, and the decode still succeeds.
    reply.Set16(12, 2000).Set16(14, 2000);
    RawDecoder decoder;
    Decoded d = Decode(reply, decoder);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.frame->height, 1028);
    EXPECT_EQ(d.frame->width, 1288);
}

TEST(DecodeImageReply, UnknownTypeOrVersionIsRejected) {
    RawDecoder decoder;
    for (int type : {0, 3, 5, 17, 254}) {
        EXPECT_FALSE(Decode(ReplyBuilder(type, 3, 0), decoder).ok) << type;
    }
    // The size follows from the type alone and is settled before the version is checked.
    for (int version : {0, 1, 6, 255}) {
        Decoded d = Decode(ReplyBuilder(2, version, 0), decoder);
        EXPECT_FALSE(d.ok) << version;
        // The frame has its size; the metadata were not looked at.
        ASSERT_TRUE(d.frame);
        EXPECT_EQ(d.frame->height, 242);
        EXPECT_EQ(d.frame->width, 322);
    }
}

TEST(DecodeImageReply, Version3Metadata) {
    // Version 5 shares this header layout with version 3 and also reads the frame mode from byte
    // 37.
    ReplyBuilder reply(2, 5, 0);
    reply.Set16(4, 0x1234).Set(6, 7).Set(7, 99);
    // Tint is stored high byte first, unlike the fields written by Set16: 1 * 256 + 0x20 = 288.
    // Byte 20 packs the gain in its top three bits and the gamma code in the low five. Byte 26
    // divides the frame rate by its value plus one, here 4.
    reply.Set(18, 1).Set(19, 0x20).Set(20, (2 << 5) | 17).Set(26, 3);
    // The saturation count is high byte first too: 1 * 256 + 2 = 258.
    reply.Set(30, 140).Set(31, 12).Set(32, 1).Set(33, 2);
    // 0x06 must come out as mode 2, so the byte is not taken over whole.
    reply.Set(36, 1).Set(37, 0x06);
    RawDecoder decoder;
    Decoded d = Decode(reply, decoder);
    ASSERT_TRUE(d.ok);
    const RawFrame& f = *d.frame;
    EXPECT_EQ(f.firmware_version, 0x1234);
    EXPECT_EQ(f.hardware_version, 7);
    EXPECT_EQ(f.serial_number, 99);
    EXPECT_EQ(f.Tint, 256 + 0x20);
    EXPECT_EQ(f.gammaCode, 17);
    EXPECT_EQ(f.gain_shift, 2);
    EXPECT_EQ(f.image_average, 140);
    EXPECT_EQ(f.top_bin_count, 12);
    EXPECT_EQ(f.saturation_count, 258);
    EXPECT_EQ(f.sensor_type, 1);
    EXPECT_EQ(f.frame_mode, 2);
    EXPECT_DOUBLE_EQ(f.frame_rate, 488.28125 / 4);
}

TEST(DecodeImageReply, FrameRateRules) {
    RawDecoder decoder;
    ReplyBuilder plain(2, 3, 0);
    // Byte 26 is 0, which means a divisor of 1 and gives the full base rate.
    EXPECT_DOUBLE_EQ(Decode(plain, decoder).frame->frame_rate, 488.28125);
    ReplyBuilder sensor2(2, 3, 0);
    // Byte 26 is still 0, so the different rate comes from the sensor type alone.
    sensor2.Set(36, 2);
    EXPECT_NEAR(Decode(sensor2, decoder).frame->frame_rate, 121.595, 1e-9);
    // Only version 5 sets the frame mode.
    ReplyBuilder v4(2, 4, 0);
    v4.Set(37, 3);
    EXPECT_EQ(Decode(v4, decoder).frame->frame_mode, 1);
}

TEST(DecodeImageReply, Version2UsesRecordKAndOffset256) {
    ReplyBuilder reply(2, 2, 0);
    // Byte 1 selects one of the nine-byte records that start at byte 5; record 3 starts at 5 + 27
    // = 32.
    const std::size_t k = 3, at = 5 + 9 * k;
    reply.Set(1, k);
    // Tint is 256 + 10 = 266, and the packed byte 41 splits into gain 1 and gamma code 9.
    reply.Set(at, 1).Set(at + 1, 10).Set(at + 2, (1 << 5) | 9).Set(at + 3, 77);
    // The saturation count is 2 * 256 + 3 = 515; the last value, 1, halves the frame rate.
    reply.Set(at + 4, 5).Set(at + 5, 2).Set(at + 6, 3).Set(at + 7, 1);
    reply.Samples(Pattern(242 * 322, 4));
    std::unique_ptr<RawFrame> current;
    // Two columns wider than the picture, so the decode can keep this frame, and with it the
    // sensor type set below.
    ASSERT_TRUE(RawFrame::Reuse(current, 242, 324));
    current->sensor_type = 9;
    RawDecoder decoder;
    ASSERT_TRUE(DecodeImageReply(nullptr, current, reply.bytes.data(), reply.bytes.size(), decoder,
                                 nullptr));
    const RawFrame& f = *current;
    // Bytes 4 to 7 are 0 in this reply, so these values are not read from where version 3 keeps
    // them.
    EXPECT_EQ(f.firmware_version, 4096);
    EXPECT_EQ(f.hardware_version, 2);
    EXPECT_EQ(f.serial_number, 0);
    EXPECT_EQ(f.sensor_type, 9);  // version 2 leaves it
    EXPECT_EQ(f.Tint, 266);
    EXPECT_EQ(f.gammaCode, 9);
    EXPECT_EQ(f.gain_shift, 1);
    EXPECT_EQ(f.image_average, 77);
    EXPECT_EQ(f.top_bin_count, 5);
    EXPECT_EQ(f.saturation_count, 515);
    EXPECT_DOUBLE_EQ(f.frame_rate, 488.28125 / 2);
    EXPECT_EQ(f.red[0], reply.bytes[256] * 16);
    // Sample 1000 is row 3, column 34 at stride 322. Had the rows kept the 324 of the earlier
    // frame, another sample would be here.
    EXPECT_EQ(f.red[1000], reply.bytes[1256] * 16);
}

TEST(DecodeImageReply, DarkColumnsAreSplitOff) {
    // Version 3, type 1 and flag 0x02: rows of 644 samples, 642 kept.
    ReplyBuilder reply(1, 3, kReplyDarkColumns);
    const std::vector<std::uint8_t> samples = Pattern(482 * 644, 1);
    reply.Samples(samples);
    RawDecoder decoder;
    Decoded d = Decode(reply, decoder);
    ASSERT_TRUE(d.ok);
    const RawFrame& f = *d.frame;
    EXPECT_EQ(f.width, 642);
    EXPECT_EQ(f.num_dark_columns, 2);
    // Dark samples are kept apart from the picture, two for each of the 482 rows.
    ASSERT_EQ(f.dark_col_capacity, 2u * 482u);
    // First, second, middle and last row, each at its first and last kept column, so that a stride
    // error which grows from row to row is caught.
    for (int row : {0, 1, 240, 481}) {
        for (int col : {0, 641}) {
            EXPECT_EQ(Red(f, row, col), samples[row * 644 + col] * 16) << row << "," << col;
        }
        // The dark samples follow the 642 kept ones in the stored row, at positions 642 and 643.
        EXPECT_EQ(f.darkCol[2 * row], samples[row * 644 + 642] * 16);
        EXPECT_EQ(f.darkCol[2 * row + 1], samples[row * 644 + 643] * 16);
    }
    // Versions 4 and 5 take the count from byte 1, whatever the flag says.
    ReplyBuilder v4(1, 4, 0);
    // The high four bits of byte 1 hold the count: 0x21 means 2 dark columns, and the low 1 must
    // not be added.
    v4.Set(1, 0x21).Samples(samples);
    Decoded d4 = Decode(v4, decoder);
    ASSERT_TRUE(d4.ok);
    EXPECT_EQ(d4.frame->num_dark_columns, 2);
    EXPECT_EQ(d4.frame->width, 642);
    EXPECT_EQ(d4.frame->darkCol[1], samples[643] * 16);
    // Three dark columns: the stored row still has two extra samples.
    ReplyBuilder v5(2, 5, 0);
    // 0x30 asks for three dark columns. The stored row is 322 + 2 = 324 samples, which leaves 324
    // - 3 = 321 for the picture.
    v5.Set(1, 0x30).DataOffset(400).Samples(Pattern(242 * 324, 2));
    Decoded d5 = Decode(v5, decoder);
    ASSERT_TRUE(d5.ok);
    EXPECT_EQ(d5.frame->width, 321);
    EXPECT_EQ(d5.frame->num_dark_columns, 3);
}

// With one dark column and 320 kept ones, the stored dark value is twice the dark sample minus the
// red sample two columns to its left, not below 0, then times 16. There is one value per row.
TEST(DecodeImageReply, SingleDarkColumnOf320WidePicture) {
    // Type 255 with 321 columns and one dark column.
    ReplyBuilder reply(255, 4, 0);
    // Four rows of 321 samples; 0x10 in byte 1 makes the last column dark.
    reply.Set16(12, 4).Set16(14, 321).Set(1, 0x10);
    std::vector<std::uint8_t> samples(4 * 321, 10);
    samples[0 * 321 + 318] = 30;  // red two columns from the end of row 0
    samples[0 * 321 + 320] = 20;  // its dark sample: 2*20 - 30 = 10
    samples[1 * 321 + 318] = 50;
    samples[1 * 321 + 320] = 20;  // 2*20 - 50 < 0: 0
    reply.Samples(samples);
    RawDecoder decoder;
    Decoded d = Decode(reply, decoder);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.frame->width, 320);
    EXPECT_EQ(d.frame->darkCol[0], 10 * 16);
    EXPECT_EQ(d.frame->darkCol[1], 0);
    // Row 2 holds 10 throughout, so the result is 20 - 10 = 10 before scaling.
    EXPECT_EQ(d.frame->darkCol[2], (2 * 10 - 10) * 16);
}

TEST(DecodeImageReply, CompressedPicture) {
    const std::vector<std::uint8_t> scene = MosaicScene(242, 322, 8);
    const std::vector<std::uint8_t> stream = EncodeRaw(scene);
    ReplyBuilder reply(2, 4, kReplyCompressed);
    // Bytes 8 to 11 give the stream length, from which the saving below is computed.
    reply.DataOffset(128).Set32(8, static_cast<std::int32_t>(stream.size()));
    std::copy(stream.begin(), stream.end(), reply.bytes.begin() + 128);
    RawDecoder decoder;
    Decoded d = Decode(reply, decoder);
    ASSERT_TRUE(d.ok);
    // The saving is in percent of the 242 * 322 = 77924 raw bytes; a stream of 38962 bytes would
    // give 50.
    EXPECT_DOUBLE_EQ(d.frame->compression_per,
                     (1.0 - static_cast<double>(stream.size()) / (242.0 * 322.0)) * 100.0);
    for (std::size_t i = 0; i < scene.size(); ++i) {
        ASSERT_EQ(d.frame->green[i], scene[i] * 16) << i;
    }
}

// The stream codes rows of 644 samples, dark ones included. They have to be decoded whole before
// the split, because each byte is coded as a difference from an earlier one.
TEST(DecodeImageReply, CompressedPictureWithDarkColumnsDecodesWholeRows) {
    const std::vector<std::uint8_t> rows = MosaicScene(482, 644, 9);
    const std::vector<std::uint8_t> stream = EncodeRaw(rows);
    ReplyBuilder reply(1, 3, kReplyCompressed | kReplyDarkColumns);
    reply.Set32(8, static_cast<std::int32_t>(stream.size()));
    std::copy(stream.begin(), stream.end(), reply.bytes.begin() + 64);
    RawDecoder decoder;
    Decoded d = Decode(reply, decoder);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.frame->width, 642);
    // The last kept and the last dark sample of the last row are right only if the entire stream
    // was decoded at width 644.
    EXPECT_EQ(Red(*d.frame, 481, 641), rows[481 * 644 + 641] * 16);
    EXPECT_EQ(d.frame->darkCol[2 * 481 + 1], rows[481 * 644 + 643] * 16);
}

TEST(DecodeImageReply, NoiseRowForms) {
    RawDecoder decoder;
    // Plain form, versions 2..4: after height x width samples.
    ReplyBuilder v4(2, 4, kReplyNoiseRow);
    // 64 + 77924 = 77988, the first byte behind the picture.
    const std::size_t after = 64 + 242 * 322;
    for (int i = 0; i < 322; ++i) v4.Set(after + i, i % 200);
    Decoded d4 = Decode(v4, decoder);
    ASSERT_TRUE(d4.ok);
    ASSERT_TRUE(d4.frame->fpnRow);
    EXPECT_EQ(d4.frame->fpnRow[0], 0);
    // 321 % 200 = 121, so the last entry is 1936.
    EXPECT_EQ(d4.frame->fpnRow[321], (321 % 200) * 16);
    // Version 5: just before the pixel data, over the widened width.
    ReplyBuilder v5(2, 5, kReplyNoiseRow | kReplyDarkColumns);
    // 0x20 widens the row to 324, so it occupies bytes 676 to 999, directly in front of the pixel
    // data at 1000.
    v5.Set(1, 0x20).DataOffset(1000);
    for (int i = 0; i < 324; ++i) v5.Set(1000 - 324 + i, 1 + i % 100);
    Decoded d5 = Decode(v5, decoder);
    ASSERT_TRUE(d5.ok);
    EXPECT_EQ(d5.frame->fpnRow[0], 16);
    EXPECT_EQ(d5.frame->fpnRow[323], (1 + 323 % 100) * 16);
    // Compact form in the header: even = 16*floor((q0+q2)/2), odd = 16*(q1/4 + q3/2 + q5/4).
    ReplyBuilder compact(2, 3, kReplyNoiseRow | kReplyCompactNoiseRow);
    // The compact row starts at byte 41 and takes two bytes per column, so the pixel data are
    // moved behind it.
    compact.DataOffset(41 + 2 * 322 + 2);
    compact.Set(41, 10).Set(42, 9).Set(43, 13).Set(44, 7).Set(45, 0).Set(46, 8);
    Decoded dc = Decode(compact, decoder);
    ASSERT_TRUE(dc.ok);
    // (10 + 13) / 2 is 11.5, rounded down to 11.
    EXPECT_EQ(dc.frame->fpnRow[0], 16 * 11);
    // Each term is rounded down before adding: 9/4 = 2, 7/2 = 3 and 8/4 = 2 make 7. Rounding once
    // would start from 7.75.
    EXPECT_EQ(dc.frame->fpnRow[1], 16 * (2 + 3 + 2));
    // Without the flag the row is released.
    Decoded none = Decode(ReplyBuilder(2, 3, 0), decoder);
    EXPECT_FALSE(none.frame->fpnRow);
}

TEST(DecodeImageReply, PatchFrame) {
    ReplyBuilder reply(16, 3, 0);
    reply.DataOffset(100);
    // Patch 0: from offset 0, row pitch 320, to (5, 5); patch 5: from 20480, pitch 192.
    for (int row = 0; row < 64; ++row) {
        for (int col = 0; col < 64; ++col) {
            reply.Set(100 + row * 320 + col, (row + col) % 256);
            // 20480 is 64 * 320, the end of 64 rows at the first pitch. The values count down
            // here, so the two patches cannot be mistaken for each other.
            reply.Set(100 + 20480 + row * 192 + col, 200 - row);
        }
    }
    RawDecoder decoder;
    Decoded d = Decode(reply, decoder);
    ASSERT_TRUE(d.ok);
    const RawFrame& f = *d.frame;
    EXPECT_EQ(f.width, 642);
    EXPECT_EQ(Red(f, 5, 5), 0);
    EXPECT_EQ(Red(f, 5 + 10, 5 + 20), 30 * 16);
    // The far corner of patch 0 holds 63 + 63 = 126. Blue is checked as well, since a patch fills
    // the other planes too.
    EXPECT_EQ(f.blue[(5 + 63) * 642 + 5 + 63], 126 * 16);
    // Patch 5 has its corner at row 209, column 25; its row 7 holds 193.
    EXPECT_EQ(Red(f, 209 + 7, 25 + 3), (200 - 7) * 16);
    EXPECT_EQ(Red(f, 0, 0), 0);  // outside the patches of a new frame
    // With dark columns the widened width stays.
    ReplyBuilder dark(16, 3, kReplyDarkColumns);
    EXPECT_TRUE(Decode(dark, decoder).ok);
    // 642 + 2: the dark columns are not split off as they are for the other types.
    EXPECT_EQ(Decode(dark, decoder).frame->width, 644);
}

TEST(DecodeImageReply, AncillaryLog) {
    ReplyBuilder reply(2, 3, kReplyAncillaryLog);
    reply.Set(1, 4).Set(4, 9);
    // In this reply bytes 8 to 11 hold the offset of the first log record instead of a stream
    // length.
    reply.Set32(8, 5000);
    // Two settling records, then an index of 0.
    const int rec[] = {3, 1, 0x10, (1 << 5) | 12, 90, 7, 1, 2, 5, 4};
    // A record is ten bytes and begins with its index, so the next one starts at 5010 and the
    // ending 0 is at 5020.
    for (int i = 0; i < 10; ++i) reply.Set(5000 + i, rec[i]);
    reply.Set(5010, 4);
    reply.Set(5020, 0);
    // The final record at 27..35.
    const int end[] = {0, 50, 16, 100, 3, 0, 9, 0, 1};
    // The final record has no index and shares bytes 30 to 33 with the ordinary metadata, so the
    // average must be 100 in both.
    for (int i = 0; i < 9; ++i) reply.Set(27 + i, end[i]);
    // These fields feed the last line of the log, separately from the final record.
    reply.Set(18, 0).Set(19, 50).Set(20, 16).Set(26, 1).Set(30, 100);
    const std::string path = testing::TempDir() + "/ancillary.txt";
    RawDecoder decoder;
    ASSERT_TRUE(Decode(reply, decoder, path.c_str()).ok);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The whole text is compared, so spacing and number format count. In record 3 the rate is
    // 488.28125 / 5, printed with six significant digits, and the second Tint is 272 * 8 + 5 =
    // 2181.
    EXPECT_EQ(text.str(),
              "IMAGE_SIZE: 2   SETTLE_TIME: 4   VERSION: 3   RESERVED: 8  4 9\n"
              "3: Tint=272  gamma=12  gain=1  fps=97.6562  ave=90  top_bin=7  sat_count=258  "
              "Tint=2181 0x885  Config=0x1\n"
              "4: Tint=0  gamma=0  gain=0  fps=488.281  ave=0  top_bin=0  sat_count=0  Tint=0 "
              "0x0  Config=0x0\n"
              "end: Tint=50  gamma=16  gain=0  fps=244.141  ave=100  top_bin=3  sat_count=9  "
              "Tint=400 0x190  Config=0x0\n"
              "gammaCode=16 Tint=50 image_ave=100 gain=0 fps=244.141\n");
    std::remove(path.c_str());
}

TEST(DecodeImageReply, AncillaryChainOutsideTheReplyEndsTheLog) {
    RawDecoder decoder;
    const std::string path = testing::TempDir() + "/ancillary_bad.txt";
    // A negative offset, one with only 5 bytes left for a ten-byte record, and the largest 32-bit
    // value, to which nothing can be added without overflow.
    for (std::int32_t start : {-10, static_cast<std::int32_t>(kReplyBufferSize) - 5, 0x7FFFFFFF}) {
        ReplyBuilder reply(2, 3, kReplyAncillaryLog);
        reply.Set32(8, start);
        ASSERT_TRUE(Decode(reply, decoder, path.c_str()).ok) << start;
        std::ifstream in(path);
        std::string first, second;
        std::getline(in, first);
        std::getline(in, second);
        // No record line comes between the heading and the final record, and the picture still
        // decodes.
        EXPECT_EQ(second.rfind("end: ", 0), 0u) << start;
    }
    // A chain of non-zero indices that runs to the end of the buffer stops there.
    ReplyBuilder full(2, 3, kReplyAncillaryLog);
    full.Set32(8, 100000);
    // Byte 100000 lies behind the picture, which ends at 77988. Every index read from here is 1,
    // so no 0 ends the chain.
    std::fill(full.bytes.begin() + 100000, full.bytes.end(), 1);
    EXPECT_TRUE(Decode(full, decoder, path.c_str()).ok);
    std::remove(path.c_str());
}

// Each reply must be refused with a false result. Several set the offset to 0xFFFF, the largest
// that 16 bits hold, and size the buffer to match.
TEST(DecodeImageReply, HostileHeadersFailCleanly) {
    struct Case {
        const char* name;
        ReplyBuilder reply;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, ReplyBuilder r) { cases.push_back({name, std::move(r)}); };
    const int end = static_cast<int>(kReplyBufferSize);
    {
        ReplyBuilder r(255, 3, 0);
        r.Set16(12, 1028).Set16(14, 1288).DataOffset(0xFFFF);
        r.bytes.resize(0xFFFF + 1028 * 1288 - 1);  // one sample short
        add("uncompressed data past the end", r);
    }
    {
        ReplyBuilder r(255, 3, 0);
        r.Set16(12, 0).Set16(14, 100);
        add("zero rows", r);
    }
    {
        ReplyBuilder r(255, 4, 0);
        // Three dark columns out of three would leave a picture of width 0.
        r.Set16(12, 10).Set16(14, 3).Set(1, 0x30);
        add("dark columns not below the columns", r);
    }
    {
        ReplyBuilder r(1, 4, kReplyNoiseRow);
        r.DataOffset(0xFFFF);
        // The picture itself fits; the noise row behind it lacks its last byte.
        r.bytes.resize(0xFFFF + 482 * 642 + 641);  // the row needs 642 bytes
        add("noise row after the data, outside", r);
    }
    {
        ReplyBuilder r(1, 5, kReplyNoiseRow);
        // Version 5 puts the row before the data, and 100 - 642 is negative.
        r.DataOffset(100);
        add("version 5 noise row before the reply", r);
    }
    {
        ReplyBuilder r(255, 3, kReplyNoiseRow | kReplyCompactNoiseRow);
        r.Set16(12, 4).Set16(14, 1288);
        r.bytes.resize(41 + 2 * 1288);  // a short reply: the compact row's last group is missing
        add("compact noise row past the reply", r);
    }
    {
        // Version 2 does not accept the compact form.
        ReplyBuilder r(2, 2, kReplyNoiseRow | kReplyCompactNoiseRow);
        add("version 2 compact noise row", r);
    }
    {
        ReplyBuilder r(16, 3, 0);
        r.DataOffset(0xFFFF);
        // Patches 0 and 5 would end 20224 and 32640 bytes after the offset, within the 40000, so
        // another patch has to be the one that fails.
        r.bytes.resize(0xFFFF + 40000);
        add("patches past the reply", r);
    }
    {
        ReplyBuilder r(1, 3, kReplyCompressed);
        r.DataOffset(0xFFFF);
        r.bytes.resize(0xFFFF + 1000);
        std::fill(r.bytes.begin() + 0xFFFF, r.bytes.end(), 0x5A);
        add("compressed stream longer than the reply", r);
    }
    {
        ReplyBuilder r(1, 3, kReplyCompressed);
        r.DataOffset(end - 1 > 0xFFFF ? 0xFFFF : end - 1);
        // The offset now equals the reply size, which leaves no byte of stream.
        r.bytes.resize(0xFFFF);
        add("compressed data offset at the end", r);
    }
    {
        ReplyBuilder r(2, 2, 0);
        // Record 255 would start at 5 + 9 * 255 = 2300, beyond the 1000 bytes.
        r.Set(1, 255);
        r.bytes.resize(1000);
        add("version 2 record outside a short reply", r);
    }
    {
        ReplyBuilder r(2, 3, 0);
        r.bytes.resize(30);
        add("reply shorter than a header", r);
    }
    RawDecoder decoder;
    for (Case& c : cases) {
        std::unique_ptr<RawFrame> current;
        EXPECT_FALSE(DecodeImageReply(nullptr, current, c.reply.bytes.data(), c.reply.bytes.size(),
                                      decoder, nullptr))
            << c.name;
    }
}

TEST(DecodeImageReply, FrameIsReusedOrReplaced) {
    RawDecoder decoder;
    std::unique_ptr<RawFrame> current;
    ReplyBuilder big(1, 3, 0);
    ASSERT_TRUE(
        DecodeImageReply(nullptr, current, big.bytes.data(), big.bytes.size(), decoder, nullptr));
    RawFrame* first = current.get();
    current->pre_gain = 2.5;  // not set by a decode: shows the frame was kept
    ReplyBuilder small(2, 3, 0);
    small.Samples(Pattern(242 * 322, 5));
    ASSERT_TRUE(DecodeImageReply(nullptr, current, small.bytes.data(), small.bytes.size(), decoder,
                                 nullptr));
    // The smaller picture fits in the storage of the first, so the same object is kept and only
    // its size changes.
    EXPECT_EQ(current.get(), first);
    EXPECT_EQ(current->pre_gain, 2.5);
    EXPECT_EQ(current->width, 322);
    EXPECT_EQ(current->red[322], small.bytes[64 + 322] * 16);  // row 1 at stride 322
    ReplyBuilder larger(255, 3, 0);
    // 600 * 800 = 480000 samples exceed the 309444 of the first frame, so it has to be replaced.
    larger.Set16(12, 600).Set16(14, 800);
    ASSERT_TRUE(DecodeImageReply(nullptr, current, larger.bytes.data(), larger.bytes.size(),
                                 decoder, nullptr));
    EXPECT_EQ(current->height, 600);
    EXPECT_EQ(current->width, 800);
    EXPECT_EQ(current->pre_gain, 1.0);  // a new frame
    // A frame of the caller's is filled instead, and grown when too small.
    RawFrame own(10, 10);
    std::unique_ptr<RawFrame> untouched;
    ASSERT_TRUE(
        DecodeImageReply(&own, untouched, big.bytes.data(), big.bytes.size(), decoder, nullptr));
    // When the caller passes a frame, the second argument is left empty.
    EXPECT_FALSE(untouched);
    EXPECT_EQ(own.height, 482);
    EXPECT_EQ(own.width, 642);
}

}  // namespace
