#include "imaging/raw_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "imaging/frequency_model.h"

namespace {

// The decoder keeps a model's cumulative counts C[1..8] packed one per byte
// (C[0] is always 63) and, beside them, the frequencies: the symbol search
// becomes an add and a bit scan, and an update two adds.
struct PackedModel {
    std::uint64_t counts;  // byte j-1 holds C[j]
    std::uint64_t freqs;   // byte s holds C[s] - C[s+1]
    // The donor (victim) in the low 3 bits; above them, how many more updates it
    // donates to after this one before the next symbol takes over.
    int turn;
};

PackedModel ResetModel(int symbols) {
    const FrequencyModel reset(symbols);
    PackedModel m{0, 0, symbols - 1};
    for (int j = 1; j < symbols; ++j) {
        m.counts |= static_cast<std::uint64_t>(reset.Count(j)) << (8 * (j - 1));
    }
    for (int j = 0; j < symbols; ++j) {
        m.freqs |= static_cast<std::uint64_t>(reset.Frequency(j)) << (8 * j);
    }
    return m;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr std::uint64_t kOnes = 0x0101010101010101ull;

struct Tables {
    // (127 - c) in every byte, with c = (4x - 1) / b truncated toward zero for
    // b = R >> 4 (8..15) and the offset x limited to 255, c limited to 63. Adding
    // it to the packed counts sets the top bit of each byte whose C[j] > c, and
    // those bytes come first. Replaces the division and the search. Indexed by b
    // itself (rows 0..7 stay unused) to save a subtraction on the way.
    std::array<std::array<std::uint64_t, 256>, 16> threshold{};
    // What one update that moves a count from donor w to symbol n adds to the
    // packed counts (C[w+1..n] up, or C[n+1..w] down) and to the frequencies,
    // indexed 8w + n; entries 64 and up move nothing.
    std::array<std::uint64_t, 128> count_step{};
    std::array<std::uint64_t, 128> freq_step{};
    // The byte difference of each symbol triple, indexed d3 << 6 | d2 << 3 | d1.
    std::array<std::uint32_t, 256> difference;
    Tables() {
        for (int i = 0; i < 256; ++i) {
            difference[i] = static_cast<std::uint32_t>(DifferenceOf(i & 7, (i >> 3) & 7, i >> 6));
        }
        for (int b = 8; b < 16; ++b) {
            for (int x = 0; x < 256; ++x) {
                const int c = std::min((4 * x - 1) / b, 63);  // x = 0 gives -1 / b = 0
                threshold[b][x] = static_cast<std::uint64_t>(127 - c) * kOnes;
            }
        }
        for (int w = 0; w < 8; ++w) {
            for (int n = 0; n < 8; ++n) {
                std::uint64_t span = 0;
                for (int j = std::min(w, n); j < std::max(w, n); ++j) {
                    span |= std::uint64_t{1} << (8 * j);
                }
                count_step[8 * w + n] = n >= w ? span : ~span + 1;
                freq_step[8 * w + n] =
                    (std::uint64_t{1} << (8 * n)) - (std::uint64_t{1} << (8 * w));
            }
        }
    }
};
const Tables kTables;

[[gnu::always_inline]] inline int FrequencyOf(const PackedModel& m, int s) {
    return static_cast<int>((m.freqs >> (8 * s)) & 0xFF);
}

template <int kSymbols>
[[gnu::always_inline]] inline void UpdateModel(PackedModel& m, int n) {
    static_assert(kSymbols == 4 || kSymbols == 8);
    const int w = m.turn & 7;
    // Written with masks rather than conditions: the compiler would turn those
    // into branches on the data, and they would be mispredicted.
    const int used = m.turn - 8;
    const int advance = used >> 31;  // all ones once the victim has given its share
    const int next = (w + 1) & (kSymbols - 1);
    const int fresh = (((FrequencyOf(m, next) >> 2) - 1) << 3) | next;
    m.turn = used ^ ((used ^ fresh) & advance);
    // One count moves from the donor w to n, unless the donor is down to 1: then
    // the step comes from the second half of the tables, which is all zeros.
    const int step = 8 * w + n + (FrequencyOf(m, w) == 1 ? 64 : 0);
    m.counts += kTables.count_step[step];
    m.freqs += kTables.freq_step[step];
}

// Arithmetic decoder over a bounded input. Bits are taken from a 48-bit buffer
// refilled several bytes at a time; whether the stream needed more input than
// it has is decided afterwards from the bits consumed, exactly as a reader that
// fetches a byte whenever it holds fewer than 24 bits would have read.
class StreamDecoder {
  public:
    [[gnu::always_inline]] StreamDecoder(const std::uint8_t* source, std::size_t size)
        : src_(source), size_(size) {
        fast_end_ = std::min(size, RawDecoder::kInputCap);
        fast_end_ = fast_end_ >= 8 ? fast_end_ - 8 : 0;
        Refill();
        Read(8);  // the stream's first byte carries nothing
        value_ = Read(8);
        // The low register starts at 0: the offset is V + 1.
        bits_ = (bits_ & kBuffer) | (static_cast<std::uint64_t>(value_) << 48);
        range_ = 255;
        stuff_ = 0;
        Unstuff(1);
        LookAhead();
    }

    // Makes room for one byte's three symbols and their stuffed bits (at most 24);
    // false once the stream has run hopelessly past its end.
    [[gnu::always_inline]] bool Prepare() {
        if (avail_ < 32) {
            Refill();
            LookAhead();
            return !hopeless_;
        }
        return true;
    }

    // True when no bit the next byte can take (three symbols of at most 7 bits)
    // completes a run of eight ones with the value's newest bits: the byte then
    // needs no unstuffing, only the value and the count of bits since the last
    // stuffed one brought up to date (Advanced).
    [[gnu::always_inline]] bool ClearAhead() const { return avail_ >= clear_from_; }

    // Finds the first run of eight ones in the value's 7 newest bits followed by
    // the buffer, and from it the smallest fill of the buffer at which a byte's
    // bits still end before that run does. Needed after a refill and after a
    // byte that may have changed the value by unstuffing.
    [[gnu::always_inline]] void LookAhead() {
        const std::uint64_t w =
            (static_cast<std::uint64_t>(value_ & 0x7F) << 57) | ((bits_ << 16) >> 7);
        std::uint64_t t = w & (w << 1);
        t &= t << 2;
        t &= t << 4;  // bit p: bits p..p-7 of w all ones
        // Index from the top of the run's last bit; beyond the buffer, the first
        // bit not yet in it (a run there may still form).
        const int end = t != 0 ? 7 + __builtin_clzll(t) : 7 + avail_;
        clear_from_ = avail_ + 28 - end;
    }
    int avail() const { return avail_; }
    std::uint64_t buffer() const { return bits_ & kBuffer; }
    // After a byte decoded without unstuffing from the given buffer, of which it
    // took the first n bits.
    [[gnu::always_inline]] void Advanced(std::uint64_t buffer, int n) {
        value_ = ((value_ << n) | static_cast<std::uint32_t>(buffer >> (48 - n))) & 0xFFFF;
        stuff_ = std::min(stuff_ + n, 0);
    }

    template <bool kUnstuff = true>
    [[gnu::always_inline]] int Decode(const PackedModel& m) {
        const std::uint32_t b = range_ >> 4;
        const std::uint32_t offset = static_cast<std::uint32_t>((bits_ + kOne) >> 48);
        const std::uint32_t x = std::min<std::uint32_t>(offset, 255);
        const std::uint64_t above = (m.counts + kTables.threshold[b][x]) & kHighBits;
        // The bytes with C[j] > c are those of j = 1..s (the counts fall, and
        // C[8] = 0): their number is the symbol.
        const int s = __builtin_popcountll(above);
        const int shift = 8 * s;
        // All counts scaled by b / 4 at once (each fits a byte: 15 * 63 / 4 < 256),
        // in 16-bit lanes, while the search runs: the symbol found only picks one.
        constexpr std::uint64_t kEven = 0x00FF00FF00FF00FFull;
        const std::uint64_t scaled = (((m.counts & kEven) * b >> 2) & kEven) |
                                     ((((m.counts >> 8) & kEven) * b << 6) & ~kEven);
        const auto lo = static_cast<std::uint32_t>((scaled >> shift) & 0xFF);
        // The widths hi - lo of every symbol's interval, one per byte: hi is C[s]
        // scaled, or the range itself for symbol 0. Each is at least 1, so the
        // bytes subtract without borrowing from each other.
        const std::uint64_t widths = ((scaled << 8) | range_) - scaled;
        const auto r = static_cast<std::uint32_t>((widths >> shift) & 0xFF);
        const int k = __builtin_clz(r) - 24;  // 7 - index of the highest set bit
        range_ = r << k;
        if constexpr (kUnstuff) {
            const auto fresh = static_cast<std::uint32_t>((bits_ & kBuffer) >> (48 - k));
            value_ = ((value_ << k) + fresh) & 0xFFFF;
        }
        // The offset less one sits above the buffer: one shift takes in the bits.
        bits_ = (bits_ - (static_cast<std::uint64_t>(lo) << 48)) << k;
        avail_ -= k;
        last_read_ = k;
        if constexpr (kUnstuff) Unstuff(k);
        return s;
    }

    bool hopeless() const { return hopeless_; }

    // Bytes a byte-wise reader would have fetched: enough to hold 24 bits ahead
    // of the bits consumed before its last read.
    std::size_t needed() const {
        const std::size_t consumed = 8 * pos_ - static_cast<std::size_t>(avail_);
        return (consumed - static_cast<std::size_t>(last_read_) + 24 + 7) / 8;
    }
    bool overrun() const { return size_ <= RawDecoder::kInputCap && needed() > size_; }
    std::size_t used() const { return std::min(needed(), RawDecoder::kInputCap); }

  private:
    static constexpr std::uint64_t kBuffer = (std::uint64_t{1} << 48) - 1;
    static constexpr std::uint64_t kOne = std::uint64_t{1} << 48;

    // Takes n (at most 8) bits from the buffer, leaving the offset alone.
    [[gnu::always_inline]] std::uint32_t Read(int n) {
        last_read_ = n;
        avail_ -= n;
        const auto bits = static_cast<std::uint32_t>((bits_ & kBuffer) >> (48 - n));
        bits_ = (bits_ & ~kBuffer) | ((bits_ << n) & kBuffer);
        return bits;
    }

    // Tops the buffer up to more than 40 bits. Byte i of the stream is
    // source[min(i, kInputCap)]: the position stops at the cap.
    [[gnu::always_inline]] void Refill() {
        if (pos_ <= fast_end_ && size_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, src_ + pos_, 8);
            word = __builtin_bswap64(word);
            const int bytes = (47 - avail_) >> 3;  // at least 2: avail_ < 32
            bits_ |= (word >> (64 - 8 * bytes)) << (48 - avail_ - 8 * bytes);
            pos_ += static_cast<std::size_t>(bytes);
            avail_ += 8 * bytes;
            return;
        }
        while (avail_ <= 40) {
            const std::size_t at = std::min(pos_, RawDecoder::kInputCap);
            const std::uint64_t byte = at < size_ ? src_[at] : 0;
            bits_ |= byte << (40 - avail_);
            avail_ += 8;
            ++pos_;
        }
        // Far past the end: the stream cannot be complete, stop early.
        if (size_ <= RawDecoder::kInputCap && pos_ >= size_ + 16) hopeless_ = true;
    }

    // Removes the bit stuffed after every run of eight ones among the newest bits.
    // After a stuffed bit (stuff_ < 0) the first runs can only end 8 bits later.
    [[gnu::always_inline]] void Unstuff(int n) {
        int windows = n;
        if (stuff_ < 0) [[unlikely]] {
            const int ahead = n + stuff_;
            windows = ahead < 0 ? 0 : ahead + 1;
            stuff_ = ahead < 0 ? ahead : 0;
        }
        // Bit k of t is set when bits k..k+7 of the value are all ones.
        std::uint32_t t = value_ & (value_ >> 1);
        t &= t >> 2;
        t &= t >> 4;
        t &= (1u << windows) - 1;
        if (t != 0) [[unlikely]]
            Stuffed(31 - __builtin_clz(t));
    }

    // The offset moves with the value (mod 65536).
    [[gnu::always_inline]] void Stuffed(int k) {
        const std::uint32_t before = value_;
        StuffedBit(k);
        bits_ += static_cast<std::uint64_t>(value_ - before) << 48;
    }

    [[gnu::always_inline]] void StuffedBit(int k) {
        const std::uint32_t bit = Read(1);
        if (k == 0) {
            if (bit != 0) value_ = (value_ + 1) & 0xFFFF;
            stuff_ = -8;
            return;
        }
        const std::uint32_t below = (1u << k) - 1;
        if ((value_ >> (k - 1)) & 1) {
            // A stuffed one is a carry into the run of ones.
            value_ = bit | ((value_ + (1u << k)) & ~below) | ((value_ & (below >> 1)) << 1);
        } else {
            value_ = bit | (value_ & ~below) | ((value_ & below) << 1);
        }
        value_ &= 0xFFFF;
        stuff_ = k - 8;
    }

    const std::uint8_t* src_;
    std::size_t size_;
    std::size_t fast_end_ = 0;
    std::size_t pos_ = 0;
    // Above bit 48, V - L (mod 65536), the offset less one: the decoder needs the
    // low register L only there. Below, avail_ unread bits, most significant first.
    std::uint64_t bits_ = 0;
    int avail_ = 0;
    int last_read_ = 0;
    bool hopeless_ = false;
    std::uint32_t range_ = 0;
    std::uint32_t value_ = 0;
    int stuff_ = 0;
    int clear_from_ = 0;  // see LookAhead
};

// Decodes count bytes into out; false when the stream needed more input than
// it has. Built twice on x86-64: the newer instruction set has the bit scans
// and shifts that the symbol search and the bit window lean on (where the object
// format has the indirect functions that pick one at load time; not under
// ThreadSanitizer, whose runtime starts after that choice is made).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("default", "arch=x86-64-v3")))
#endif
bool DecodeStream(const std::uint8_t* source, std::size_t source_size, std::size_t count,
                  std::uint8_t* out, std::size_t& used) {
    PackedModel cdf1 = ResetModel(8);
    PackedModel cdf2 = ResetModel(8);
    PackedModel cdf3 = ResetModel(4);
    StreamDecoder in(source, source_size);
    std::uint32_t p1 = 0, p2 = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!in.Prepare()) [[unlikely]]
            break;
        int d1, d2, d3;
        if (in.ClearAhead()) [[likely]] {
            const int before = in.avail();
            const std::uint64_t ahead = in.buffer();
            d1 = in.Decode<false>(cdf1);
            d2 = in.Decode<false>(cdf2);
            d3 = in.Decode<false>(cdf3);
            in.Advanced(ahead, before - in.avail());
        } else {
            d1 = in.Decode(cdf1);
            d2 = in.Decode(cdf2);
            d3 = in.Decode(cdf3);
            in.LookAhead();
        }
        UpdateModel<8>(cdf1, d1);
        UpdateModel<8>(cdf2, d2);
        UpdateModel<4>(cdf3, d3);
        const std::uint32_t byte = (p1 + kTables.difference[(d3 << 6) | (d2 << 3) | d1]) & 0xFF;
        out[i] = static_cast<std::uint8_t>(byte);
        p1 = p2;
        p2 = byte;
    }
    used = in.used();
    return !in.hopeless() && !in.overrun();
}

}  // namespace

RawDecoder::RawDecoder() = default;
RawDecoder::~RawDecoder() = default;

const std::uint8_t* RawDecoder::Decode(const std::uint8_t* source, std::size_t source_size,
                                       std::size_t count) {
    input_used_ = 0;
    if (!output_) output_.reset(new (std::nothrow) std::uint8_t[kOutputCapacity]);
    if (!output_ || count > kOutputCapacity || source == nullptr) return nullptr;
    if (!DecodeStream(source, source_size, count, output_.get(), input_used_)) return nullptr;
    return output_.get();
}
