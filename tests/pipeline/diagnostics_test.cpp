// Diagnostic output: stage pictures, the raw text dump, the overlay and the
// bounded report text. The files are checked with ImageMagick's identify as an
// independent reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/correction_settings.h"
#include "imaging/diagnostics.h"
#include "imaging/pipeline.h"
#include "imaging/raw_frame.h"
#include "tests/pipeline/planes_fixture.h"
#include "tests/pipeline/scenes.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk, so the size and offsets checked below are file
// offsets. A file that cannot be opened gives an empty string, which then fails the caller's
// comparisons.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each char passes through uint8_t first, because a signed char of 0x80 or more would spread its
// sign bit over the higher bytes. The top byte is widened to uint32_t before its shift by 24,
// which could overflow an int. The bytes 36 10 0E 00 give 0x0E1036 = 921654. The caller must make
// sure that at + 3 lies inside the string.
uint32_t Le32(const std::string& s, size_t at) {
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
           static_cast<uint8_t>(s[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// What ImageMagick's identify reads from a file: "<format> <width> <height>" by
// default, or whatever `format` asks for.
std::string Identify(const fs::path& path, const std::string& format = "%m %w %h") {
    // The single quotes stop the shell from interpreting the brackets and parentheses of an fx
    // format, so neither argument may hold a single quote itself. With stderr joined to stdout, an
    // error message becomes part of the result and shows up in the failed comparison.
    const std::string cmd = "identify -format '" + format + "' '" + path.string() + "' 2>&1";
    std::FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return "(identify could not run)";
    std::string out;
    std::array<char, 256> buf;
    while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
    pclose(pipe);
    return out;
}

// Runs the test body inside a fresh temporary folder as the current directory.
class InTempDir : public ::testing::Test {
  protected:
    // The process id and the test name keep test processes that run at the same time apart, and
    // remove_all clears what an earlier run with the same id left. The current folder is one level
    // below dir_, so a file written through "../" still lands where a test can look for it and
    // TearDown removes it.
    void SetUp() override {
        old_ = fs::current_path();
        dir_ = fs::temp_directory_path() /
               ("pipeline-diag-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "inner");
        fs::current_path(dir_ / "inner");
    }
    // The old current folder is restored first, so that the process is not standing inside the
    // tree being deleted.
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    fs::path old_, dir_;
};

}  // namespace

// A 482 x 642 frame loses one pixel on each side and becomes a 640 x 480 picture of 24-bit pixels:
// 54 header bytes + 640 * 3 * 480 = 921654.
TEST_F(InTempDir, StagePictureOf642x482) {
    auto frame = RawFrame::Create(482, 642);
    for (int r = 0; r < 482; ++r) {
        for (int c = 0; c < 642; ++c) {
            const size_t at = static_cast<size_t>(r) * 642 + c;
            // The picture keeps the upper 8 of 12 bits. Red grows only with the row and green only
            // with the column, so a sampled pixel reveals which frame position it came from.
            frame->red[at] = r * 8;    // bytes r / 2
            frame->green[at] = c * 4;  // bytes c / 4
            frame->blue[at] = 4095 - r * 8;
        }
    }
    WriteDump(*frame, DumpKind::Stage, "done_wb.bmp");
    const std::string bmp = Slurp("done_wb.bmp");
    // A wrong size ends the test here, before the header fields are read at fixed offsets.
    ASSERT_EQ(bmp.size(), 921654u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(Le32(bmp, 2), 921654u);
    EXPECT_EQ(Le32(bmp, 10), 54u);
    EXPECT_EQ(Le32(bmp, 14), 40u);
    EXPECT_EQ(Le32(bmp, 18), 640u);
    EXPECT_EQ(Le32(bmp, 22), 480u);
    // First stored row is frame row 480, the last frame row 1; each starts at column 1.
    auto pixel = [&](int stored_row, int x) {
        // A row takes 640 * 3 = 1920 bytes, already a multiple of four, so there is no padding to
        // skip. The three bytes are in the order blue, green, red.
        return bmp.substr(54 + stored_row * 1920 + 3 * x, 3);
    };
    // Frame row 480, column 1: blue (4095 - 3840) >> 4 = 15, green 4 >> 4 = 0, red 3840 >> 4 =
    // 240.
    EXPECT_EQ(pixel(0, 0),
              std::string({static_cast<char>((4095 - 480 * 8) >> 4), 0, static_cast<char>(240)}));
    EXPECT_EQ(pixel(479, 0), std::string({static_cast<char>((4095 - 8) >> 4), 0, 0}));
    EXPECT_EQ(static_cast<uint8_t>(pixel(479, 639)[1]), 160);  // green of column 640
    EXPECT_EQ(Identify("done_wb.bmp"), "BMP3 640 480");
    // Builds an fx format that prints one pixel's channels as "r g b" on the 0..255 scale. Adding
    // 0.5 before int() rounds to the nearest value instead of cutting off.
    auto rgb = [](int x, int y) {
        std::string f;
        for (char c : {'r', 'g', 'b'}) {
            f += (f.empty() ? "" : " ") + std::string("%[fx:int(255*p{") + std::to_string(x) + "," +
                 std::to_string(y) + "}." + c + "+0.5)]";
        }
        return f;
    };
    // Identify counts rows from the top, the reverse of the stored order, so its row 0 is stored
    // row 479 and its row 479 is stored row 0.
    EXPECT_EQ(Identify("done_wb.bmp", rgb(0, 0)), "0 0 255") << "top left is frame pixel (1, 1)";
    EXPECT_EQ(Identify("done_wb.bmp", rgb(639, 479)), "240 160 15");
}

TEST_F(InTempDir, StagePictureSizesFollowTheFrame) {
    // The frame is given as height, width but the picture as width, height. The border taken off
    // is not constant: 242 rows become 240, while 243 become 242. The small 11 x 9 frame is kept
    // whole.
    struct Case {
        int h, w, pw, ph;
    } cases[] = {{242, 322, 320, 240}, {483, 644, 642, 482}, {243, 324, 322, 242}, {11, 9, 9, 11}};
    for (const Case& c : cases) {
        auto frame = RawFrame::Create(c.h, c.w);
        WriteDump(*frame, DumpKind::Stage, "s.bmp");
        const std::string bmp = Slurp("s.bmp");
        // BMP rows are padded to a multiple of four bytes. A width of 9 needs 27 bytes and takes
        // 28; a width of 322 needs 966 and takes 968.
        const uint32_t row = (3u * c.pw + 3) & ~3u;
        EXPECT_EQ(bmp.size(), 54 + row * c.ph) << c.w;
        EXPECT_EQ(Identify("s.bmp"), "BMP3 " + std::to_string(c.pw) + " " + std::to_string(c.ph));
    }
}

TEST_F(InTempDir, RawDumpHeaderAndPixels) {
    auto frame = scenes::Make(482, 642, scenes::Kind::Gradient, 1);
    frame->frame_rate = 30.517578125;
    frame->serial_number = 1234;
    WriteDump(*frame, DumpKind::Raw, "IMG0001_raw.ppm");
    const std::string text = Slurp("IMG0001_raw.ppm");
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line) && lines.size() < 18;) lines.push_back(line);
    EXPECT_EQ(lines[0], "P3");
    EXPECT_EQ(lines[1], "# Tavrin Camera Technologies");
    EXPECT_EQ(lines[2], "# gammaCode        16");
    EXPECT_EQ(lines[3], "# frame_rate       30.517578");
    EXPECT_EQ(lines[9], "# serial_number    1234");
    EXPECT_EQ(lines[14], "# sensor_type      0");
    EXPECT_EQ(lines[15], "642 482");
    EXPECT_EQ(lines[16], "4095");
    EXPECT_EQ(lines[17], "");  // every sixth pixel starts a line, the first one too
    const std::string first = std::to_string(frame->red[0]);
    // The six skipped characters are "4095", its line end and the empty line, so the comparison
    // starts at the first red value.
    EXPECT_EQ(text.substr(text.find("4095\n\n") + 6, first.size() + 1), first + " ");
    EXPECT_NE(text.back(), '\n') << "no line end after the last pixel";
    EXPECT_EQ(Identify("IMG0001_raw.ppm"), "PPM 642 482");
}

TEST_F(InTempDir, RawDumpListsDarkColumnsAndNoiseRow) {
    auto frame = RawFrame::Create(4, 6);
    frame->num_dark_columns = 2;
    // Two dark columns over four rows make eight entries, 100 to 107. The noise row below has one
    // entry per frame column, six here, and its length is passed on separately in
    // fpn_row_capacity.
    for (int i = 0; i < 8; ++i) frame->darkCol[i] = 100 + i;
    frame->fpnRow.reset(new int[6]{1, 2, 3, 4, 5, 6});
    frame->fpn_row_capacity = 6;
    WriteDump(*frame, DumpKind::Raw, "d.ppm");
    const std::string text = Slurp("d.ppm");
    // These search strings run across line ends, so they check order as well as content: dark
    // columns, then the noise row, then directly the size line with the width first.
    EXPECT_NE(text.find("# darkCol 100\n# darkCol 101\n"), std::string::npos);
    EXPECT_NE(text.find("# darkCol 107\n# fpnRow 1\n"), std::string::npos);
    EXPECT_NE(text.find("# fpnRow 6\n6 4\n4095\n"), std::string::npos);
    EXPECT_EQ(Identify("d.ppm"), "PPM 6 4");
}

// Dots, slashes, backslashes, colons and control characters each become one underscore before
// "_raw.ppm" is added: ".." turns into "__" and then "___raw.ppm". An empty name falls back to
// "untitled".
TEST(RawDumpName, NamesFromTheCameraStayInTheCurrentFolder) {
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"IMG0001", "IMG0001_raw.ppm"}, {"untitled", "untitled_raw.ppm"},
        {"../x", "___x_raw.ppm"},       {"/etc/passwd", "_etc_passwd_raw.ppm"},
        {"a\nb\x01", "a_b__raw.ppm"},   {"..", "___raw.ppm"},
        {"", "untitled_raw.ppm"},       {"c:\\ancillary", "c__ancillary_raw.ppm"},
    };
    for (const Case& c : cases) EXPECT_EQ(pipeline::RawDumpName(c.name), c.file) << c.name;
}

TEST_F(InTempDir, WriteFlagsProduceTheNamedFilesHere) {
    auto frame = scenes::Make(242, 322, scenes::Kind::Chart, 4);
    std::snprintf(frame->frame_name, sizeof frame->frame_name, "%s", "../IMG0002");
    CorrectionSettings settings;
    settings.write_raw_file = 1;
    settings.write_temp_files = 1;
    ProcessFrame(*frame, settings);
    EXPECT_TRUE(fs::exists("___IMG0002_raw.ppm"));
    // dir_ is the parent of the current folder, the place where an unchanged "../IMG0002" would
    // have put the dump.
    EXPECT_FALSE(fs::exists(dir_ / "IMG0002_raw.ppm")) << "nothing lands outside the folder";
    for (const char* name :
         {"done_noise_remove_fpn.bmp", "done_noise_row_column.bmp", "done_pre-gain.bmp",
          "done_star_raw.bmp", "done_dir_noise.bmp", "done_framefilter_raw.bmp", "done_xtalk.bmp",
          "done_picnic.bmp", "done_wb.bmp", "done_interp.bmp", "done_new_exposure.bmp",
          "done_cc.bmp", "done_skf.bmp", "done_sharp.bmp"}) {
        // A 242 x 322 frame gives 320 x 240 pictures, with 960 bytes per row and no padding.
        // file_size throws for a missing file, so this also checks that each picture exists.
        EXPECT_EQ(fs::file_size(name), 54u + 960u * 240u) << name;
    }
    // The white-balance picture shows the coloured mosaic: each site keeps its own
    // colour only. The last stored row is frame row 1: a blue site, then a green one.
    const std::string wb = Slurp("done_wb.bmp");
    // Stored row 239 is the last one. Bytes 0 to 2 are blue, green and red of the blue site, bytes
    // 3 to 5 those of the green site, so only bytes 0 and 4 may be non-zero.
    const size_t row1 = 54 + 239 * 960;
    EXPECT_NE(wb[row1 + 0], 0);
    EXPECT_EQ(wb[row1 + 1], 0);
    EXPECT_EQ(wb[row1 + 2], 0);
    EXPECT_EQ(wb[row1 + 3], 0);
    EXPECT_NE(wb[row1 + 4], 0);
    EXPECT_EQ(wb[row1 + 5], 0);

    // Value 2 writes nothing.
    auto other = scenes::Make(242, 322, scenes::Kind::Chart, 4);
    // The first run left this picture behind; without removing it the check below could not tell
    // whether the second run wrote one.
    fs::remove("done_xtalk.bmp");
    CorrectionSettings two;
    two.write_temp_files = 2;
    ProcessFrame(*other, two);
    EXPECT_FALSE(fs::exists("done_xtalk.bmp"));
}

TEST(DrawText, SegmentsOfOneCharacter) {
    TestPlanes p(12, 12, 7);
    // The numbers are row, column and size. At size 5 the two right-hand bars cover column 5 in
    // rows 0 to 9, and the fill value 7 marks what was not touched.
    pipeline::DrawText(p.view(), "1", 0, 0, 5);  // upper and lower right bars
    for (int r = 0; r < 12; ++r) {
        for (int c = 0; c < 12; ++c) {
            const bool lit = c == 5 && r < 10;
            EXPECT_EQ(p.r[p.at(r, c)], lit ? 4095 : 7) << r << "," << c;
            EXPECT_EQ(p.g[p.at(r, c)], lit ? 0 : 7) << r << "," << c;
        }
    }
    // "-" after a blank: the space advances by 5 + max(5/3, 3) = 8 columns.
    TestPlanes q(12, 20, 7);
    pipeline::DrawText(q.view(), " -", 0, 0, 5);
    for (int c = 8; c < 13; ++c) EXPECT_EQ(q.b[q.at(5, c)], 4095) << c;
    EXPECT_EQ(q.b[q.at(5, 7)], 7);
    // A line end moves down three cell heights... of the size, back to the start column.
    TestPlanes n(30, 12, 7);
    // The second line starts 3 * 5 = 15 rows lower, and the bar of "-" lies 5 rows below the top
    // of its cell, hence row 20. It covers columns 2 to 6 and leaves column 7 alone.
    pipeline::DrawText(n.view(), "x\n-", 0, 2, 5);
    EXPECT_EQ(n.r[n.at(20, 2)], 4095);
    EXPECT_EQ(n.r[n.at(20, 7)], 7);
}

TEST(DrawText, ClipsAtTheFrameEdges) {
    // Text that runs past every edge writes only inside the planes (checked by the
    // guard values around a sub-view of a larger buffer).
    TestPlanes big(30, 30, 1);
    // The view shares the buffer's memory: it is five rows high and begins at row 10, so buffer
    // rows 0 to 9 and 15 to 29 act as guards. The text starts three rows above the view, and its
    // second line, at view row 12, lies wholly below it.
    pipeline::Planes inner{big.r.data() + 10 * 30, big.g.data() + 10 * 30, big.b.data() + 10 * 30,
                           5, 30};
    pipeline::DrawText(inner, "MWXQ8888888888\nLONG LINE", -3, 25, 5);
    for (int r = 0; r < 30; ++r) {
        if (r >= 10 && r < 15) continue;
        for (int c = 0; c < 30; ++c) ASSERT_EQ(big.r[big.at(r, c)], 1) << r << "," << c;
    }
}

TEST(ProcessFrame, OverlayDrawsTheExposureValuesAndReport) {
    // The overlay must equal the same texts drawn onto the picture without it.
    auto with = scenes::Make(482, 642, scenes::Kind::Chart, 8);
    auto without = scenes::Make(482, 642, scenes::Kind::Chart, 8);
    for (RawFrame* f : {with.get(), without.get()}) {
        f->gain_shift = 2;
        f->frame_rate = 30.517578125;
        f->Tint = 77;
        f->image_average = 90;
    }
    CorrectionSettings on, off;
    on.diagnostics_text = 1;
    PipelineWorkspace ws;
    ProcessFrame(*with, on, ws);
    ProcessFrame(*without, off, ws);
    DrawText(*without, "GAMMA 16", 10, 10, 5);
    DrawText(*without, "FPS   30.5176", 25, 10, 5);
    DrawText(*without, "GAIN   4X", 40, 10, 5);
    DrawText(*without, "TINT  77", 55, 10, 5);
    DrawText(*without, "MEAN  90", 70, 10, 5);
    // This is the report of the second run, whereas the overlay in the first frame shows that of
    // the first run. The pictures match only if both runs report the same text, so the overlay
    // switch must not change it.
    DrawText(*without, ws.report(), 95, 10, 5);
    EXPECT_EQ(scenes::Checksum(*with), scenes::Checksum(*without));
    EXPECT_NE(with->red[10 * 642 + 10], 0) << "the G of GAMMA starts at row 10, column 10";
}

TEST(DiagText, NeverGrowsPastItsBuffer) {
    std::array<char, 32> buf;
    buf.fill('x');
    // The object is told of 24 of the 32 bytes, which leaves room for 23 characters and the
    // closing zero. Three lines of 7 characters take 21, the fourth is cut to "LI", and later
    // calls add nothing.
    pipeline::DiagText d(buf.data(), 24);
    for (int i = 0; i < 10; ++i) d.Append("LINE %d\n", i);
    EXPECT_EQ(d.size(), 23u);
    EXPECT_EQ(std::string(d.c_str()), "LINE 0\nLINE 1\nLINE 2\nLI");
    EXPECT_EQ(buf[23], '\0');
    EXPECT_EQ(buf[24], 'x') << "nothing written past the capacity";
}
