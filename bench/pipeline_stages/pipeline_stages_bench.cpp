// Time of each colour-domain stage (interpolation, exposure and tone, colour matrix,
// final star killer, both sharpening passes) on one photograph's planes, each stage
// fed the planes that the stages before it produced. Every run includes copying the
// input planes into place; BM_CopyPlanes measures that copy alone.
//
// The photograph: $LUMACREST_BENCH_PHOTO, else scikit-image's astronaut, else
// ImageMagick's built-in "rose:", scaled by convert to the frame size.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/colour_matrix_sharpen.h"
#include "imaging/correction_settings.h"
#include "imaging/exposure_tone.h"
#include "imaging/interpolation.h"

namespace {

// Every plane in the benchmark has this size, and LoadPhoto rejects a picture of any other.
constexpr int kWidth = 640, kHeight = 480;

// Runs convert through the shell and parses the binary PPM it writes to the pipe. The result is
// either a complete picture of interleaved RGB bytes or an empty vector, which Inputs replaces
// with a computed pattern.
std::vector<uint8_t> LoadPhoto() {
    std::string source = "rose:";
    if (const char* env = std::getenv("LUMACREST_BENCH_PHOTO"))
        source = env;
    else if (std::filesystem::exists("/usr/lib/python3/dist-packages/skimage/data/astronaut.png"))
        source = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
    // The "!" makes convert ignore the aspect ratio, so the size check below can demand an exact
    // match. Depth 8 gives the one byte per sample that the read relies on.
    const std::string cmd = "convert '" + source + "' -resize " + std::to_string(kWidth) + "x" +
                            std::to_string(kHeight) + "! -depth 8 ppm:- 2>/dev/null";
    std::vector<uint8_t> rgb;
    std::FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return rgb;
    int w = 0, h = 0, max = 0;
    // The last %d stops before the single whitespace byte that ends a PPM header. The fgetc
    // consumes it; without that, every sample would land one byte late.
    if (std::fscanf(pipe, "P6 %d %d %d", &w, &h, &max) == 3 && w == kWidth && h == kHeight &&
        std::fgetc(pipe) != EOF) {
        rgb.resize(static_cast<size_t>(w) * h * 3);
        // A short read discards everything, so callers never see a partly filled picture.
        if (std::fread(rgb.data(), 1, rgb.size(), pipe) != rgb.size()) rgb.clear();
    }
    pclose(pipe);
    return rgb;
}

struct PlaneSet {
    std::vector<int32_t> r, g, b;
    // g and b copy r's size and zeros, which works because r is declared, and so initialised,
    // first.
    PlaneSet() : r(static_cast<size_t>(kWidth) * kHeight), g(r), b(r) {}
    // The view only points into the three vectors, so it must not outlive the set or a change of
    // their size.
    pipeline::Planes view() { return {r.data(), g.data(), b.data(), kHeight, kWidth}; }
};

// The planes before each stage, made once by running the stages in pipeline order.
struct Inputs {
    // Each set is the output of one stage and the input of the benchmark for the next; log_out,
    // the last, feeds BM_Sharpen3Point.
    PlaneSet mosaic, interpolate_out, exposure_out, matrix_out, stars_out, log_out;
    CorrectionSettings settings;

    Inputs() {
        const std::vector<uint8_t> rgb = LoadPhoto();
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const size_t at = static_cast<size_t>(y) * kWidth + x;
                // Index into the RGB triple of the colour this site samples: odd y + x is green,
                // otherwise even rows are red and odd rows blue. So (0,0) is red, (0,1) green and
                // (1,1) blue.
                const int site = ((y + x) & 1) != 0 ? 1 : ((y & 1) != 0 ? 2 : 0);
                // Without a photograph a repeating ramp stands in, masked to the same 0 to 255
                // range: y = 1, x = 100 gives 307 & 255 = 51.
                const int code = rgb.empty() ? (y * 7 + x * 3) & 255 : rgb[3 * at + site];
                // Linear light as white balance leaves it: a few times the 12-bit range.
                const int32_t v = code * code / 4;
                // All three planes carry the site's own sample, so TheCodes can recover the mosaic
                // from the green plane alone.
                mosaic.r[at] = mosaic.g[at] = mosaic.b[at] = v;
            }
        }
        pipeline::DiagText diag;
        // The stages overwrite the planes they are given, so each one runs on a copy and the set
        // before it stays intact as a benchmark input.
        interpolate_out = mosaic;
        pipeline::Interpolate(interpolate_out.view(), 1, 1, diag);
        exposure_out = interpolate_out;
        pipeline::ExposureScratch exposure;
        pipeline::ControlExposure(exposure_out.view(), 90, 1.0, exposure, diag);
        matrix_out = exposure_out;
        pipeline::ApplyColourMatrix(matrix_out.view(), settings.matrix_rows, 90, diag);
        // The clamp is part of what the star killer receives, but BM_ApplyColourMatrix times the
        // matrix without it.
        pipeline::ClampAll(matrix_out.view(), 0, 4095);
        stars_out = matrix_out;
        pipeline::KillFinalStars(stars_out.view(), diag);
        log_out = stars_out;
        pipeline::SharpenScratch sharpen;
        pipeline::SharpenLog(log_out.view(), settings.sharpen_log, sharpen, diag);
    }
};

// Built on the first call and shared read-only afterwards. The benchmarks call it before their
// timed loops, so the preparation is in no measurement.
const Inputs& TheInputs() {
    static const Inputs inputs;
    return inputs;
}

// Times a stage that works in place. The input must be copied back in each iteration, or the stage
// would run on its own previous output.
template <typename Stage>
void RunStage(benchmark::State& state, const PlaneSet& input, Stage&& stage) {
    PlaneSet work;
    for (auto _ : state) {
        // The sizes match, so these assignments reuse the storage of work and the loop pays for
        // copying but not for allocation.
        work.r = input.r;
        work.g = input.g;
        work.b = input.b;
        stage(work.view());
        benchmark::DoNotOptimize(work.g.data());
        benchmark::ClobberMemory();
    }
}

void BM_CopyPlanes(benchmark::State& state) {
    RunStage(state, TheInputs().mosaic, [](const pipeline::Planes&) {});
}

void BM_Interpolate(benchmark::State& state) {
    const int method = static_cast<int>(state.range(0)), mode = static_cast<int>(state.range(1));
    RunStage(state, TheInputs().mosaic, [&](const pipeline::Planes& p) {
        pipeline::DiagText diag;
        pipeline::Interpolate(p, method, mode, diag);
    });
}

// The default settings' interpolation reads the white balance's code mosaic through
// its gain tables; the reference writes the three planes from the codes first, as
// the other settings do, and interpolates them.
struct CodedMosaic {
    // One entry per site, with the red/blue and green codes packed into its two 16-bit halves.
    std::vector<int32_t> codes;
    // Three tables of 4096 entries end to end: red from 0, green from 4096, blue from 8192.
    std::array<int32_t, 3 * 4096> tables{};
};

const CodedMosaic& TheCodes() {
    static const CodedMosaic coded = [] {
        // The divisions are integer ones, so 16 neighbouring codes share a value: 1600 to 1615 all
        // give 100 * 100 / 4 = 2500.
        CodedMosaic c;
        // Codes 16 times the photograph's 8-bit values, each read back as the mosaic's value.
        for (int x = 0; x < 4096; ++x)
            c.tables[x] = c.tables[4096 + x] = c.tables[2 * 4096 + x] = (x / 16) * (x / 16) / 4;
        const std::vector<int32_t>& g = TheInputs().mosaic.g;
        c.codes.resize(g.size());
        for (size_t i = 0; i < g.size(); ++i) {
            // Undoes code * code / 4 by searching for the largest 8-bit code whose value does not
            // exceed the sample. For 2500 it stops at 100, since 101 gives 2550. Codes 0 and 1
            // both give 0, so a 0 comes back as 1, which the table still reads as 0.
            int code = 0;
            while ((code + 1) * (code + 1) / 4 <= g[i] && code < 255) ++code;
            // Both halves hold the same code, so either accessor gives the site's value. The
            // largest, 255 * 16 = 4080, stays inside a table.
            c.codes[i] = (code * 16) << 16 | code * 16;
        }
        return c;
    }();
    return coded;
}

void BM_InterpolateWrittenPlanes(benchmark::State& state) {
    const CodedMosaic& c = TheCodes();
    PlaneSet work;
    for (auto _ : state) {
        // Writing the planes belongs inside the timed loop: it is the pass that
        // BM_InterpolateCodes does without.
        for (size_t i = 0; i < c.codes.size(); ++i) {
            work.r[i] = c.tables[pipeline::CodeOfRedBlue(c.codes[i])];
            work.g[i] = c.tables[4096 + pipeline::CodeOfGreen(c.codes[i])];
            work.b[i] = c.tables[2 * 4096 + pipeline::CodeOfRedBlue(c.codes[i])];
        }
        pipeline::DiagText diag;
        pipeline::Interpolate(work.view(), 1, 1, diag);
        benchmark::DoNotOptimize(work.g.data());
        benchmark::ClobberMemory();
    }
}

// The codes are only read, so nothing is restored between iterations and, unlike in RunStage, no
// plane copy is included in the time.
void BM_InterpolateCodes(benchmark::State& state) {
    const CodedMosaic& c = TheCodes();
    PlaneSet work;
    // Working room depends on the width alone and is allocated once, outside the timing.
    std::vector<int32_t> room(pipeline::InterpolateCodesRoom(kWidth));
    for (auto _ : state) {
        pipeline::DiagText diag;
        pipeline::InterpolateCodes(work.view(), c.codes.data(), c.tables.data(), 1, room.data(),
                                   diag);
        benchmark::DoNotOptimize(work.g.data());
        benchmark::ClobberMemory();
    }
}

void BM_ControlExposure(benchmark::State& state) {
    // Kept across iterations, so constructing it is not timed. Inputs passes the same 90 and 1.0
    // when it makes exposure_out.
    pipeline::ExposureScratch scratch;
    RunStage(state, TheInputs().interpolate_out, [&](const pipeline::Planes& p) {
        pipeline::DiagText diag;
        pipeline::ControlExposure(p, 90, 1.0, scratch, diag);
    });
}

void BM_ApplyColourMatrix(benchmark::State& state) {
    const Inputs& in = TheInputs();
    RunStage(state, in.exposure_out, [&](const pipeline::Planes& p) {
        pipeline::DiagText diag;
        pipeline::ApplyColourMatrix(p, in.settings.matrix_rows, 90, diag);
    });
}

void BM_KillFinalStars(benchmark::State& state) {
    // Starts empty and outlives the iterations, so any storage the stage gives it in the first run
    // is there for the later ones.
    std::vector<int32_t> scratch;
    RunStage(state, TheInputs().matrix_out, [&](const pipeline::Planes& p) {
        pipeline::DiagText diag;
        pipeline::KillFinalStars(p, scratch, diag);
    });
}

void BM_SharpenLog(benchmark::State& state) {
    const Inputs& in = TheInputs();
    pipeline::SharpenScratch scratch;
    RunStage(state, in.stars_out, [&](const pipeline::Planes& p) {
        pipeline::DiagText diag;
        pipeline::SharpenLog(p, in.settings.sharpen_log, scratch, diag);
    });
}

void BM_Sharpen3Point(benchmark::State& state) {
    const Inputs& in = TheInputs();
    pipeline::SharpenScratch scratch;
    RunStage(state, in.log_out, [&](const pipeline::Planes& p) {
        pipeline::DiagText diag;
        pipeline::Sharpen3Point(p, in.settings.sharpen_3pt * 0.5, scratch, diag);
    });
}

BENCHMARK(BM_CopyPlanes)->Unit(benchmark::kMicrosecond);
// The first argument is the method, the second the mode. The pair {1, 1} is the one Inputs and
// BM_InterpolateWrittenPlanes use, so those times can be compared.
BENCHMARK(BM_Interpolate)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({5, 1})
    ->Args({6, 1})
    ->Args({9, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterpolateWrittenPlanes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterpolateCodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlExposure)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyColourMatrix)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KillFinalStars)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SharpenLog)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sharpen3Point)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
