// The plain model of the whole pipeline run: the models of the stages called in
// the driver's order under the same switches, with no files written and no overlay.
#pragma once

#include <string>

#include "imaging/correction_settings.h"
#include "imaging/raw_frame.h"
#include "tests/pipeline/planes_fixture.h"
#include "tests/pipeline_reference/raw_reference.h"

namespace reference {

struct PipelineRun {
    TestPlanes planes;  // the finished main planes
    std::string report;
    Gains gains;  // the white balance gains the run leaves in the settings
};

// The run on a copy of the frame's planes; the frame itself is left as it is.
PipelineRun ProcessFrame(const RawFrame& frame, const CorrectionSettings& settings);

}  // namespace reference
