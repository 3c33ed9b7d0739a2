/*
 * Decodes an adaptive arithmetic-coded byte stream. For each output byte, Decode takes one symbol
 * from each of three models and adds the difference they form to the byte two places back. Symbol
 * narrows the interval and shifts in new bits through Read, and Unstuff then removes stuffed bits
 * from the window. Init restarts this state for each Decode, but the highest position carries
 * over.
 */
#pragma once

// A straightforward decoder of the compressed format, written step by step with
// a division and a linear symbol search, against which the table-driven decoder
// is checked on arbitrary streams. Reads source[position] with the position
// stopping at 2,000,000; the caller supplies enough bytes.

#include <cstdint>
#include <vector>

class LiteralDecoder {
  public:
    // Keeps a reference, so the vector must outlive the decoding.
    explicit LiteralDecoder(const std::vector<std::uint8_t>& source) : src_(source) {}

    std::vector<std::uint8_t> Decode(std::size_t count) {
        Model m1(7), m2(7), m3(3);
        Init();
        int p1 = 0, p2 = 0;
        std::vector<std::uint8_t> out(count);
        for (std::size_t i = 0; i < count; ++i) {
            const int d1 = Symbol(m1);
            const int d2 = Symbol(m2);
            const int d3 = Symbol(m3);
            m1.Update(d1);
            m2.Update(d2);
            m3.Update(d3);
            // g is 0 to 127, and d1 from 4 up means negative. As -0 would be wasted, it stands for
            // 128: symbols 5, 0, 0 give -1, and 4, 0, 0 give 128.
            const int g = 32 * d3 + 4 * d2 + (d1 & 3);
            const int diff = d1 < 4 ? g : (g == 0 ? 128 : -g);
            const int byte = ((p1 + diff) % 256 + 256) % 256;
            out[i] = static_cast<std::uint8_t>(byte);
            p1 = p2;
            p2 = byte;
        }
        return out;
    }

    std::size_t highest_position() const { return highest_; }

  private:
    // c[s] counts symbol s and those above it, so c[0] is the total, 63, and c[n + 1] is 0.
    struct Model {
        explicit Model(int last) : n(last) {
            for (int i = 0; i <= n; ++i) c[i] = (n - i + 1) * 63 / (n + 1);
            c[n + 1] = 0;
            v = n;
        }
        int Freq(int s) const { return c[s] - c[s + 1]; }
        void Update(int sym) {
            // The old donor pays for this update even if v moves on now.
            const int w = v;
            if (u < m) {
                u += 1;
            } else {
                v = (w == n) ? 0 : w + 1;
                u = 1;
                m = Freq(v) >> 2;
            }
            // A donor at 1 gives nothing, so no symbol loses its share of the interval.
            if (Freq(w) == 1) return;
            if (sym > w) {
                for (int j = w + 1; j <= sym; ++j) c[j] += 1;
            } else if (sym < w) {
                for (int j = sym + 1; j <= w; ++j) c[j] -= 1;
            }
        }
        int n;
        int c[10] = {};
        int v = 0, u = 0, m = 0;
    };

    std::uint32_t Read(int n) {
        while (count_ < 24) {
            if (position_ > highest_) highest_ = position_;
            acc_ = acc_ * 256 + src_.at(position_);
            if (position_ < 2000000) position_ += 1;
            count_ += 8;
        }
        acc_ &= (1ull << count_) - 1;
        count_ -= n;
        return static_cast<std::uint32_t>(acc_ >> count_);
    }

    void Init() {
        acc_ = 0;
        count_ = 0;
        position_ = 0;
        s_ = 0;
        // The first byte is skipped; the window starts with the second.
        Read(8);
        v_ = Read(8);
        l_ = 0;
        r_ = 255;
        s_ = 0;
        Unstuff(1);
    }

    int Symbol(const Model& m) {
        const int t = m.c[0];
        const int b = 4 * r_ / (t + 1);
        // With r_ = 255, b is 15; a distance of 100 gives c = 403 / 15 = 26, which is symbol 4 in
        // a new eight-symbol model.
        const int c = (4 * static_cast<int>((v_ - l_ + 1) % 65536) - 1) / b;
        int s = m.n;
        for (int i = 0; i <= m.n; ++i) {
            if (m.c[i + 1] <= c) {
                s = i;
                break;
            }
        }
        // Symbol 0 reaches up to r_ and so takes what rounding leaves over.
        const int hi = m.c[s] == t ? r_ : b * m.c[s] / 4;
        const int lo = b * m.c[s + 1] / 4;
        const int r = hi - lo;
        const std::uint32_t lp = l_ + static_cast<std::uint32_t>(lo);
        int h = 7;
        while (!((r >> h) & 1)) --h;
        // Shifts the range back to 128..255: 30 needs k = 3 and becomes 240.
        const int k = 7 - h;
        l_ = (lp << k) % 65536;
        r_ = r << k;
        v_ = ((v_ << k) + Read(k)) % 65536;
        Unstuff(k);
        return s;
    }

    void Unstuff(int n) {
        if (n == 0) return;
        // A negative s_ counts the bits still to arrive before the search for ones resumes.
        if (s_ < 0) {
            n = n + s_;
            if (n < 0) {
                s_ = n;
                return;
            }
            n = n + 1;
            s_ = 0;
        }
        int k = -1;
        for (int j = n - 1; j >= 0; --j) {
            if (((v_ >> j) & 0xFF) == 0xFF) {
                k = j;
                break;
            }
        }
        if (k < 0) return;
        if (k == 0) {
            if (Read(1) == 1) v_ = v_ + 1;
            s_ = -8;
            return;
        }
        // The stuffed bit is already inside the window: it is taken out, carried into the bits
        // above if set, and one new bit fills the gap.
        const std::uint32_t t = Read(1);
        const std::uint32_t low_bits = (1u << k) - 1;
        if ((v_ >> (k - 1)) & 1) {
            v_ = t | ((v_ + (1u << k)) & ~low_bits) | ((v_ % (1u << (k - 1))) * 2);
        } else {
            v_ = t | (v_ & ~low_bits) | ((v_ % (1u << k)) * 2);
        }
        s_ = k - 8;
    }

    const std::vector<std::uint8_t>& src_;
    std::uint64_t acc_ = 0;
    int count_ = 0;
    std::size_t position_ = 0;
    std::size_t highest_ = 0;
    std::uint32_t l_ = 0, v_ = 0;
    int r_ = 0;
    int s_ = 0;
};
