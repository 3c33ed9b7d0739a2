// The exposure's index counts stay exact past what one 16-bit count table holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imaging/exposure_tone.h"

using namespace pipeline;

namespace {

// Indexes `values` in uneven pieces, then checks the levels the table reports
// against the looked-up values themselves.
void CheckLevels(const std::vector<int32_t>& values) {
    ExposureScratch scratch;
    BuildToneTable(90, scratch.tone);
    ExposureIndexer indexer(1.0, scratch);
    std::vector<int32_t> indices(values.size());
    size_t at = 0;
    for (size_t piece = 1; at < values.size(); piece = piece * 3 + 7) {
        const size_t len = std::min(piece, values.size() - at);
        indexer.Index(values.data() + at, indices.data() + at, len);
        at += len;
    }
    const ExposureLevels levels = ExposureTable(scratch, values.size() / 3);
    int64_t sum = 0, largest = 0;
    for (const int32_t i : indices) {
        sum += scratch.map[static_cast<size_t>(i)];
        largest = std::max<int64_t>(largest, std::abs(scratch.map[static_cast<size_t>(i)]));
    }
    EXPECT_EQ(levels.sum, sum);
    EXPECT_EQ(levels.largest_magnitude, largest);
}

}  // namespace

TEST(ExposureCounts, OneLevelCountedFarPastSixteenBits) {
    CheckLevels(std::vector<int32_t>(3 * 400000, 1000));
}

TEST(ExposureCounts, EveryLevelCountedFarPastSixteenBits) {
    std::vector<int32_t> values(3 * 333335);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int32_t>((i * 7) % 4096) - (i % 1000 == 0 ? 5000 : 0);
    CheckLevels(values);
}
