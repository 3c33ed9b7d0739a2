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
                 s.directional_base, s.directional_cap, s.directional_level, x.plane, d);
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

// The three planes of a frame, kept to restore before every run.
std::vector<int> Keep(const RawFrame& f) {
    const size_t n = static_cast<size_t>(f.width) * f.height;
    std::vector<int> kept(3 * n);
    std::memcpy(kept.data(), f.red.get(), n * sizeof(int));
    std::memcpy(kept.data() + n, f.green.get(), n * sizeof(int));
    std::memcpy(kept.data() + 2 * n, f.blue.get(), n * sizeof(int));
    return kept;
}
void Restore(RawFrame& f, const std::vector<int>& kept) {
    const size_t n = static_cast<size_t>(f.width) * f.height;
    std::memcpy(f.red.get(), kept.data(), n * sizeof(int));
    std::memcpy(f.green.get(), kept.data() + n, n * sizeof(int));
    std::memcpy(f.blue.get(), kept.data() + 2 * n, n * sizeof(int));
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
    const std::vector<int> input = Keep(*frame);
    for (auto _ : state) {
        state.PauseTiming();
        Restore(*frame, input);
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

// Crosstalk, green balance and automatic white balance as the default pipeline
// runs them: fused into one sweep to a code mosaic and one table pass back, on
// the frame filter's output. Against CorrectCrosstalk + BalanceGreens +
// Linearise + BalanceWhiteAuto above.
void BM_CrosstalkGreensWhiteBalance(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto frame = RawFrame::Create(h, w);
    Scratch scratch;
    bench_photo::LoadFrame(*frame, bench_photo::MosaicOf(w, h));
    for (size_t k = 0; k < 4; ++k) Stages()[k].second(*frame, scratch);
    // The frame's linearisation table, as Linearise builds it.
    auto other = RawFrame::Create(h, w);
    other->gammaCode = frame->gammaCode;
    other->gain_shift = frame->gain_shift;
    Linearise(*other);
    const int* lut = other->linear_lut.get();
    const size_t n = static_cast<size_t>(w) * h;
    const std::vector<int> input = Keep(*frame);
    std::vector<int32_t> rings(pipeline::CrosstalkRingRoom(w) +
                               pipeline::CodeMosaicBalance::PendingRoom(h, w));
    std::vector<int32_t> codes(n);
    std::array<int32_t, 3 * 4096> tables{};
    static const CorrectionSettings s;
    for (auto _ : state) {
        state.PauseTiming();
        Restore(*frame, input);
        state.ResumeTiming();
        pipeline::DiagText d(scratch.text, sizeof scratch.text);
        pipeline::CodeMosaicBalance balance(MainPlanes(*frame), codes.data(), lut, tables,
                                            rings.data() + pipeline::CrosstalkRingRoom(w));
        pipeline::CorrectCrosstalkBalanceGreensCodes(MainPlanes(*frame), s.picnic_strength,
                                                     codes.data(), rings.data(), balance, d);
        balance.Finish(frame->gain_shift, scratch.histogram, tables, d);
        benchmark::DoNotOptimize(frame->green[0]);
    }
}

BENCHMARK(BM_CrosstalkGreensWhiteBalance)
    ->Args({642, 482})
    ->Args({1288, 1028})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    });

}  // namespace

BENCHMARK_MAIN();
