// Speed of the full default pipeline on mosaics made from a photograph, as ratios
// against LibRaw's AHD processing of the same mosaic and against one 3x3 box pass
// over one int32 plane, all measured in this run on one core (CPU time, so that
// other work on the machine does not count).
//
// The photograph: $LUMACREST_BENCH_PHOTO, else a photograph that a Debian package
// ships (scikit-image's data), else ImageMagick's built-in "rose:"; ImageMagick's
// convert scales it to the frame size.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/correction_settings.h"
#include "imaging/pipeline.h"
#include "imaging/raw_frame.h"

namespace {

std::string PhotoSource() {
    if (const char* env = std::getenv("LUMACREST_BENCH_PHOTO")) return env;
    for (const char* path : {"/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
                             "/usr/lib/python3/dist-packages/skimage/data/coffee.png",
                             "/usr/lib/python3/dist-packages/skimage/data/chelsea.png"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return "rose:";
}

// The photograph as 8-bit RGB of the given size, or empty when convert failed.
std::vector<uint8_t> LoadPhoto(int width, int height) {
    const std::string cmd = "convert '" + PhotoSource() + "' -resize " + std::to_string(width) +
                            "x" + std::to_string(height) + "! -depth 8 ppm:- 2>/dev/null";
    std::FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return {};
    int w = 0, h = 0, max = 0;
    std::vector<uint8_t> rgb;
    if (std::fscanf(pipe, "P6 %d %d %d", &w, &h, &max) == 3 && w == width && h == height &&
        std::fgetc(pipe) != EOF) {
        rgb.resize(static_cast<size_t>(w) * h * 3);
        if (std::fread(rgb.data(), 1, rgb.size(), pipe) != rgb.size()) rgb.clear();
    }
    pclose(pipe);
    return rgb;
}

// The sensor mosaic of the photograph on the 12-bit scale: red at (even, even),
// blue at (odd, odd), green elsewhere.
struct Mosaic {
    int width = 0, height = 0;
    std::vector<int> values;
};

const Mosaic& MosaicOf(int width, int height) {
    static std::map<std::pair<int, int>, Mosaic> cache;
    Mosaic& m = cache[{width, height}];
    if (m.values.empty()) {
        const std::vector<uint8_t> rgb = LoadPhoto(width, height);
        m.width = width;
        m.height = height;
        m.values.resize(static_cast<size_t>(width) * height);
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                const int channel = ((r + c) & 1) != 0 ? 1 : ((r & 1) != 0 ? 2 : 0);
                const size_t at = static_cast<size_t>(r) * width + c;
                const int v = rgb.empty() ? (r * 7 + c * 3) & 255 : rgb[3 * at + channel];
                m.values[at] = v * 16;
            }
        }
    }
    return m;
}

void LoadFrame(RawFrame& frame, const Mosaic& m) {
    const size_t n = m.values.size();
    std::memcpy(frame.red.get(), m.values.data(), n * sizeof(int));
    std::memcpy(frame.green.get(), m.values.data(), n * sizeof(int));
    std::memcpy(frame.blue.get(), m.values.data(), n * sizeof(int));
    frame.gammaCode = 16;
    frame.gain_shift = 0;
    frame.frame_rate = 15.0;
    frame.image_average = 90;
    frame.frame_mode = 1;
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

// Keeps the console output and remembers the time of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred) seconds_[run.benchmark_name()] = run.GetAdjustedCPUTime();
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
