// Speed of the full default pipeline on mosaics made from a photograph, as ratios
// against LibRaw's AHD processing of the same mosaic and against one 3x3 box pass
// over one int32 plane, all measured in this run on one core (CPU time, so that
// other work on the machine does not count).
// The photograph is the one of photo_mosaic.h.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "imaging/correction_settings.h"
#include "imaging/pipeline.h"
#include "imaging/raw_frame.h"
#include "bench/pipeline/photo_mosaic.h"

namespace {

using bench_photo::LoadFrame;
using bench_photo::Mosaic;
using bench_photo::MosaicOf;
using bench_photo::PhotoSource;

void BM_Pipeline(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const Mosaic& m = MosaicOf(w, h);
    auto frame = RawFrame::Create(h, w);
    PipelineWorkspace ws;
    for (auto _ : state) {
        state.PauseTiming();
        LoadFrame(*frame, m);
        CorrectionSettings settings;
        state.ResumeTiming();
        ProcessFrame(*frame, settings, ws);
        benchmark::DoNotOptimize(frame->green[0]);
    }
}

void BM_LibRawAHD(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const Mosaic& m = MosaicOf(w, h);
    // 16-bit little-endian samples holding 12 bits.
    std::vector<unsigned char> data(m.values.size() * 2);
    for (size_t i = 0; i < m.values.size(); ++i) {
        data[2 * i] = static_cast<unsigned char>(m.values[i] & 0xFF);
        data[2 * i + 1] = static_cast<unsigned char>(m.values[i] >> 8);
    }
    auto raw = std::make_unique<LibRaw>();
    for (auto _ : state) {
        if (raw->open_bayer(data.data(), static_cast<unsigned>(data.size()), static_cast<ushort>(w),
                            static_cast<ushort>(h), 0, 0, 0, 0, 0, LIBRAW_OPENBAYER_RGGB, 4, 0,
                            0) != LIBRAW_SUCCESS ||
            raw->unpack() != LIBRAW_SUCCESS) {
            state.SkipWithError("LibRaw could not open the mosaic");
            break;
        }
        raw->imgdata.params.user_qual = 3;  // AHD
        raw->imgdata.params.output_bps = 8;
        if (raw->dcraw_process() != LIBRAW_SUCCESS) {
            state.SkipWithError("LibRaw could not process the mosaic");
            break;
        }
        int err = 0;
        libraw_processed_image_t* image = raw->dcraw_make_mem_image(&err);
        benchmark::DoNotOptimize(image);
        LibRaw::dcraw_clear_mem(image);
        raw->recycle();
    }
}

void BM_BoxPass(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const Mosaic& m = MosaicOf(w, h);
    std::vector<int32_t> out(m.values.size());
    for (auto _ : state) {
        const int32_t* in = m.values.data();
        for (int r = 1; r < h - 1; ++r) {
            const int32_t* a = in + static_cast<size_t>(r - 1) * w;
            const int32_t* b = a + w;
            const int32_t* c = b + w;
            int32_t* o = out.data() + static_cast<size_t>(r) * w;
            for (int x = 1; x < w - 1; ++x)
                o[x] = (a[x - 1] + a[x] + a[x + 1] + b[x - 1] + b[x] + b[x + 1] + c[x - 1] + c[x] +
                        c[x + 1]) /
                       9;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_Pipeline)->Args({642, 482})->Args({1288, 1028})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibRawAHD)->Args({642, 482})->Args({1288, 1028})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxPass)->Args({642, 482})->Args({1288, 1028})->Unit(benchmark::kMillisecond);

// Keeps the console output and remembers the time of every benchmark for the
// ratios: with repetitions, their median (a shared machine slows single runs;
// --benchmark_enable_random_interleaving spreads that over all contenders).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median) {
                seconds_[name] = run.GetAdjustedCPUTime();
                medians_.insert(name);
            } else if (run.run_type == Run::RT_Iteration && !medians_.count(name)) {
                seconds_[name] = run.GetAdjustedCPUTime();
            }
        }
    }
    void PrintRatios() const {
        for (const char* size : {"642/482", "1288/1028"}) {
            const std::string pipeline = "BM_Pipeline/" + std::string(size);
            const std::string libraw = "BM_LibRawAHD/" + std::string(size);
            const std::string box = "BM_BoxPass/" + std::string(size);
            if (!seconds_.count(pipeline)) continue;
            std::printf(
                "%-10s pipeline / LibRaw AHD = %.3f (goal <= 0.25)   pipeline / box pass = %.1f "
                "(goal <= 20)\n",
                size, seconds_.count(libraw) ? seconds_.at(pipeline) / seconds_.at(libraw) : -1.0,
                seconds_.count(box) ? seconds_.at(pipeline) / seconds_.at(box) : -1.0);
        }
    }

  private:
    std::map<std::string, double> seconds_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    omp_set_num_threads(1);  // one core for every contender
    std::printf("photograph: %s\n", PhotoSource().c_str());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
