// The colour-domain stages against the plain model in colour_reference.cpp: every
// value of every plane and the report text must be equal on generated scenes.
#include "tests/pipeline_reference/colour_reference.h"
#include "tests/pipeline_reference/driver_reference.h"
#include "tests/pipeline_reference/expect_planes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "imaging/colour_matrix_sharpen.h"
#include "imaging/correction_settings.h"
#include "imaging/exposure_tone.h"
#include "imaging/interpolation.h"
#include "imaging/pipeline.h"
#include "imaging/raw_frame.h"
#include "imaging/sensor_response.h"

namespace {

// The kind settles both how Make fills the planes and how it reads lo and hi. Mosaic and Edges put
// one value into the three planes of a pixel, while Random, Gradient and HotPixels let the planes
// differ.
enum class Kind {
    Random,     // each plane its own uniform values in lo..hi
    Mosaic,     // one uniform value per pixel in all three planes, as a decoded mosaic
    Gradient,   // smooth ramps, a different direction in each plane
    Flat,       // every value lo
    Edges,      // lo and hi on either side of a vertical, a horizontal and a diagonal edge
    HotPixels,  // a gradient from lo to hi / 8 with a few values of hi in single planes
};

// lo must not exceed hi, because Make builds a uniform distribution from the two even for kinds
// that draw nothing from it. For Flat, hi has no effect on the values.
struct Scene {
    const char* name;
    Kind kind;
    int lo, hi;
};

// Builds an h x w scene that depends on nothing but its arguments, so a second call with the same
// ones gives equal planes; FrameSteps relies on that. h and w must be above 1, since the ramps
// divide by h - 1 and w - 1.
TestPlanes Make(const Scene& s, int h, int w) {
    TestPlanes p(h, w, s.lo);
    // The seed mixes size and bounds but not the kind: 482 x 642 with 0..4095 gives 3816958 + 642
    // + 0 + 4095 = 3821695. Two scenes that share size and bounds therefore draw from the same
    // sequence.
    std::mt19937 rng(static_cast<unsigned>(h * 7919 + w + s.lo * 31 + s.hi));
    std::uniform_int_distribution<int> value(s.lo, s.hi);
    const double span = s.hi - s.lo;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const size_t k = p.at(r, c);
            switch (s.kind) {
                case Kind::Random:
                    // The comma operator fixes the order of the draws as red, green, blue. As
                    // arguments of one call they could be drawn in another order under another
                    // compiler.
                    p.r[k] = value(rng), p.g[k] = value(rng), p.b[k] = value(rng);
                    break;
                case Kind::Mosaic:
                    p.Set(r, c, value(rng));
                    break;
                case Kind::Gradient:
                case Kind::HotPixels: {
                    // The ramp's height is added to lo and fractions are cut off. For hot pixels
                    // from 300 to 400000 it is 399700 / 8 = 49962.5, so the last column of red
                    // holds 300 + 49962 = 50262, far below the hot value.
                    const double top = s.kind == Kind::Gradient ? span : span / 8;
                    p.r[k] = s.lo + static_cast<int>(top * c / (w - 1));
                    p.g[k] = s.lo + static_cast<int>(top * r / (h - 1));
                    p.b[k] = s.lo + static_cast<int>(top * (r + c) / (h + w - 2));
                    break;
                }
                // Nothing to do, as the constructor has already filled the planes with lo.
                case Kind::Flat:
                    break;
                case Kind::Edges:
                    // A pixel gets hi when an odd number of the three conditions holds, so the
                    // value flips across each edge. At 480 x 640 the limits are 213, 240 and 120:
                    // row 0, column 300 meets one condition and gets hi; row 300, column 100 meets
                    // two and gets lo.
                    p.Set(r, c, ((c > w / 3) != (r > h / 2)) != (r - c > h / 4) ? s.hi : s.lo);
                    break;
            }
        }
    // This has to follow the main loop, which would otherwise write the ramp over the hot values.
    if (s.kind == Kind::HotPixels) {
        std::uniform_int_distribution<int> row(0, h - 1), col(0, w - 1), plane(0, 2);
        // Positions may repeat, so there are at most 40 hot values. Each draw changes one plane
        // and leaves the pixel's other two on the ramp.
        for (int n = 0; n < 40; ++n) {
            std::vector<int32_t>* planes[3] = {&p.r, &p.g, &p.b};
            (*planes[plane(rng)])[p.at(row(rng), col(rng))] = s.hi;
        }
    }
    return p;
}

// Reports the first differing value of each plane, with how many differ.
std::string Describe(const Scene& s, int h, int w) {
    // The text names the scene and its size with the width first, although h comes first in the
    // arguments: "flat" with h 482 and w 642 gives "scene flat 642x482". Callers append whatever
    // else tells their runs apart.
    std::ostringstream out;
    out << "scene " << s.name << " " << w << "x" << h;
    return out.str();
}

// ---- colour interpolation ----

struct InterpolationCase {
    int method, frame_mode;
};

class Interpolation : public testing::TestWithParam<InterpolationCase> {};

// Runs model and stage on equal copies of each scene and compares planes and report. The checks
// don't stop the loops, so one run can list several failing scenes.
TEST_P(Interpolation, EqualsModel) {
    const InterpolationCase param = GetParam();
    const Scene scenes[] = {
        {"mosaic 12-bit", Kind::Mosaic, 0, 4095},
        {"mosaic linear", Kind::Mosaic, 0, 900000},
        {"mosaic past the estimate limit", Kind::Mosaic, 0, 20000000},
        {"planes differ", Kind::Random, 0, 4095},
        {"gradient", Kind::Gradient, 100, 60000},
        {"flat", Kind::Flat, 1234, 1234},
        {"edges", Kind::Edges, 200, 3800},
        {"hot pixels", Kind::HotPixels, 300, 400000},
    };
    // Height first, then width, as in the arguments of Make.
    const int sizes[][2] = {{482, 642}, {242, 322}, {484, 644}};
    for (const auto& size : sizes)
        for (const Scene& s : scenes) {
            // The copy is taken before either side runs. Both work in place, so each needs planes
            // of its own.
            TestPlanes model = Make(s, size[0], size[1]), ours = model;
            std::string model_diag;
            // Both reports start empty for each scene, because the stages append to the text they
            // are given.
            TestDiag diag;
            reference::Interpolate(model, param.method, param.frame_mode, model_diag);
            pipeline::Interpolate(ours.view(), param.method, param.frame_mode, diag.diag);
            const std::string what = Describe(s, size[0], size[1]);
            reference::ExpectPlanes(what, model, ours);
            EXPECT_EQ(model_diag, diag.text()) << what;
        }
}

// Method 1 runs with four frame modes because its border treatment depends on the mode. Methods 2
// and -3 are outside the list of known methods and check that the planes stay as they were.
INSTANTIATE_TEST_SUITE_P(
    Methods, Interpolation,
    testing::Values(InterpolationCase{1, 1}, InterpolationCase{1, 0}, InterpolationCase{1, 2},
                    InterpolationCase{1, 3}, InterpolationCase{0, 1}, InterpolationCase{4, 1},
                    InterpolationCase{5, 1}, InterpolationCase{6, 1}, InterpolationCase{7, 1},
                    InterpolationCase{9, 1}, InterpolationCase{2, 1}, InterpolationCase{-3, 1}),
    [](const testing::TestParamInfo<InterpolationCase>& param_info) {
        // Test names may not hold a minus sign, so a negative method becomes "unknown", as in
        // "unknown_mode1". Names must also be unique: a second negative method with frame mode 1
        // would clash with that one.
        const InterpolationCase& c = param_info.param;
        return (c.method < 0 ? std::string("unknown") : "method" + std::to_string(c.method)) +
               "_mode" + std::to_string(c.frame_mode);
    });

// ---- exposure control and tone ----

struct ExposureCase {
    int image_average;
    double pre_gain;
};

class Exposure : public testing::TestWithParam<ExposureCase> {};

// Besides planes and report, this compares the factor that both sides return, so a search that
// ends on a different factor shows up directly.
TEST_P(Exposure, EqualsModel) {
    const ExposureCase param = GetParam();
    // From very dark to overexposed, so that the factor search takes each of its ways.
    const Scene scenes[] = {
        {"black", Kind::Flat, 0, 0},
        {"very dark", Kind::Random, 0, 60},
        {"dark", Kind::Random, 0, 400},
        {"dim gradient", Kind::Gradient, 20, 1200},
        {"near target", Kind::Random, 0, 3000},
        {"flat mid", Kind::Flat, 1500, 1500},
        {"bright", Kind::Random, 1500, 4095},
        {"overexposed", Kind::Random, 2000, 200000},
        {"edges", Kind::Edges, 100, 5000},
        {"hot pixels", Kind::HotPixels, 0, 100000},
    };
    // Working planes of a 642-wide frame and of the smaller frames.
    const int sizes[][2] = {{480, 640}, {240, 320}};
    for (const auto& size : sizes)
        for (const Scene& s : scenes) {
            TestPlanes model = Make(s, size[0], size[1]), ours = model;
            std::string model_diag;
            TestDiag diag;
            // A new scratch for each scene keeps one scene's leftovers out of the next.
            auto scratch = std::make_unique<pipeline::ExposureScratch>();
            const double factor =
                reference::ControlExposure(model, param.image_average, param.pre_gain, model_diag);
            const pipeline::ExposureResult result = pipeline::ControlExposure(
                ours.view(), param.image_average, param.pre_gain, *scratch, diag.diag);
            const std::string what = Describe(s, size[0], size[1]);
            // The doubles are compared exactly, without a tolerance, so the model has to do its
            // arithmetic with the same rounding as the stage.
            EXPECT_EQ(factor, result.factor) << what;
            reference::ExpectPlanes(what, model, ours);
            EXPECT_EQ(model_diag, diag.text()) << what;
        }
}

// There is no name function here, so the cases are numbered 0 to 6 in this order. A case put in
// the middle shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Brightness, Exposure,
                         testing::Values(ExposureCase{10, 1.0}, ExposureCase{20, 1.0},
                                         ExposureCase{30, 1.0}, ExposureCase{40, 4.0},
                                         ExposureCase{50, 1.0}, ExposureCase{100, 1.0},
                                         ExposureCase{100, 1.5}));

// ---- colour matrix ----

const CorrectionSettings kDefaults;

// With settings_default set, `rows` isn't read and can stay empty, as in the "default" case.
struct MatrixCase {
    const char* name;
    bool settings_default;  // the rows of the settings' defaults, else `rows`
    double rows[3][3];
};

class Matrix : public testing::TestWithParam<MatrixCase> {};

TEST_P(Matrix, EqualsModel) {
    const MatrixCase& param = GetParam();
    // Points at the chosen three rows without copying them. Both sources outlive the test body:
    // kDefaults is a constant of this file and `param` refers to the stored parameter.
    const double(*rows)[3] = param.settings_default ? kDefaults.matrix_rows : param.rows;
    // Mean levels (value sum / 48 per pixel) below 64, exactly 64 and 96, between 64
    // and 128, and above; the values after the histogram stretch may be negative.
    const Scene scenes[] = {
        {"dark", Kind::Random, 0, 1800},
        {"level 64", Kind::Flat, 1024, 1024},
        {"level 96", Kind::Flat, 1536, 1536},
        {"mid colours", Kind::Random, 700, 2700},
        {"mid with negatives", Kind::Random, -400, 3500},
        {"bright colours", Kind::Random, 1200, 4095},
        {"bright gradient", Kind::Gradient, 2100, 4095},
        {"saturated edges", Kind::Edges, 1500, 4095},
    };
    // The scenes are made again for each image_average, since the stages change the planes in
    // place. Both values thus start from the same input.
    for (int image_average : {0, 200}) {
        for (const Scene& s : scenes) {
            TestPlanes model = Make(s, 480, 640), ours = model;
            std::string model_diag;
            TestDiag diag;
            reference::ApplyColourMatrix(model, rows, image_average, model_diag);
            pipeline::ApplyColourMatrix(ours.view(), rows, image_average, diag.diag);
            // Describe knows nothing of image_average, so without this addition failures of the
            // two passes would read alike.
            const std::string what =
                Describe(s, 480, 640) + " image_average " + std::to_string(image_average);
            reference::ExpectPlanes(what, model, ours);
            EXPECT_EQ(model_diag, diag.text()) << what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Matrix,
    testing::Values(MatrixCase{"default", true, {}},
                    MatrixCase{
                        "odd", false, {{0.7, 0.35, -1.25}, {2.5, -3, 0.125}, {-0.9, 1.7, 9}}}),
    [](const testing::TestParamInfo<MatrixCase>& param_info) {
        return std::string(param_info.param.name);
    });

// ---- final star killer and sharpening ----

// In 0..4095 as the pipeline hands them over, and one beyond, which the stages take too.
const Scene kRowStageScenes[] = {
    {"random", Kind::Random, 0, 4095},         {"gradient", Kind::Gradient, 0, 4095},
    {"flat", Kind::Flat, 1000, 1000},          {"edges", Kind::Edges, 50, 4000},
    {"hot pixels", Kind::HotPixels, 0, 4095},  {"black", Kind::Flat, 0, 0},
    {"beyond 12-bit", Kind::Random, 0, 20000},
};

enum class RowStage { FinalStars, Log, ThreePoint };

// `amount` goes to the two sharpening stages; the star killer takes none, so its cases pass 0. h
// and w are the size of the planes handed to the stage, with no frame around them.
struct RowStageCase {
    RowStage stage;
    double amount;
    int h, w;
};

class RowStages : public testing::TestWithParam<RowStageCase> {};

// One body serves three stages that share the same scenes and checks. A new RowStage value needs
// its own branch here, or both sides would stay untouched and the comparison would pass without
// testing anything.
TEST_P(RowStages, EqualsModel) {
    const RowStageCase param = GetParam();
    for (const Scene& s : kRowStageScenes) {
        TestPlanes model = Make(s, param.h, param.w), ours = model;
        std::string model_diag;
        TestDiag diag;
        pipeline::SharpenScratch scratch;
        switch (param.stage) {
            case RowStage::FinalStars:
                reference::KillFinalStars(model, model_diag);
                pipeline::KillFinalStars(ours.view(), diag.diag);
                break;
            case RowStage::Log:
                reference::SharpenLog(model, param.amount, model_diag);
                pipeline::SharpenLog(ours.view(), param.amount, scratch, diag.diag);
                break;
            case RowStage::ThreePoint:
                reference::Sharpen3Point(model, param.amount, model_diag);
                pipeline::Sharpen3Point(ours.view(), param.amount, scratch, diag.diag);
                break;
        }
        const std::string what = Describe(s, param.h, param.w);
        reference::ExpectPlanes(what, model, ours);
        EXPECT_EQ(model_diag, diag.text()) << what;
    }
}

// Amounts taken from kDefaults follow a change of the defaults, while 0.05 and 1.5 stay fixed. The
// three-point amount is half the setting, the same value that ReproducesWorkedExamples expects to
// be reported as 2.
INSTANTIATE_TEST_SUITE_P(
    Stages, RowStages,
    testing::Values(RowStageCase{RowStage::FinalStars, 0, 480, 640},
                    RowStageCase{RowStage::FinalStars, 0, 240, 320},
                    RowStageCase{RowStage::Log, kDefaults.sharpen_log, 480, 640},
                    RowStageCase{RowStage::Log, kDefaults.sharpen_log, 240, 320},
                    RowStageCase{RowStage::Log, 0.05, 480, 640},
                    RowStageCase{RowStage::ThreePoint, kDefaults.sharpen_3pt * 0.5, 480, 640},
                    RowStageCase{RowStage::ThreePoint, kDefaults.sharpen_3pt * 0.5, 240, 320},
                    RowStageCase{RowStage::ThreePoint, 1.5, 480, 640}));

// ---- frame-level steps on the working planes ----

// A frame of `h` x `w` whose main planes hold `main`.
std::unique_ptr<RawFrame> FrameOf(const TestPlanes& main) {
    // Fills the main planes alone. The working planes have to be set by CopyToWorking or
    // SetWorking before a test reads them.
    auto frame = RawFrame::Create(main.h, main.w);
    std::copy(main.r.begin(), main.r.end(), frame->red.get());
    std::copy(main.g.begin(), main.g.end(), frame->green.get());
    std::copy(main.b.begin(), main.b.end(), frame->blue.get());
    return frame;
}

// Reads rows * columns values in one run, which takes the working planes as packed rows of
// `columns` values. Crop lists columns first, so callers pass crop.rows before crop.columns.
TestPlanes WorkingOf(const RawFrame& frame, int rows, int columns) {
    TestPlanes work(rows, columns, 0);
    const size_t n = work.r.size();
    std::copy(frame.work_red.get(), frame.work_red.get() + n, work.r.begin());
    std::copy(frame.work_green.get(), frame.work_green.get() + n, work.g.begin());
    std::copy(frame.work_blue.get(), frame.work_blue.get() + n, work.b.begin());
    return work;
}

// Takes the size from the frame and returns a copy, so the result doesn't follow later changes to
// the frame.
TestPlanes MainOf(const RawFrame& frame) {
    TestPlanes main(frame.height, frame.width, 0);
    std::copy(frame.red.get(), frame.red.get() + main.r.size(), main.r.begin());
    std::copy(frame.green.get(), frame.green.get() + main.g.size(), main.g.begin());
    std::copy(frame.blue.get(), frame.blue.get() + main.b.size(), main.b.begin());
    return main;
}

// The reverse of WorkingOf. The size isn't checked: `work` must have the rows and columns that
// CropOf gives for the frame's width, or the values land in the wrong places.
void SetWorking(RawFrame& frame, const TestPlanes& work) {
    std::copy(work.r.begin(), work.r.end(), frame.work_red.get());
    std::copy(work.g.begin(), work.g.end(), frame.work_green.get());
    std::copy(work.b.begin(), work.b.end(), frame.work_blue.get());
}

struct ResponseCase {
    int gamma_code, gain_shift;
};

class RecompressWorking : public testing::TestWithParam<ResponseCase> {};

TEST_P(RecompressWorking, EqualsModel) {
    const ResponseCase param = GetParam();
    const int index = SensorResponseIndex(param.gamma_code, param.gain_shift);
    // A negative index means there is no response for this pair of codes. The model then gets a
    // null record and just clamps to 0..4095.
    const SensorResponse* record = index < 0 ? nullptr : &SensorResponseTables()[index];
    const Scene scenes[] = {
        {"linear", Kind::Random, -200, 1000000},
        {"toe", Kind::Random, 0, 4095},
        {"gradient", Kind::Gradient, 0, 300000},
    };
    const int frames[][2] = {{482, 642}, {242, 322}};
    for (const auto& size : frames)
        for (const Scene& s : scenes) {
            auto frame = RawFrame::Create(size[0], size[1]);
            ASSERT_NE(frame, nullptr);
            const reference::Crop crop = reference::CropOf(size[1]);
            TestPlanes model = Make(s, crop.rows, crop.columns);
            // Recompress is given nothing but the frame, whereas the model is handed the record.
            // Both codes must therefore be in the frame before the call, and match those used for
            // the index above.
            frame->gammaCode = param.gamma_code;
            frame->gain_shift = param.gain_shift;
            // This must come before the model runs, since the model overwrites its planes;
            // afterwards the frame would receive values that are already compressed.
            SetWorking(*frame, model);
            reference::Recompress(model, record);
            Recompress(*frame);
            reference::ExpectPlanes(Describe(s, size[0], size[1]), model,
                                    WorkingOf(*frame, crop.rows, crop.columns));
        }
}

INSTANTIATE_TEST_SUITE_P(Responses, RecompressWorking,
                         testing::Values(ResponseCase{5, 0}, ResponseCase{5, 2}, ResponseCase{8, 1},
                                         ResponseCase{16, 0}, ResponseCase{31, 2},
                                         ResponseCase{4, 0}, ResponseCase{16, 3}));

// Checks the copy to the working planes, the clamp and the copy back, each against the model. The
// clamp works on the result of the first copy, so a failure there may show up again in the clamp's
// check.
TEST(FrameSteps, CopiesAndClampEqualModel) {
    // The range reaches past both clamp limits used below: -5000 must become 100, 9000 must become
    // 3000, and 1500 stays.
    const Scene s{"linear", Kind::Random, -5000, 9000};
    const int sizes[][2] = {{482, 642}, {480, 640}, {242, 322}, {484, 644}};
    for (const auto& size : sizes) {
        const std::string what = Describe(s, size[0], size[1]);
        TestPlanes main = Make(s, size[0], size[1]);
        const reference::Crop crop = reference::CropOf(size[1]);
        auto frame = FrameOf(main);

        TestPlanes work(crop.rows, crop.columns, 0);
        reference::CopyToWorking(main, work);
        CopyToWorking(*frame);
        reference::ExpectPlanes(what + " to working", work,
                                WorkingOf(*frame, crop.rows, crop.columns));

        reference::ClampWorking(work, 100, 3000);
        ClampWorking(*frame, 100, 3000);
        reference::ExpectPlanes(what + " clamp", work, WorkingOf(*frame, crop.rows, crop.columns));

        // Back into main planes that differ from the working values.
        TestPlanes back = Make(Scene{"gradient", Kind::Gradient, -9000, 9000}, size[0], size[1]);
        // The frame has to be built while `back` still holds the gradient, because the model's
        // copy below writes into `back`.
        auto target = FrameOf(back);
        // This and the next line call Make with the same arguments, so the frame and the model
        // copy back equal working values.
        SetWorking(*target, Make(s, crop.rows, crop.columns));
        reference::CopyFromWorking(Make(s, crop.rows, crop.columns), back);
        CopyFromWorking(*target);
        // The whole main planes are compared, so a write outside the crop window is caught as well
        // as a wrong value within it.
        reference::ExpectPlanes(what + " from working", back, MainOf(*target));
    }
}

// ---- the crop-region stages in the pipeline's order ----

// Settings that leave out the raw-domain filters; `fused` keeps crosstalk, green
// balance and automatic white balance, which the pipeline runs in one sweep.
struct OrderCase {
    const char* name;
    bool fused;
    int interpolation, exposure_control, matrix, star_killer_final, sharpen;
};

// Starts from the defaults and overrides the switches that matter here, so settings not named keep
// their default values. Crosstalk, green balance and white balance are switched together, as
// `fused` stands for the three as a group.
CorrectionSettings SettingsOf(const OrderCase& c) {
    CorrectionSettings s;
    s.noise_remove_fpn = s.noise_row_column = s.noise_pre_gain = 0;
    s.noise_star_killer_raw = s.noise_directional = s.noise_frame_filter = 0;
    s.noise_crosstalk = s.noise_picnic = s.white_balance = c.fused ? 1 : 0;
    s.interpolation = c.interpolation;
    s.exposure_control = c.exposure_control;
    s.matrix = c.matrix;
    s.star_killer_final = c.star_killer_final;
    s.sharpen = c.sharpen;
    return s;
}

class PipelineOrder : public testing::TestWithParam<OrderCase> {};

// Runs the whole pipeline on a frame and compares the main planes and the full report, so a stage
// run in the wrong order or left out can show even if it is right on its own.
TEST_P(PipelineOrder, EqualsModel) {
    const OrderCase& param = GetParam();
    // Decoded mosaics: 8-bit samples times 16 in all three planes.
    const Scene scenes[] = {
        {"random", Kind::Mosaic, 0, 255},
        {"dim", Kind::Mosaic, 20, 90},
        {"edges", Kind::Edges, 40, 230},
    };
    const int sizes[][2] = {{482, 642}, {242, 322}};
    // One workspace serves all the frames of a case, including the step from 482 x 642 down to 242
    // x 322. State or report text left from an earlier frame would show as a difference.
    PipelineWorkspace workspace;
    for (const auto& size : sizes)
        for (const Scene& scene : scenes)
            for (int gamma_code : {12, 16}) {
                TestPlanes mosaic = Make(scene, size[0], size[1]);
                // Scales the samples before the frame is built from them: 255 becomes 4080 and 20
                // becomes 320. The three planes stay equal, as a decoded mosaic needs.
                for (int32_t* v : {mosaic.r.data(), mosaic.g.data(), mosaic.b.data()})
                    for (size_t k = 0; k < mosaic.r.size(); ++k) v[k] *= 16;
                auto frame = FrameOf(mosaic);
                frame->gammaCode = gamma_code;
                frame->image_average = 60;
                CorrectionSettings settings = SettingsOf(param);
                // The model must run first and leave the frame as it is, because the pipeline then
                // takes the same frame as its input and overwrites it.
                const reference::PipelineRun run = reference::ProcessFrame(*frame, settings);
                ProcessFrame(*frame, settings, workspace);
                const std::string what =
                    Describe(scene, size[0], size[1]) + " gammaCode " + std::to_string(gamma_code);
                reference::ExpectPlanes(what, run.planes, MainOf(*frame));
                EXPECT_EQ(run.report, workspace.report()) << what;
            }
}

// The numbers are positional: interpolation, exposure control, matrix, final star killer,
// sharpening. In "method6_no_matrix", 6, 1, 0, 1, 1 means method 6, exposure control on and no
// matrix. Swapped values would still compile.
INSTANTIATE_TEST_SUITE_P(
    Settings, PipelineOrder,
    testing::Values(OrderCase{"fused_defaults", true, 1, 1, 1, 1, 1},
                    OrderCase{"defaults_fixed_gains", false, 1, 1, 1, 1, 1},
                    OrderCase{"fixed_tone_curve", true, 1, 0, 1, 1, 1},
                    OrderCase{"method6_no_matrix", false, 6, 1, 0, 1, 1},
                    OrderCase{"no_star_killer_no_sharpening", true, 1, 1, 1, 0, 0},
                    OrderCase{"method0_only_sharpening", false, 0, 0, 0, 0, 2}),
    [](const testing::TestParamInfo<OrderCase>& param_info) {
        return std::string(param_info.param.name);
    });

// The model on its own reproduces the stages' worked examples, so that a reading
// shared by model and stages is still held to the stages' own numbers.
TEST(ColourModel, ReproducesWorkedExamples) {
    // The calls below append to this one text, so it is cleared before each example that checks a
    // report.
    std::string diag;
    // Edge-directed interpolation keeps a uniform mosaic uniform, the outermost
    // rows and columns included when they are completed.
    for (int frame_mode : {0, 1}) {
        TestPlanes p(242, 322, 700);
        reference::Interpolate(p, 1, frame_mode, diag);
        const std::vector<int32_t> uniform(p.r.size(), 700);
        EXPECT_TRUE(p.r == uniform && p.g == uniform && p.b == uniform) << frame_mode;
    }
    // Gradient selection at a red site takes the vertical average of its greens
    // when the horizontal difference is the largest.
    for (const auto& [below, right, want] : {std::tuple{100, 200, 100}, {140, 400, 120}}) {
        TestPlanes p(242, 322, 50);
        // Sets the four neighbours of the site at (10, 10). First case: vertical difference 0,
        // horizontal 200, vertical average (100 + 100) / 2 = 100, which the horizontal average
        // equals. The second case tells them apart: vertical (100 + 140) / 2 = 120, horizontal (0
        // + 400) / 2 = 200.
        p.Set(9, 10, 100), p.Set(11, 10, below), p.Set(10, 9, 0), p.Set(10, 11, right);
        reference::Interpolate(p, 6, 1, diag);
        EXPECT_EQ(p.g[p.at(10, 10)], want) << below;
    }
    // A flat picture whose mean at factor 1 is 124 keeps factor 1.0.
    TestPlanes flat(480, 640, 967);
    diag.clear();
    EXPECT_EQ(reference::ControlExposure(flat, 100, 1.0, diag), 1.0);
    EXPECT_EQ(diag, "EXPOSURE  NEWGAMMA 3  FACTOR 100  MEAN 124\n");
    // Mean level 60: no matrix; 96: strength 0.5.
    for (const auto& [level, report] :
         {std::pair{960, ""}, {1536, "MATRIX  START 100  BASE 50\n"}}) {
        // Level 960 gives a mean of 3 * 960 / 48 = 60, below 64, and an empty report. Level 1536
        // gives 96, halfway between 64 and 128, and is reported as BASE 50.
        TestPlanes p(480, 640, level);
        diag.clear();
        reference::ApplyColourMatrix(p, kDefaults.matrix_rows, 0, diag);
        EXPECT_EQ(diag, report) << level;
    }
    // A hot pixel falls to the largest of its eight neighbours.
    TestPlanes stars(240, 320, 500);
    // The 900 separates the largest neighbour from the mean: the eight neighbours average (7 * 500
    // + 900) / 8 = 550, so a result of 900 can't come from averaging.
    stars.g[stars.at(5, 5)] = 4000, stars.g[stars.at(5, 6)] = 900;
    reference::KillFinalStars(stars, diag);
    EXPECT_EQ(stars.g[stars.at(5, 5)], 900);
    // Default sharpening amounts report 8 and 2; a uniform area is left alone by the first.
    TestPlanes even(240, 320, 1000);
    diag.clear();
    // Both passes run on the same planes and append to the same text, so the expected report has
    // their lines in call order. The planes themselves aren't checked here.
    reference::SharpenLog(even, kDefaults.sharpen_log, diag);
    reference::Sharpen3Point(even, kDefaults.sharpen_3pt * 0.5, diag);
    EXPECT_EQ(diag, "SHARPEN LOG 8\nSHARPEN 3PT 2\n");
}

}  // namespace
