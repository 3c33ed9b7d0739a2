#include "imaging/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "imaging/correction_settings.h"
#include "imaging/crosstalk.h"
#include "imaging/diagnostics.h"
#include "imaging/interpolation.h"
#include "imaging/offset_correction.h"
#include "imaging/raw_filters.h"
#include "imaging/raw_frame.h"
#include "imaging/white_balance.h"

using pipeline::Planes;
using pipeline::TruncInt;

pipeline::Planes MainPlanes(const RawFrame& frame) {
    return {frame.red.get(), frame.green.get(), frame.blue.get(), std::max(frame.height, 0),
            std::max(frame.width, 0)};
}

pipeline::Planes WorkingPlanes(const RawFrame& frame) {
    const CropRegion crop = frame.usable_crop_region();
    return {frame.work_red.get(), frame.work_green.get(), frame.work_blue.get(), crop.rows,
            crop.columns};
}

PipelineWorkspace::PipelineWorkspace() : report_(new char[RawFrame::kDiagTextSize]) {
    report_[0] = '\0';
}

void ClampPlanes(RawFrame& frame, int low, int high) {
    pipeline::ClampAll(MainPlanes(frame), low, high);
}

void ClampWorking(RawFrame& frame, int low, int high) {
    pipeline::ClampAll(WorkingPlanes(frame), low, high);
}

namespace {

// Calls each(main row, working row, columns) for the window's rows `from`..`to`-1
// of each plane.
template <typename Each>
void ForWindowRows(const RawFrame& frame, int from, int to, Each&& each) {
    const Planes main = MainPlanes(frame);
    const Planes work = WorkingPlanes(frame);
    const int o = frame.usable_crop_region().origin;
    int32_t* mains[3] = {main.red, main.green, main.blue};
    int32_t* works[3] = {work.red, work.green, work.blue};
    for (int k = 0; k < 3; ++k)
        for (int r = from; r < to; ++r)
            each(mains[k] + static_cast<size_t>(r + o) * main.width + o,
                 works[k] + static_cast<size_t>(r) * work.width, work.width);
}

// The main planes' rows of the working window.
pipeline::RowsOut WindowOfMain(const RawFrame& frame) {
    const Planes main = MainPlanes(frame);
    const size_t at = static_cast<size_t>(frame.usable_crop_region().origin) * (main.width + 1);
    return {main.red + at, main.green + at, main.blue + at, main.width};
}

PIPELINE_HOT void CopyLimited(const int32_t* __restrict src, int32_t* __restrict dst, int n) {
    for (int x = 0; x < n; ++x) dst[x] = pipeline::Clamp(src[x], 0, 4095);
}

// Rows `from`..`to`-1 of the working planes back into the main planes, limited.
void CopyRowsFromWorking(const RawFrame& frame, int from, int to) {
    ForWindowRows(frame, from, to,
                  [](int32_t* dst, const int32_t* src, int n) { CopyLimited(src, dst, n); });
}

}  // namespace

void CopyToWorking(RawFrame& frame) {
    ForWindowRows(frame, 0, WorkingPlanes(frame).height,
                  [](const int32_t* src, int32_t* dst, int n) { std::copy_n(src, n, dst); });
}

void CopyFromWorking(RawFrame& frame) {
    CopyRowsFromWorking(frame, 0, WorkingPlanes(frame).height);
}

// Limits the main planes to 0..4095 outside the working window, which
// CopyFromWorking fills (limited too) next: together the same as limiting all.
PIPELINE_HOT void ClampAroundWorking(RawFrame& frame) {
    const Planes main = MainPlanes(frame);
    const Planes work = WorkingPlanes(frame);
    const int o = std::min(frame.usable_crop_region().origin, main.width);
    int32_t* planes[3] = {main.red, main.green, main.blue};
    for (int32_t* plane : planes) {
        for (int r = 0; r < main.height; ++r) {
            int32_t* row = plane + static_cast<size_t>(r) * main.width;
            if (r < o || r >= o + work.height) {
                pipeline::ClampPlane(row, static_cast<size_t>(main.width), 0, 4095);
            } else {
                pipeline::ClampPlane(row, static_cast<size_t>(o), 0, 4095);
                const int right = o + work.width;
                pipeline::ClampPlane(row + right, static_cast<size_t>(main.width - right), 0, 4095);
            }
        }
    }
}

namespace {

// Looks every value, limited to 0..4095, up in the table; returns the largest
// result (at least 0).
PIPELINE_HOT int32_t LookUpAll(const Planes& p, const int* __restrict lut) {
    int32_t largest = 0;
    int32_t* planes[3] = {p.red, p.green, p.blue};
    for (int32_t* plane : planes) {
        int32_t* __restrict v = plane;
        for (size_t k = 0; k < p.Count(); ++k) {
            v[k] = lut[pipeline::Clamp(v[k], 0, 4095)];
            largest = std::max(largest, v[k]);
        }
    }
    return largest;
}

// Fills the frame's linearisation table from its response record; null when the
// frame has none.
const int* BuildLinearTable(RawFrame& frame) {
    const SensorResponse* rec = frame.response();
    if (rec == nullptr) return nullptr;
    if (!frame.linear_lut) frame.linear_lut.reset(new int[RawFrame::kLinearLutSize]);
    int* lut = frame.linear_lut.get();
    const int A = rec->knee_low, B = rec->knee_high;
    const double a = rec->log_offset, b = rec->log_slope;
    const double c = rec->lin_offset, d = rec->lin_slope;
    int i = 0;
    if (16 * A >= 1) {
        const double s = std::exp((A - a) / b) / A;
        for (; i <= 16 * A - 1 && i < 4096; ++i) lut[i] = TruncInt(i * s);
    }
    for (; i < 16 * B && i < 4096; ++i) lut[i] = TruncInt(16 * std::exp((i / 16.0 - a) / b));
    for (; i < 4096; ++i) lut[i] = TruncInt(16 * (i / 16.0 - c) / d);
    return lut;
}

// Linearise, returning the largest value of the three planes afterwards (at
// least 0), which white balance needs next.
int32_t LineariseMeasured(RawFrame& frame) {
    const int* lut = BuildLinearTable(frame);
    if (lut == nullptr) {
        ClampPlanes(frame, 0, 4095);
        return pipeline::LargestValue(MainPlanes(frame));
    }
    // The limits to 0..4095 go with the look-up, in the same pass.
    return LookUpAll(MainPlanes(frame), lut);
}

bool NonDecreasing(const int* lut) {
    for (int i = 1; i < 4096; ++i)
        if (lut[i] < lut[i - 1]) return false;
    return true;
}

// Room of at least n values, kept between frames so a later frame allocates nothing.
int32_t* Room(std::vector<int32_t>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

// Crosstalk correction (of the limited mosaic), green balance and automatic white
// balance through the rising table `lut`: one sweep reads the planes into a code
// mosaic (in `codes`) and measures the white balance on its rows as they come; the
// gains then give a table per plane over the codes. With `write_planes` the tables
// write the planes from the codes; otherwise the caller reads the codes through them.
pipeline::WhiteBalanceGains CrosstalkGreensWhiteBalance(
    const Planes& p, const int* lut, int gain_shift, double strength, std::vector<int32_t>& scratch,
    std::vector<int32_t>& codes, std::array<int64_t, 3 * 256>& histogram,
    std::array<int32_t, 3 * 4096>& tables, bool write_planes, pipeline::DiagText& diag) {
    using pipeline::CodeMosaicBalance;
    const size_t rings = pipeline::CrosstalkRingRoom(p.width);
    int32_t* room = Room(scratch, rings + CodeMosaicBalance::PendingRoom(p.height, p.width));
    int32_t* mosaic = Room(codes, p.Count());
    CodeMosaicBalance balance(p, mosaic, lut, tables, room + rings);
    pipeline::CorrectCrosstalkBalanceGreensCodes(p, strength, mosaic, room, balance, diag);
    return write_planes ? balance.Finish(gain_shift, histogram, tables, diag)
                        : balance.FinishTables(gain_shift, histogram, tables, diag);
}

}  // namespace

void Linearise(RawFrame& frame) {
    LineariseMeasured(frame);
}

void Recompress(RawFrame& frame) {
    const SensorResponse* rec = frame.response();
    if (rec != nullptr) {
        const int A = rec->knee_low, B = rec->knee_high;
        const double a = rec->log_offset, b = rec->log_slope;
        const double c = rec->lin_offset, d = rec->lin_slope;
        const int la = TruncInt(16 * std::exp((A - a) / b));
        const int lb = TruncInt(16 * std::exp((B - a) / b));
        const double q = 16.0 * A / la;
        const Planes p = WorkingPlanes(frame);
        int32_t* planes[3] = {p.red, p.green, p.blue};
        for (int32_t* plane : planes) {
            for (size_t k = 0; k < p.Count(); ++k) {
                const int32_t t = plane[k];
                if (t < la)
                    plane[k] = TruncInt(t * q);
                else if (t < lb)
                    plane[k] = TruncInt(16 * (a + b * std::log(t / 16.0)));
                else
                    plane[k] = TruncInt(16 * (c + d * t / 16.0));
            }
        }
    }
    ClampWorking(frame, 0, 4095);
}

void WriteDump(const RawFrame& frame, DumpKind kind, const char* file_name) {
    const Planes p = MainPlanes(frame);
    if (kind == DumpKind::Stage) {
        pipeline::WriteStagePicture(file_name, p);
        return;
    }
    pipeline::RawDumpInfo info;
    info.gamma_code = frame.gammaCode;
    info.frame_rate = frame.frame_rate;
    info.tint = frame.Tint;
    info.gain_shift = frame.gain_shift;
    info.image_average = frame.image_average;
    info.firmware_version = frame.firmware_version;
    info.hardware_version = frame.hardware_version;
    info.serial_number = frame.serial_number;
    info.saturation_count = frame.saturation_count;
    info.top_bin_count = frame.top_bin_count;
    info.compression_per = frame.compression_per;
    info.num_dark_columns = frame.num_dark_columns;
    info.sensor_type = frame.sensor_type;
    if (frame.darkCol && frame.num_dark_columns > 0 &&
        static_cast<size_t>(frame.num_dark_columns) * p.height <= frame.dark_col_capacity)
        info.dark_col = frame.darkCol.get();
    if (frame.fpnRow && static_cast<size_t>(p.width) <= frame.fpn_row_capacity)
        info.fpn_row = frame.fpnRow.get();
    pipeline::WriteRawDump(file_name, p, info);
}

void DrawText(RawFrame& frame, const char* text, int top, int left, int size) {
    pipeline::DrawText(MainPlanes(frame), text, top, left, size);
}

namespace {

void TempDump(const RawFrame& frame, const CorrectionSettings& settings, const char* name) {
    if (settings.write_temp_files == 1) WriteDump(frame, DumpKind::Stage, name);
}

void WorkingDump(RawFrame& frame, const CorrectionSettings& settings, const char* name) {
    if (settings.write_temp_files != 1) return;
    CopyFromWorking(frame);
    WriteDump(frame, DumpKind::Stage, name);
}

}  // namespace

namespace {

// The workspace's buffers that the crop-window stages use.
struct WindowScratch {
    pipeline::ExposureScratch& exposure_;
    std::vector<int32_t>& plane_b_;
    pipeline::SharpenScratch& sharpen_;
};

// The crop-window stages one after another, each over the whole window, with a
// picture of the planes after each.
void FinishWorkingStepwise(RawFrame& frame, const CorrectionSettings& s, WindowScratch ws,
                           pipeline::DiagText& diag) {
    CopyToWorking(frame);
    const Planes work = WorkingPlanes(frame);
    if (s.exposure_control != 0) {
        pipeline::ControlExposure(work, frame.image_average, frame.pre_gain, ws.exposure_, diag);
        frame.gammaCode = 3;
    } else {
        Recompress(frame);
    }
    WorkingDump(frame, s, "done_new_exposure.bmp");
    if (s.matrix != 0) {
        pipeline::ApplyColourMatrix(work, s.matrix_rows, frame.image_average, diag);
        WorkingDump(frame, s, "done_cc.bmp");
    }
    ClampWorking(frame, 0, 4095);
    if (s.star_killer_final == 1) {
        pipeline::KillFinalStars(work, ws.plane_b_, diag);
        WorkingDump(frame, s, "done_skf.bmp");
    }
    if (s.sharpen != 0) {
        pipeline::SharpenLog(work, s.sharpen_log, ws.sharpen_, diag);
        pipeline::Sharpen3Point(work, s.sharpen_3pt * 0.5, ws.sharpen_, diag);
        WorkingDump(frame, s, "done_sharp.bmp");
    }
    ClampAroundWorking(frame);
    CopyFromWorking(frame);
}

// The same values with two passes over the window instead of about ten. The copy
// into the working planes turns the values into tone-table indices and counts them
// (the exposure factor comes from the main planes' green samples); the counts give
// the look-up table and the levels the colour matrix needs. Then one sweep down
// the rows looks each row up, applies the matrix and limits it; the final star
// killer and the two sharpening passes follow a few rows behind, each as far as
// the rows it reads are finished, and finished rows go back to the main planes
// while they are in cache.
// With `limited_around`, the values outside the window are limited already.
void FinishWorkingInOneSweep(RawFrame& frame, const CorrectionSettings& s, WindowScratch ws,
                             bool limited_around, pipeline::DiagText& diag) {
    const Planes work = WorkingPlanes(frame);
    const int R = work.height, C = work.width;
    const size_t n = work.Count();
    bool look_up = false;
    pipeline::ColourMatrix matrix;
    if (s.exposure_control != 0) {
        const Planes main = MainPlanes(frame);
        const int o = frame.usable_crop_region().origin;
        const pipeline::ExposureResult result =
            pipeline::FindExposure(main.green + static_cast<size_t>(o) * main.width + o, main.width,
                                   R, C, frame.image_average, frame.pre_gain, ws.exposure_);
        pipeline::ExposureIndexer indexer(result.factor, ws.exposure_);
        ForWindowRows(frame, 0, R, [&](const int32_t* src, int32_t* dst, int count) {
            indexer.Index(src, dst, static_cast<size_t>(count));
        });
        const pipeline::ExposureLevels levels = pipeline::ExposureTable(ws.exposure_, n);
        pipeline::ReportExposure(result, diag);
        frame.gammaCode = 3;
        look_up = true;
        if (s.matrix != 0)
            matrix = pipeline::ColourMatrix(s.matrix_rows, frame.image_average, levels.sum,
                                            levels.largest_magnitude, n);
        matrix.Report(diag);
    } else {
        CopyToWorking(frame);
        Recompress(frame);
        if (s.matrix != 0)
            pipeline::ApplyColourMatrix(work, s.matrix_rows, frame.image_average, diag);
    }
    // Every row leaves the matrix step below limited to 0..4095, and each row stage
    // leaves its rows in that range too (the final star killer keeps each value
    // inside its neighbours' range; the log pass limits its rows).
    const pipeline::RowValues twelve_bit = pipeline::RowValues::TwelveBit;
    std::optional<pipeline::FinalStarRows> stars;
    if (s.star_killer_final == 1) {
        stars.emplace(work, ws.plane_b_, twelve_bit);
        pipeline::FinalStarRows::Report(diag);
    }
    std::optional<pipeline::LogSharpenRows> log_sharpen;
    std::optional<pipeline::ThreePointRows> three_point;
    if (s.sharpen != 0) {
        log_sharpen.emplace(work, s.sharpen_log, ws.sharpen_, twelve_bit);
        three_point.emplace(work, s.sharpen_3pt * 0.5, ws.sharpen_, twelve_bit);
        // The last pass writes the finished rows into the main planes itself.
        three_point->LimitInto(WindowOfMain(frame));
        log_sharpen->Report(diag);
        three_point->Report(diag);
    }
    const int32_t* table = look_up ? ws.exposure_.map.data() : nullptr;
    int copied = 0;
    for (int y = 0; y < R; ++y) {
        const size_t at = static_cast<size_t>(y) * C;
        matrix.Apply({work.red + at, work.green + at, work.blue + at, 1, C}, table, true);
        int ready = y + 1;
        if (stars) ready = stars->Advance(ready);
        if (log_sharpen) {
            three_point->Advance(log_sharpen->Advance(ready));
            continue;
        }
        CopyRowsFromWorking(frame, copied, ready);
        copied = ready;
    }
    if (!limited_around) ClampAroundWorking(frame);
}

}  // namespace

void ProcessFrame(RawFrame& frame, CorrectionSettings& settings) {
    thread_local PipelineWorkspace workspace;
    ProcessFrame(frame, settings, workspace);
}

void ProcessFrame(RawFrame& frame, CorrectionSettings& settings, PipelineWorkspace& ws) {
    if (!frame.red || !frame.green || !frame.blue || !frame.work_red || !frame.work_green ||
        !frame.work_blue || frame.height <= 0 || frame.width <= 0)
        return;
    const CorrectionSettings& s = settings;
    const int gamma_code = frame.gammaCode;
    // The workspace lends its text buffer to the frame for the run.
    frame.diag_text = std::move(ws.report_);
    pipeline::DiagText diag(frame.diag_text.get(), RawFrame::kDiagTextSize);
    const Planes main = MainPlanes(frame);

    if (s.write_raw_file == 1)
        WriteDump(frame, DumpKind::Raw, pipeline::RawDumpName(frame.frame_name).c_str());
    // Without stage pictures in between, the fixed pattern and the pre-gain go with
    // the passes of the row/column stage.
    const bool offsets_together = s.noise_row_column != 0 && s.write_temp_files != 1;
    const bool fpn_fits =
        frame.fpnRow && static_cast<size_t>(frame.width) <= frame.fpn_row_capacity;
    const bool dark_fits =
        frame.darkCol && frame.num_dark_columns > 0 &&
        static_cast<size_t>(frame.num_dark_columns) * frame.height <= frame.dark_col_capacity;
    int32_t* fpn = fpn_fits ? frame.fpnRow.get() : nullptr;
    const int32_t* dark = dark_fits ? frame.darkCol.get() : nullptr;
    if (offsets_together) {
        const double gain = pipeline::RemoveOffsets(
            main, {s.noise_remove_fpn != 0, s.noise_pre_gain == 1}, fpn, dark,
            frame.num_dark_columns, frame.gain_shift, frame.image_average, ws.plane_a_, diag);
        if (s.noise_pre_gain == 1) frame.pre_gain = gain;
    } else {
        if (s.noise_remove_fpn != 0) {
            pipeline::RemoveFixedPattern(main, fpn, dark, frame.num_dark_columns, frame.gain_shift,
                                         diag);
            TempDump(frame, s, "done_noise_remove_fpn.bmp");
        }
        if (s.noise_row_column != 0) {
            pipeline::RemoveRowColumnNoise(main, ws.plane_a_, diag);
            TempDump(frame, s, "done_noise_row_column.bmp");
        }
        if (s.noise_pre_gain == 1) {
            frame.pre_gain = pipeline::ApplyPreGain(main, frame.image_average, diag);
            TempDump(frame, s, "done_pre-gain.bmp");
        }
    }
    if (s.noise_star_killer_raw == 1) {
        pipeline::KillRawStars(main, ws.plane_a_, diag);
        TempDump(frame, s, "done_star_raw.bmp");
    }
    if (s.noise_directional == 1) {
        pipeline::FilterDirectional(main, pipeline::NoiseScale(frame.gain_shift, frame.frame_rate),
                                    s.directional_base, s.directional_cap, s.directional_level,
                                    ws.plane_a_, diag);
        TempDump(frame, s, "done_dir_noise.bmp");
    }
    // When crosstalk correction follows (and no picture of the stage in between is
    // written), the frame filter's limit of the planes goes with crosstalk's reading.
    const bool limit_in_crosstalk =
        s.noise_frame_filter == 1 && s.noise_crosstalk == 1 && s.write_temp_files != 1;
    if (s.noise_frame_filter == 1) {
        if (limit_in_crosstalk)
            pipeline::FilterFrameBorderUnlimited(main, frame.gain_shift, frame.frame_rate, 30,
                                                 ws.plane_a_, diag);
        else
            pipeline::FilterFrameBorder(main, frame.gain_shift, frame.frame_rate, 30, ws.plane_a_,
                                        diag);
        TempDump(frame, s, "done_framefilter_raw.bmp");
    }
    // With the default stages and no stage pictures, crosstalk, green balance and
    // white balance run fused (the table's sums must stay exact in doubles).
    const int* lut = s.white_balance == 1 ? BuildLinearTable(frame) : nullptr;
    const bool rising = lut != nullptr && NonDecreasing(lut);
    bool interpolated = false;
    if (limit_in_crosstalk && s.noise_picnic == 1 && rising && s.write_temp_files == 0 &&
        main.height >= 3 && main.width >= 3 && s.picnic_strength >= -1.0 &&
        s.picnic_strength <= 1.0 &&
        pipeline::CodeMosaicBalance::Exact(main.height, main.width, lut)) {
        // Method 1 reads the code mosaic through the gain tables itself, so the
        // planes are written once, by interpolation.
        interpolated = s.interpolation == 1;
        const pipeline::WhiteBalanceGains gains = CrosstalkGreensWhiteBalance(
            main, lut, frame.gain_shift, s.picnic_strength, ws.plane_a_, ws.plane_b_,
            ws.wb_histogram_, ws.wb_tables_, !interpolated, diag);
        if (interpolated) {
            // Nothing reads or writes the values outside the window after this, so
            // they are limited here, as each row is written, not in a pass of their own.
            const CropRegion crop = frame.usable_crop_region();
            const int o = std::min(crop.origin, main.width);
            const pipeline::KeptWindow kept{o, o, crop.rows, crop.columns};
            pipeline::InterpolateCodes(
                main, ws.plane_b_.data(), ws.wb_tables_.data(), frame.frame_mode,
                Room(ws.plane_a_, pipeline::InterpolateCodesRoom(main.width)), diag, &kept);
        }
        settings.wb_red = gains.red;
        settings.wb_green = gains.green;
        settings.wb_blue = gains.blue;
    } else {
        if (s.noise_crosstalk == 1) {
            pipeline::CorrectCrosstalk(main, ws.plane_a_, diag, limit_in_crosstalk);
            TempDump(frame, s, "done_xtalk.bmp");
        }
        if (s.noise_picnic == 1) {
            pipeline::BalanceGreens(main, s.picnic_strength, ws.plane_a_, diag);
            TempDump(frame, s, "done_picnic.bmp");
        }
        // With a rising table, automatic white balance reads the codes through it and
        // writes each pixel once: the largest linear value is the table's entry at
        // the largest code.
        if (rising) {
            const int32_t largest =
                std::max(0, lut[pipeline::Clamp(pipeline::LargestValue(main), 0, 4095)]);
            const pipeline::WhiteBalanceGains gains = pipeline::BalanceWhiteAutoLinearising(
                main, lut, frame.gain_shift, s.write_temp_files != 0, ws.wb_histogram_,
                ws.wb_tables_, diag, largest);
            settings.wb_red = gains.red;
            settings.wb_green = gains.green;
            settings.wb_blue = gains.blue;
        } else if (s.white_balance == 1) {
            const int32_t largest = LineariseMeasured(frame);
            const pipeline::WhiteBalanceGains gains = pipeline::BalanceWhiteAuto(
                main, frame.gain_shift, s.write_temp_files != 0, ws.wb_histogram_, diag, largest);
            settings.wb_red = gains.red;
            settings.wb_green = gains.green;
            settings.wb_blue = gains.blue;
        } else {
            const int32_t largest = LineariseMeasured(frame);
            pipeline::BalanceWhiteFixed(main, {s.wb_red, s.wb_green, s.wb_blue}, largest);
        }
    }
    if (!interpolated) {
        TempDump(frame, s, "done_wb.bmp");
        pipeline::Interpolate(main, s.interpolation, frame.frame_mode, diag);
    }
    TempDump(frame, s, "done_interp.bmp");

    const WindowScratch window{ws.exposure_, ws.plane_b_, ws.sharpen_};
    if (s.write_temp_files == 1)
        FinishWorkingStepwise(frame, s, window, diag);
    else
        FinishWorkingInOneSweep(frame, s, window, interpolated, diag);

    if (s.diagnostics_text != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "GAMMA %d", gamma_code);
        DrawText(frame, line, 10, 10, 5);
        std::snprintf(line, sizeof line, "FPS   %g", frame.frame_rate);
        DrawText(frame, line, 25, 10, 5);
        std::snprintf(line, sizeof line, "GAIN   %dX", 1 << std::clamp(frame.gain_shift, 0, 30));
        DrawText(frame, line, 40, 10, 5);
        std::snprintf(line, sizeof line, "TINT  %d", frame.Tint);
        DrawText(frame, line, 55, 10, 5);
        std::snprintf(line, sizeof line, "MEAN  %d", frame.image_average);
        DrawText(frame, line, 70, 10, 5);
        DrawText(frame, diag.c_str(), 95, 10, 5);
    }
    ws.report_ = std::move(frame.diag_text);
}
