// The exposure's tone-table indices: the factor times the value, truncated, limited
// to 0..4095, whether the factor takes the integer form or the double one.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imaging/exposure_tone.h"

using namespace pipeline;

TEST(ExposureIndices, EveryFactorFormGivesTheTruncatedProduct) {
    // Short binary fractions as the search makes them (some too fine or too large
    // for the integer form), and factors that are no binary fraction at all.
    const double factors[] = {1.0,       2.0,     0.5,         0.75,    0.5625,
                              0x1p-12,   0x1p-20, 3 * 0x1p-25, 0x1p-30, 0x1p-40,
                              1.0 / 3.0, 0.1,     7.3,         1e-12,   1 + 0x1p-29};
    std::vector<int32_t> values = {INT32_MIN,     -4096,    -1,   0,      1,    2,    3,    4095,
                                   4096,          8191,     8192, 100000, 5461, 5460, 5459, 1 << 24,
                                   (1 << 30) + 7, INT32_MAX};
    for (int64_t v = 1; v < INT32_MAX; v += v / 2 + 1) values.push_back(static_cast<int32_t>(v));
    for (const double f : factors) {
        ExposureScratch scratch;
        ExposureIndexer indexer(f, scratch);
        // Values near the point where the product reaches 4095.
        std::vector<int32_t> input = values;
        const double edge = std::floor(4095.0 / f);
        for (int d = -2; d <= 2; ++d)
            if (edge + d > 0 && edge + d < INT32_MAX)
                input.push_back(static_cast<int32_t>(edge + d));
        std::vector<int32_t> out(input.size());
        indexer.Index(input.data(), out.data(), input.size());
        uint32_t counted = 0;
        for (size_t i = 0; i < input.size(); ++i) {
            const double product = f * static_cast<double>(input[i]);
            const int32_t expected =
                product <= 0 ? 0 : (product >= 4095 ? 4095 : static_cast<int32_t>(product));
            EXPECT_EQ(out[i], expected) << "factor " << f << " value " << input[i];
        }
        for (const auto& table : scratch.counts)
            for (const uint32_t c : table) counted += c;
        EXPECT_EQ(counted, input.size());
    }
}
