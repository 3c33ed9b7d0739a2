// The pipeline driver: stage order and switches, frame-level steps, the settings
// write-back, and the pictures of generated scenes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/correction_settings.h"
#include "imaging/pipeline.h"
#include "imaging/raw_frame.h"
#include "tests/pipeline/scenes.h"

namespace {

// getline drops the line ends, and a text that ends in one yields no empty last entry.
std::vector<std::string> Lines(const char* text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The report lines without their values: the words before the first number.
std::vector<std::string> Heads(const char* text) {
    std::vector<std::string> heads;
    for (std::string line : Lines(text)) {
        // A line without a digit gives npos, and substr then keeps it whole. "NOISE - PRE GAIN
        // 133" becomes "NOISE - PRE GAIN" once the trailing space is gone, and a line of white
        // balance gains becomes just "R".
        const size_t digit = line.find_first_of("0123456789");
        line = line.substr(0, digit);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        heads.push_back(line);
    }
    return heads;
}

}  // namespace

TEST(ProcessFrame, DefaultSettingsRunEveryStageInOrder) {
    auto frame = scenes::Make(482, 642, scenes::Kind::Chart, 7);
    ASSERT_TRUE(frame);
    CorrectionSettings settings;
    PipelineWorkspace ws;
    ProcessFrame(*frame, settings, ws);
    std::vector<std::string> heads = Heads(ws.report());
    // White balance may add bound or snapping lines before its gains.
    std::erase_if(heads, [](const std::string& h) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        return h.rfind("WB BOUND", 0) == 0 || h == "BERMUDA  G";
    });
    const std::vector<std::string> expected = {"NOISE - FPN",
                                               "NOISE - DARK",
                                               "NOISE - ROW COLUMN",
                                               "NOISE - PRE GAIN",
                                               "STAR RAW RGB",
                                               "NOISE - DIRECTIONAL",
                                               "NOISE - FRAME",
                                               "NOISE - CROSSTALK",
                                               "PICNIC",
                                               "R",
                                               "INTERPOLATION",
                                               "EXPOSURE  NEWGAMMA",
                                               "MATRIX  START",
                                               "STAR KILLER FINAL",
                                               "SHARPEN LOG",
                                               "SHARPEN"};  // "3PT" holds a digit
    // Comparing the whole list makes a missing, an additional or a moved stage line fail alike.
    EXPECT_EQ(heads, expected) << ws.report();
    // The frame lets go of the report, but ws.report() stays readable after the run, as the
    // messages in these tests rely on.
    EXPECT_FALSE(frame->diag_text) << "the report is released at the end of the run";
    EXPECT_EQ(frame->gammaCode, 3) << "exposure control installs its own tone curve";
    for (size_t i = 0; i < static_cast<size_t>(482 * 642); ++i) {
        // ASSERT stops at the first bad pixel; EXPECT could print a failure for each of the
        // 309444.
        ASSERT_GE(frame->red[i], 0);
        ASSERT_LE(frame->red[i], 4095);
    }
}

TEST(ProcessFrame, SwitchesRunForNonZeroOrOnlyForOne) {
    // The cases tell two kinds of switch apart. With the value 2 the pre-gain and both star
    // killers are skipped, since they run only for 1, while fixed pattern removal and sharpening
    // still run.
    struct Case {
        const char* name;
        void (*set)(CorrectionSettings&);
        const char* present;  // a report line head that must appear, or null
        const char* absent;   // one that must not
    } cases[] = {
        {"pre-gain 2 skips", [](CorrectionSettings& s) { s.noise_pre_gain = 2; }, nullptr,
         "NOISE - PRE GAIN"},
        {"fpn 2 runs", [](CorrectionSettings& s) { s.noise_remove_fpn = 2; }, "NOISE - FPN",
         nullptr},
        {"row/column 0 skips", [](CorrectionSettings& s) { s.noise_row_column = 0; }, nullptr,
         "NOISE - ROW COLUMN"},
        {"star killer 2 skips", [](CorrectionSettings& s) { s.noise_star_killer_raw = 2; }, nullptr,
         "STAR RAW RGB"},
        {"exposure 0 recompresses", [](CorrectionSettings& s) { s.exposure_control = 0; }, nullptr,
         "EXPOSURE  NEWGAMMA"},
        {"exposure 5 runs", [](CorrectionSettings& s) { s.exposure_control = 5; },
         "EXPOSURE  NEWGAMMA", nullptr},
        {"sharpen 2 runs", [](CorrectionSettings& s) { s.sharpen = 2; }, "SHARPEN LOG", nullptr},
        {"final star killer 2 skips", [](CorrectionSettings& s) { s.star_killer_final = 2; },
         nullptr, "STAR KILLER FINAL"},
        {"white balance 2 is fixed", [](CorrectionSettings& s) { s.white_balance = 2; }, nullptr,
         "R"},
    };
    for (const Case& c : cases) {
        // Each case starts from a new frame and default settings, because ProcessFrame changes the
        // picture in place and can write gains back into the settings.
        auto frame = scenes::Make(242, 322, scenes::Kind::Gradient, 3);
        CorrectionSettings settings;
        c.set(settings);
        PipelineWorkspace ws;
        ProcessFrame(*frame, settings, ws);
        const std::vector<std::string> heads = Heads(ws.report());
        auto has = [&](const char* h) {
            // Whole heads are compared, so "SHARPEN" would not be found in "SHARPEN LOG".
            return std::find(heads.begin(), heads.end(), h) != heads.end();
        };
        if (c.present != nullptr) {
            EXPECT_TRUE(has(c.present)) << c.name << "\n" << ws.report();
        }
        if (c.absent != nullptr) {
            EXPECT_FALSE(has(c.absent)) << c.name << "\n" << ws.report();
        }
    }
}

TEST(ProcessFrame, AutomaticWhiteBalanceStoresItsGainsAndFixedGainsAreUsed) {
    auto frame = scenes::Make(242, 322, scenes::Kind::Chart, 11);
    CorrectionSettings settings;
    PipelineWorkspace ws;
    ProcessFrame(*frame, settings, ws);
    // The zeros remain if no line can be read as three gains, and the ASSERT below then stops the
    // test with the report as its message.
    int r = 0, g = 0, b = 0;
    for (const std::string& line : Lines(ws.report()))
        if (std::sscanf(line.c_str(), "R %d  G %d  B %d", &r, &g, &b) == 3) break;
    ASSERT_GT(r, 0) << ws.report();
    // The report gives the gains in hundredths, cut off rather than rounded, so the stored gain is
    // cut the same way: 1.337 would appear as 133.
    EXPECT_EQ(static_cast<int>(settings.wb_red * 100), r);
    EXPECT_EQ(static_cast<int>(settings.wb_green * 100), g);
    EXPECT_EQ(static_cast<int>(settings.wb_blue * 100), b);
    // One channel keeps a gain of exactly 1.0 and the others are relative to it, so comparing
    // without a tolerance is intended.
    EXPECT_TRUE(settings.wb_red == 1.0 || settings.wb_green == 1.0 || settings.wb_blue == 1.0);

    // Fixed gains: the picture follows them and the settings keep them.
    auto a = scenes::Make(242, 322, scenes::Kind::Gradient, 5);
    auto c = scenes::Make(242, 322, scenes::Kind::Gradient, 5);
    CorrectionSettings fixed_a, fixed_c;
    fixed_a.white_balance = fixed_c.white_balance = 0;
    fixed_a.wb_red = 1.2, fixed_a.wb_green = 1.0, fixed_a.wb_blue = 0.9;
    ProcessFrame(*a, fixed_a, ws);
    ProcessFrame(*c, fixed_c, ws);
    EXPECT_EQ(fixed_a.wb_red, 1.2);
    EXPECT_EQ(fixed_a.wb_blue, 0.9);
    EXPECT_NE(scenes::Checksum(*a), scenes::Checksum(*c));
}

TEST(Linearise, TableFollowsTheResponseRecord) {
    auto frame = RawFrame::Create(4, 4);
    frame->gammaCode = 16;  // A 67, B 179, a -29.9619, b 24.0415, c 168.986, d 0.00168211
    frame->gain_shift = 0;
    // The values cover each piece of the curve and both of its joints, 16 * 67 = 1072 and 16 * 179
    // = 2864, plus one value below and one above the 12-bit range.
    const int values[] = {-5, 0, 500, 16 * 67, 2000, 16 * 179, 4095, 5000};
    for (int i = 0; i < 8; ++i) frame->red[i] = frame->green[i] = frame->blue[i] = values[i];
    Linearise(*frame);
    const double a = -29.9619, b = 24.0415, c = 168.986, d = 0.00168211;
    // This slope makes the straight first piece meet the exponential one at code 67. It is about
    // 0.842, so the value 500 becomes 421.
    const double s = std::exp((67 - a) / b) / 67;
    auto expect = [&](int i) -> int {
        // A joint belongs to the piece above it: 1072 already uses the exponential and 2864 the
        // last straight line. Codes are on the 8-bit scale, hence the division by 16 before the
        // formula and the multiplication after it.
        if (i < 16 * 67) return static_cast<int>(i * s);
        if (i < 16 * 179) return static_cast<int>(16 * std::exp((i / 16.0 - a) / b));
        return static_cast<int>(16 * (i / 16.0 - c) / d);
    };
    const int clamped[] = {0, 0, 500, 16 * 67, 2000, 16 * 179, 4095, 4095};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(frame->red[i], expect(clamped[i])) << values[i];
        // The table is indexed by the clamped input, so -5 shares entry 0 and 5000 shares entry
        // 4095.
        EXPECT_EQ(frame->linear_lut[clamped[i]], expect(clamped[i]));
    }
    // The entry for 4095 is about 827,000, far above the 12-bit range, so later steps must not
    // assume 12-bit values here.
    EXPECT_GT(frame->red[6], 4095) << "linear values are not clamped";

    // Codes without a record only clamp.
    for (auto [code, shift] : {std::pair{4, 0}, std::pair{16, 3}}) {
        // A record is chosen by code and gain shift together: code 16 has one at shift 0, used
        // above, but none at shift 3.
        auto f = RawFrame::Create(2, 2);
        f->gammaCode = code;
        f->gain_shift = shift;
        f->red[0] = -7, f->red[1] = 100, f->red[2] = 9000;
        Linearise(*f);
        EXPECT_EQ(f->red[0], 0);
        EXPECT_EQ(f->red[1], 100);
        EXPECT_EQ(f->red[2], 4095);
    }
}

TEST(Recompress, InvertsLinearise) {
    auto frame = RawFrame::Create(242, 322);
    frame->gammaCode = 16;
    frame->gain_shift = 0;
    // The planes run through all 256 multiples of 16, equal in the three colours, so a pixel's
    // position gives its code.
    for (int i = 0; i < 242 * 322; ++i)
        frame->red[i] = frame->green[i] = frame->blue[i] = (i % 256) * 16;
    // The order matters: the values must be linear before they are copied, because Recompress
    // works on the working planes and not on the frame's own.
    Linearise(*frame);
    CopyToWorking(*frame);
    Recompress(*frame);
    // Row 0 of the working planes is frame row 1 from column 1.
    for (int x = 0; x < 320; ++x) {
        // The first pixel has frame index 322 + 1 = 323, and 323 % 256 = 67 gives code 1072. The
        // tolerance of 16 is one step of the 8-bit scale and leaves room for the truncation in
        // both directions.
        const int code = ((322 + 1 + x) % 256) * 16;
        EXPECT_NEAR(frame->work_green[x], code, 16) << x;
    }
}

TEST(WorkingPlanes, CropRegionAndCopies) {
    // origin is both the first row and the first column of the region. A frame of 480 x 640 gets
    // only the 240 x 320 region, from origin 0, while 150 x 642 keeps the full width and takes the
    // 149 rows left after the first.
    struct Case {
        int h, w, rows, cols, origin;
    } cases[] = {{482, 642, 480, 640, 1},
                 {480, 640, 240, 320, 0},
                 {242, 322, 240, 320, 1},
                 {150, 642, 149, 640, 1},
                 {5, 7, 4, 6, 1}};
    for (const Case& c : cases) {
        auto frame = RawFrame::Create(c.h, c.w);
        // Each pixel holds its own index, so a copied value tells where it was read.
        for (int i = 0; i < c.h * c.w; ++i) frame->green[i] = i;
        CopyToWorking(*frame);
        const pipeline::Planes work = WorkingPlanes(*frame);
        EXPECT_EQ(work.height, c.rows);
        EXPECT_EQ(work.width, c.cols);
        EXPECT_EQ(frame->work_green[0], c.origin * c.w + c.origin);
        // Index cols + 1 is row 1, column 1 of the working plane, which shows that its rows are
        // packed at the region's width and not at the frame's.
        EXPECT_EQ(frame->work_green[c.cols + 1], (c.origin + 1) * c.w + c.origin + 1);
        for (int i = 0; i < c.rows * c.cols; ++i) frame->work_green[i] = -1;
        CopyFromWorking(*frame);
        EXPECT_EQ(frame->green[c.origin * c.w + c.origin], 0) << "limited to 0..4095 on the way";
    }
}

// Checksums of finished pictures of generated scenes. Every change to the stages
// must leave them as they are, unless it mends a fault on purpose.
TEST(ProcessFrame, PinnedPicturesOfGeneratedScenes) {
    // One workspace serves all the scenes, so anything carried over from an earlier run that
    // affects the picture would change a checksum.
    PipelineWorkspace ws;
    for (const scenes::PinnedCase& c : scenes::kPinnedCases) {
        auto frame = scenes::Make(c.h, c.w, c.kind, 42);
        CorrectionSettings settings;
        // A case may alter the frame as well as the settings, so this has to come after Make and
        // before ProcessFrame.
        c.set(settings, *frame);
        ProcessFrame(*frame, settings, ws);
        const uint64_t sum = scenes::Checksum(*frame);
        // On a mismatch the message shows the new sum in hexadecimal and the stage report of that
        // run.
        EXPECT_EQ(sum, c.checksum) << c.name << ": 0x" << std::hex << sum << "\n" << ws.report();
    }
}

TEST(ProcessFrame, SameInputSameOutput) {
    for (int method : {1, 5, 9}) {
        for (int mode = 0; mode <= 3; ++mode) {
            auto a = scenes::Make(242, 322, scenes::Kind::Chart, 9);
            auto b = scenes::Make(242, 322, scenes::Kind::Chart, 9);
            a->frame_mode = b->frame_mode = mode;
            CorrectionSettings sa, sb;
            sa.interpolation = sb.interpolation = method;
            // Only the second run is handed a workspace, so the comparison covers both forms of
            // ProcessFrame for each pairing of three interpolation methods with four frame modes.
            PipelineWorkspace wa;
            ProcessFrame(*a, sa);
            ProcessFrame(*b, sb, wa);
            EXPECT_EQ(scenes::Checksum(*a), scenes::Checksum(*b)) << method << "/" << mode;
        }
    }
}
