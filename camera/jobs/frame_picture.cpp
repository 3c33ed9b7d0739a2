/*
 * Turns a processed frame into an RgbPicture, sizing the pixel buffer from FrameImageSize before
 * FrameToRgb fills it.
 */
#include "camera/jobs/frame_picture.h"

#include "imaging/raw_frame.h"

namespace lumacrest::jobs {

bool FrameToPicture(const RawFrame& frame, RgbPicture& out) {
    const RgbSize size = FrameImageSize(frame);
    if (size.columns <= 0 || size.rows <= 0) return false;
    out.width = size.columns;
    out.height = size.rows;
    out.pixels.resize(static_cast<std::size_t>(size.columns) * static_cast<std::size_t>(size.rows) *
                      3u);
    if (!FrameToRgb(frame, out.pixels.data(), out.pixels.size())) {
        // Drops the size and buffer, so a failed conversion leaves no half-filled picture.
        out = RgbPicture{};
        return false;
    }
    return true;
}

}  // namespace lumacrest::jobs
