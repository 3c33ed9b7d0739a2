// Thumbnails per second of a folder of VGA (640 x 480) JPEGs, all in one run:
//   (a) full decode followed by MakeThumbnail: the reference;
//   (b) LoadThumbnail on the JPEGs as our download writes them (with the EXIF
//       preview): the case the goal of five times the reference is judged on;
//   (c) LoadThumbnail on plain JPEGs without a preview (scaled decoding).
// Every variant runs on one thread and is timed in CPU time (steady on a busy
// machine); the ratios at the end are against (a).
#include <algorithm>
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
#include "camera/jobs/picture_files.h"

namespace fs = std::filesystem;

namespace {

constexpr double kGoal = 5.0;

std::vector<std::string> g_downloaded;  // written by the download's encoder
std::vector<std::string> g_plain;       // the same pictures without a preview

// A VGA picture with about 2.5 bits of noise per pixel, like a photo.
lumacrest::jobs::RgbPicture MakePicture(int index, std::mt19937& random) {
    std::uniform_int_distribution<int> noise(-6, 6);
    lumacrest::jobs::RgbPicture picture;
    picture.width = 640;
    picture.height = 480;
    picture.pixels.resize(640u * 480u * 3u);
    std::uint8_t* p = picture.pixels.data();
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            const int base = (x * 255 / 640 + y * 255 / 480 + index * 13) / 2;
            *p++ = static_cast<std::uint8_t>(std::clamp(base + noise(random), 0, 255));
            *p++ = static_cast<std::uint8_t>(std::clamp(255 - base + noise(random), 0, 255));
            *p++ = static_cast<std::uint8_t>((x ^ y) % 256);
        }
    }
    return picture;
}

bool MakePictures(const std::string& folder, int count) {
    std::mt19937 random(7);
    for (int i = 0; i < count; ++i) {
        const auto picture = MakePicture(i, random);
        const std::string name = "IMG" + std::to_string(1000 + i) + ".JPG";
        const std::string downloaded = folder + "/download-" + name;
        if (!lumacrest::jobs::SavePicture(picture, lumacrest::jobs::PictureFormat::Jpeg,
                                          downloaded)) {
            return false;
        }
        // The image handlers write a plain JFIF file, as most other programs do.
        wxImage plain(picture.width, picture.height,
                      const_cast<unsigned char*>(picture.pixels.data()), true);
        plain.SetOption(wxIMAGE_OPTION_QUALITY, lumacrest::jobs::kJpegQuality);
        const std::string plainPath = folder + "/plain-" + name;
        if (!plain.SaveFile(wxString::FromUTF8(plainPath), wxBITMAP_TYPE_JPEG)) return false;
        g_downloaded.push_back(downloaded);
        g_plain.push_back(plainPath);
    }
    return true;
}

template <typename Load>
void RunFolder(benchmark::State& state, const std::vector<std::string>& files, Load load) {
    for (auto _ : state) {
        for (const auto& file : files) {
            auto thumb = load(file);
            if (!thumb) state.SkipWithError("a thumbnail did not load");
            benchmark::DoNotOptimize(thumb);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

void BM_a_FullDecodeThenScale(benchmark::State& state) {
    RunFolder(state, g_downloaded, LoadThumbnailFullDecode);
}
void BM_b_DownloadedWithPreview(benchmark::State& state) {
    RunFolder(state, g_downloaded, LoadThumbnail);
}
void BM_c_PlainScaledDecode(benchmark::State& state) {
    RunFolder(state, g_plain, LoadThumbnail);
}
BENCHMARK(BM_a_FullDecodeThenScale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_b_DownloadedWithPreview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_c_PlainScaledDecode)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's thumbnails per second for the ratios.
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
    if (!MakePictures(folder, 40)) {
        std::fprintf(stderr, "could not write the pictures in %s\n", folder.c_str());
        fs::remove_all(folder);
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double full = reporter.rates["BM_a_FullDecodeThenScale"];
    const double preview = reporter.rates["BM_b_DownloadedWithPreview"];
    const double scaled = reporter.rates["BM_c_PlainScaledDecode"];
    if (full > 0 && preview > 0 && scaled > 0) {
        std::printf(
            "thumbnails per second of CPU time, one thread, VGA JPEGs:\n"
            "  (a) full decode + MakeThumbnail (reference)        %7.0f\n"
            "  (b) our loader, JPEGs as the download writes them %7.0f  ratio %.2f  "
            "goal >= %.0f: %s\n"
            "  (c) our loader, plain JPEGs without a preview      %7.0f  ratio %.2f\n"
            "the goal is judged on (b)\n",
            full, preview, preview / full, kGoal, preview / full >= kGoal ? "met" : "NOT met",
            scaled, scaled / full);
    }
    benchmark::Shutdown();
    fs::remove_all(folder);
    return 0;
}
