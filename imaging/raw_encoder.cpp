#include "imaging/raw_encoder.h"

#include "imaging/frequency_model.h"

namespace {

// Arithmetic encoder. The interval [low, low + range) lives at the decoder's
// scale: the code value's bits above it are final except for carries, which are
// resolved in the bit list; stuffing is added once the value is complete.
class StreamEncoder {
  public:
    void Encode(const FrequencyModel& m, int s) {
        const SymbolInterval iv = IntervalOf(m, static_cast<int>(range_), s);
        low_ += static_cast<std::uint32_t>(iv.lo);
        if (low_ >= 256) {
            Carry();
            low_ -= 256;
        }
        const std::uint32_t r = static_cast<std::uint32_t>(iv.hi - iv.lo);
        const int k = __builtin_clz(r) - 24;
        range_ = r << k;
        low_ <<= k;
        for (int j = k - 1; j >= 0; --j)
            bits_.push_back(static_cast<std::uint8_t>((low_ >> (8 + j)) & 1));
        low_ &= 0xFF;
    }

    // The code value is low itself: it lies in the final interval, and the zero
    // bits that follow it keep it there.
    std::vector<std::uint8_t> Finish() {
        for (int j = 7; j >= 0; --j) bits_.push_back(static_cast<std::uint8_t>((low_ >> j) & 1));
        std::vector<std::uint8_t> out;
        out.reserve(bits_.size() / 8 + 8);
        out.push_back(0);  // the leading byte that the decoder skips
        std::uint32_t acc = 0;
        int filled = 0;
        auto put = [&](std::uint32_t bit) {
            acc = (acc << 1) | bit;
            if (++filled == 8) {
                out.push_back(static_cast<std::uint8_t>(acc));
                acc = 0;
                filled = 0;
            }
        };
        int ones = 0;
        for (std::uint8_t bit : bits_) {
            put(bit);
            ones = bit != 0 ? ones + 1 : 0;
            if (ones == 8) {
                put(0);  // stuffed: marks where a carry would have landed
                ones = 0;
            }
        }
        while (filled != 0) put(0);
        out.insert(out.end(), kRawStreamPadding, 0);
        return out;
    }

  private:
    void Carry() {
        std::size_t i = bits_.size();
        while (i > 0 && bits_[i - 1] != 0) bits_[--i] = 0;
        if (i > 0) bits_[i - 1] = 1;
    }

    std::uint32_t low_ = 0;
    std::uint32_t range_ = 255;
    std::vector<std::uint8_t> bits_;
};

}  // namespace

std::vector<std::uint8_t> EncodeRaw(const std::uint8_t* samples, std::size_t count) {
    FrequencyModel cdf1(8), cdf2(8), cdf3(4);
    StreamEncoder coder;
    std::uint32_t p1 = 0, p2 = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t byte = samples[i];
        const DifferenceSymbols d = SymbolsOf(static_cast<int>((byte - p1) & 0xFF));
        coder.Encode(cdf1, d.d1);
        coder.Encode(cdf2, d.d2);
        coder.Encode(cdf3, d.d3);
        cdf1.Update(d.d1);
        cdf2.Update(d.d2);
        cdf3.Update(d.d3);
        p1 = p2;
        p2 = byte;
    }
    return coder.Finish();
}
