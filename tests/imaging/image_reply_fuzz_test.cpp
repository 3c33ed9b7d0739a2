// Mutated image replies: whatever the header and data say, a decode either
// fails or leaves a frame whose size fits its planes, and it never reads or
// writes outside its buffers (the sanitizer builds check the latter).

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/image_reply.h"
#include "imaging/raw_encoder.h"
#include "test_scenes.h"

namespace {

// A valid reply of a small picture, compressed or plain, in a buffer exactly as
// long as the reply: reads past it are reads past the buffer.
std::vector<std::uint8_t> SeedReply(std::mt19937& rng, bool compressed) {
    const int rows = 20 + static_cast<int>(rng() % 40);
    const int columns = 20 + static_cast<int>(rng() % 60);
    const std::vector<std::uint8_t> samples = MosaicScene(rows, columns, rng());
    std::vector<std::uint8_t> data = compressed ? EncodeRaw(samples) : samples;
    std::vector<std::uint8_t> reply(64 + data.size() + 16, 0);
    reply[0] = 255;
    reply[2] = static_cast<std::uint8_t>(3 + rng() % 3);
    reply[3] = compressed ? kReplyCompressed : 0;
    reply[8] = static_cast<std::uint8_t>(data.size());
    reply[9] = static_cast<std::uint8_t>(data.size() >> 8);
    reply[12] = static_cast<std::uint8_t>(rows);
    reply[14] = static_cast<std::uint8_t>(columns);
    reply[16] = 64;
    std::copy(data.begin(), data.end(), reply.begin() + 64);
    return reply;
}

void Mutate(std::mt19937& rng, std::vector<std::uint8_t>& reply) {
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
        const std::uint32_t what = rng() % 4;
        if (what == 0) {
            // Header bytes, where the offsets and sizes live.
            reply[rng() % 41] = static_cast<std::uint8_t>(rng());
        } else if (what == 1) {
            reply[rng() % reply.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        } else if (what == 2) {
            // Flags and the image type, with the values that matter most.
            static const std::uint8_t kTypes[] = {1, 2, 6, 16, 255};
            reply[0] = kTypes[rng() % 5];
            reply[3] = static_cast<std::uint8_t>(rng() & 0x3B);
        } else if (reply.size() > 64) {
            reply.resize(41 + rng() % (reply.size() - 41));  // cut short
        }
    }
}

TEST(ImageReplyFuzz, MutatedRepliesNeverLeaveABrokenFrame) {
    std::mt19937 rng(20240611);
    RawDecoder decoder;
    std::unique_ptr<RawFrame> current;
    const std::string log = testing::TempDir() + "/ancillary_fuzz.txt";
    int decoded = 0;
    for (int i = 0; i < 1500; ++i) {
        std::vector<std::uint8_t> reply = SeedReply(rng, i % 2 == 0);
        if (i % 10 != 0) Mutate(rng, reply);
        if (!DecodeImageReply(nullptr, current, reply.data(), reply.size(), decoder, log.c_str())) {
            continue;
        }
        ++decoded;
        const RawFrame& f = *current;
        ASSERT_GT(f.height, 0) << i;
        ASSERT_GT(f.width, 0) << i;
        ASSERT_LE(static_cast<std::size_t>(f.height) * static_cast<std::size_t>(f.width),
                  f.plane_capacity())
            << i;
        ASSERT_LE(static_cast<std::size_t>(f.num_dark_columns) * f.height, f.dark_col_capacity)
            << i;
    }
    // The unmutated replies decode: the loop exercises the success path too.
    EXPECT_GE(decoded, 150);
    std::remove(log.c_str());
}

}  // namespace
