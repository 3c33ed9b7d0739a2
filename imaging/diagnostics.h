// Diagnostic output of the pipeline: the raw text dump, the stage pictures and
// the segment-font overlay.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/pipeline_types.h"

namespace pipeline {

// Header values of the raw text dump, in the order they are written.
struct RawDumpInfo {
    int gamma_code = 0;
    double frame_rate = 0;
    int tint = 0;
    int gain_shift = 0;
    int image_average = 0;
    int firmware_version = 0;
    int hardware_version = 0;
    int serial_number = 0;
    int saturation_count = 0;
    int top_bin_count = 0;
    double compression_per = 0;
    int num_dark_columns = 0;
    int sensor_type = 0;
    const int32_t* dark_col = nullptr;  // num_dark_columns per row, or null
    const int32_t* fpn_row = nullptr;   // width entries, or null
};

// Plain-text PPM of the uncropped planes with 12-bit values. False when the file
// could not be written.
bool WriteRawDump(const char* path, const Planes& p, const RawDumpInfo& info);

// 24-bit BMP of the planes without their outer border (the picture the frame
// becomes). False when the file could not be written.
bool WriteStagePicture(const char* path, const Planes& p);

// Draws `text` in a segment font, magenta, into the planes; pixels outside the
// planes are skipped.
void DrawText(const Planes& p, const char* text, int top, int left, int size);

// The raw dump's file name for a picture name from the camera: "<name>_raw.ppm",
// with path separators, "..", control characters and other bytes outside
// [A-Za-z0-9._-] replaced by '_', so the file always lands in the current folder.
std::string RawDumpName(const char* frame_name);

}  // namespace pipeline
