// Frames of every size the camera may send, from a few pixels up, run through the
// whole pipeline without touching memory outside their planes. This program is
// built with the address and undefined-behaviour sanitizers over the pipeline's
// own sources, so a stray read or write fails it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "imaging/correction_settings.h"
#include "imaging/pipeline.h"
#include "imaging/raw_frame.h"
#include "tests/pipeline/scenes.h"

TEST(PipelineBounds, EveryFrameSizeMethodAndMode) {
    const std::pair<int, int> sizes[] = {
        {1, 1},   {2, 3},   {3, 2},     {4, 4},     {5, 7},     {7, 5},     {8, 9},    {9, 8},
        {13, 17}, {33, 31}, {150, 642}, {241, 321}, {240, 640}, {242, 322}, {483, 644}};
    for (auto [h, w] : sizes) {
        const bool small = h * w < 5000;
        for (int method : {0, 1, 4, 5, 6, 7, 9, 3}) {
            for (int mode = 0; mode <= 3; ++mode) {
                if ((method != 1 && mode != 1) || (!small && method != 1)) continue;
                auto frame = scenes::Make(h, w, scenes::Kind::Chart, 77);
                ASSERT_TRUE(frame);
                frame->frame_mode = mode;
                CorrectionSettings settings;
                settings.interpolation = method;
                settings.diagnostics_text = 1;  // a long overlay on a small frame
                PipelineWorkspace ws;
                ProcessFrame(*frame, settings, ws);
                EXPECT_LT(std::strlen(ws.report()), RawFrame::kDiagTextSize);
                EXPECT_NE(std::string(ws.report()).find("INTERPOLATION"), std::string::npos)
                    << h << "x" << w;
            }
        }
    }
}

TEST(PipelineBounds, LargestFrameAndHostileMetadata) {
    struct Case {
        int h, w, gamma, shift;
        double rate;
        int average;
    } cases[] = {
        {1028, 1288, 16, 0, 15.0, 90}, {64, 64, 31, 2, 0.0, 0},   {64, 64, 5, 7, -3.0, 255},
        {64, 64, 40, -1, 1e-300, 16},  {64, 64, 8, 1, 1e300, 64},
    };
    for (const Case& c : cases) {
        auto frame = scenes::Make(c.h, c.w, scenes::Kind::Gradient, 5);
        frame->gammaCode = c.gamma;
        frame->gain_shift = c.shift;
        frame->frame_rate = c.rate;
        frame->image_average = c.average;
        frame->num_dark_columns = 5;  // more than the dark-column array holds
        CorrectionSettings settings;
        settings.diagnostics_text = 1;
        settings.sharpen_log = 1e6;
        PipelineWorkspace ws;
        ProcessFrame(*frame, settings, ws);
        for (int i = 0; i < c.h * c.w; ++i) {
            ASSERT_GE(frame->green[i], 0);
            ASSERT_LE(frame->green[i], 4095);
        }
    }
}

TEST(PipelineBounds, ReusedLargerFrameUsesTheCurrentSize) {
    std::unique_ptr<RawFrame> frame;
    ASSERT_TRUE(RawFrame::Reuse(frame, 1028, 1288));
    ASSERT_TRUE(RawFrame::Reuse(frame, 242, 322));
    scenes::Fill(*frame, scenes::Kind::Chart, 3);
    auto fresh = scenes::Make(242, 322, scenes::Kind::Chart, 3);
    CorrectionSettings a, b;
    PipelineWorkspace ws;
    ProcessFrame(*frame, a, ws);
    ProcessFrame(*fresh, b, ws);
    EXPECT_EQ(scenes::Checksum(*frame), scenes::Checksum(*fresh));
}
