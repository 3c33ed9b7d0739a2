// Decoder speed against references measured in the same run: a memcpy of the
// decoded bytes, and the time the compressed bytes take on a 12 Mbit/s bus.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "imaging/image_reply.h"
#include "imaging/raw_decoder.h"
#include "imaging/raw_encoder.h"
#include "test_scenes.h"

namespace {

constexpr int kRows = 482;
constexpr int kColumns = 642;
constexpr double kBusBitsPerSecond = 12e6;

const std::vector<std::uint8_t>& Scene() {
    static const std::vector<std::uint8_t> scene = MosaicScene(kRows, kColumns, 2024);
    return scene;
}
const std::vector<std::uint8_t>& Stream() {
    static const std::vector<std::uint8_t> stream = EncodeRaw(Scene());
    return stream;
}

// Thread CPU time: the ratios stay meaningful on a machine that is busy.
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_RawDecoderVga(benchmark::State& state) {
    const std::vector<std::uint8_t>& stream = Stream();
    const std::size_t count = Scene().size();
    RawDecoder decoder;
    std::vector<std::uint8_t> copy(count);
    double decode_s = 0.0;
    double memcpy_s = 0.0;
    for (auto _ : state) {
        const double t0 = CpuSeconds();
        const std::uint8_t* out = decoder.Decode(stream.data(), stream.size(), count);
        const double t1 = CpuSeconds();
        std::memcpy(copy.data(), out, count);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const double t2 = CpuSeconds();
        decode_s += t1 - t0;
        memcpy_s += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    const double bus_s = static_cast<double>(stream.size()) * 8.0 / kBusBitsPerSecond;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(count));
    state.counters["decode_MBps"] = static_cast<double>(count) * n / decode_s / 1e6;
    state.counters["memcpy_MBps"] = static_cast<double>(count) * n / memcpy_s / 1e6;
    state.counters["x_memcpy_time"] = decode_s / memcpy_s;
    // Share of the bus time of the compressed bytes that decoding takes (goal <= 10 %).
    state.counters["pct_of_bus_time"] = 100.0 * (decode_s / n) / bus_s;
    state.counters["compression_ratio"] =
        static_cast<double>(stream.size()) / static_cast<double>(count);
}
BENCHMARK(BM_RawDecoderVga)->Unit(benchmark::kMillisecond);

// An uncompressed VGA reply into the camera's reused frame, against a memcpy of
// its pixel bytes in the same run.
void BM_DecodeImageReplyVga(benchmark::State& state) {
    std::vector<std::uint8_t> reply(kReplyBufferSize, 0);
    reply[0] = 1;    // 642 x 482
    reply[2] = 3;    // header version
    reply[16] = 64;  // pixel data offset
    const std::vector<std::uint8_t>& scene = Scene();
    std::copy(scene.begin(), scene.end(), reply.begin() + 64);
    RawDecoder decoder;
    std::unique_ptr<RawFrame> current;
    std::vector<std::uint8_t> copy(scene.size());
    double decode_s = 0.0;
    double memcpy_s = 0.0;
    for (auto _ : state) {
        const double t0 = CpuSeconds();
        const bool ok =
            DecodeImageReply(nullptr, current, reply.data(), reply.size(), decoder, nullptr);
        const double t1 = CpuSeconds();
        std::memcpy(copy.data(), reply.data() + 64, scene.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const double t2 = CpuSeconds();
        if (!ok) state.SkipWithError("decode failed");
        decode_s += t1 - t0;
        memcpy_s += t2 - t1;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(scene.size()));
    state.counters["x_memcpy_time"] = decode_s / memcpy_s;
}
BENCHMARK(BM_DecodeImageReplyVga)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
