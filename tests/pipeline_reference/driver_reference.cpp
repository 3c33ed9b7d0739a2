/*
 * Runs the stage models one after another on a private copy of a frame and returns the finished
 * planes, the report and the gains. The raw stages, linearisation, white balance and interpolation
 * work on the full planes p; exposure, colour matrix, final star removal and sharpening work on a
 * second set, work, sized by CropOf and copied back at the end. Both p and diag refer into the
 * result m, so the stages fill the return value directly.
 */
#include "tests/pipeline_reference/driver_reference.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/pipeline_reference/colour_reference.h"

namespace reference {

PipelineRun ProcessFrame(const RawFrame& frame, const CorrectionSettings& s) {
    const int h = frame.height, w = frame.width;
    const size_t n = static_cast<size_t>(h) * w;
    PipelineRun m{TestPlanes(h, w, 0), {}, {s.wb_red, s.wb_green, s.wb_blue}};
    TestPlanes& p = m.planes;
    std::copy_n(frame.red.get(), n, p.r.begin());
    std::copy_n(frame.green.get(), n, p.g.begin());
    std::copy_n(frame.blue.get(), n, p.b.begin());
    std::vector<int32_t> fpn;
    // RemoveFixedPattern shifts this row in place, so it is handed a copy and the frame keeps its
    // own values.
    if (frame.fpnRow) fpn.assign(frame.fpnRow.get(), frame.fpnRow.get() + w);
    std::vector<int32_t> dark;
    if (frame.darkCol && frame.num_dark_columns > 0)
        dark.assign(frame.darkCol.get(),
                    frame.darkCol.get() + static_cast<size_t>(frame.num_dark_columns) * h);
    std::string& diag = m.report;

    double pre_gain = frame.pre_gain;
    // Switches tested against 0 run for any nonzero value, those tested against 1 for 1 alone:
    // noise_pre_gain at 2 leaves pre_gain as the frame gave it.
    if (s.noise_remove_fpn != 0)
        RemoveFixedPattern(p, fpn.empty() ? nullptr : fpn.data(),
                           dark.empty() ? nullptr : dark.data(), frame.num_dark_columns,
                           frame.gain_shift, diag);
    if (s.noise_row_column != 0) RemoveRowColumnNoise(p, diag);
    if (s.noise_pre_gain == 1) pre_gain = PreGain(p, frame.image_average, diag);
    if (s.noise_star_killer_raw == 1) RawStarKiller(p, diag);
    if (s.noise_directional == 1)
        DirectionalFilter(p, NoiseScale(frame.gain_shift, frame.frame_rate), s.directional_base,
                          s.directional_cap, s.directional_level, diag);
    if (s.noise_frame_filter == 1) FrameFilter(p, frame.gain_shift, frame.frame_rate, 30, diag);
    if (s.noise_crosstalk == 1) Crosstalk(p, diag);
    if (s.noise_picnic == 1) Picnic(p, s.picnic_strength, diag);
    std::vector<int> lut;
    Linearise(p, frame.gammaCode, frame.gain_shift, frame.sensor_response, lut);
    if (s.white_balance == 1)
        m.gains = AutoWhiteBalance(p, frame.gain_shift, s.write_temp_files, diag);
    else
        FixedWhiteBalance(p, s.wb_red, s.wb_green, s.wb_blue);
    Interpolate(p, s.interpolation, frame.frame_mode, diag);

    const Crop crop = CropOf(w);
    TestPlanes work(crop.rows, crop.columns, 0);
    CopyToWorking(p, work);
    if (s.exposure_control != 0)
        ControlExposure(work, frame.image_average, pre_gain, diag);
    else
        Recompress(work, frame.response());
    if (s.matrix != 0) ApplyColourMatrix(work, s.matrix_rows, frame.image_average, diag);
    ClampWorking(work, 0, 4095);
    if (s.star_killer_final == 1) KillFinalStars(work, diag);
    if (s.sharpen != 0) {
        SharpenLog(work, s.sharpen_log, diag);
        Sharpen3Point(work, s.sharpen_3pt * 0.5, diag);
    }
    // White balance limits to the largest value before its gains, which may exceed 4095, so the
    // full planes are limited here before the working area goes back.
    ClampPlanes(p, 0, 4095);
    CopyFromWorking(work, p);
    return m;
}

}  // namespace reference
