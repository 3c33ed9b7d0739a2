// Colour matrix, final star killer and sharpening on the working planes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/pipeline_types.h"

namespace pipeline {

// Applies the off-diagonal entries of `rows` with a strength that follows the
// mean level of the picture and each pixel's saturation.
void ApplyColourMatrix(const Planes& p, const double rows[3][3], int image_average, DiagText& diag);

// The colour matrix for a picture whose three planes hold `count` values each, of
// sum `sum` and largest magnitude `largest`: ApplyColourMatrix is Plan, Apply to
// all values, Report. The matrix is per pixel, so Apply may go a few rows at a time.
class ColourMatrix {
  public:
    ColourMatrix() = default;  // changes nothing
    ColourMatrix(const double rows[3][3], int image_average, int64_t sum, int64_t largest,
                 size_t count);
    // False when the picture is too dark for the matrix (it leaves the values).
    bool active() const { return mode_ != Mode::None; }
    // With a table, each value of `p` is an index into it and the matrix takes the
    // value there; with `limit`, the results are limited to 0..4095 afterwards.
    void Apply(const Planes& p, const int32_t* table = nullptr, bool limit = false) const;
    void Report(DiagText& diag) const;

  private:
    enum class Mode { None, Small, AnyFinite, AnyValue };
    Mode mode_ = Mode::None;
    double t_ = 1, m01_ = 0, m02_ = 0, m10_ = 0, m12_ = 0, m20_ = 0, m21_ = 0;
};

// Clamps every inner pixel of each channel into the range of its eight neighbours.
void KillFinalStars(const Planes& p, DiagText& diag);
void KillFinalStars(const Planes& p, std::vector<int32_t>& scratch, DiagText& diag);

// What a row stage below may assume of the values of each row it reaches.
enum class RowValues {
    Any,
    TwelveBit,  // all lie in 0..4095 (the stages leave them so too)
};

// The row stages below let a driver run the final star killer and both sharpening
// passes in one sweep down the planes, each trailing the one before by the rows it
// reads. Advance(ready) works on as many rows as the first `ready` rows (finished by
// the stage before) allow and returns how many rows from the top it has finished;
// Advance(height) finishes the planes. Running one stage to the end and then the
// next gives the same values as any interleaving.
class FinalStarRows {
  public:
    FinalStarRows(const Planes& p, std::vector<int32_t>& scratch, RowValues input = RowValues::Any);
    int Advance(int ready);
    static void Report(DiagText& diag);

  private:
    void Row(int y);
    Planes p_;
    int32_t *out_ = nullptr, *depends_ = nullptr;
    bool twelve_bit_input_;
    int next_ = 1;
};

// What the sharpening passes remember of a row: the largest magnitude of its
// luminance, and whether all its colours lie in 0..4095.
struct LumaRowInfo {
    int64_t magnitude = 0;
    bool twelve_bit = false;
};

// Row buffers of the sharpening passes; each pass has its own, so that the two can
// run interleaved.
struct SharpenScratch {
    struct LogBuffers {
        std::vector<int32_t> luma;
        std::vector<int32_t> row;
        std::vector<int64_t> wide;
        std::vector<LumaRowInfo> rows;
    } log;
    struct ThreePointBuffers {
        std::vector<int32_t> luma;
        std::vector<int32_t> horizontal;
        std::vector<int32_t> row;
        std::vector<int64_t> magnitude;
        std::vector<LumaRowInfo> rows;
    } three_point;
};

// First pass: 7x7 kernel on a luminance signal, transferred by a common ratio.
void SharpenLog(const Planes& p, double amount, SharpenScratch& scratch, DiagText& diag);

// Second pass: separable three-point sharpening of the luminance.
void Sharpen3Point(const Planes& p, double amount, SharpenScratch& scratch, DiagText& diag);

// SharpenLog a row at a time (see FinalStarRows); Report adds its report line.
class LogSharpenRows {
  public:
    LogSharpenRows(const Planes& p, double amount, SharpenScratch& scratch,
                   RowValues input = RowValues::Any);
    int Advance(int ready);
    void Report(DiagText& diag) const;

  private:
    void LumaOf(int r);
    bool Row(int r);  // true when it left the row limited to 0..4095
    Planes p_;
    double amount_;
    SharpenScratch::LogBuffers& b_;
    bool windowed_;  // the picture is at least 7 x 7
    bool twelve_bit_input_;
    bool small_steps_;   // every sharpened luminance lies within 4096 of the luminance
    int luma_next_ = 0;  // next row whose luminance is taken
    int next_ = 3;       // next row to sharpen
    int done_ = 0;       // rows finished from the top
};

// Rows `stride` apart in three planes.
struct RowsOut {
    int32_t* red = nullptr;
    int32_t* green = nullptr;
    int32_t* blue = nullptr;
    ptrdiff_t stride = 0;
};

// Sharpen3Point a row at a time (see FinalStarRows).
class ThreePointRows {
  public:
    ThreePointRows(const Planes& p, double amount, SharpenScratch& scratch,
                   RowValues input = RowValues::Any);
    // Finished rows go limited to 0..4095 into `rows` (row r of the planes to row r
    // there) instead of back into the planes, whose values are then left as scratch.
    // Before the first Advance.
    void LimitInto(const RowsOut& rows) { into_ = rows; }
    int Advance(int ready);
    void Report(DiagText& diag) const;

  private:
    void Prepare(int r);
    void Row(int r);
    void EmitUnsharpened(int to);
    void Run(const int32_t* mid, const int32_t* a, const int32_t* b, bool plain,
             int32_t* out) const;
    Planes p_;
    double amount_, centre_, gain_;
    SharpenScratch::ThreePointBuffers& b_;
    bool windowed_;  // the picture is at least 3 x 3
    bool twelve_bit_input_;
    int prepared_ = 0, next_ = 1;
    RowsOut into_;
    int emitted_ = 0;  // rows written into `into_` from the top
};

}  // namespace pipeline
