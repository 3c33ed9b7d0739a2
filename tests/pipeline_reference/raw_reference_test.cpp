// The raw-domain stages of imaging/ against the plain model of raw_reference.h:
// every value of every plane and the report text must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imaging/crosstalk.h"
#include "imaging/offset_correction.h"
#include "imaging/pipeline.h"
#include "imaging/raw_filters.h"
#include "imaging/raw_frame.h"
#include "imaging/white_balance.h"
#include "tests/pipeline/planes_fixture.h"
#include "tests/pipeline_reference/expect_planes.h"
#include "tests/pipeline_reference/raw_reference.h"

namespace {

using reference::ExpectPlanes;

// Each kind selects one formula in MakeScene. Random12, Gradient, Flat, Edges, HotPixels, Banded
// and Stars stay within 0..4095 at the sizes used here; RandomWide (-300..4600) and Huge
// (-40000..90000) leave that range on both sides, so the limits of the stages come into play.
enum class Kind { Random12, RandomWide, Gradient, Flat, Edges, HotPixels, Banded, Stars, Huge };

// One test picture. The height comes before the width in the initialisers, while the names give
// width x height: "random 642x482" is {482, 642}.
struct Scene {
    const char* name;
    Kind kind;
    int h, w;
};

// Mosaic scenes; every plane holds the same value per pixel, as after decoding.
const Scene kScenes[] = {
    {"random 642x482", Kind::Random12, 482, 642},
    {"beyond 12 bits 642x482", Kind::RandomWide, 482, 642},
    {"gradient 322x242", Kind::Gradient, 242, 322},
    {"flat 642x482", Kind::Flat, 482, 642},
    {"edges 644x484", Kind::Edges, 484, 644},
    {"hot pixels 642x482", Kind::HotPixels, 482, 642},
    {"banded 642x482", Kind::Banded, 482, 642},
    {"random 323x243", Kind::Random12, 243, 323},
    {"stars 642x482", Kind::Stars, 482, 642},
    {"random 642x150", Kind::Random12, 150, 642},
};
// Kept out of kScenes so that the tests looping over that array stay quick; DefaultRawPath is the
// one that runs it.
const Scene kLargeScene = {"gradient 1288x1028", Kind::Gradient, 1028, 1288};
// Values far beyond the 12-bit range, which the directional filter takes in a
// wider arithmetic.
const Scene kHugeScene = {"huge values 322x242", Kind::Huge, 242, 322};

// Gives the three colours different levels, so that a stage mixing up sites shows in the values. A
// flat field of 900 becomes 900 at red, 1125 at green and 675 at the remaining sites, which are
// blue.
double SiteFactor(int r, int c) {
    switch (pipeline::SiteAt(r, c)) {
        case pipeline::Site::Red:
            return 1.0;
        case pipeline::Site::Green:
            return 1.25;
        default:
            return 0.75;
    }
}

// Builds a mosaic pixel by pixel, row after row, from one generator. The same scene and seed
// therefore give the same picture within a run, which lets tests build their input anew instead of
// sharing it. Another seed changes the kinds that draw random numbers; Flat and Stars draw none
// and come out the same for any seed.
TestPlanes MakeScene(const Scene& scene, uint32_t seed = 1) {
    TestPlanes p(scene.h, scene.w, 0);
    std::mt19937 rng(seed);
    // Both ends are included, so noise(3) gives -3..3. The generator is captured by reference, so
    // each call moves the sequence on for the pixels after it.
    auto noise = [&](int spread) {
        return std::uniform_int_distribution<int>(-spread, spread)(rng);
    };
    for (int r = 0; r < p.h; ++r) {
        for (int c = 0; c < p.w; ++c) {
            const double f = SiteFactor(r, c);
            int v = 0;
            switch (scene.kind) {
                case Kind::Random12:
                    v = std::uniform_int_distribution<int>(0, 4095)(rng);
                    break;
                case Kind::RandomWide:
                    v = std::uniform_int_distribution<int>(-300, 4600)(rng);
                    break;
                case Kind::Huge:
                    v = std::uniform_int_distribution<int>(-40000, 90000)(rng);
                    break;
                case Kind::Gradient:
                    // Rises along the diagonal from 200 to just under 3000 before the colour
                    // factor. Green ends near 1.25 * 2990 = 3737 and the lowest blue is 150 - 3 =
                    // 147, so no pixel meets the 12-bit limits.
                    v = static_cast<int>(f * (200 + 2800.0 * (r + c) / (p.h + p.w))) + noise(3);
                    break;
                case Kind::Flat:
                    v = static_cast<int>(900 * f);
                    break;
                case Kind::Edges:
                    // A vertical step at a third of the width and a horizontal one at half the
                    // height. In the 644x484 scene these lie at column 214 and row 242, and the
                    // four areas have the levels 400, 1000, 3200 and 3800.
                    v = (c >= p.w / 3 ? 3200 : 400) + (r >= p.h / 2 ? 600 : 0) + noise(10);
                    // A slanted line of constant 2000 over the steps. Integer division makes it
                    // ten columns wide: in row 100, c / 2 must be 98..102, so columns 196 to 205
                    // belong to it. The noise was drawn before this, so the line does not shift
                    // the random sequence.
                    if (std::abs(r - c / 2) < 3) v = 2000;
                    // With the green factor of 1.25 the 0.8 cancels out, so the brightest green
                    // stays at 3800 + 10 = 3810, below 4095.
                    v = static_cast<int>(v * f * 0.8);
                    break;
                case Kind::HotPixels: {
                    v = 1000 + noise(20);
                    // Scatters the defects without the generator. 71 and 997 share no factor, so a
                    // given k occurs at most once in a row narrower than 997 columns; in row 0, k
                    // = 0 is found at column 0 alone. The field has the same level for all
                    // colours, and k picks a full, an empty and two mildly bright pixels.
                    const int k = (r * 131 + c * 71) % 997;
                    if (k == 5) v = 4000;
                    if (k == 6) v = 0;
                    if (k == 7) v = 1400;
                    if (k == 8) v = 2600;
                    break;
                }
                case Kind::Banded:
                    v = static_cast<int>(1500 * f) + noise(40);
                    // The offsets add up where the patterns cross: row 31 is 3 modulo 7 and 5
                    // modulo 13, so it gets +48 - 32 = +16.
                    if (r % 7 == 3) v += 48;
                    if (r % 13 == 5) v -= 32;
                    if (c % 11 == 4) v += 40;
                    // A few rows and columns of strong noise, which have no steady offset to find.
                    // The extra draw happens in these pixels alone, so it also changes the random
                    // values of the pixels after them.
                    if ((r >= 100 && r < 104) || (c >= 200 && c < 203)) v += noise(400);
                    break;
                case Kind::Stars: {
                    // A flat field of 1000 with single pixels at and around the limits
                    // of detection (1.5 times the field, and 1000 / 1.5), off the rows
                    // and columns that measure the colour ratios, so these stay 1.
                    static const int kStars[] = {1500, 1501, 666, 667, 4000, 0, 1400, 1499};
                    v = 1000;
                    const bool row = r % 16 == 5 || r % 16 == 14,
                               column = c % 16 == 5 || c % 16 == 14;
                    // Rows and columns 5 and 14 of each 16x16 block differ in parity, so stars
                    // fall on all four positions of the 2x2 mosaic. The block numbers step through
                    // the list: (5, 5) takes entry 0, which is 1500; (5, 21) takes entry 1, which
                    // is 1501; (14, 5) takes entry 3, which is 667.
                    if (row && column) v = kStars[(r / 16 + c / 16 + (r % 16 == 14 ? 3 : 0)) % 8];
                    break;
                }
            }
            p.Set(r, c, v);
        }
    }
    return p;
}

// The green plane as the row/column stage leaves it: interpolated values at the
// red and blue sites.
void FillGreensAtOtherSites(TestPlanes& p) {
    // A fixed seed of its own, separate from the scene's generator, so pictures of the same size
    // receive the same filled greens. Values at green sites are left alone.
    std::mt19937 rng(7);
    for (int r = 0; r < p.h; ++r)
        for (int c = 0; c < p.w; ++c)
            if (pipeline::SiteAt(r, c) != pipeline::Site::Green)
                p.g[p.at(r, c)] = std::uniform_int_distribution<int>(0, 4095)(rng);
}

// Runs the model's stage and ours on copies of `input`; both must leave the same
// planes and report the same text.
template <class Model, class Ours>
void ExpectSameStage(const std::string& what, const TestPlanes& input, Model model_stage,
                     Ours our_stage) {
    // Both sides work on their own copy, so neither sees what the other wrote, and the caller can
    // pass the same input again for the next set of parameters.
    TestPlanes model = input, ours = input;
    std::string model_diag;
    TestDiag diag;
    // The model runs to its end before ours starts. RawStarKiller relies on this, because its two
    // callbacks each capture the standard output and two captures cannot overlap.
    model_stage(model, model_diag);
    our_stage(ours.view(), diag.diag);
    ExpectPlanes(what, model, ours);
    EXPECT_EQ(diag.text(), model_diag) << what;
}

// Covers each combination of a missing or present row with missing or present dark columns. The
// row is compared as well as the planes, because the stage shifts it in place and the caller would
// see a wrong row afterwards.
TEST(RawReference, FixedPatternAndDarkLevel) {
    enum Row { kNoRow, kRisingRow, kNegativeRow };
    struct Case {
        Row row;
        int dark_columns;  // -1: no dark columns at all
        int dark_level;
        int gain_shift;
    };
    const Case cases[] = {{kNoRow, -1, 0, 0},     {kRisingRow, -1, 0, 0},   {kRisingRow, 2, 32, 1},
                          {kNoRow, 2, 32, 0},     {kNegativeRow, 3, 80, 2}, {kRisingRow, 1, 17, 4},
                          {kRisingRow, 2, 40, 5}, {kNegativeRow, 2, 0, 7}};
    // Scenes are picked by their index in kScenes, here random, gradient and banded. Inserting or
    // moving an entry in that array changes what this test and the others that index it run on.
    for (const Scene& scene : {kScenes[0], kScenes[2], kScenes[6]}) {
        for (const Case& k : cases) {
            const std::string what = std::string(scene.name) + ", row " + std::to_string(k.row) +
                                     ", dark columns " + std::to_string(k.dark_columns) +
                                     ", gain shift " + std::to_string(k.gain_shift);
            std::vector<int32_t> row(scene.w);
            // The row is filled even for kNoRow, where a null pointer is passed instead.
            // kNegativeRow spans -300..599: column 0 gives -300, column 25 gives 925 % 900 - 300 =
            // -275. The rising row starts at 100 and wraps within 100..899.
            for (int c = 0; c < scene.w; ++c)
                row[c] = k.row == kNegativeRow ? (c * 37) % 900 - 300 : 100 + (c * 13) % 800;
            // The -1 that stands for no dark columns must not reach the stage as a count, so it
            // becomes 0 and goes with a null pointer. The buffer still gets one entry per row,
            // which keeps the fill loop below the same for all cases.
            const int n = std::max(k.dark_columns, 0);
            std::vector<int32_t> dark(static_cast<size_t>(scene.h) * std::max(n, 1));
            // Spreads the entries from 2 below to 2 above the level, so an average over the dark
            // columns differs from a single entry. A level of 0 also yields negative entries.
            for (size_t i = 0; i < dark.size(); ++i)
                dark[i] = k.dark_level + static_cast<int32_t>(i % 5) - 2;
            // Has to be copied before either stage runs: both shift their row in place, and a copy
            // taken later would start from shifted values.
            std::vector<int32_t> model_row = row;
            TestPlanes model = MakeScene(scene), ours = model;
            std::string model_diag;
            TestDiag diag;
            reference::RemoveFixedPattern(model, k.row == kNoRow ? nullptr : model_row.data(),
                                          k.dark_columns < 0 ? nullptr : dark.data(), n,
                                          k.gain_shift, model_diag);
            pipeline::RemoveFixedPattern(ours.view(), k.row == kNoRow ? nullptr : row.data(),
                                         k.dark_columns < 0 ? nullptr : dark.data(), n,
                                         k.gain_shift, diag.diag);
            ExpectPlanes(what, model, ours);
            EXPECT_EQ(row, model_row) << what;
            EXPECT_EQ(diag.text(), model_diag) << what;
        }
    }
}

TEST(RawReference, RowColumnNoise) {
    for (const Scene& scene : kScenes) {
        // Starts empty for each scene, so the stage has to size the buffer itself and cannot lean
        // on what an earlier picture left in it.
        std::vector<int32_t> scratch;
        ExpectSameStage(scene.name, MakeScene(scene), reference::RemoveRowColumnNoise,
                        [&](const pipeline::Planes& p, pipeline::DiagText& diag) {
                            pipeline::RemoveRowColumnNoise(p, scratch, diag);
                        });
    }
}

TEST(RawReference, PreGain) {
    // The averages crowd around 16, 48 and 64 and include both ends, 0 and 255, so that a
    // comparison off by one in choosing the gain would show.
    for (int average : {0, 10, 15, 16, 17, 32, 48, 50, 63, 64, 65, 255}) {
        const std::string what = "image average " + std::to_string(average);
        // The scene from -300 to 4600, so the gain is applied to negative values and to values
        // above 4095 too.
        TestPlanes model = MakeScene(kScenes[1]), ours = model;
        std::string model_diag;
        TestDiag diag;
        const double model_gain = reference::PreGain(model, average, model_diag);
        // This check also runs the stage on `ours`, so it must come before the planes and the text
        // are compared. The gains must be the same double, with no tolerance.
        EXPECT_EQ(pipeline::ApplyPreGain(ours.view(), average, diag.diag), model_gain) << what;
        ExpectPlanes(what, model, ours);
        EXPECT_EQ(diag.text(), model_diag) << what;
    }
}

// The fused offset stages against the model's three stages in sequence.
TEST(RawReference, OffsetStagesInSequence) {
    for (const Scene& scene : {kScenes[0], kScenes[6], kScenes[7]}) {
        // Bit 0 switches the fixed pattern on and bit 1 the pre-gain; the row and column stage
        // runs for all four masks. Mask 2, for example, is banding followed by gain, with no fixed
        // pattern.
        for (int mask = 0; mask < 4; ++mask) {
            const pipeline::OffsetStages stages{(mask & 1) != 0, (mask & 2) != 0};
            const std::string what = std::string(scene.name) + ", stages " + std::to_string(mask);
            std::vector<int32_t> row(scene.w), dark(static_cast<size_t>(scene.h) * 2, 24);
            for (int c = 0; c < scene.w; ++c) row[c] = (c * 29) % 700;
            std::vector<int32_t> model_row = row;
            TestPlanes model = MakeScene(scene), ours = model;
            std::string model_diag;
            TestDiag diag;
            if (stages.fixed_pattern)
                reference::RemoveFixedPattern(model, model_row.data(), dark.data(), 2, 1,
                                              model_diag);
            reference::RemoveRowColumnNoise(model, model_diag);
            // Without the pre-gain stage the fused function must still return a gain, and that
            // gain must be exactly 1.0.
            const double model_gain =
                stages.pre_gain ? reference::PreGain(model, 40, model_diag) : 1.0;
            std::vector<int32_t> scratch;
            // The row and dark columns are passed even when the fixed pattern is off. The model
            // never read them in that case, so ours must leave the planes untouched by them.
            EXPECT_EQ(pipeline::RemoveOffsets(ours.view(), stages, row.data(), dark.data(), 2, 1,
                                              40, scratch, diag.diag),
                      model_gain)
                << what;
            ExpectPlanes(what, model, ours);
            EXPECT_EQ(diag.text(), model_diag) << what;
        }
    }
}

TEST(RawReference, RawStarKiller) {
    for (const Scene& scene : kScenes) {
        for (bool filled_greens : {false, true}) {
            // Filled greens make the planes differ at pixel 2000 on some widths,
            // which the stage reports on the standard output.
            TestPlanes input = MakeScene(scene);
            if (filled_greens) FillGreensAtOtherSites(input);
            const std::string what =
                std::string(scene.name) + (filled_greens ? ", greens filled" : "");
            std::vector<int32_t> scratch;
            std::string model_out, our_out;
            ExpectSameStage(
                what, input,
                [&](TestPlanes& p, std::string& diag) {
                    // The capture is opened and closed inside the callback, because googletest
                    // allows one capture of the standard output at a time. The text is kept
                    // outside the lambda and compared once both stages have run.
                    testing::internal::CaptureStdout();
                    reference::RawStarKiller(p, diag);
                    model_out = testing::internal::GetCapturedStdout();
                },
                [&](const pipeline::Planes& p, pipeline::DiagText& diag) {
                    testing::internal::CaptureStdout();
                    pipeline::KillRawStars(p, scratch, diag);
                    our_out = testing::internal::GetCapturedStdout();
                });
            EXPECT_EQ(our_out, model_out) << what;
        }
    }
}

TEST(RawReference, NoiseScale) {
    struct Case {
        int gain_shift;
        double frame_rate;
    };
    // Covers several gain shifts with whole, fractional and very low frame rates. The first and
    // the fifth pair differ by less than 0.02 in frame rate, so rounding inside the formula can
    // matter.
    for (const Case& k : {Case{0, 30.5}, Case{0, 30.0}, Case{1, 15.0}, Case{2, 7.5},
                          Case{0, 30.517578125}, Case{7, 1.0}, Case{3, 0.7}}) {
        EXPECT_EQ(pipeline::NoiseScale(k.gain_shift, k.frame_rate),
                  reference::NoiseScale(k.gain_shift, k.frame_rate))
            << "gain shift " << k.gain_shift << ", frame rate " << k.frame_rate;
    }
}

TEST(RawReference, DirectionalFilter) {
    struct Params {
        int base, cap;
        double level;
    };
    // The first set, 8, 50 and 0.7, is the one DefaultRawPath uses. The level is missing from the
    // failure message, but each set has its own base, which identifies it.
    const Params params[] = {{8, 50, 0.7}, {20, 200, 0.29}, {0, 5, 1.0}};
    // Copied into a vector so that the huge scene can be added for this filter alone; the other
    // tests keep looping over kScenes without it.
    std::vector<Scene> scenes(std::begin(kScenes), std::end(kScenes));
    scenes.push_back(kHugeScene);
    for (const Scene& scene : scenes) {
        TestPlanes input = MakeScene(scene);
        FillGreensAtOtherSites(input);
        // K is given directly here rather than through NoiseScale, so the filter is tested from 0
        // up to 300 whatever exposures would lead to such values.
        for (int K : {0, 1, 4, 16, 74, 300}) {
            for (const Params& q : params) {
                std::vector<int32_t> scratch;
                ExpectSameStage(
                    std::string(scene.name) + ", K " + std::to_string(K) + ", base " +
                        std::to_string(q.base) + ", cap " + std::to_string(q.cap),
                    input,
                    [&](TestPlanes& p, std::string& diag) {
                        reference::DirectionalFilter(p, K, q.base, q.cap, q.level, diag);
                    },
                    [&](const pipeline::Planes& p, pipeline::DiagText& diag) {
                        pipeline::FilterDirectional(p, K, q.base, q.cap, q.level, scratch, diag);
                    });
            }
        }
    }
}

struct Exposure {
    int gain_shift;
    double frame_rate;
};
// Pairs of gain shift and frame rate shared by the two frame filter tests, from 7.5 up to an
// extreme of 2000 frames per second.
const Exposure kExposures[] = {{0, 30.0}, {1, 15.0},   {0, 30.517578125},
                               {2, 7.5},  {0, 2000.0}, {1, 9.3}};

std::string Named(const Scene& scene, const Exposure& e) {
    return std::string(scene.name) + ", gain shift " + std::to_string(e.gain_shift) +
           ", frame rate " + std::to_string(e.frame_rate);
}

TEST(RawReference, FrameFilter) {
    for (const Scene& scene : kScenes) {
        TestPlanes input = MakeScene(scene);
        FillGreensAtOtherSites(input);
        for (const Exposure& e : kExposures) {
            // 30 is the strength the pipeline passes; 7 makes sure that the parameter is really
            // used and no constant has taken its place.
            for (int strength : {30, 7}) {
                std::vector<int32_t> scratch;
                ExpectSameStage(
                    Named(scene, e) + ", strength " + std::to_string(strength), input,
                    [&](TestPlanes& p, std::string& diag) {
                        reference::FrameFilter(p, e.gain_shift, e.frame_rate, strength, diag);
                    },
                    [&](const pipeline::Planes& p, pipeline::DiagText& diag) {
                        pipeline::FilterFrameBorder(p, e.gain_shift, e.frame_rate, strength,
                                                    scratch, diag);
                    });
            }
        }
    }
}

// The frame filter without its limit, followed by the crosstalk stage that limits
// what it reads, against the two stages of the model.
TEST(RawReference, FrameFilterThenCrosstalk) {
    // The planes are compared after both stages, not in between: the unlimited filter may leave
    // values there that the model has already limited. The wide random, edge and odd-sized scenes
    // are used.
    for (const Scene& scene : {kScenes[1], kScenes[4], kScenes[7]}) {
        TestPlanes input = MakeScene(scene);
        FillGreensAtOtherSites(input);
        for (const Exposure& e : kExposures) {
            std::vector<int32_t> scratch;
            ExpectSameStage(
                Named(scene, e), input,
                [&](TestPlanes& p, std::string& diag) {
                    reference::FrameFilter(p, e.gain_shift, e.frame_rate, 30, diag);
                    reference::Crosstalk(p, diag);
                },
                [&](const pipeline::Planes& p, pipeline::DiagText& diag) {
                    pipeline::FilterFrameBorderUnlimited(p, e.gain_shift, e.frame_rate, 30, scratch,
                                                         diag);
                    // The last argument makes the crosstalk stage limit what it reads. It belongs
                    // with FilterFrameBorderUnlimited; without it, values outside the range would
                    // enter the kernel and spread to their neighbours.
                    pipeline::CorrectCrosstalk(p, scratch, diag, true);
                });
        }
    }
}

// Three planes that disagree at every site, as the filters before leave them.
TestPlanes MakeSplitScene(const Scene& scene) {
    TestPlanes p = MakeScene(scene);
    // Red keeps seed 1, green and blue come from seeds 2 and 3. Kinds that draw random numbers
    // differ between the planes in their noise; Flat and Stars draw none, so their three planes
    // stay equal.
    const TestPlanes g = MakeScene(scene, 2), b = MakeScene(scene, 3);
    p.g = g.g;
    p.b = b.b;
    return p;
}

void LimitPlanes(TestPlanes& p) {
    // Works in place on all three planes: -300 becomes 0 and 4600 becomes 4095.
    for (auto* plane : {&p.r, &p.g, &p.b})
        for (auto& v : *plane) v = std::clamp(v, 0, 4095);
}

TEST(RawReference, Crosstalk) {
    for (const Scene& scene : kScenes) {
        for (bool split : {false, true}) {
            for (bool limit_input : {false, true}) {
                // Among kScenes, RandomWide is the one kind with values outside 0..4095. Limiting
                // the others would change nothing and merely repeat the run without a limit.
                if (limit_input && scene.kind != Kind::RandomWide) continue;
                std::vector<int32_t> scratch;
                ExpectSameStage(
                    std::string(scene.name) + (split ? ", split" : "") +
                        (limit_input ? ", limited input" : ""),
                    split ? MakeSplitScene(scene) : MakeScene(scene),
                    [&](TestPlanes& p, std::string& diag) {
                        // The model limits the whole planes beforehand, while ours limits each
                        // value as it reads it. Equal results show that no value reaches the
                        // kernel unlimited.
                        if (limit_input) LimitPlanes(p);
                        reference::Crosstalk(p, diag);
                    },
                    [&](const pipeline::Planes& p, pipeline::DiagText& diag) {
                        if (limit_input)
                            pipeline::CorrectCrosstalk(p, scratch, diag, true);
                        else
                            pipeline::CorrectCrosstalk(p, scratch, diag);
                    });
            }
        }
    }
}

// Holds 0 and negative strengths next to the 0.1 of the default path, so the branches for a
// strength that is not positive are compared as well.
const double kStrengths[] = {0.1, 0.0, -1.0, -0.3, 0.02, 0.45, 1.0};

TEST(RawReference, Picnic) {
    for (const Scene& scene : kScenes) {
        const TestPlanes input = MakeSplitScene(scene);
        for (double s : kStrengths) {
            std::vector<int32_t> scratch;
            ExpectSameStage(
                std::string(scene.name) + ", strength " + std::to_string(s), input,
                [&](TestPlanes& p, std::string& diag) { reference::Picnic(p, s, diag); },
                [&](const pipeline::Planes& p, pipeline::DiagText& diag) {
                    pipeline::BalanceGreens(p, s, scratch, diag);
                });
        }
    }
}

// Keeps each row of the code mosaic as it is handed over, and their order.
class RowRecorder final : public pipeline::CodeRowSink {
  public:
    // Filled with -1 so that a row never handed over keeps a recognisable value. The test fills
    // its own code mosaic with -1 too, so a row missing from both would compare equal there; the
    // recorded order catches that case.
    RowRecorder(int h, int w) : w_(w), rows_(static_cast<size_t>(h) * w, -1) {}
    // `codes` is the row itself.
    void Row(int r, const int32_t* codes) override {
        // Recording the order also exposes a row that is handed over twice, which the copied
        // values alone would hide.
        order_.push_back(r);
        // Copies at the moment of the call. Comparing this copy with the mosaic after the sweep
        // tells whether a row was still being changed once it had been handed over, which a sink
        // working row by row could not cope with.
        std::copy(codes, codes + w_, rows_.begin() + static_cast<ptrdiff_t>(r) * w_);
    }
    int w_;
    std::vector<int32_t> rows_;
    std::vector<int> order_;
};

// The one-sweep crosstalk and green balance against the model's two stages.
TEST(RawReference, CrosstalkAndPicnicCodes) {
    for (const Scene& scene : {kScenes[0], kScenes[1], kScenes[2], kScenes[5], kScenes[7]}) {
        for (double s : kStrengths) {
            const std::string what = std::string(scene.name) + ", strength " + std::to_string(s);
            TestPlanes model = MakeSplitScene(scene);
            TestPlanes ours = model;
            // Has to be taken before LimitPlanes changes the model: it stands for the input of
            // ours, which the sweep must leave as it was, out-of-range values included.
            const TestPlanes before = model;
            std::string model_diag;
            // The fused sweep limits values as it reads them, so the separate model stages need
            // their input limited first.
            LimitPlanes(model);
            reference::Crosstalk(model, model_diag);
            reference::Picnic(model, s, model_diag);

            TestDiag diag;
            std::vector<int32_t> codes(model.r.size(), -1);
            // The room depends on the width alone, so the sweep keeps a few rows at a time and not
            // a whole plane.
            std::vector<int32_t> rings(pipeline::CrosstalkRingRoom(scene.w));
            RowRecorder sink(scene.h, scene.w);
            pipeline::CorrectCrosstalkBalanceGreensCodes(ours.view(), s, codes.data(), rings.data(),
                                                         sink, diag.diag);
            TestPlanes decoded(scene.h, scene.w, 0);
            for (size_t i = 0; i < codes.size(); ++i) {
                // Red and blue share one code per pixel and green has its own. The comparison
                // below can therefore pass only if the model's green balance leaves red and blue
                // equal at each pixel.
                decoded.r[i] = decoded.b[i] = pipeline::CodeOfRedBlue(sink.rows_[i]);
                decoded.g[i] = pipeline::CodeOfGreen(sink.rows_[i]);
            }
            EXPECT_EQ(sink.rows_, codes) << what << ": a row changed after it was handed over";
            std::vector<int> in_order(scene.h);
            // Rows must arrive from 0 to h - 1, each once, since a sink may build on the rows
            // before.
            for (int r = 0; r < scene.h; ++r) in_order[r] = r;
            EXPECT_EQ(sink.order_, in_order) << what;
            ExpectPlanes(what, model, decoded);
            ExpectPlanes(what + ", planes kept", before, ours);
            EXPECT_EQ(diag.text(), model_diag) << what;
        }
    }
}

struct Response {
    int gammaCode, gain_shift;
};
// Other tests pick entries 0, 5 and 9, so new pairs belong at the end. Some of the last pairs lie
// outside the usual ranges: for {5, 3} the index 3 * 5 + 3 = 18 is also that of gammaCode 6 with
// gain shift 0, so the index alone cannot tell whether a pair is valid.
const Response kResponses[] = {{5, 0},  {5, 1},  {5, 2},  {8, 1}, {12, 0}, {16, 0}, {20, 2},
                               {31, 0}, {31, 1}, {31, 2}, {4, 0}, {5, 3},  {32, 0}, {16, -1}};

TEST(RawReference, Linearise) {
    // One frame for all pairs, as the camera reuses its frame: the table is built
    // anew for every pair that has a record and kept by the others.
    const Scene scene = kScenes[1];
    RawFrame frame(scene.h, scene.w);
    ASSERT_TRUE(frame.ok());
    // Lives across the loop like the frame's own table. A pair without a record leaves both as the
    // previous pair made them, and they must still agree.
    std::vector<int> lut;
    for (const Response& k : kResponses) {
        const std::string what = "gammaCode " + std::to_string(k.gammaCode) + ", gain shift " +
                                 std::to_string(k.gain_shift);
        TestPlanes model = MakeSplitScene(scene);
        // Refilled for each pair, because Linearise overwrites the planes of the frame in place.
        std::copy(model.r.begin(), model.r.end(), frame.red.get());
        std::copy(model.g.begin(), model.g.end(), frame.green.get());
        std::copy(model.b.begin(), model.b.end(), frame.blue.get());
        // The pair reaches our stage through the frame, so both fields must be set before the
        // call.
        frame.gammaCode = k.gammaCode;
        frame.gain_shift = k.gain_shift;
        reference::Linearise(model, k.gammaCode, k.gain_shift, frame.sensor_response, lut);
        Linearise(frame);
        ExpectPlanes(what, model, frame.red.get(), frame.green.get(), frame.blue.get());
        // The model's table stays empty until a pair with a record has come by; before that there
        // is nothing to compare. The pointer is then checked with ASSERT, since the next line
        // reads 4096 entries through it.
        if (!lut.empty()) {
            ASSERT_NE(frame.linear_lut, nullptr) << what;
            EXPECT_EQ(std::vector<int>(frame.linear_lut.get(), frame.linear_lut.get() + 4096), lut)
                << what;
        }
    }
}

// Linear-light mosaics for the white balance: each colour at its own level,
// a smooth variation, and a share of pixels at the largest value.
struct WhiteScene {
    const char* name;
    double red, green, blue;
    // Compared with a draw from 0..999: 5 saturates about 0.5 percent of the pixels, 700 about 70
    // percent, and 0 none, because no draw is below 0.
    int saturated_per_mille;
};
const WhiteScene kWhiteScenes[] = {
    {"grey", 1.0, 1.0, 1.0, 5},
    {"daylight", 1.1, 1.0, 0.75, 5},
    {"weak red", 0.5, 1.0, 0.8, 5},
    {"weak blue", 1.9, 1.0, 0.4, 5},
    {"strong blue", 1.0, 1.0, 1.3, 5},
    {"strong red", 3.0, 1.0, 0.8, 5},
    {"off the region", 0.9, 1.0, 0.66, 5},
    {"mostly saturated", 1.0, 1.0, 0.8, 700},
    {"dim", 0.02, 0.02, 0.02, 0},
    {"bright as linearised highlights", 20.0, 24.0, 15.0, 0},
};

TestPlanes MakeWhiteScene(const WhiteScene& scene, int h, int w) {
    TestPlanes p(h, w, 0);
    std::mt19937 rng(11);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const pipeline::Site site = pipeline::SiteAt(r, c);
            const double level = site == pipeline::Site::Red     ? scene.red
                                 : site == pipeline::Site::Green ? scene.green
                                                                 : scene.blue;
            // Rises in reading order from 2000 to just under 32000, plus up to 3000 of noise. Each
            // pixel makes the same two draws whatever the scene, so pictures of one size differ
            // only in their levels and in their share of saturated pixels.
            const double light = 2000 + 30000.0 * (r * w + c) / (h * w) +
                                 std::uniform_int_distribution<int>(0, 3000)(rng);
            int v = static_cast<int>(level * light);
            // In the scenes with saturated pixels the brightest ordinary value is about 3.0 *
            // 35000 = 105000, so 120000 is the largest value there. The bright scene has none and
            // reaches about 24 * 35000 = 840000.
            if (std::uniform_int_distribution<int>(0, 999)(rng) < scene.saturated_per_mille)
                v = 120000;
            p.Set(r, c, v);
        }
    }
    return p;
}

// Largest value of the three planes, starting from 0.
int32_t Largest(const TestPlanes& p) {
    int32_t largest = 0;
    for (const auto* plane : {&p.r, &p.g, &p.b})
        for (int32_t v : *plane) largest = std::max(largest, v);
    return largest;
}

TEST(RawReference, AutomaticWhiteBalance) {
    // kLargestGiven passes the largest value in, where the other two forms leave the stage to find
    // it. The result must not depend on which form is used.
    enum Form { kPlain, kMosaicShown, kLargestGiven };
    for (const WhiteScene& scene : kWhiteScenes) {
        for (int gain_shift : {0, 1}) {
            for (Form form : {kPlain, kMosaicShown, kLargestGiven}) {
                const std::string what = std::string(scene.name) + ", gain shift " +
                                         std::to_string(gain_shift) + ", form " +
                                         std::to_string(form);
                TestPlanes model = MakeWhiteScene(scene, 482, 642), ours = model;
                std::string model_diag;
                TestDiag diag;
                std::array<int64_t, 3 * 256> histogram{};
                const bool show_mosaic = form == kMosaicShown;
                const reference::Gains want =
                    reference::AutoWhiteBalance(model, gain_shift, show_mosaic ? 1 : 0, model_diag);
                // Largest(ours) is an argument, so it is evaluated before the stage changes the
                // planes and describes the picture before the gains.
                const pipeline::WhiteBalanceGains got =
                    form == kLargestGiven
                        ? pipeline::BalanceWhiteAuto(ours.view(), gain_shift, false, histogram,
                                                     diag.diag, Largest(ours))
                        : pipeline::BalanceWhiteAuto(ours.view(), gain_shift, show_mosaic,
                                                     histogram, diag.diag);
                EXPECT_EQ(got.red, want.red) << what;
                EXPECT_EQ(got.green, want.green) << what;
                EXPECT_EQ(got.blue, want.blue) << what;
                ExpectPlanes(what, model, ours);
                EXPECT_EQ(diag.text(), model_diag) << what;
            }
        }
    }
}

// Linearise followed by the automatic white balance, against the forms of ours
// that read the codes through the table as they go.
TEST(RawReference, LinearisedWhiteBalance) {
    // These scenes stay within 0..4095, so each value is a valid index into the table of 4096
    // entries without being limited first.
    for (const Scene& scene : {kScenes[0], kScenes[2], kScenes[4], kScenes[5]}) {
        for (const Response& k : {kResponses[0], kResponses[5], kResponses[9]}) {
            // The gain shift of the white balance, separate from k.gain_shift, which selects the
            // response record.
            for (int gain_shift : {0, 2}) {
                const std::string what = std::string(scene.name) + ", gammaCode " +
                                         std::to_string(k.gammaCode) + ", gain shift " +
                                         std::to_string(gain_shift);
                TestPlanes codes = MakeScene(scene);
                TestPlanes model = codes;
                std::string model_diag;
                std::vector<int> lut;
                reference::Linearise(model, k.gammaCode, k.gain_shift, SensorResponseTables(), lut);
                // Must be taken between the two model stages: ours needs the largest linearised
                // value before the gains, while its own planes still hold codes at that point.
                const int32_t largest = Largest(model);
                reference::Gains want =
                    reference::AutoWhiteBalance(model, gain_shift, 0, model_diag);

                TestPlanes ours = codes;
                TestDiag diag;
                std::array<int64_t, 3 * 256> histogram{};
                std::array<int32_t, 3 * 4096> tables{};
                const pipeline::WhiteBalanceGains got = pipeline::BalanceWhiteAutoLinearising(
                    ours.view(), lut.data(), gain_shift, false, histogram, tables, diag.diag,
                    largest);
                EXPECT_EQ(got.red, want.red) << what;
                EXPECT_EQ(got.blue, want.blue) << what;
                ExpectPlanes(what, model, ours);
                EXPECT_EQ(diag.text(), model_diag) << what;
            }
        }
    }
}

// The default settings' raw path in the fused forms the pipeline runs, against the
// model's stages one after another: offsets, star killer, directional and frame
// filters, then crosstalk and green balance into a code mosaic whose white balance
// is measured row by row and applied through the linearisation table.
TEST(RawReference, DefaultRawPath) {
    struct Case {
        Scene scene;
        int gain_shift;
        double frame_rate;
        int gammaCode;
        int image_average;
    };
    const Case cases[] = {{kScenes[0], 0, 30.0, 16, 90},  {kScenes[2], 1, 15.0, 12, 40},
                          {kScenes[5], 2, 7.5, 5, 10},    {kScenes[6], 0, 12.0, 31, 64},
                          {kScenes[7], 1, 10.0, 20, 200}, {kScenes[8], 0, 30.5, 8, 30},
                          {kLargeScene, 1, 5.0, 16, 50},  {kScenes[9], 2, 20.0, 25, 12}};
    for (const Case& k : cases) {
        // The whole path is run again for each way of finishing, because the stages work in place
        // and a finished balance has used up its input.
        for (bool own_tables : {false, true}) {
            const Scene& scene = k.scene;
            const std::string what = std::string(scene.name) + ", gammaCode " +
                                     std::to_string(k.gammaCode) + ", gain shift " +
                                     std::to_string(k.gain_shift) +
                                     (own_tables ? ", planes from the tables" : "");
            std::vector<int32_t> row(scene.w), dark(static_cast<size_t>(scene.h) * 2);
            for (int c = 0; c < scene.w; ++c) row[c] = 200 + (c * 17) % 300;
            for (size_t i = 0; i < dark.size(); ++i) dark[i] = 20 + static_cast<int32_t>(i % 9);
            std::vector<int32_t> model_row = row;
            // Indexes the records directly, without the check in Linearise, so each case needs a
            // pair that has a record. Case {16, 0} reads record 48 and case {12, 1} reads record
            // 37.
            const std::vector<int> lut =
                reference::LinearTable(SensorResponseTables()[3 * k.gammaCode + k.gain_shift]);

            TestPlanes model = MakeScene(scene);
            TestPlanes ours = model;
            std::string model_diag;
            reference::RemoveFixedPattern(model, model_row.data(), dark.data(), 2, k.gain_shift,
                                          model_diag);
            reference::RemoveRowColumnNoise(model, model_diag);
            reference::PreGain(model, k.image_average, model_diag);
            reference::RawStarKiller(model, model_diag);
            reference::DirectionalFilter(model, reference::NoiseScale(k.gain_shift, k.frame_rate),
                                         8, 50, 0.7, model_diag);
            reference::FrameFilter(model, k.gain_shift, k.frame_rate, 30, model_diag);
            reference::Crosstalk(model, model_diag);
            reference::Picnic(model, 0.1, model_diag);
            std::vector<int> model_lut;
            reference::Linearise(model, k.gammaCode, k.gain_shift, SensorResponseTables(),
                                 model_lut);
            const reference::Gains want =
                reference::AutoWhiteBalance(model, k.gain_shift, 0, model_diag);

            TestDiag diag;
            std::vector<int32_t> scratch;
            const pipeline::Planes p = ours.view();
            pipeline::RemoveOffsets(p, {true, true}, row.data(), dark.data(), 2, k.gain_shift,
                                    k.image_average, scratch, diag.diag);
            pipeline::KillRawStars(p, scratch, diag.diag);
            // The constants 8, 50 and 0.7 here, and 30 and 0.1 below, must equal those in the
            // model's calls above; changing one side alone makes the test fail.
            pipeline::FilterDirectional(p, pipeline::NoiseScale(k.gain_shift, k.frame_rate), 8, 50,
                                        0.7, scratch, diag.diag);
            // Leaves values outside the range in the planes; the combined crosstalk sweep below
            // limits them as it reads.
            pipeline::FilterFrameBorderUnlimited(p, k.gain_shift, k.frame_rate, 30, scratch,
                                                 diag.diag);
            // The precondition of the row-by-row balance for this size and table. If it does not
            // hold, ASSERT ends the test here rather than comparing results that need not agree.
            ASSERT_TRUE(pipeline::CodeMosaicBalance::Exact(scene.h, scene.w, lut.data())) << what;
            std::vector<int32_t> codes(ours.r.size());
            std::vector<int32_t> rings(pipeline::CrosstalkRingRoom(scene.w));
            std::vector<int32_t> pending(
                pipeline::CodeMosaicBalance::PendingRoom(scene.h, scene.w));
            std::array<int32_t, 3 * 4096> tables{};
            std::array<int64_t, 3 * 256> histogram{};
            // Must exist before the sweep, which hands it the finished rows as its sink. It
            // measures them on the way and applies the gains only in one of the Finish calls, when
            // all rows have been seen.
            pipeline::CodeMosaicBalance balance(p, codes.data(), lut.data(), tables,
                                                pending.data());
            pipeline::CorrectCrosstalkBalanceGreensCodes(p, 0.1, codes.data(), rings.data(),
                                                         balance, diag.diag);
            pipeline::WhiteBalanceGains got;
            if (own_tables) {
                // Here the caller maps the codes to planes itself. The three tables lie one after
                // another, red at 0, green at 4096 and blue at 8192: red/blue code 100 with green
                // code 200 reads entries 100, 4296 and 8292.
                got = balance.FinishTables(k.gain_shift, histogram, tables, diag.diag);
                for (size_t i = 0; i < codes.size(); ++i) {
                    const int32_t red_blue = pipeline::CodeOfRedBlue(codes[i]);
                    ours.r[i] = tables[red_blue];
                    ours.g[i] = tables[4096 + pipeline::CodeOfGreen(codes[i])];
                    ours.b[i] = tables[2 * 4096 + red_blue];
                }
            } else {
                // The other form writes the finished planes itself; both forms must end in the
                // same planes as the model.
                got = balance.Finish(k.gain_shift, histogram, tables, diag.diag);
            }
            EXPECT_EQ(got.red, want.red) << what;
            EXPECT_EQ(got.green, want.green) << what;
            EXPECT_EQ(got.blue, want.blue) << what;
            ExpectPlanes(what, model, ours);
            EXPECT_EQ(diag.text(), model_diag) << what;
        }
    }
}

TEST(RawReference, FixedWhiteBalance) {
    // Includes gains of 1.0 throughout, which should leave non-negative pictures unchanged, and
    // sets that raise and lower colours at once.
    const reference::Gains gains[] = {
        {1.2, 1.0, 0.9}, {1.0, 1.0, 1.0}, {2.5, 1.0, 0.3}, {0.7, 1.35, 1.9}};
    for (const WhiteScene& scene : {kWhiteScenes[1], kWhiteScenes[7], kWhiteScenes[9]}) {
        for (const reference::Gains& g : gains) {
            const std::string what = std::string(scene.name) + ", gains " + std::to_string(g.red) +
                                     " " + std::to_string(g.green) + " " + std::to_string(g.blue);
            // A third copy is needed, because the first call has already multiplied the planes of
            // `ours`.
            TestPlanes model = MakeWhiteScene(scene, 242, 322), ours = model, ours_given = model;
            reference::FixedWhiteBalance(model, g.red, g.green, g.blue);
            pipeline::BalanceWhiteFixed(ours.view(), {g.red, g.green, g.blue});
            ExpectPlanes(what, model, ours);
            // The limit is the largest value before the gains, so it is measured on the untouched
            // copy. In the daylight scene it is 120000: a saturated red pixel times 2.5 would be
            // 300000 and is cut to 120000.
            pipeline::BalanceWhiteFixed(ours_given.view(), {g.red, g.green, g.blue},
                                        Largest(ours_given));
            ExpectPlanes(what + ", largest given", model, ours_given);
        }
    }
}

}  // namespace
