/*
 * Owns the pixel memory of a picture and turns its planes into packed RGB bytes. Allocation goes
 * through AllocatePlanes, which reports failure by missing planes and zero sizes rather than by an
 * exception. Create and Reuse hand out whole frames, while EnsureCapacity enlarges one in place.
 * The current height and width may be smaller than the allocated ones, and width is also the row
 * stride.
 */
#include "imaging/raw_frame.h"

#include <algorithm>
#include <new>

namespace {

// The trailing () zero-fills the array; a failed allocation gives null, which callers must test.
std::unique_ptr<int[]> NewInts(std::size_t n) {
    return std::unique_ptr<int[]>(new (std::nothrow) int[n]());
}

}  // namespace

RawFrame::RawFrame(int h, int w) : sensor_response(SensorResponseTables()) {
    AllocatePlanes(h, w);
}

RawFrame::~RawFrame() = default;

std::unique_ptr<RawFrame> RawFrame::Create(int h, int w) {
    std::unique_ptr<RawFrame> frame(new (std::nothrow) RawFrame(h, w));
    // ok() covers only the six planes, so darkCol needs its own test.
    if (!frame || !frame->ok() || !frame->darkCol) return nullptr;
    return frame;
}

bool RawFrame::AllocatePlanes(int h, int w) {
    // Old buffers go first, so old and new never coexist in memory, and any failure below leaves
    // every size at 0.
    red.reset();
    green.reset();
    blue.reset();
    work_red.reset();
    work_green.reset();
    work_blue.reset();
    darkCol.reset();
    alloc_height = 0;
    alloc_width = 0;
    height = 0;
    width = 0;
    dark_col_capacity = 0;
    if (h <= 0 || w <= 0) return false;
    const std::size_t n = static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
    red = NewInts(n);
    green = NewInts(n);
    blue = NewInts(n);
    work_red = NewInts(n);
    work_green = NewInts(n);
    work_blue = NewInts(n);
    darkCol = NewInts(2 * static_cast<std::size_t>(h));
    if (!ok() || !darkCol) return false;
    alloc_height = h;
    alloc_width = w;
    height = h;
    width = w;
    dark_col_capacity = 2 * static_cast<std::size_t>(h);
    num_dark_columns = 0;
    return true;
}

bool RawFrame::ok() const {
    return red && green && blue && work_red && work_green && work_blue;
}

bool RawFrame::EnsureCapacity(int h, int w) {
    if (ok() && alloc_height >= h && alloc_width >= w) return true;
    const int keep_h = height;
    const int keep_w = width;
    // Neither dimension shrinks: a 480 x 640 allocation asked for 500 x 320 becomes 500 x 640.
    if (!AllocatePlanes(std::max(h, alloc_height), std::max(w, alloc_width))) return false;
    // AllocatePlanes set these to the allocated size; the picture keeps its own.
    height = keep_h;
    width = keep_w;
    return true;
}

bool RawFrame::Reuse(std::unique_ptr<RawFrame>& current, int h, int w) {
    if (!current || !current->ok() || current->alloc_height < h || current->alloc_width < w) {
        current.reset();
        current = Create(h, w);
        if (!current) return false;
    }
    // A kept frame still holds the previous picture's samples and metadata; only its dimensions
    // change here.
    current->height = h;
    current->width = w;
    return true;
}

CropRegion RawFrame::crop_region() const {
    if (width == 642) return {640, 480, 1};
    return {320, 240, width == 640 ? 0 : 1};
}

CropRegion RawFrame::usable_crop_region() const {
    CropRegion c = crop_region();
    // At width 300 the origin is 1, so 299 of the 320 columns remain; a frame narrower than the
    // origin gives 0.
    c.columns = std::clamp(width - c.origin, 0, c.columns);
    c.rows = std::clamp(height - c.origin, 0, c.rows);
    return c;
}

const SensorResponse* RawFrame::response() const {
    const int index = SensorResponseIndex(gammaCode, gain_shift);
    if (index < 0) return nullptr;
    return &sensor_response[static_cast<std::size_t>(index)];
}

RgbSize FrameImageSize(const RawFrame& frame) {
    const int a = (frame.width == 324 || frame.width == 644 || frame.width == 1924) ? 2 : 0;
    const int f = (frame.height == 483 || frame.height == 243) ? 1 : 0;
    return {frame.width - a - 2, frame.height - f - 2};
}

bool FrameToRgb(const RawFrame& frame, std::uint8_t* out, std::size_t out_size) {
    const RgbSize size = FrameImageSize(frame);
    if (size.columns <= 0 || size.rows <= 0 || !frame.red || !frame.green || !frame.blue) {
        return false;
    }
    // Height and width are public and can change without reallocation, so their product is checked
    // against the planes before reading.
    if (static_cast<std::size_t>(frame.height) * static_cast<std::size_t>(frame.width) >
        frame.plane_capacity()) {
        return false;
    }
    const std::size_t need =
        static_cast<std::size_t>(size.columns) * static_cast<std::size_t>(size.rows) * 3;
    if (out == nullptr || out_size < need) return false;
    const int* r = frame.red.get();
    const int* g = frame.green.get();
    const int* b = frame.blue.get();
    // Starting at 1 skips the top row; at height 483 rows 1 to 480 are written, so the extra row
    // is dropped at the bottom.
    for (int y = 1; y <= size.rows; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width);
        for (int x = 1; x <= size.columns; ++x) {
            const std::size_t i = row + static_cast<std::size_t>(x);
            *out++ = static_cast<std::uint8_t>(r[i] >> 4);
            *out++ = static_cast<std::uint8_t>(g[i] >> 4);
            *out++ = static_cast<std::uint8_t>(b[i] >> 4);
        }
    }
    return true;
}
