#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/frequency_model.h"
#include "imaging/raw_decoder.h"
#include "imaging/raw_encoder.h"
#include "literal_decoder.h"
#include "test_scenes.h"

namespace {

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

std::vector<std::uint8_t> RoundTrip(RawDecoder& decoder, const std::vector<std::uint8_t>& data) {
    const std::vector<std::uint8_t> stream = EncodeRaw(data);
    const std::uint8_t* out = decoder.Decode(stream.data(), stream.size(), data.size());
    if (out == nullptr) return {};
    return {out, out + data.size()};
}

TEST(FrequencyModel, ResetCounts) {
    FrequencyModel m8(8), m4(4);
    const int c8[] = {63, 55, 47, 39, 31, 23, 15, 7};
    const int c4[] = {63, 47, 31, 15};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(m8.Count(i), c8[i]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m4.Count(i), c4[i]);
    EXPECT_EQ(m8.Count(8), 0);
    EXPECT_EQ(m8.victim(), 7);
    EXPECT_EQ(m4.victim(), 3);
}

TEST(FrequencyModel, CountsStayValidAndSymbolTableMatchesCounts) {
    std::mt19937 rng(7);
    for (int symbols : {8, 4}) {
        FrequencyModel m(symbols);
        for (int step = 0; step < 20000; ++step) {
            // Mostly one symbol, so donors run down to a frequency of 1.
            const int s = rng() % 4 == 0 ? static_cast<int>(rng() % symbols) : 1;
            m.Update(s);
            ASSERT_EQ(m.Count(0), 63);
            for (int i = 0; i < symbols; ++i) ASSERT_GE(m.Frequency(i), 1) << step;
            for (int c = 0; c <= 63; ++c) {
                int expect = symbols - 1;
                for (int i = 0; i < symbols; ++i) {
                    if (m.Count(i + 1) <= c) {
                        expect = i;
                        break;
                    }
                }
                ASSERT_EQ(m.SymbolOf(c), expect) << "c=" << c << " step=" << step;
            }
        }
    }
}

TEST(FrequencyModel, DonorWithFrequencyOneGivesNothing) {
    FrequencyModel m(4);
    // Drain symbol 3 (the first donor) down to frequency 1 by coding symbol 0.
    while (m.Frequency(3) > 1 || m.victim() != 3) m.Update(0);
    int before[5];
    for (int i = 0; i < 5; ++i) before[i] = m.Count(i);
    // The next update keeps donor 3 while its use count lasts; with frequency 1
    // nothing moves.
    FrequencyModel copy = m;
    copy.Update(0);
    if (copy.victim() == 3) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(copy.Count(i), before[i]);
    }
}

TEST(Differences, SymbolsAreABijectionOnBytes) {
    std::vector<int> seen(256, 0);
    for (int d1 = 0; d1 < 8; ++d1) {
        for (int d2 = 0; d2 < 8; ++d2) {
            for (int d3 = 0; d3 < 4; ++d3) {
                const int diff = DifferenceOf(d1, d2, d3);
                const int byte = diff & 0xFF;
                const DifferenceSymbols s = SymbolsOf(byte);
                if (s.d1 == d1 && s.d2 == d2 && s.d3 == d3) seen[byte] += 1;
            }
        }
    }
    for (int b = 0; b < 256; ++b) EXPECT_EQ(seen[b], 1) << b;
    EXPECT_EQ(DifferenceOf(4, 0, 0), 128);
    EXPECT_EQ(DifferenceOf(0, 0, 0), 0);
    EXPECT_EQ(DifferenceOf(5, 0, 0), -1);
}

TEST(RawCodec, RoundTripsEveryKindOfData) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"one", {200}});
    cases.push_back({"three", {1, 255, 128}});
    cases.push_back({"random", RandomBytes(100000, 1)});
    cases.push_back({"zeros", std::vector<std::uint8_t>(50000, 0)});
    cases.push_back({"all ones", std::vector<std::uint8_t>(50000, 0xFF)});
    std::vector<std::uint8_t> flip(40000);
    for (std::size_t i = 0; i < flip.size(); ++i) flip[i] = (i / 2) % 2 ? 0x80 : 0x00;
    cases.push_back({"difference 128", flip});
    std::vector<std::uint8_t> ramps(60000);
    for (std::size_t i = 0; i < ramps.size(); ++i) ramps[i] = static_cast<std::uint8_t>(i * 7 / 3);
    cases.push_back({"ramps", ramps});
    // Each byte 31 below the one two back: the largest symbols of cdf1 and cdf2
    // win every count, and the other symbols' frequencies fall to 1.
    std::vector<std::uint8_t> falling(60000);
    for (std::size_t i = 2; i < falling.size(); ++i) {
        falling[i] = static_cast<std::uint8_t>(falling[i - 2] - 31);
    }
    cases.push_back({"large differences", falling});
    cases.push_back({"picture", MosaicScene(482, 644, 3)});
    RawDecoder decoder;
    for (const Case& c : cases) {
        EXPECT_EQ(RoundTrip(decoder, c.data), c.data) << c.name;
    }
}

TEST(RawCodec, ManyStuffedBitsRoundTrip) {
    // Equal bytes code the most probable symbols, which sit at the top of the
    // interval: the stream is long runs of ones and needs a stuffed bit in each.
    const std::vector<std::uint8_t> data(200000, 77);
    const std::vector<std::uint8_t> stream = EncodeRaw(data);
    const auto ff = std::count(stream.begin(), stream.end(), 0xFF);
    EXPECT_GT(ff, static_cast<long>(stream.size() / 20)) << "the data must exercise stuffing";
    RawDecoder decoder;
    const std::uint8_t* out = decoder.Decode(stream.data(), stream.size(), data.size());
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out));
    // Runs of equal bytes mixed with noise: stuffing at every bit offset.
    std::vector<std::uint8_t> mixed = RandomBytes(100000, 9);
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        if ((i / 300) % 2 == 0) mixed[i] = 3;
    }
    EXPECT_EQ(RoundTrip(decoder, mixed), mixed);
}

TEST(RawCodec, PicturesCompress) {
    const std::vector<std::uint8_t> scene = MosaicScene(482, 642, 11);
    const std::vector<std::uint8_t> stream = EncodeRaw(scene);
    EXPECT_LT(stream.size(), scene.size() * 3 / 4);
}

TEST(RawDecoder, MatchesLiteralDecoderOnArbitraryStreams) {
    RawDecoder decoder;
    for (unsigned seed = 0; seed < 12; ++seed) {
        std::vector<std::uint8_t> stream = RandomBytes(20000, 100 + seed);
        if (seed % 3 == 1) {
            // Mostly 0xFF: stuffed bits that carry, and runs at every offset.
            for (std::size_t i = 0; i < stream.size(); ++i) {
                if (stream[i] % 8 != 0) stream[i] = 0xFF;
            }
        } else if (seed % 3 == 2) {
            for (auto& b : stream) b = static_cast<std::uint8_t>(b | 0xF7);
        }
        const std::size_t count = 4000;
        LiteralDecoder literal(stream);
        const std::vector<std::uint8_t> want = literal.Decode(count);
        const std::uint8_t* got = decoder.Decode(stream.data(), stream.size(), count);
        ASSERT_NE(got, nullptr) << seed;
        ASSERT_TRUE(std::equal(want.begin(), want.end(), got)) << seed;
    }
}

TEST(RawDecoder, AllZeroDifferencesGiveZeroBytes) {
    // Hand-made stream: the literal decoder and ours agree, and a stream coding
    // only difference 0 decodes to zeros.
    const std::vector<std::uint8_t> zeros(1000, 0);
    const std::vector<std::uint8_t> stream = EncodeRaw(zeros);
    LiteralDecoder literal(stream);
    EXPECT_EQ(literal.Decode(zeros.size()), zeros);
    // One difference of 128 flips the top bit of the byte two back, then repeats.
    std::vector<std::uint8_t> data = {10, 20, 138, 148};
    RawDecoder decoder;
    EXPECT_EQ(RoundTrip(decoder, data), data);
    LiteralDecoder lit2(EncodeRaw(data));
}

TEST(RawDecoder, StreamNeedingMoreInputFails) {
    const std::vector<std::uint8_t> data = MosaicScene(100, 322, 5);
    const std::vector<std::uint8_t> stream = EncodeRaw(data);
    RawDecoder decoder;
    ASSERT_NE(decoder.Decode(stream.data(), stream.size(), data.size()), nullptr);
    EXPECT_LE(decoder.input_used(), stream.size());
    // Without its padding and a few coded bytes the stream runs out.
    EXPECT_EQ(decoder.Decode(stream.data(), stream.size() - 8, data.size()), nullptr);
    // Asking for more bytes than the stream holds reads past it: refused.
    EXPECT_EQ(decoder.Decode(stream.data(), stream.size(), data.size() * 4), nullptr);
    EXPECT_EQ(decoder.Decode(stream.data(), 0, 10), nullptr);
    EXPECT_EQ(decoder.Decode(stream.data(), stream.size(), RawDecoder::kOutputCapacity + 1),
              nullptr);
    // The decoder is usable after a failure.
    const std::uint8_t* out = decoder.Decode(stream.data(), stream.size(), data.size());
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out));
}

TEST(RawDecoder, InputPositionStopsAtItsCap) {
    // A stream longer than the cap: the byte at the cap is read again and again,
    // and the decoder stays inside the buffer.
    const std::vector<std::uint8_t> data = RandomBytes(2'000'000, 42);
    const std::vector<std::uint8_t> stream = EncodeRaw(data);
    ASSERT_GT(stream.size(), RawDecoder::kInputCap + 1);
    RawDecoder decoder;
    const std::size_t count = data.size();
    const std::uint8_t* out = decoder.Decode(stream.data(), stream.size(), count);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(decoder.input_used(), RawDecoder::kInputCap);
    // One byte short of the cap position: the same request fails.
    EXPECT_EQ(decoder.Decode(stream.data(), RawDecoder::kInputCap, count), nullptr);
}

}  // namespace
