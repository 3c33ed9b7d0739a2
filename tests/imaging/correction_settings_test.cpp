/*
 * Feeds complete, altered, empty and absent correction files to CorrectionSettings and checks
 * which fields change. Nearly every text comes from one full sample with a piece replaced; it goes
 * through a temporary stream into a fresh object, which is then held against the sample's values
 * or the defaults. Two outcomes are kept apart: the return value and the loaded flag tell whether
 * the file opened and its version line was accepted, while the fields show how far the reading got
 * after that line.
 */
#include "imaging/correction_settings.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// From the ROW COLUMN line on, the whole numbers are nearly all different, so a value stored in
// the wrong field shows up in the checks. The last line has no line break, which also covers a
// number that ends together with the file. No line here sets noise_picnic or picnic_strength.
const char* const kFullFile =
    "COLOR CORRECTION VERSION: 2.15\n"
    "COLOR CORRECTION WRITE RAW FILE: 1\n"
    "COLOR CORRECTION WRITE TEMP FILES: 1\n"
    "COLOR CORRECTION NOISE - REMOVE FPN: 0\n"
    "COLOR CORRECTION NOISE - ROW COLUMN: 2\n"
    "COLOR CORRECTION NOISE - DARK CURRENT: 3\n"
    "COLOR CORRECTION NOISE - PRE-GAIN: 4\n"
    "COLOR CORRECTION NOISE - STAR KILLER RAW: 5, 2.5, 6\n"
    "COLOR CORRECTION NOISE - DIRECTIONAL: 7, 9, 60, 0.25\n"
    "COLOR CORRECTION NOISE - FRAME FILTER: 10\n"
    "COLOR CORRECTION NOISE - CROSSTALK: 11\n"
    "COLOR CORRECTION INTERPOLATION: 12\n"
    "COLOR CORRECTION WHITE BALANCE: 0, 1.2, 1.0, 0.9\n"
    "COLOR CORRECTION NOISE - RANDOM: 13\n"
    "COLOR CORRECTION EXPOSURE CONTROL: 14\n"
    "COLOR CORRECTION HISTOGRAM STRETCH: 15\n"
    "COLOR CORRECTION MATRIX: 16\n"
    "COLOR CORRECTION RED ROW: 1.1, -0.2, 0.1\n"
    "COLOR CORRECTION GREEN ROW: -0.3, 1.3, 0\n"
    "COLOR CORRECTION BLUE ROW: 2e-1, -.5, 1.25\n"
    "COLOR CORRECTION STAR KILLER FINAL: 17\n"
    "COLOR CORRECTION SHARPEN: 18, 0.01, 0.5\n"
    "COLOR CORRECTION DIAGNOSTICS TEXT: 19";

// Reads text through a temporary file, as the camera opens correction.dat.
bool ReadText(CorrectionSettings& s, const std::string& text) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) return false;
    std::fwrite(text.data(), 1, text.size(), f);
    // Goes back to the start for reading; C also requires a repositioning or flush between writing
    // and reading the same stream.
    std::rewind(f);
    const bool ok = s.Read(f);
    std::fclose(f);
    return ok;
}

// Changes only the first match and returns the text as it was when there is none. The pieces
// passed in must therefore stay in step with kFullFile, or a test would read the unaltered sample.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Compares the doubles exactly, with no tolerance: the reader has to produce the same double as
// the compiler does for the literal.
void ExpectFullFileValues(const CorrectionSettings& s) {
    EXPECT_EQ(s.write_raw_file, 1);
    EXPECT_EQ(s.write_temp_files, 1);
    EXPECT_EQ(s.noise_remove_fpn, 0);
    EXPECT_EQ(s.noise_row_column, 2);
    EXPECT_EQ(s.noise_dark_current, 3);
    EXPECT_EQ(s.noise_pre_gain, 4);
    EXPECT_EQ(s.noise_star_killer_raw, 5);
    EXPECT_EQ(s.star_raw_level, 2.5);
    EXPECT_EQ(s.star_raw_option, 6);
    EXPECT_EQ(s.noise_directional, 7);
    EXPECT_EQ(s.directional_base, 9);
    EXPECT_EQ(s.directional_cap, 60);
    EXPECT_EQ(s.directional_level, 0.25);
    EXPECT_EQ(s.noise_frame_filter, 10);
    EXPECT_EQ(s.noise_crosstalk, 11);
    EXPECT_EQ(s.interpolation, 12);
    EXPECT_EQ(s.white_balance, 0);
    EXPECT_EQ(s.wb_red, 1.2);
    EXPECT_EQ(s.wb_green, 1.0);
    EXPECT_EQ(s.wb_blue, 0.9);
    EXPECT_EQ(s.noise_random, 13);
    EXPECT_EQ(s.exposure_control, 14);
    EXPECT_EQ(s.histogram_stretch, 15);
    EXPECT_EQ(s.matrix, 16);
    EXPECT_EQ(s.matrix_rows[0][0], 1.1);
    EXPECT_EQ(s.matrix_rows[0][1], -0.2);
    EXPECT_EQ(s.matrix_rows[1][2], 0.0);
    // Written as 2e-1 in the sample, so exponents are covered; the -.5 after it covers a number
    // without a leading digit.
    EXPECT_EQ(s.matrix_rows[2][0], 0.2);
    EXPECT_EQ(s.matrix_rows[2][1], -0.5);
    EXPECT_EQ(s.matrix_rows[2][2], 1.25);
    EXPECT_EQ(s.star_killer_final, 17);
    EXPECT_EQ(s.sharpen, 18);
    EXPECT_EQ(s.sharpen_log, 0.01);
    EXPECT_EQ(s.sharpen_3pt, 0.5);
    EXPECT_EQ(s.diagnostics_text, 19);
}

// Leaves out the loaded flag on purpose of use: a file with only a version line is loaded and
// still equals the defaults. A new setting has to be added here by hand, or ExpectDefaults will
// not notice it changing.
bool SameSettings(const CorrectionSettings& a, const CorrectionSettings& b) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (a.matrix_rows[r][c] != b.matrix_rows[r][c]) return false;
    return a.noise_remove_fpn == b.noise_remove_fpn && a.noise_row_column == b.noise_row_column &&
           a.diagnostics_text == b.diagnostics_text && a.interpolation == b.interpolation &&
           a.noise_dark_current == b.noise_dark_current && a.noise_pre_gain == b.noise_pre_gain &&
           a.noise_star_killer_raw == b.noise_star_killer_raw &&
           a.star_raw_level == b.star_raw_level && a.star_raw_option == b.star_raw_option &&
           a.noise_directional == b.noise_directional && a.directional_base == b.directional_base &&
           a.directional_cap == b.directional_cap && a.directional_level == b.directional_level &&
           a.noise_frame_filter == b.noise_frame_filter && a.noise_crosstalk == b.noise_crosstalk &&
           a.noise_picnic == b.noise_picnic && a.picnic_strength == b.picnic_strength &&
           a.white_balance == b.white_balance && a.wb_red == b.wb_red && a.wb_green == b.wb_green &&
           a.wb_blue == b.wb_blue && a.noise_random == b.noise_random &&
           a.histogram_stretch == b.histogram_stretch && a.exposure_control == b.exposure_control &&
           a.matrix == b.matrix && a.star_killer_final == b.star_killer_final &&
           a.sharpen == b.sharpen && a.sharpen_log == b.sharpen_log &&
           a.sharpen_3pt == b.sharpen_3pt && a.write_temp_files == b.write_temp_files &&
           a.write_raw_file == b.write_raw_file;
}

// The literals pin some defaults to fixed numbers; the comparison with a fresh object at the end
// extends the check to the other settings.
void ExpectDefaults(const CorrectionSettings& s) {
    const CorrectionSettings d;
    EXPECT_EQ(s.write_raw_file, 0);
    EXPECT_EQ(s.noise_pre_gain, 1);
    EXPECT_EQ(s.star_raw_level, 1.5);
    EXPECT_EQ(s.directional_cap, 50);
    EXPECT_EQ(s.white_balance, 1);
    EXPECT_EQ(s.wb_red, 1.0);
    EXPECT_EQ(s.matrix_rows[2][2], 1.8);
    EXPECT_EQ(s.sharpen_log, 0.008);
    EXPECT_EQ(s.diagnostics_text, 0);
    EXPECT_TRUE(SameSettings(s, d));
}

TEST(CorrectionSettings, Defaults) {
    const CorrectionSettings s;
    EXPECT_EQ(s.noise_remove_fpn, 1);
    EXPECT_EQ(s.noise_row_column, 1);
    EXPECT_EQ(s.diagnostics_text, 0);
    EXPECT_EQ(s.interpolation, 1);
    EXPECT_EQ(s.star_raw_level, 1.5);
    EXPECT_EQ(s.star_raw_option, 0);
    EXPECT_EQ(s.directional_base, 8);
    EXPECT_EQ(s.directional_cap, 50);
    EXPECT_EQ(s.directional_level, 0.7);
    EXPECT_EQ(s.noise_picnic, 1);
    EXPECT_EQ(s.picnic_strength, 0.1);
    EXPECT_EQ(s.sharpen_log, 0.008);
    EXPECT_EQ(s.sharpen_3pt, 0.4);
    EXPECT_EQ(s.write_temp_files, 0);
    EXPECT_EQ(s.write_raw_file, 0);
    // Each row adds up to 1, for example 1.6 - 0.5 - 0.1, so equal red, green and blue keep their
    // level.
    const double m[3][3] = {{1.6, -0.5, -0.1}, {-0.2, 1.6, -0.4}, {-0.3, -0.5, 1.8}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(s.matrix_rows[r][c], m[r][c]);
}

TEST(CorrectionSettings, ReadsEveryLineInOrder) {
    CorrectionSettings s;
    ASSERT_TRUE(ReadText(s, kFullFile));
    ExpectFullFileValues(s);
}

TEST(CorrectionSettings, CrLfAndExtraOrMissingSpaceReadTheSame) {
    std::string crlf;
    for (char c : std::string(kFullFile)) {
        // The carriage return has to count as white space before the next line's text, just as the
        // line feed does.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    CorrectionSettings s;
    ASSERT_TRUE(ReadText(s, crlf));
    ExpectFullFileValues(s);

    // A blank in the pattern matches any run of white space, including none.
    CorrectionSettings t;
    // Drops the blank after the colon and puts empty lines, spaces and a tab before the next line.
    std::string loose = Replace(kFullFile, "CROSSTALK: 11\n", "CROSSTALK:11\n\n\n  \t");
    loose = Replace(loose, "5, 2.5, 6", "5,2.5,   6");
    ASSERT_TRUE(ReadText(t, loose));
    ExpectFullFileValues(t);
}

TEST(CorrectionSettings, WrongVersionKeepsEveryDefault) {
    // The version is matched as text, not as a number: 2.150 equals 2.15 in value and is still
    // refused. The longer entries show that a matching beginning is not enough.
    for (const char* version : {"2.150", "2.1", "2.15a", "2.16", "2.15\xff"}) {
        CorrectionSettings s;
        EXPECT_FALSE(ReadText(s, Replace(kFullFile, "2.15", version))) << version;
        ExpectDefaults(s);
        EXPECT_FALSE(s.loaded) << version;
    }
    CorrectionSettings empty;
    EXPECT_FALSE(ReadText(empty, ""));
    ExpectDefaults(empty);
}

TEST(CorrectionSettings, VersionLineAloneLoadsWithDefaults) {
    CorrectionSettings s;
    EXPECT_TRUE(ReadText(s, "COLOR CORRECTION VERSION: 2.15\n"));
    ExpectDefaults(s);
    EXPECT_TRUE(s.loaded);
}

TEST(CorrectionSettings, MisspelledLineStopsTheRest) {
    CorrectionSettings s;
    EXPECT_TRUE(ReadText(s, Replace(kFullFile, "PRE-GAIN", "PRE GAIN")));
    EXPECT_EQ(s.noise_dark_current, 3);  // before the broken line
    EXPECT_EQ(s.noise_pre_gain, 1);
    // This line is intact and says 5, yet the default stays: reading does not pick up again at the
    // next good line.
    EXPECT_EQ(s.noise_star_killer_raw, 1);
    EXPECT_EQ(s.white_balance, 1);
    EXPECT_EQ(s.diagnostics_text, 0);
    EXPECT_TRUE(s.loaded);  // a short or broken file still counts as loaded
}

TEST(CorrectionSettings, MismatchInsideALineKeepsConvertedValues) {
    // The second value is missing: the first is kept, the rest of the line and
    // the next lines start at the mismatching character.
    CorrectionSettings s;
    // With a semicolon after the 0, white_balance is already stored, but wb_red keeps 1.0 instead
    // of 1.2 and noise_random keeps 1 instead of 13.
    EXPECT_TRUE(ReadText(s, Replace(kFullFile, "0, 1.2, 1.0, 0.9", "0; 1.2, 1.0, 0.9")));
    EXPECT_EQ(s.interpolation, 12);
    EXPECT_EQ(s.white_balance, 0);
    EXPECT_EQ(s.wb_red, 1.0);
    EXPECT_EQ(s.noise_random, 1);
}

TEST(CorrectionSettings, HostileNumbersStayDefined) {
    CorrectionSettings s;
    // Whole numbers beyond the int range must end at its nearest limit, 1e999 must become a huge
    // value and 1e-999 must become zero.
    std::string text = Replace(kFullFile, "WRITE RAW FILE: 1", "WRITE RAW FILE: 99999999999999");
    text = Replace(text, "5, 2.5, 6", "5, 1e999, -99999999999999");
    text = Replace(text, "7, 9, 60, 0.25", "7, 9, 60, 1e-999");
    ASSERT_TRUE(ReadText(s, text));
    EXPECT_EQ(s.write_raw_file, 2147483647);
    EXPECT_GT(s.star_raw_level, 1e300);
    // Spelled as a subtraction because 2147483648 does not fit a 32-bit int before the minus sign
    // is applied.
    EXPECT_EQ(s.star_raw_option, -2147483647 - 1);
    EXPECT_EQ(s.directional_level, 0.0);
    // The next line still reads, so an out-of-range number is consumed whole and does not stop the
    // reading.
    EXPECT_EQ(s.noise_frame_filter, 10);
}

TEST(CorrectionSettings, ReadFileOpensByPath) {
    CorrectionSettings s;
    EXPECT_FALSE(s.ReadFile("/nonexistent/folder/correction.dat"));
    ExpectDefaults(s);
    const std::string path = testing::TempDir() + "/correction.dat";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(kFullFile, f);
    // Closing flushes the buffered text, so ReadFile finds the complete file.
    std::fclose(f);
    EXPECT_TRUE(s.ReadFile(path));
    ExpectFullFileValues(s);
    EXPECT_TRUE(s.loaded);
    // The flag follows the last read: a file that is gone again clears it.
    std::remove(path.c_str());
    EXPECT_FALSE(s.ReadFile(path));
    EXPECT_FALSE(s.loaded);
}

}  // namespace
