// White balance of the linearised mosaic: automatic (measured ratios, bounds,
// snapping to a reference illuminant) or fixed gains.
#pragma once

#include <array>
#include <cstdint>

#include "imaging/pipeline_types.h"

namespace pipeline {

struct WhiteBalanceGains {
    double red = 1.0;
    double green = 1.0;
    double blue = 1.0;
};

// Measures and applies the gains; the caller stores them into the settings.
// `histogram` is caller-owned scratch of three 256-bin histograms.
// With `show_mosaic` every pixel keeps only its own site's colour afterwards.
WhiteBalanceGains BalanceWhiteAuto(const Planes& p, int gain_shift, bool show_mosaic,
                                   std::array<int64_t, 3 * 256>& histogram, DiagText& diag);
// The same with LargestValue(p) known already.
WhiteBalanceGains BalanceWhiteAuto(const Planes& p, int gain_shift, bool show_mosaic,
                                   std::array<int64_t, 3 * 256>& histogram, DiagText& diag,
                                   int32_t largest);
// The same on planes that still hold the codes before linearisation: every value
// is read as lut[code limited to 0..4095] (`lut` the 4096 entries of the table,
// `largest` the largest such value), and the planes end as BalanceWhiteAuto leaves
// the linearised ones, in one pass through a table per plane (`tables`).
WhiteBalanceGains BalanceWhiteAutoLinearising(const Planes& p, const int* lut, int gain_shift,
                                              bool show_mosaic,
                                              std::array<int64_t, 3 * 256>& histogram,
                                              std::array<int32_t, 3 * 4096>& tables, DiagText& diag,
                                              int32_t largest);

// The automatic white balance of a code mosaic (see CodeRowSink) whose codes are
// read through a rising table `lut`: measured row by row as the mosaic is made,
// then applied, writing the three planes as BalanceWhiteAutoLinearising leaves
// them from planes holding the mosaic's codes (without the coloured mosaic view).
class CodeMosaicBalance final : public CodeRowSink {
  public:
    // `counts` is scratch that Finish takes for the gain tables; `pending` holds
    // PendingRoom(height, width) values.
    CodeMosaicBalance(const Planes& p, const int32_t* codes, const int* lut,
                      std::array<int32_t, 3 * 4096>& counts, int32_t* pending);
    static size_t PendingRoom(int height, int width);
    // True when the sums of table values over the frame stay exact in doubles,
    // which this measure relies on.
    static bool Exact(int height, int width, const int* lut);

    void Row(int r, const int32_t* codes) override;
    // The gains, applied to the planes (`tables` the same array as `counts`).
    WhiteBalanceGains Finish(int gain_shift, std::array<int64_t, 3 * 256>& histogram,
                             std::array<int32_t, 3 * 4096>& tables, DiagText& diag);
    // The same gains and tables, leaving the planes to the caller: plane k (red,
    // green, blue) of pixel i is to hold tables[4096 * k + its code of codes[i]].
    WhiteBalanceGains FinishTables(int gain_shift, std::array<int64_t, 3 * 256>& histogram,
                                   std::array<int32_t, 3 * 4096>& tables, DiagText& diag);

  private:
    Planes p_;
    const int32_t* codes_;
    const int* lut_;
    std::array<int32_t, 3 * 4096>& counts_;
    int32_t* pending_;
    bool narrow_sums_;  // a row's sums fit in 32 bits
    size_t pending_count_ = 0;
    size_t blocks_ = 0;
    int32_t largest_code_ = 0;
    int previous_row_ = -1;  // the row before, and its largest code
    int32_t previous_row_largest_ = 0;
    int limit_ = 0;
    int64_t sum_red_ = 0, sum_green_ = 0, sum_blue_ = 0;
};

// Applies the given gains and limits the results to 0..M, M the largest value
// of the three planes before the gains.
void BalanceWhiteFixed(const Planes& p, const WhiteBalanceGains& gains);
void BalanceWhiteFixed(const Planes& p, const WhiteBalanceGains& gains, int32_t largest);

// Largest value of the three planes, starting from 0.
int32_t LargestValue(const Planes& p);

}  // namespace pipeline
