// Sharpening of pictures whose rows alternate between 12-bit colours and colours far
// past them (up to the int range, where the luminance needs 64 bits and the ratios
// saturate): each row takes its own form, and the values stay those pinned here.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "imaging/colour_matrix_sharpen.h"
#include "imaging/pipeline_types.h"
#include "tests/pipeline_window/row_picture.h"

using namespace pipeline;

namespace {

using row_picture::Picture;

// Every third row spans -span..span, the others 0..4095 (rough noise, so the kernels
// see edges too).
Picture Generate(int height, int width, int64_t span, uint32_t seed) {
    return row_picture::Generate(height, width, seed, [span](uint32_t random, int row) {
        const bool wide = row % 3 == 1;
        const int64_t range = wide ? 2 * span + 1 : 4096;
        const int64_t low = wide ? -span : 0;
        return static_cast<int32_t>(low + (random >> 8) % range);
    });
}

uint64_t Fingerprint(const Picture& p) {
    uint64_t h = 1469598103934665603ull;
    for (const std::vector<int32_t>* plane : {&p.red, &p.green, &p.blue})
        for (const int32_t v : *plane) {
            h ^= static_cast<uint32_t>(v);
            h *= 1099511628211ull;
        }
    return h;
}

}  // namespace

TEST(SharpenWideRows, EachRowTakesItsOwnForm) {
    struct Case {
        bool log;
        double amount;
        int64_t span;
        uint64_t expected;
    } cases[] = {
        {true, 0.008, int64_t{1} << 28, 0xc23f10273b0a164f},
        {true, 0.008, INT32_MAX, 0x29ffdc59d9115690},
        {true, -0.4, int64_t{1} << 27, 0x182fc83aca9134b3},
        {false, 0.2, int64_t{1} << 28, 0xd52a9ae8f5b0dc6c},
        {false, 0.2, INT32_MAX, 0x8e197bd723b09e76},
        {false, -1.5, int64_t{1} << 27, 0x2fcfb0e051e4a124},
        {true, 0.3, (int64_t{1} << 27) - 1, 0xa563cb2db3ddf093},
        {false, 0.7, (int64_t{1} << 27) - 1, 0xbd430fd7c173d930},
    };
    uint32_t seed = 7;
    for (const Case& c : cases) {
        Picture p = Generate(19, 37, c.span, ++seed);
        SharpenScratch scratch;
        char text[256];
        DiagText diag(text, sizeof text);
        if (c.log)
            SharpenLog(p.view(), c.amount, scratch, diag);
        else
            Sharpen3Point(p.view(), c.amount, scratch, diag);
        EXPECT_EQ(Fingerprint(p), c.expected) << (c.log ? "log " : "3pt ") << c.amount;
    }
}

// Three-point sharpening of 12-bit rows with hard edges: beside them the sharpened
// luminance turns negative while staying within 4096 of the luminance, and the
// ratio's quotients, left unlimited by the pass, truncate toward zero.
TEST(SharpenWideRows, NegativeRatiosOfTwelveBitRows) {
    const struct {
        double amount;
        uint64_t expected;
    } cases[] = {{0.2, 0x1e19224142db6bdc}, {0.3, 0x788f5ed33e872384}, {0.45, 0x309c402acd9da866}};
    uint32_t seed = 90;
    for (const auto& c : cases) {
        Picture p = row_picture::Generate(23, 41, ++seed, [](uint32_t random, int) {
            const uint32_t pick = random >> 29;
            return pick < 3 ? 0 : pick < 6 ? 4095 : static_cast<int32_t>((random >> 8) % 4096);
        });
        SharpenScratch scratch;
        char text[256];
        DiagText diag(text, sizeof text);
        Sharpen3Point(p.view(), c.amount, scratch, diag);
        int negative = 0;
        for (const std::vector<int32_t>* plane : {&p.red, &p.green, &p.blue})
            for (const int32_t v : *plane) negative += v < 0;
        EXPECT_GT(negative, 0) << c.amount;
        EXPECT_EQ(Fingerprint(p), c.expected) << c.amount;
    }
}
