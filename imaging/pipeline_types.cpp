/*
 * Appends formatted report text to a caller's buffer, clamps or range-checks whole planes, and
 * derives the noise scale from gain shift and frame rate.
 */
#include "imaging/pipeline_types.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace pipeline {

DiagText::DiagText(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
    if (buffer_ != nullptr && capacity_ > 0) buffer_[0] = '\0';
}

void DiagText::Append(const char* format, ...) {
    if (buffer_ == nullptr || length_ + 1 >= capacity_) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer_ + length_, capacity_ - length_, format, args);
    va_end(args);
    if (n < 0) {
        buffer_[length_] = '\0';
        return;
    }
    // vsnprintf returns the untruncated length, so the advance is capped: with capacity 10 and
    // length 6, a 5-character text adds 3.
    const size_t room = capacity_ - length_ - 1;
    length_ += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
}

PIPELINE_HOT void ClampPlane(int32_t* plane, size_t count, int32_t low, int32_t high) {
    for (size_t i = 0; i < count; ++i) plane[i] = Clamp(plane[i], low, high);
}

PIPELINE_HOT bool WithinRange(const int32_t* plane, size_t count, int32_t low, int32_t high) {
    // Starting at the bounds, the extremes move only for a value outside them; an empty plane
    // passes.
    int32_t lo = low, hi = high;
    for (size_t i = 0; i < count; ++i) {
        lo = std::min(lo, plane[i]);
        hi = std::max(hi, plane[i]);
    }
    return lo == low && hi == high;
}

int NoiseScale(int gain_shift, double frame_rate) {
    // The negated comparison also rejects NaN, and the shift limit keeps 1 << gain_shift within
    // int. Shift 4 at 25 gives 19.2, so 19.
    if (!(frame_rate > 0.0) || gain_shift < 0 || gain_shift > 30) return 0;
    return TruncInt(static_cast<double>(1 << gain_shift) * 30.0 / frame_rate);
}

}  // namespace pipeline
