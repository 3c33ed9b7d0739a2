// The whole pipeline against the plain model of its stages, run in the driver's
// order under the same switches: every value of the finished main planes, the
// report and the white balance gains written back must agree, on the scenes whose
// pictures are pinned and on a few more settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include "imaging/correction_settings.h"
#include "imaging/pipeline.h"
#include "imaging/raw_frame.h"
#include "tests/pipeline/planes_fixture.h"
#include "tests/pipeline/scenes.h"
#include "tests/pipeline_reference/driver_reference.h"
#include "tests/pipeline_reference/expect_planes.h"

namespace {

struct Variant {
    const char* name;
    void (*set)(CorrectionSettings&, RawFrame&);
};

void ExpectSameAsModel(const char* name, int h, int w, scenes::Kind kind, uint32_t seed,
                       void (*set)(CorrectionSettings&, RawFrame&)) {
    SCOPED_TRACE(name);
    auto frame = scenes::Make(h, w, kind, seed);
    ASSERT_NE(frame, nullptr);
    CorrectionSettings settings;
    set(settings, *frame);
    const reference::PipelineRun model = reference::ProcessFrame(*frame, settings);
    PipelineWorkspace ws;
    ProcessFrame(*frame, settings, ws);
    reference::ExpectPlanes("main planes", model.planes, frame->red.get(), frame->green.get(),
                            frame->blue.get());
    EXPECT_EQ(ws.report(), model.report);
    EXPECT_EQ(settings.wb_red, model.gains.red);
    EXPECT_EQ(settings.wb_green, model.gains.green);
    EXPECT_EQ(settings.wb_blue, model.gains.blue);
}

}  // namespace

TEST(PipelineModel, PinnedScenesGiveTheModelsValues) {
    for (const scenes::PinnedCase& c : scenes::kPinnedCases)
        ExpectSameAsModel(c.name, c.h, c.w, c.kind, 42, c.set);
}

// Settings that take the driver's other paths: switches off, values other than 1,
// other exposures, a frame without a response record.
TEST(PipelineModel, OtherPathsGiveTheModelsValues) {
    const Variant variants[] = {
        {"no crosstalk", [](CorrectionSettings& s, RawFrame&) { s.noise_crosstalk = 0; }},
        {"no frame filter, no picnic",
         [](CorrectionSettings& s, RawFrame&) {
             s.noise_frame_filter = 0;
             s.noise_picnic = 0;
         }},
        {"pre-gain 2, no row/column noise, no star killers",
         [](CorrectionSettings& s, RawFrame&) {
             s.noise_pre_gain = 2;
             s.noise_row_column = 0;
             s.noise_star_killer_raw = 0;
             s.star_killer_final = 0;
         }},
        {"no exposure control, no sharpening",
         [](CorrectionSettings& s, RawFrame&) {
             s.exposure_control = 0;
             s.sharpen = 0;
         }},
        {"gain 4x at 7.5 fps, strong picnic",
         [](CorrectionSettings& s, RawFrame& f) {
             f.gain_shift = 2;
             f.frame_rate = 7.5;
             s.picnic_strength = -0.8;
         }},
        {"no response record", [](CorrectionSettings&, RawFrame& f) { f.gammaCode = 4; }},
    };
    for (const Variant& v : variants) {
        ExpectSameAsModel(v.name, 482, 642, scenes::Kind::Chart, 7, v.set);
        ExpectSameAsModel(v.name, 242, 322, scenes::Kind::Dark, 8, v.set);
    }
}

// With stage pictures the driver runs every stage on its own, none fused, and
// writes a picture after each (into a temporary folder here).
TEST(PipelineModel, StagesOneByOneGiveTheModelsValues) {
    namespace fs = std::filesystem;
    const fs::path old = fs::current_path();
    const fs::path dir = fs::temp_directory_path() / ("pipeline-model-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::current_path(dir);
    const auto stage_pictures = [](CorrectionSettings& s, RawFrame&) { s.write_temp_files = 1; };
    ExpectSameAsModel("stage pictures", 482, 642, scenes::Kind::Chart, 5, stage_pictures);
    ExpectSameAsModel("stage pictures", 242, 322, scenes::Kind::Gradient, 6, stage_pictures);
    EXPECT_TRUE(fs::exists("done_sharp.bmp"));
    fs::current_path(old);
    fs::remove_all(dir);
}
