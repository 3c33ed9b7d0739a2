// Shared vocabulary of the colour pipeline's stages: a view of three int planes,
// the bounded report text, and the truncating conversions the stages rely on.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

// Hot loops get an AVX2 version next to the baseline one, chosen at load time.
// Both give the same values: the build has no floating-point contraction and
// AVX2 brings no fused multiply-add. The choice at load time is an ELF indirect
// function; other object formats keep the baseline only, and so do the sanitizer
// builds (ThreadSanitizer would see the load-time choice before its runtime starts).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define PIPELINE_HOT __attribute__((target_clones("avx2", "default")))
#else
#define PIPELINE_HOT
#endif

namespace pipeline {

// Three planes of one picture, row-major with stride `width`.
struct Planes {
    int32_t* red = nullptr;
    int32_t* green = nullptr;
    int32_t* blue = nullptr;
    int height = 0;
    int width = 0;

    size_t Count() const { return static_cast<size_t>(height) * static_cast<size_t>(width); }
};

// Mosaic colour of a site: red at (even, even), blue at (odd, odd), green elsewhere.
enum class Site { Red, Green, Blue };
inline Site SiteAt(int row, int col) {
    if (((row + col) & 1) != 0) return Site::Green;
    return (row & 1) != 0 ? Site::Blue : Site::Red;
}
inline int32_t* PlaneOf(const Planes& p, Site s) {
    return s == Site::Red ? p.red : (s == Site::Green ? p.green : p.blue);
}

// Appends report lines to a fixed text buffer; text that does not fit is dropped,
// and the buffer always stays NUL-terminated.
class DiagText {
  public:
    DiagText() = default;
    DiagText(char* buffer, size_t capacity);

    void Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* c_str() const { return buffer_ != nullptr ? buffer_ : ""; }
    size_t size() const { return length_; }

  private:
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
};

// Double to int with truncation toward zero. Values outside the int range saturate
// and NaN gives 0, so a hostile frame can never reach an undefined conversion.
inline int TruncInt(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<int>(v);
}
// The same for values known to be finite; branch-free, so loops can vectorise.
inline int TruncFinite(double v) {
    return static_cast<int>(v < -2147483648.0 ? -2147483648.0
                                              : (v > 2147483647.0 ? 2147483647.0 : v));
}
// a * b / c with integer division toward zero, through a double quotient; exact
// whenever |a * b| < 2^53 and c != 0 (a quotient just below an integer differs from
// it by at least 1 / |c|, far above the rounding of the division).
// Falls back to integer division outside that range; c must not be 0.
inline int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
    const int64_t ab = a * b;
    if (ab < (int64_t{1} << 53) && ab > -(int64_t{1} << 53))
        return static_cast<int64_t>(static_cast<double>(ab) / static_cast<double>(c));
    return ab / c;
}
inline int64_t TruncInt64(double v) {
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(v);
}
inline int32_t SaturateInt(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}
inline int32_t Clamp(int32_t v, int32_t low, int32_t high) {
    return v < low ? low : (v > high ? high : v);
}
void ClampPlane(int32_t* plane, size_t count, int32_t low, int32_t high);
// True when every value of the plane lies within low..high. Stages use it to pick
// loops whose narrower integer arithmetic is exact for values of that range.
bool WithinRange(const int32_t* plane, size_t count, int32_t low, int32_t high);
inline void ClampAll(const Planes& p, int32_t low, int32_t high) {
    ClampPlane(p.red, p.Count(), low, high);
    ClampPlane(p.green, p.Count(), low, high);
    ClampPlane(p.blue, p.Count(), low, high);
}

// Receives the rows of a code mosaic (see the fused crosstalk and green balance) in
// order; rows already received stay readable.
class CodeRowSink {
  public:
    virtual void Row(int r, const int32_t* codes) = 0;

  protected:
    ~CodeRowSink() = default;
};

// The code mosaic packs, per pixel, the value the red and blue planes hold (bits
// 0..15) and the value the green plane holds (bits 16..31), both 0..4095.
inline int32_t CodeOfRedBlue(int32_t packed) {
    return packed & 0xFFFF;
}
inline int32_t CodeOfGreen(int32_t packed) {
    return packed >> 16;
}

// Noise scale K = trunc(2^gain_shift * 30 / frame_rate); 0 when the frame rate
// is not a positive number (no exposure to scale by).
int NoiseScale(int gain_shift, double frame_rate);

}  // namespace pipeline
