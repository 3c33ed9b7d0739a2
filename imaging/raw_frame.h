#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "imaging/sensor_response.h"

// The window of the frame that the RGB stages after colour interpolation work on.
struct CropRegion {
    int columns;  // C: 640 when the frame is 642 wide, else 320
    int rows;     // R: 480 when the frame is 642 wide, else 240
    int origin;   // o: top-left corner (o, o); 0 when the frame is exactly 640 wide, else 1
};

// One picture in memory: exposure metadata, three colour planes, three working
// planes for the cropped stages, and the sensor response tables. Plane values are
// 32-bit ints on a 12-bit scale (camera samples x 16), row-major with stride `width`.
class RawFrame {
  public:
    // Allocates the six planes (height x width ints each, zero-filled) and darkCol
    // (2 x height ints, zero-filled). Check ok(): an allocation may have failed.
    RawFrame(int height, int width);
    ~RawFrame();
    RawFrame(const RawFrame&) = delete;
    RawFrame& operator=(const RawFrame&) = delete;

    // A new frame, or null when it or one of its planes cannot be allocated.
    static std::unique_ptr<RawFrame> Create(int height, int width);

    // Reuse rule for the camera's current frame: create it when absent, replace it
    // when its allocated size is smaller than height x width, else keep it. Then
    // height and width describe the new picture. False when allocation failed
    // (current is then absent).
    static bool Reuse(std::unique_ptr<RawFrame>& current, int height, int width);

    // Grows the planes of this frame (contents zeroed) when they are smaller than
    // height x width; metadata stays. False when allocation failed.
    bool EnsureCapacity(int height, int width);

    // True when all six planes exist.
    bool ok() const;

    // Crop window as the stages define it for the current width.
    CropRegion crop_region() const;
    // The same window limited to the frame, for frames lower or narrower than it.
    CropRegion usable_crop_region() const;

    // Sensor response record of the current gammaCode and gain_shift, or null.
    const SensorResponse* response() const;

    // Fields in their declared order.
    int frame_mode = 1;
    int sensor_type = 0;
    double compression_per = 0.0;
    int num_dark_columns = 0;
    int serial_number = 0;
    int hardware_version = 0;
    int firmware_version = 0;
    int top_bin_count = 0;
    int saturation_count = 0;
    double pre_gain = 1.0;
    std::unique_ptr<int[]> fpnRow;      // `width` entries (+10 spare bytes), or absent
    std::unique_ptr<char[]> diag_text;  // kDiagTextSize bytes while the pipeline runs
    std::unique_ptr<int[]> darkCol;     // num_dark_columns per row, row after row
    char frame_name[256] = "untitled";
    std::unique_ptr<int[]> work_blue;
    std::unique_ptr<int[]> work_green;
    std::unique_ptr<int[]> work_red;
    double frame_rate = 0.0;
    int gain_shift = 0;
    int image_average = 0;
    int Tint = 0;
    int gammaCode = 0;
    std::unique_ptr<int[]> linear_lut;  // kLinearLutSize entries, or absent
    std::unique_ptr<int[]> red;
    std::unique_ptr<int[]> blue;
    std::unique_ptr<int[]> green;
    int height = 0;
    int width = 0;
    SensorResponseTable sensor_response{};

    // Allocation bookkeeping: planes hold alloc_height x alloc_width ints; darkCol
    // and fpnRow hold the given number of ints.
    int alloc_height = 0;
    int alloc_width = 0;
    std::size_t dark_col_capacity = 0;
    std::size_t fpn_row_capacity = 0;

    static constexpr std::size_t kDiagTextSize = 2048;
    static constexpr std::size_t kLinearLutSize = 4096;
    static constexpr std::size_t kFpnRowSpareBytes = 10;

    // Number of pixels the planes can hold.
    std::size_t plane_capacity() const {
        return static_cast<std::size_t>(alloc_height) * static_cast<std::size_t>(alloc_width);
    }

  private:
    bool AllocatePlanes(int height, int width);
};

// Size of the finished 24-bit picture of a frame: the outermost row and column on
// every side are dropped, plus a further column pair for widths 324, 644 and 1924
// and a further row for heights 483 and 243.
struct RgbSize {
    int columns;
    int rows;
};
RgbSize FrameImageSize(const RawFrame& frame);

// Writes the finished picture as packed 24-bit RGB (columns x rows x 3 bytes), each
// byte the top 8 of the 12 bits of the red, green and blue plane value. False
// when the frame yields no picture (too small, or its planes are missing).
bool FrameToRgb(const RawFrame& frame, std::uint8_t* out, std::size_t out_size);
