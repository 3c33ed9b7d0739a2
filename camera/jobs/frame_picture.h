// The finished 24-bit picture of a processed frame, without the GUI toolkit.
#pragma once

#include "camera/jobs/picture_files.h"

class RawFrame;

namespace lumacrest::jobs {

// Fills `out` with the frame's picture; false when the frame yields none.
bool FrameToPicture(const RawFrame& frame, RgbPicture& out);

}  // namespace lumacrest::jobs
