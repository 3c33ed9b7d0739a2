#pragma once

#include <memory>

#include <wx/image.h>

#include "imaging/raw_frame.h"

// The finished 24-bit picture of a frame as a wxImage that owns its pixel buffer,
// or null when the frame yields no picture or the image cannot be created.
std::unique_ptr<wxImage> FrameToImage(const RawFrame& frame);
