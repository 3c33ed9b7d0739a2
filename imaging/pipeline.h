// The colour-correction pipeline: runs the stages over one decoded frame under the
// switches of the correction settings, plus the frame-level steps between them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/colour_matrix_sharpen.h"
#include "imaging/exposure_tone.h"
#include "imaging/pipeline_types.h"

class RawFrame;
class CorrectionSettings;

// Scratch memory of the stages, kept from run to run so that after the first
// frame of a size a run allocates nothing. One workspace serves one thread.
class PipelineWorkspace {
  public:
    PipelineWorkspace();

    // The report text of the last run (the frame's diag_text is released at the end).
    const char* report() const { return report_.get(); }

  private:
    friend void ProcessFrame(RawFrame&, CorrectionSettings&, PipelineWorkspace&);
    std::vector<int32_t> plane_a_;
    std::vector<int32_t> plane_b_;
    std::array<int64_t, 3 * 256> wb_histogram_{};
    std::array<int32_t, 3 * 4096> wb_tables_{};
    pipeline::ExposureScratch exposure_;
    pipeline::SharpenScratch sharpen_;
    std::unique_ptr<char[]> report_;
};

// Runs the whole pipeline over the frame. The automatic white balance stores its
// gains into `settings`. Uses a workspace of the calling thread.
void ProcessFrame(RawFrame& frame, CorrectionSettings& settings);
void ProcessFrame(RawFrame& frame, CorrectionSettings& settings, PipelineWorkspace& workspace);

// Frame-level steps.
void Linearise(RawFrame& frame);
void Recompress(RawFrame& frame);
void ClampPlanes(RawFrame& frame, int low, int high);
void ClampWorking(RawFrame& frame, int low, int high);
void CopyToWorking(RawFrame& frame);
void CopyFromWorking(RawFrame& frame);
// Limits the main planes to 0..4095 outside the working window.
void ClampAroundWorking(RawFrame& frame);

// Diagnostic files, relative to the current directory; nothing is written when
// the file cannot be created.
enum class DumpKind { Raw, Stage };
void WriteDump(const RawFrame& frame, DumpKind kind, const char* file_name);

// Segment-font text in magenta into the main planes, clipped to the frame.
void DrawText(RawFrame& frame, const char* text, int top, int left, int size);

// The planes of a frame as the stages see them: main planes and working planes
// (the latter with the crop region's size, limited to the frame).
pipeline::Planes MainPlanes(const RawFrame& frame);
pipeline::Planes WorkingPlanes(const RawFrame& frame);
