#include "imaging/frame_to_image.h"

#include <cstdlib>
#include <new>

std::unique_ptr<wxImage> FrameToImage(const RawFrame& frame) {
    const RgbSize size = FrameImageSize(frame);
    if (size.columns <= 0 || size.rows <= 0 || frame.height <= 0 || frame.width <= 0) {
        return nullptr;
    }
    // The buffer is sized for the whole frame, as the picture never exceeds it.
    const std::size_t bytes =
        static_cast<std::size_t>(frame.height) * static_cast<std::size_t>(frame.width) * 3;
    auto* data = static_cast<unsigned char*>(std::malloc(bytes));
    if (data == nullptr) return nullptr;
    if (!FrameToRgb(frame, data, bytes)) {
        std::free(data);
        return nullptr;
    }
    // wxImage takes the malloc'd buffer and frees it with free().
    std::unique_ptr<wxImage> image(new (std::nothrow)
                                       wxImage(size.columns, size.rows, data, false));
    if (!image) {
        std::free(data);
        return nullptr;
    }
    if (!image->IsOk()) return nullptr;
    return image;
}
