// The crop-window stages run in one sweep down the rows unless stage pictures are
// written; then they run one after another over the whole window. Both must give
// the same planes and the same report for every switch and window size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imaging/correction_settings.h"
#include "imaging/pipeline.h"
#include "imaging/raw_frame.h"
#include "tests/pipeline/scenes.h"

namespace fs = std::filesystem;

namespace {

// Stage pictures land in a fresh temporary folder, the current directory meanwhile.
class WindowSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        old_ = fs::current_path();
        dir_ = fs::temp_directory_path() / ("pipeline-window-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    fs::path old_, dir_;
};

struct Variant {
    const char* name;
    std::function<void(CorrectionSettings&)> change;
};

std::vector<int32_t> PlanesOf(const RawFrame& frame) {
    const size_t n = static_cast<size_t>(frame.height) * frame.width;
    std::vector<int32_t> all;
    for (const int* plane : {frame.red.get(), frame.green.get(), frame.blue.get()})
        all.insert(all.end(), plane, plane + n);
    return all;
}

}  // namespace

TEST_F(WindowSweep, SameValuesAsTheStagesOneAfterAnother) {
    const std::vector<Variant> variants = {
        {"defaults", [](CorrectionSettings&) {}},
        {"no exposure control", [](CorrectionSettings& s) { s.exposure_control = 0; }},
        {"no matrix", [](CorrectionSettings& s) { s.matrix = 0; }},
        {"no final star killer", [](CorrectionSettings& s) { s.star_killer_final = 0; }},
        {"no sharpening", [](CorrectionSettings& s) { s.sharpen = 0; }},
        {"only the exposure",
         [](CorrectionSettings& s) { s.matrix = s.star_killer_final = s.sharpen = 0; }},
        {"strong sharpening and matrix",
         [](CorrectionSettings& s) {
             s.sharpen_log = 0.5;
             s.sharpen_3pt = 3;
             s.matrix_rows[0][1] = -40;
             s.matrix_rows[2][0] = 25;
         }},
    };
    struct Size {
        int height, width;
        bool every_variant;
    };
    // Full window (its stage pictures are large: the defaults only), the smaller one,
    // and windows too low or narrow for the 7 x 7 and 3 x 3 sharpening windows.
    const Size sizes[] = {{482, 642, false}, {242, 322, true}, {12, 30, true},
                          {6, 9, true},      {4, 5, true},     {2, 3, true}};
    const scenes::Kind kinds[] = {scenes::Kind::Chart, scenes::Kind::Dark};
    for (const Size size : sizes) {
        for (const scenes::Kind kind : kinds) {
            for (const Variant& variant : variants) {
                if (!size.every_variant && &variant != &variants.front()) continue;
                SCOPED_TRACE(std::string(variant.name) + " at " + std::to_string(size.width) + "x" +
                             std::to_string(size.height) +
                             (kind == scenes::Kind::Dark ? " dark" : " chart"));
                auto stepwise = scenes::Make(size.height, size.width, kind, 11);
                auto sweep = scenes::Make(size.height, size.width, kind, 11);
                ASSERT_TRUE(stepwise && sweep);
                CorrectionSettings with_pictures, without;
                variant.change(with_pictures);
                variant.change(without);
                with_pictures.write_temp_files = 1;
                without.write_temp_files = 2;  // any value but 1 writes no pictures
                PipelineWorkspace a, b;
                ProcessFrame(*stepwise, with_pictures, a);
                ProcessFrame(*sweep, without, b);
                EXPECT_EQ(PlanesOf(*stepwise), PlanesOf(*sweep));
                EXPECT_STREQ(a.report(), b.report());
                EXPECT_EQ(stepwise->gammaCode, sweep->gammaCode);
            }
        }
    }
}
