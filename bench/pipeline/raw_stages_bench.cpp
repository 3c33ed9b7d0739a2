// Cost of each raw-domain stage of the default pipeline, one by one, on the
// photograph's mosaic in the state the stages before it leave (CPU time, one core).
// Against the whole pipeline in pipeline_bench, this shows where the time goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "bench/pipeline/photo_mosaic.h"
#include "imaging/correction_settings.h"
#include "imaging/crosstalk.h"
#include "imaging/offset_correction.h"
#include "imaging/pipeline.h"
#include "imaging/raw_filters.h"
#include "imaging/raw_frame.h"
#include "imaging/white_balance.h"

namespace {

struct Scratch {
    std::vector<int32_t> plane;
    std::array<int64_t, 3 * 256> histogram{};
    char text[4096] = {};
};

using Stage = std::function<void(RawFrame&, Scratch&)>;

// The raw-domain stages of the default settings, in the driver's order.
const std::vector<std::pair<const char*, Stage>>& Stages() {
    static const CorrectionSettings s;
    static const std::vector<std::pair<const char*, Stage>> stages = {
        {"RemoveRowColumnNoise",
         [](RawFrame& f, Scratch& x) {
             pipeline::DiagText d(x.text, sizeof x.text);
             pipeline::RemoveRowColumnNoise(MainPlanes(f), x.plane, d);
         }},
        {"KillRawStars",
         [](RawFrame& f, Scratch& x) {
             pipeline::DiagText d(x.text, sizeof x.text);
             pipeline::KillRawStars(MainPlanes(f), x.plane, d);
         }},
        {"FilterDirectional",
         [](RawFrame& f, Scratch& x) {
             pipeline::DiagText d(x.text, sizeof x.text);
             pipeline::FilterDirectional(
                 MainPlanes(f), pipeline::NoiseScale(f.gain_shift, f.frame_rate),
                 s.directional_base, s.directional_cap, s.directional_level, d);
         }},
        {"FilterFrameBorder",
         [](RawFrame& f, Scratch& x) {
             pipeline::DiagText d(x.text, sizeof x.text);
             pipeline::FilterFrameBorder(MainPlanes(f), f.gain_shift, f.frame_rate, 30, x.plane, d);
         }},
        {"CorrectCrosstalk",
         [](RawFrame& f, Scratch& x) {
             pipeline::DiagText d(x.text, sizeof x.text);
             pipeline::CorrectCrosstalk(MainPlanes(f), x.plane, d);
         }},
        {"BalanceGreens",
         [](RawFrame& f, Scratch& x) {
             pipeline::DiagText d(x.text, sizeof x.text);
             pipeline::BalanceGreens(MainPlanes(f), s.picnic_strength, x.plane, d);
         }},
        {"Linearise", [](RawFrame& f, Scratch&) { Linearise(f); }},
        {"BalanceWhiteAuto",
         [](RawFrame& f, Scratch& x) {
             pipeline::DiagText d(x.text, sizeof x.text);
             pipeline::BalanceWhiteAuto(MainPlanes(f), f.gain_shift, false, x.histogram, d);
         }},
    };
    return stages;
}

void BM_RawStage(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const size_t stage = static_cast<size_t>(state.range(2));
    state.SetLabel(Stages()[stage].first);
    auto frame = RawFrame::Create(h, w);
    Scratch scratch;
    // The input of the stage, kept to restore before every run.
    bench_photo::LoadFrame(*frame, bench_photo::MosaicOf(w, h));
    for (size_t k = 0; k < stage; ++k) Stages()[k].second(*frame, scratch);
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<int> input(3 * n);
    std::memcpy(input.data(), frame->red.get(), n * sizeof(int));
    std::memcpy(input.data() + n, frame->green.get(), n * sizeof(int));
    std::memcpy(input.data() + 2 * n, frame->blue.get(), n * sizeof(int));
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(frame->red.get(), input.data(), n * sizeof(int));
        std::memcpy(frame->green.get(), input.data() + n, n * sizeof(int));
        std::memcpy(frame->blue.get(), input.data() + 2 * n, n * sizeof(int));
        state.ResumeTiming();
        Stages()[stage].second(*frame, scratch);
        benchmark::DoNotOptimize(frame->green[0]);
    }
}

void StageArgs(benchmark::internal::Benchmark* b) {
    for (int64_t k = 0; k < static_cast<int64_t>(Stages().size()); ++k) {
        b->Args({642, 482, k});
        b->Args({1288, 1028, k});
    }
}

// On a shared machine the least time of several repetitions is the steadiest
// figure (--benchmark_repetitions=N).
BENCHMARK(BM_RawStage)
    ->Apply(StageArgs)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    });

}  // namespace

BENCHMARK_MAIN();
