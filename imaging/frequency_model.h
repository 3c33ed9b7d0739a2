#pragma once

#include <cstdint>

// Adaptive frequency model of the camera's compressed format: symbols 0..N with
// cumulative counts C[0..N] (C[0] always 63, C[N+1] = 0); symbol s owns the
// counts C[s+1] <= c < C[s]. Every update moves one count from a rotating donor
// (the victim) to the coded symbol, unless the donor is down to a frequency of 1.
class FrequencyModel {
  public:
    static constexpr int kTotal = 63;
    static constexpr int kMaxSymbols = 8;

    explicit FrequencyModel(int symbols) : last_(symbols - 1) { Reset(); }

    void Reset() {
        const int n = last_;
        for (int i = 0; i <= n; ++i) count_[i] = (n - i + 1) * kTotal / (n + 1);
        for (int i = n + 1; i <= kMaxSymbols; ++i) count_[i] = 0;
        victim_ = n;
        uses_ = 0;
        limit_ = 0;
        // symbol_of_[c]: the smallest s with C[s+1] <= c.
        int s = n;
        for (int c = 0; c <= kTotal; ++c) {
            while (s > 0 && count_[s] <= c) --s;
            symbol_of_[c] = static_cast<std::uint8_t>(s);
        }
    }

    void Update(int n) {
        const int w = victim_;
        if (uses_ < limit_) {
            ++uses_;
        } else {
            victim_ = w == last_ ? 0 : w + 1;
            uses_ = 1;
            limit_ = Frequency(victim_) >> 2;
        }
        if (Frequency(w) == 1) return;
        if (n > w) {
            for (int j = w + 1; j <= n; ++j) {
                symbol_of_[count_[j]] = static_cast<std::uint8_t>(j);
                ++count_[j];
            }
        } else if (n < w) {
            for (int j = n + 1; j <= w; ++j) {
                --count_[j];
                symbol_of_[count_[j]] = static_cast<std::uint8_t>(j - 1);
            }
        }
    }

    // The symbol that owns count c (0 <= c <= 63; every c >= 63 belongs to 0).
    int SymbolOf(int c) const { return symbol_of_[c]; }
    int Count(int i) const { return count_[i]; }
    int Frequency(int s) const { return count_[s] - count_[s + 1]; }
    int last() const { return last_; }
    int victim() const { return victim_; }

  private:
    int last_;  // N
    int count_[kMaxSymbols + 1];
    int victim_ = 0;
    int uses_ = 0;
    int limit_ = 0;
    std::uint8_t symbol_of_[kTotal + 1];
};

// The sub-interval [lo, hi) of symbol s in a range R (128..255) of the coder.
struct SymbolInterval {
    int lo;
    int hi;
};
inline SymbolInterval IntervalOf(const FrequencyModel& m, int range, int s) {
    const int b = range >> 4;  // floor(4R / (63 + 1))
    const int hi = s == 0 ? range : (b * m.Count(s)) >> 2;
    return {(b * m.Count(s + 1)) >> 2, hi};
}

// Each byte is coded as its difference from the byte two positions earlier,
// split into three symbols: d1 (sign and low 2 bits), d2 (next 3 bits), d3 (top 2).
inline int DifferenceOf(int d1, int d2, int d3) {
    const int g = 32 * d3 + 4 * d2 + (d1 & 3);
    if (d1 < 4) return g;
    return g == 0 ? 128 : -g;
}
struct DifferenceSymbols {
    int d1, d2, d3;
};
inline DifferenceSymbols SymbolsOf(int difference) {
    const int diff = difference & 0xFF;
    if (diff == 128) return {4, 0, 0};
    if (diff < 128) return {diff & 3, (diff >> 2) & 7, diff >> 5};
    const int g = 256 - diff;
    return {4 + (g & 3), (g >> 2) & 7, g >> 5};
}
