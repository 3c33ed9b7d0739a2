#pragma once

#include <cstdio>
#include <string>

// Which stages of the colour-correction pipeline run and with which parameters:
// built-in defaults, then overwritten line by line from "correction.dat".
class CorrectionSettings {
  public:
    CorrectionSettings() = default;

    // Reads the settings text from an open file (byte mode). True when the version
    // word is "2.15" and the remaining lines were applied (as far as they match);
    // false when the version differs, leaving every default.
    bool Read(std::FILE* file);

    // Opens the file at path in byte mode, reads it and closes it. False when the
    // file cannot be opened or Read returns false.
    bool ReadFile(const std::string& path);

    // Fields in their declared order, with their defaults.
    int noise_remove_fpn = 1;
    int noise_row_column = 1;
    int diagnostics_text = 0;
    int interpolation = 1;
    int noise_dark_current = 1;
    int noise_pre_gain = 1;
    int noise_star_killer_raw = 1;
    double star_raw_level = 1.5;
    int star_raw_option = 0;
    int noise_directional = 1;
    int directional_base = 8;
    int directional_cap = 50;
    double directional_level = 0.7;
    int noise_frame_filter = 1;
    int noise_crosstalk = 1;
    int noise_picnic = 1;
    double picnic_strength = 0.1;
    int white_balance = 1;
    double wb_red = 1.0;
    double wb_green = 1.0;
    double wb_blue = 1.0;
    int noise_random = 1;
    int histogram_stretch = 1;
    int exposure_control = 1;
    int matrix = 1;
    double matrix_rows[3][3] = {{1.6, -0.5, -0.1}, {-0.2, 1.6, -0.4}, {-0.3, -0.5, 1.8}};
    int star_killer_final = 1;
    int sharpen = 1;
    double sharpen_log = 0.008;
    double sharpen_3pt = 0.4;
    int write_temp_files = 0;
    int write_raw_file = 0;

    // The result of the last Read or ReadFile: true once a file's version line
    // matched (however much of the rest was read), false for a missing file or
    // another version. Not a line of the file.
    bool loaded = false;
};

// The settings file's name in the image folder.
inline constexpr const char* kCorrectionFileName = "correction.dat";
