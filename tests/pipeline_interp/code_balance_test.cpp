// White balance measured on a code mosaic row by row against the balance over
// planes that hold the codes: the same planes, gains and report, for tables whose
// sums along a row fit in 32 bits and for tables whose sums need 64. The scene's
// extreme codes make some blocks wait for the frame's largest code.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/white_balance.h"
#include "tests/pipeline/planes_fixture.h"
#include "tests/pipeline_interp/code_mosaic_scene.h"

using namespace pipeline;

TEST(CodeMosaicBalance, SameAsBalancingPlanesOfCodes) {
    const std::pair<int, int> sizes[] = {{5, 5}, {24, 41}, {60, 90}};
    // Rising tables: their top times the samples of a row below 2^31, or above it.
    const int32_t tops[] = {9000, 1 << 20, 1 << 27, 2000000000};
    uint32_t seed = 7;
    for (auto [h, w] : sizes) {
        for (int32_t top : tops) {
            std::vector<int> lut(4096);
            for (int x = 0; x < 4096; ++x)
                lut[x] = static_cast<int>(int64_t{top} * x / 4095 - (top > 9000 ? 0 : 300));
            if (!CodeMosaicBalance::Exact(h, w, lut.data())) continue;
            const std::vector<int32_t> codes = SceneCodes(h, w, ++seed);
            for (int gain_shift : {0, 1}) {
                TestPlanes expected(h, w, 0);
                int32_t largest_code = 0;
                for (size_t i = 0; i < codes.size(); ++i) {
                    expected.r[i] = expected.b[i] = CodeOfRedBlue(codes[i]);
                    expected.g[i] = CodeOfGreen(codes[i]);
                    largest_code =
                        std::max({largest_code, CodeOfRedBlue(codes[i]), CodeOfGreen(codes[i])});
                }
                std::array<int64_t, 3 * 256> histogram{};
                std::array<int32_t, 3 * 4096> tables{};
                TestDiag expected_report;
                const WhiteBalanceGains want = BalanceWhiteAutoLinearising(
                    expected.view(), lut.data(), gain_shift, false, histogram, tables,
                    expected_report.diag, std::max(0, lut[largest_code]));

                TestPlanes got(h, w, -1);
                std::vector<int32_t> pending(CodeMosaicBalance::PendingRoom(h, w));
                TestDiag report;
                CodeMosaicBalance balance(got.view(), codes.data(), lut.data(), tables,
                                          pending.data());
                for (int r = 0; r < h; ++r)
                    balance.Row(r, codes.data() + static_cast<size_t>(r) * w);
                const WhiteBalanceGains gains =
                    balance.Finish(gain_shift, histogram, tables, report.diag);
                const std::string at = std::to_string(h) + "x" + std::to_string(w) + " top " +
                                       std::to_string(top) + " shift " + std::to_string(gain_shift);
                EXPECT_EQ(gains.red, want.red) << at;
                EXPECT_EQ(gains.green, want.green) << at;
                EXPECT_EQ(gains.blue, want.blue) << at;
                EXPECT_EQ(got.r, expected.r) << at;
                EXPECT_EQ(got.g, expected.g) << at;
                EXPECT_EQ(got.b, expected.b) << at;
                EXPECT_EQ(report.text(), expected_report.text()) << at;
            }
        }
    }
}
