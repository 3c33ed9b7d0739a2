// Thumbnails per second of a folder of VGA JPEGs, made with libjpeg's scaled
// decoding (LoadThumbnail) and, as the reference in the same run, with a full
// decode followed by MakeThumbnail. Prints the ratio at the end.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <wx/image.h>
#include <wx/init.h>

#include "app/camera_app.h"
#include "app/thumbnails.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_files;

void MakePictures(const std::string& folder, int count) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-6, 6);  // about 2.5 bits per pixel, like a photo
    wxImage picture(640, 480);
    for (int i = 0; i < count; ++i) {
        for (int y = 0; y < 480; ++y) {
            for (int x = 0; x < 640; ++x) {
                const int base = (x * 255 / 640 + y * 255 / 480 + i * 13) / 2;
                picture.SetRGB(
                    x, y, static_cast<unsigned char>(std::clamp(base + noise(random), 0, 255)),
                    static_cast<unsigned char>(std::clamp(255 - base + noise(random), 0, 255)),
                    static_cast<unsigned char>(std::clamp((x ^ y) % 256, 0, 255)));
            }
        }
        picture.SetOption(wxIMAGE_OPTION_QUALITY, 95);
        const std::string path = folder + "/IMG" + std::to_string(1000 + i) + ".JPG";
        picture.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_JPEG);
        g_files.push_back(path);
    }
}

template <typename Load>
void RunFolder(benchmark::State& state, Load load) {
    for (auto _ : state) {
        for (const auto& file : g_files) {
            auto thumb = load(file);
            benchmark::DoNotOptimize(thumb);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_files.size()));
}

void BM_FullDecodeThenScale(benchmark::State& state) {
    RunFolder(state, LoadThumbnailFullDecode);
}
void BM_ScaledJpegDecode(benchmark::State& state) {
    RunFolder(state, LoadThumbnail);
}
// The folder as the picture list loads it: scaled decoding on every processor.
void BM_ScaledJpegDecodeFolder(benchmark::State& state) {
    for (auto _ : state) {
        MakeThumbnails(
            g_files, ThumbnailWorkers(), [] { return false; },
            [](size_t, ThumbnailPixels&& p) { benchmark::DoNotOptimize(p); });
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_files.size()));
}
BENCHMARK(BM_FullDecodeThenScale)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScaledJpegDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScaledJpegDecodeFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's thumbnails per second for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[run.run_name.function_name] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    wxInitializer wx;
    CameraApp::AddImageHandlers();
    std::string pattern = (fs::temp_directory_path() / "lumacrest-bench-XXXXXX").string();
    const std::string folder = mkdtemp(pattern.data());
    MakePictures(folder, 40);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double full = reporter.rates["BM_FullDecodeThenScale"];
    const double scaled = reporter.rates["BM_ScaledJpegDecode"];
    const double parallel = reporter.rates["BM_ScaledJpegDecodeFolder"];
    if (full > 0 && scaled > 0 && parallel > 0) {
        std::printf(
            "thumbnails per second: full decode %.0f; scaled %.0f (ratio %.2f); "
            "scaled on %u threads %.0f (ratio %.2f)\n",
            full, scaled, scaled / full, ThumbnailWorkers(), parallel, parallel / full);
    }
    benchmark::Shutdown();
    fs::remove_all(folder);
    return 0;
}
