// Speed of the full default pipeline on mosaics made from a photograph, as ratios
// against LibRaw's AHD processing of the same mosaic and against one 3x3 box pass
// over one int32 plane, all measured in this run on one core (CPU time, so that
// other work on the machine does not count).
// The photograph is the one of photo_mosaic.h.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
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

// The 16-bit little-endian samples (holding 12 bits) that LibRaw opens.
std::vector<unsigned char> LibRawInput(const Mosaic& m) {
    std::vector<unsigned char> data(m.values.size() * 2);
    for (size_t i = 0; i < m.values.size(); ++i) {
        data[2 * i] = static_cast<unsigned char>(m.values[i] & 0xFF);
        data[2 * i + 1] = static_cast<unsigned char>(m.values[i] >> 8);
    }
    return data;
}

// LibRaw's AHD processing of the mosaic into an 8-bit picture; false on failure.
bool LibRawAHD(LibRaw& raw, std::vector<unsigned char>& data, const Mosaic& m) {
    if (raw.open_bayer(data.data(), static_cast<unsigned>(data.size()),
                       static_cast<ushort>(m.width), static_cast<ushort>(m.height), 0, 0, 0, 0, 0,
                       LIBRAW_OPENBAYER_RGGB, 4, 0, 0) != LIBRAW_SUCCESS ||
        raw.unpack() != LIBRAW_SUCCESS)
        return false;
    raw.imgdata.params.user_qual = 3;  // AHD
    raw.imgdata.params.output_bps = 8;
    if (raw.dcraw_process() != LIBRAW_SUCCESS) return false;
    int err = 0;
    libraw_processed_image_t* image = raw.dcraw_make_mem_image(&err);
    benchmark::DoNotOptimize(image);
    LibRaw::dcraw_clear_mem(image);
    raw.recycle();
    return image != nullptr;
}

// One 3x3 box pass over the mosaic as one int32 plane.
void BoxPass(const Mosaic& m, std::vector<int32_t>& out) {
    const int w = m.width, h = m.height;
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
    const Mosaic& m = MosaicOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<unsigned char> data = LibRawInput(m);
    auto raw = std::make_unique<LibRaw>();
    for (auto _ : state) {
        if (!LibRawAHD(*raw, data, m)) {
            state.SkipWithError("LibRaw could not process the mosaic");
            break;
        }
    }
}

void BM_BoxPass(benchmark::State& state) {
    const Mosaic& m = MosaicOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<int32_t> out(m.values.size());
    for (auto _ : state) BoxPass(m, out);
}

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t k = v.size() / 2;
    return v.size() % 2 != 0 ? v[k] : 0.5 * (v[k - 1] + v[k]);
}

// The three contenders one right after another in every round, so that a slower
// stretch of a shared machine weighs on all of them alike; the ratios are the
// medians of the rounds' own ratios (counters vs_libraw and vs_box). Its time is
// the pipeline's CPU time in the rounds.
void BM_PairedRounds(benchmark::State& state) {
    const Mosaic& m = MosaicOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto frame = RawFrame::Create(m.height, m.width);
    PipelineWorkspace ws;
    std::vector<unsigned char> data = LibRawInput(m);
    auto raw = std::make_unique<LibRaw>();
    std::vector<int32_t> out(m.values.size());
    constexpr int kBoxPasses = 8;
    std::vector<double> vs_libraw, vs_box;
    for (auto _ : state) {
        LoadFrame(*frame, m);
        CorrectionSettings settings;
        const double t0 = ThreadSeconds();
        ProcessFrame(*frame, settings, ws);
        benchmark::DoNotOptimize(frame->green[0]);
        const double t1 = ThreadSeconds();
        const bool ok = LibRawAHD(*raw, data, m);
        const double t2 = ThreadSeconds();
        for (int k = 0; k < kBoxPasses; ++k) BoxPass(m, out);
        const double t3 = ThreadSeconds();
        state.SetIterationTime(t1 - t0);
        if (!ok) {
            state.SkipWithError("LibRaw could not process the mosaic");
            break;
        }
        vs_libraw.push_back((t1 - t0) / (t2 - t1));
        vs_box.push_back((t1 - t0) / ((t3 - t2) / kBoxPasses));
    }
    if (!vs_libraw.empty()) {
        state.counters["vs_libraw"] = Median(vs_libraw);
        state.counters["vs_box"] = Median(vs_box);
    }
}

BENCHMARK(BM_Pipeline)->Args({642, 482})->Args({1288, 1028})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibRawAHD)->Args({642, 482})->Args({1288, 1028})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxPass)->Args({642, 482})->Args({1288, 1028})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedRounds)
    ->Args({642, 482})
    ->Args({1288, 1028})
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
            const bool taken =
                median || (run.run_type == Run::RT_Iteration && !medians_.count(name));
            if (!taken) continue;
            if (median) medians_.insert(name);
            seconds_[name] = run.GetAdjustedCPUTime();
            const auto libraw = run.counters.find("vs_libraw");
            const auto box = run.counters.find("vs_box");
            if (libraw != run.counters.end() && box != run.counters.end())
                paired_[name] = {libraw->second.value, box->second.value};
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
        for (const char* size : {"642/482", "1288/1028"}) {
            const std::string prefix = "BM_PairedRounds/" + std::string(size) + "/";
            for (const auto& [name, ratios] : paired_)
                if (name.rfind(prefix, 0) == 0)
                    std::printf(
                        "%-10s paired rounds: pipeline / LibRaw AHD = %.3f   pipeline / box pass "
                        "= %.1f\n",
                        size, ratios.first, ratios.second);
        }
    }

  private:
    std::map<std::string, double> seconds_;
    std::set<std::string> medians_;
    std::map<std::string, std::pair<double, double>> paired_;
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
