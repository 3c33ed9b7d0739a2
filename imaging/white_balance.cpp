#include "imaging/white_balance.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pipeline {

namespace {

struct Illuminant {
    double gr, gb;
};
constexpr Illuminant kIlluminants[4] = {{0.91, 1.16}, {1.0, 1.02}, {0.78, 1.7}, {0.53, 1.76}};

bool InAcceptedRegion(double gr, double gb) {
    return 1.9 - (gr - 0.4) * 1.5384615384615383 <= gb && gb <= 1.9 &&
           gb <= 1.9 - (gr - 0.95) * 9.99999999999999;
}

// Level below which the top h samples of a histogram lie.
int TopLevel(const int64_t* bins, int64_t h) {
    int p = 255;
    int64_t sum = 0;
    while (sum < h && p > 0) {
        sum += bins[p];
        --p;
    }
    return p;
}

PIPELINE_HOT void ApplyGains(const Planes& p, const WhiteBalanceGains& gains, int32_t high) {
    const double g[3] = {gains.red, gains.green, gains.blue};
    int32_t* planes[3] = {p.red, p.green, p.blue};
    const size_t n = p.Count();
    for (int k = 0; k < 3; ++k) {
        int32_t* plane = planes[k];
        const double gain = g[k];
        if (std::isfinite(gain)) {
            for (size_t i = 0; i < n; ++i) plane[i] = Clamp(TruncFinite(plane[i] * gain), 0, high);
        } else {
            for (size_t i = 0; i < n; ++i) plane[i] = Clamp(TruncInt(plane[i] * gain), 0, high);
        }
    }
}

}  // namespace

PIPELINE_HOT int32_t LargestValue(const Planes& p) {
    int32_t m = 0;
    const int32_t* planes[3] = {p.red, p.green, p.blue};
    for (const int32_t* plane : planes)
        for (size_t i = 0; i < p.Count(); ++i) m = std::max(m, plane[i]);
    return m;
}

WhiteBalanceGains BalanceWhiteAuto(const Planes& p, int gain_shift, bool show_mosaic,
                                   std::array<int64_t, 3 * 256>& histogram, DiagText& diag) {
    return BalanceWhiteAuto(p, gain_shift, show_mosaic, histogram, diag, LargestValue(p));
}

namespace {

// The gains from the mean ratios, the histograms of the `blocks` counted blocks,
// the bounds and the snapping to a reference illuminant.
WhiteBalanceGains GainsOf(double gr, double gb, int64_t blocks,
                          const std::array<int64_t, 3 * 256>& histogram, int h, int w,
                          int gain_shift, DiagText& diag) {
    const int64_t* hist_r = histogram.data();
    const int64_t* hist_g = histogram.data() + 256;
    const int64_t* hist_b = histogram.data() + 512;
    if (blocks > static_cast<int64_t>(h) * w / 10) {
        const int64_t top = blocks / 1000;
        const int pr = TopLevel(hist_r, top);
        const int pg = TopLevel(hist_g, top);
        const int pb = TopLevel(hist_b, top);
        // A colour whose samples nearly all sit in the lowest bin has no level to
        // compare with; its mean ratio stands.
        if (pr > 0) gr = (static_cast<double>(pg) / pr + gr) * 0.5;
        if (pb > 0) gb = (static_cast<double>(pg) / pb + gb) * 0.5;
    }

    if (gr > 1.2) {
        diag.Append("WB BOUND GR %d TO 120\n", TruncInt(gr * 100));
        gr = 1.2;
    }
    if (gr < 0.4) gr = 0.4;
    if (gb > 2) {
        diag.Append("WB BOUND GB %d TO 200\n", TruncInt(gb * 100));
        gb = 2.0;
    }
    if (gb < 1) {
        diag.Append("WB BOUND GB %d TO 100\n", TruncInt(gb * 100));
        gb = 1.0;
    }

    if (gain_shift == 0 && !InAcceptedRegion(gr, gb)) {
        int best = 0;
        double best_distance = 0;
        for (int k = 0; k < 4; ++k) {
            const double d =
                std::fabs(gr - kIlluminants[k].gr) + std::fabs(gb - kIlluminants[k].gb);
            if (k == 0 || d < best_distance) {
                best = k;
                best_distance = d;
            }
        }
        diag.Append("BERMUDA  G %d  B %d\n", TruncInt(100 / gr), TruncInt(gb * 100 / gr));
        gr = kIlluminants[best].gr;
        gb = kIlluminants[best].gb;
    }

    const double smallest = std::min({gr, 1.0, gb});
    WhiteBalanceGains gains{gr / smallest, 1.0 / smallest, gb / smallest};
    return gains;
}

// v * 255 / m through a double quotient: exact, as for MulDiv, and far cheaper
// than a 64-bit division per sample.
inline int HistogramBin(int32_t v, double m) {
    const auto q = static_cast<int64_t>(static_cast<double>(int64_t{v} * 255) / m);
    return static_cast<int>(std::clamp<int64_t>(q, 0, 255));
}

// The automatic white balance over the values read(v) of the planes, with
// `largest` their largest (at least 0); `apply(gains, largest)` applies the gains.
template <typename Read, typename Apply>
WhiteBalanceGains BalanceWhiteWith(const Planes& p, int gain_shift, bool show_mosaic,
                                   std::array<int64_t, 3 * 256>& histogram, DiagText& diag,
                                   int32_t largest, Read read, Apply apply) {
    const int h = p.height;
    const int w = p.width;
    const ptrdiff_t sw = w;
    const int32_t m = largest;

    double gr = 1.0, gb = 1.0;
    if (h > 4) {
        double sr = 1.0, sg = 1.0, sb = 1.0;
        int64_t visited = 0;
        for (int i = 0; i < (h - 3) / 2; ++i) {
            for (int j = 0; j < (w - 2) / 2; ++j) {
                sr += read(p.red[(4 + 2 * i) * sw + 2 + 2 * j]);
                sg += read(p.green[(4 + 2 * i) * sw + 3 + 2 * j]);
                sb += read(p.blue[(3 + 2 * i) * sw + 3 + 2 * j]);
                ++visited;
            }
        }
        if (visited > 100) {
            gr = sg / sr;
            gb = sg / sb;
        }
    }

    histogram.fill(0);
    int64_t* hist_r = histogram.data();
    int64_t* hist_g = histogram.data() + 256;
    int64_t* hist_b = histogram.data() + 512;
    int64_t blocks = 0;
    if (m > 0) {
        const double md = m;
        auto bin = [md](int32_t v) { return HistogramBin(v, md); };
        for (int i = 0; i < (h - 1) / 2; ++i) {
            for (int j = 0; j < (w - 1) / 2; ++j) {
                const int32_t g = read(p.green[(1 + 2 * i) * sw + 2 + 2 * j]);
                const int32_t r = read(p.red[(2 + 2 * i) * sw + 2 + 2 * j]);
                const int32_t b = read(p.blue[(1 + 2 * i) * sw + 1 + 2 * j]);
                if (g < m && r < m && b < m) {
                    ++blocks;
                    ++hist_r[bin(r)];
                    ++hist_g[bin(g)];
                    ++hist_b[bin(b)];
                }
            }
        }
    }
    const WhiteBalanceGains gains = GainsOf(gr, gb, blocks, histogram, h, w, gain_shift, diag);
    apply(gains, m);

    if (show_mosaic) {
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                const Site s = SiteAt(r, c);
                const ptrdiff_t at = r * sw + c;
                if (s != Site::Red) p.red[at] = 0;
                if (s != Site::Green) p.green[at] = 0;
                if (s != Site::Blue) p.blue[at] = 0;
            }
        }
    }
    diag.Append("R %d  G %d  B %d\n", TruncInt(gains.red * 100), TruncInt(gains.green * 100),
                TruncInt(gains.blue * 100));
    return gains;
}

// The gains over linearised values, as tables over the codes 0..4095, applied to
// the codes: the value of each pixel is that of ApplyGains on lut[code].
PIPELINE_HOT void BuildGainTables(const WhiteBalanceGains& gains, int32_t high, const int* lut,
                                  std::array<int32_t, 3 * 4096>& tables) {
    const double g[3] = {gains.red, gains.green, gains.blue};
    for (int k = 0; k < 3; ++k) {
        int32_t* __restrict table = tables.data() + k * 4096;
        const double gain = g[k];
        for (int x = 0; x < 4096; ++x)
            table[x] =
                Clamp(std::isfinite(gain) ? TruncFinite(lut[x] * gain) : TruncInt(lut[x] * gain), 0,
                      high);
    }
}

PIPELINE_HOT void ApplyGainTables(const Planes& p, const WhiteBalanceGains& gains, int32_t high,
                                  const int* lut, std::array<int32_t, 3 * 4096>& tables) {
    BuildGainTables(gains, high, lut, tables);
    int32_t* planes[3] = {p.red, p.green, p.blue};
    for (int k = 0; k < 3; ++k) {
        const int32_t* __restrict table = tables.data() + k * 4096;
        int32_t* __restrict plane = planes[k];
        for (size_t i = 0; i < p.Count(); ++i) plane[i] = table[Clamp(plane[i], 0, 4095)];
    }
}

// The three planes from a code mosaic through the gain tables.
PIPELINE_HOT void ApplyGainTablesToCodes(const Planes& p, const int32_t* __restrict codes,
                                         const std::array<int32_t, 3 * 4096>& tables) {
    const int32_t* __restrict red_table = tables.data();
    const int32_t* __restrict green_table = tables.data() + 4096;
    const int32_t* __restrict blue_table = tables.data() + 2 * 4096;
    int32_t* __restrict red = p.red;
    int32_t* __restrict green = p.green;
    int32_t* __restrict blue = p.blue;
    for (size_t i = 0; i < p.Count(); ++i) {
        const int32_t rb = CodeOfRedBlue(codes[i]);
        red[i] = red_table[rb];
        green[i] = green_table[CodeOfGreen(codes[i])];
        blue[i] = blue_table[rb];
    }
}

}  // namespace

PIPELINE_HOT WhiteBalanceGains BalanceWhiteAuto(const Planes& p, int gain_shift, bool show_mosaic,
                                                std::array<int64_t, 3 * 256>& histogram,
                                                DiagText& diag, int32_t largest) {
    return BalanceWhiteWith(
        p, gain_shift, show_mosaic, histogram, diag, largest, [](int32_t v) { return v; },
        [&p](const WhiteBalanceGains& gains, int32_t m) { ApplyGains(p, gains, m); });
}

WhiteBalanceGains BalanceWhiteAutoLinearising(const Planes& p, const int* lut, int gain_shift,
                                              bool show_mosaic,
                                              std::array<int64_t, 3 * 256>& histogram,
                                              std::array<int32_t, 3 * 4096>& tables, DiagText& diag,
                                              int32_t largest) {
    return BalanceWhiteWith(
        p, gain_shift, show_mosaic, histogram, diag, largest,
        [lut](int32_t v) { return lut[Clamp(v, 0, 4095)]; },
        [&](const WhiteBalanceGains& gains, int32_t m) {
            ApplyGainTables(p, gains, m, lut, tables);
        });
}

namespace {

int64_t LargestMagnitude(const int* lut) {
    int64_t largest = 0;
    for (int x = 0; x < 4096; ++x)
        largest = std::max(largest, lut[x] < 0 ? -int64_t{lut[x]} : int64_t{lut[x]});
    return largest;
}

// True when `samples` values of the table sum to less than 2^31 in magnitude,
// whatever they are, and so do all partial sums.
bool NarrowSums(const int* lut, int samples) {
    return LargestMagnitude(lut) * std::max(samples, 0) < (int64_t{1} << 31);
}

}  // namespace

CodeMosaicBalance::CodeMosaicBalance(const Planes& p, const int32_t* codes, const int* lut,
                                     std::array<int32_t, 3 * 4096>& counts, int32_t* pending)
    : p_(p),
      codes_(codes),
      lut_(lut),
      counts_(counts),
      pending_(pending),
      narrow_sums_(NarrowSums(lut, (p.width - 2) / 2)) {
    counts_.fill(0);
}

size_t CodeMosaicBalance::PendingRoom(int height, int width) {
    return 2 * static_cast<size_t>(std::max((height - 1) / 2, 0)) *
           static_cast<size_t>(std::max((width - 1) / 2, 0));
}

bool CodeMosaicBalance::Exact(int height, int width, const int* lut) {
    const int64_t largest = LargestMagnitude(lut);
    const int64_t samples =
        static_cast<int64_t>(std::max((height - 3) / 2, 0)) * std::max((width - 2) / 2, 0);
    return (samples + 1) * largest < (int64_t{1} << 53);
}

namespace {

PIPELINE_HOT int32_t LargestCode(const int32_t* __restrict row, int w, int32_t top) {
    for (int c = 0; c < w; ++c)
        top = std::max(top, std::max(CodeOfRedBlue(row[c]), CodeOfGreen(row[c])));
    return top;
}

// Look-ups through a table, a sample at a time: vectorised they become emulated
// gathers of more instructions than the plain loop takes.
#if defined(__GNUC__) && !defined(__clang__)
#define SCALAR_LOOKUPS __attribute__((optimize("no-tree-vectorize")))
#else
#define SCALAR_LOOKUPS
#endif

// Sum of the table values of the codes at every second column from `first`, in
// `Sum`: int32_t when n times the table's largest magnitude stays below 2^31 (see
// NarrowSums), which saves the widening of every value; else int64_t.
template <bool kGreen, typename Sum>
SCALAR_LOOKUPS PIPELINE_HOT int64_t SumOfValues(const int32_t* __restrict row, int first, int n,
                                                const int* __restrict lut) {
    auto value = [&](int j) {
        const int32_t packed = row[first + 2 * j];
        return Sum{lut[kGreen ? CodeOfGreen(packed) : CodeOfRedBlue(packed)]};
    };
    // Four sums side by side: independent chains, and a quarter of the loop steps.
    Sum s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        s0 += value(j);
        s1 += value(j + 1);
        s2 += value(j + 2);
        s3 += value(j + 3);
    }
    for (; j < n; ++j) s0 += value(j);
    return (int64_t{s0} + s1) + (int64_t{s2} + s3);
}

// Counts the codes of the 2 x 2 blocks whose green sits at (above, 2 + 2j) when
// their largest code lies below `limit`; the others wait in `pending` (block
// number `first` + j and largest code). Returns the number of those.
// kAllBelow: every code of both rows is known to lie below `limit`.
template <bool kAllBelow>
PIPELINE_HOT size_t CountBlocks(const int32_t* __restrict above, const int32_t* __restrict below,
                                int n, int32_t limit, int32_t* __restrict counts, int32_t first,
                                int32_t* __restrict pending) {
    int32_t* __restrict red_counts = counts;
    int32_t* __restrict green_counts = counts + 4096;
    int32_t* __restrict blue_counts = counts + 2 * 4096;
    size_t waiting = 0;
    for (int j = 0; j < n; ++j) {
        const int32_t g = CodeOfGreen(above[2 + 2 * j]);
        const int32_t r = CodeOfRedBlue(below[2 + 2 * j]);
        const int32_t b = CodeOfRedBlue(above[1 + 2 * j]);
        const int32_t largest = kAllBelow ? 0 : std::max({g, r, b});
        if (kAllBelow || largest < limit) {
            ++red_counts[r];
            ++green_counts[g];
            ++blue_counts[b];
        } else {
            pending[2 * waiting] = first + j;
            pending[2 * waiting + 1] = largest;
            ++waiting;
        }
    }
    return waiting;
}

}  // namespace

void CodeMosaicBalance::Row(int r, const int32_t* row) {
    const int h = p_.height;
    const int w = p_.width;
    const int32_t row_largest = LargestCode(row, w, 0);
    largest_code_ = std::max(largest_code_, row_largest);
    // The first code whose value reaches that of the largest code so far: a block
    // of codes below it lies below the frame's largest value, whatever comes later.
    while (limit_ < 4096 && lut_[limit_] < lut_[largest_code_]) ++limit_;

    // The sums of the mean ratios.
    const int rows = (h - 3) / 2;
    const int columns = std::max((w - 2) / 2, 0);
    auto red_blue = narrow_sums_ ? SumOfValues<false, int32_t> : SumOfValues<false, int64_t>;
    auto green = narrow_sums_ ? SumOfValues<true, int32_t> : SumOfValues<true, int64_t>;
    if (h > 4 && (r & 1) == 0 && r >= 4 && (r - 4) / 2 < rows) {
        sum_red_ += red_blue(row, 2, columns, lut_);
        sum_green_ += green(row, 3, columns, lut_);
    }
    if (h > 4 && (r & 1) != 0 && r >= 3 && (r - 3) / 2 < rows)
        sum_blue_ += red_blue(row, 3, columns, lut_);

    // The 2 x 2 blocks of rows r - 1 and r.
    const int block_columns = std::max((w - 1) / 2, 0);
    if ((r & 1) == 0 && r >= 2 && (r - 2) / 2 < (h - 1) / 2) {
        const int32_t first = (r - 2) / 2 * block_columns;
        // Mostly the rows hold no code as large as the largest so far: then no
        // block of theirs needs its own test.
        const bool all_below =
            previous_row_ == r - 1 && std::max(row_largest, previous_row_largest_) < limit_;
        pending_count_ +=
            (all_below ? CountBlocks<true> : CountBlocks<false>)(row - w, row, block_columns,
                                                                 limit_, counts_.data(), first,
                                                                 pending_ + 2 * pending_count_);
        blocks_ += block_columns;
    }
    previous_row_ = r;
    previous_row_largest_ = row_largest;
}

WhiteBalanceGains CodeMosaicBalance::FinishTables(int gain_shift,
                                                  std::array<int64_t, 3 * 256>& histogram,
                                                  std::array<int32_t, 3 * 4096>& tables,
                                                  DiagText& diag) {
    const int h = p_.height;
    const int w = p_.width;
    const int* lut = lut_;
    // The table rises, so its entry at the largest code is the largest value.
    const int32_t m = std::max(0, lut[Clamp(largest_code_, 0, 4095)]);

    // Every partial sum of table values is an integer below 2^53 (Exact), so the
    // integer sums give the doubles that adding sample by sample gives.
    double gr = 1.0, gb = 1.0;
    if (h > 4) {
        const int64_t visited =
            static_cast<int64_t>((h - 3) / 2) * static_cast<int64_t>(std::max((w - 2) / 2, 0));
        if (visited > 100) {
            const double sr = 1.0 + static_cast<double>(sum_red_);
            const double sg = 1.0 + static_cast<double>(sum_green_);
            const double sb = 1.0 + static_cast<double>(sum_blue_);
            gr = sg / sr;
            gb = sg / sb;
        }
    }

    // A value lies below m exactly when its code lies below `limit`, the first code
    // whose value reaches m, since the table rises. Of the blocks that waited, those
    // below it count now.
    histogram.fill(0);
    int64_t blocks = 0;
    if (m > 0) {
        int limit = 0;
        while (limit < 4096 && lut[limit] < m) ++limit;
        const size_t block_columns = static_cast<size_t>((w - 1) / 2);
        int32_t* red_counts = counts_.data();
        int32_t* green_counts = counts_.data() + 4096;
        int32_t* blue_counts = counts_.data() + 2 * 4096;
        size_t left_out = 0;
        for (size_t k = 0; k < pending_count_; ++k) {
            if (pending_[2 * k + 1] >= limit) {
                ++left_out;
                continue;
            }
            const size_t block = static_cast<size_t>(pending_[2 * k]);
            const size_t i = block / block_columns, j = block % block_columns;
            const int32_t* above = codes_ + (1 + 2 * i) * static_cast<size_t>(w);
            ++green_counts[CodeOfGreen(above[2 + 2 * j])];
            ++red_counts[CodeOfRedBlue(above[w + 2 + 2 * j])];
            ++blue_counts[CodeOfRedBlue(above[1 + 2 * j])];
        }
        blocks = static_cast<int64_t>(blocks_ - left_out);
        const double md = m;
        for (int k = 0; k < 3; ++k) {
            const int32_t* counts = counts_.data() + k * 4096;
            int64_t* bins = histogram.data() + k * 256;
            for (int code = 0; code < limit; ++code)
                if (counts[code] != 0) bins[HistogramBin(lut[code], md)] += counts[code];
        }
    }

    const WhiteBalanceGains gains = GainsOf(gr, gb, blocks, histogram, h, w, gain_shift, diag);
    // The counts are spent: the same room takes the gain tables.
    BuildGainTables(gains, m, lut, tables);
    diag.Append("R %d  G %d  B %d\n", TruncInt(gains.red * 100), TruncInt(gains.green * 100),
                TruncInt(gains.blue * 100));
    return gains;
}

WhiteBalanceGains CodeMosaicBalance::Finish(int gain_shift, std::array<int64_t, 3 * 256>& histogram,
                                            std::array<int32_t, 3 * 4096>& tables, DiagText& diag) {
    const WhiteBalanceGains gains = FinishTables(gain_shift, histogram, tables, diag);
    ApplyGainTablesToCodes(p_, codes_, tables);
    return gains;
}

void BalanceWhiteFixed(const Planes& p, const WhiteBalanceGains& gains) {
    ApplyGains(p, gains, LargestValue(p));
}

void BalanceWhiteFixed(const Planes& p, const WhiteBalanceGains& gains, int32_t largest) {
    ApplyGains(p, gains, largest);
}

}  // namespace pipeline
