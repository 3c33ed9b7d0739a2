// What a download costs where: the path to the camera itself (transport, Win32
// layer, driver, USB bus) against decoding, the colour pipeline and JPEG
// encoding of the same pictures, measured in the same run. With the bus's
// full-speed timing on, the download's rate against what 12 Mbit/s allows.
#include "camera/camera.h"
#include "camera/camera_commands.h"
#include "camera/jobs/camera_download_source.h"
#include "camera/usb_camera_transport.h"
#include "camera/jobs/frame_picture.h"
#include "camera/jobs/picture_files.h"
#include "cli/camera_choice.h"
#include "imaging/correction_settings.h"
#include "imaging/image_reply.h"
#include "imaging/pipeline.h"
#include "imaging/raw_decoder.h"
#include "sim/camera_model.h"
#include "sim/scene.h"
#include "sim/simulated_transport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <iostream>

namespace {

constexpr int kPictures = 24;

std::shared_ptr<sim::CameraModel> MakeCamera() {
    auto model = std::make_shared<sim::CameraModel>();
    std::vector<std::shared_ptr<const sim::Scene>> scenes;
    for (const auto& name : sim::BuiltInSceneNames()) scenes.push_back(sim::MakeBuiltInScene(name));
    model->With([](sim::ModelState& s) { s.internal.capacity = kPictures; });
    model->AddPictures(STORAGE_INTERNAL, kPictures, scenes);
    return model;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Reads every picture's reply as the download does; the replies are kept when asked.
struct Fetch {
    double seconds = 0;
    std::size_t bytes = 0;
    std::vector<std::vector<std::uint8_t>> replies;
};

Fetch FetchAll(std::unique_ptr<CameraTransport> transport, bool keep) {
    Camera camera("", std::move(transport));
    Fetch fetch;
    if (!camera.RefreshStatus()) return fetch;
    const auto start = std::chrono::steady_clock::now();
    const StorageArea* area = camera.State().FindArea(STORAGE_TYPE_INTERNAL);
    for (int i = 0; area != nullptr && i < area->imageCount; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "IMG%4.4d.RAW", area->imageNumbers[i]);
        if (!camera.SendCommand(cmd::GET_IMAGE, STORAGE_INTERNAL, 0, name) ||
            camera.ReadReply() != 0) {
            break;
        }
        const std::size_t length = lumacrest::jobs::ReplyLength(camera.ReplyBuffer());
        fetch.bytes += length + COMMAND_BLOCK_SIZE;
        if (keep) fetch.replies.emplace_back(camera.ReplyBuffer(), camera.ReplyBuffer() + length);
    }
    fetch.seconds = Seconds(start);
    return fetch;
}

Fetch FetchThroughPath(bool fullSpeed) {
    lumacrest::usb::CameraHost host;
    lumacrest::usb::CameraHostOptions options;
    options.simulatedCameras.push_back(MakeCamera());
    options.fullSpeedTiming = fullSpeed;
    std::string error;
    if (!host.Start(std::move(options), &error)) {
        std::cerr << "camera host: " << error << '\n';
        return {};
    }
    host.Settle();
    Fetch fetch = FetchAll(std::make_unique<UsbCameraTransport>(), false);
    host.Stop();
    return fetch;
}

double ProcessAll(const std::vector<std::vector<std::uint8_t>>& replies) {
    std::vector<std::uint8_t> buffer(REPLY_BUFFER_SIZE);
    RawDecoder decoder;
    std::unique_ptr<RawFrame> frame;
    lumacrest::jobs::RgbPicture picture;
    std::vector<std::uint8_t> jpeg;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& reply : replies) {
        std::copy(reply.begin(), reply.end(), buffer.begin());
        CorrectionSettings settings;
        if (!DecodeImageReply(nullptr, frame, buffer.data(), buffer.size(), decoder)) continue;
        ProcessFrame(*frame, settings);
        lumacrest::jobs::FrameToPicture(*frame, picture);
        lumacrest::jobs::EncodeJpeg(picture, lumacrest::jobs::kJpegQuality, jpeg);
        benchmark::DoNotOptimize(jpeg.data());
    }
    return Seconds(start);
}

// The path's share of a download: the time the whole path adds to fetching the
// replies (measured against the camera model answering in-process) over that
// plus the time to decode, process and encode the same pictures.
// The two fetches are taken in turns, the fastest of three rounds each, so
// that warm-up and a busy machine do not land on one side only.
void BM_DownloadPathShare(benchmark::State& state) {
    for (auto _ : state) {
        Fetch direct;
        Fetch path;
        for (int round = 0; round < 3; ++round) {
            Fetch d = FetchAll(std::make_unique<sim::SimulatedTransport>(MakeCamera()), true);
            if (round == 0 || d.seconds < direct.seconds) direct = std::move(d);
            Fetch p = FetchThroughPath(false);
            if (round == 0 || p.seconds < path.seconds) path = std::move(p);
        }
        const double processing = ProcessAll(direct.replies);
        const double pathCost = std::max(0.0, path.seconds - direct.seconds);
        state.counters["pictures"] = static_cast<double>(direct.replies.size());
        state.counters["fetch_direct_ms"] = direct.seconds * 1e3;
        state.counters["fetch_path_ms"] = path.seconds * 1e3;
        state.counters["processing_ms"] = processing * 1e3;
        state.counters["path_share"] = pathCost / (pathCost + processing);
    }
}
BENCHMARK(BM_DownloadPathShare)->Iterations(1)->Unit(benchmark::kMillisecond);

// With full-speed bus timing: the time 12 Mbit/s needs for the bytes moved,
// over the time the download took on the bus (1.0 = the bus's limit). The
// simulated camera renders each picture before it sends it; that time, measured
// with the model answering in-process in the same run, is the camera's own and
// is taken out ("bus_efficiency"); "bus_efficiency_raw" keeps it in.
void BM_DownloadFullSpeed(benchmark::State& state) {
    for (auto _ : state) {
        const Fetch direct =
            FetchAll(std::make_unique<sim::SimulatedTransport>(MakeCamera()), false);
        const Fetch path = FetchThroughPath(true);
        const double busSeconds = static_cast<double>(path.bytes) * 8.0 / 12e6;
        const double onBus = path.seconds - direct.seconds;
        state.counters["bytes"] = static_cast<double>(path.bytes);
        state.counters["bus_limit_ms"] = busSeconds * 1e3;
        state.counters["fetch_ms"] = path.seconds * 1e3;
        state.counters["camera_render_ms"] = direct.seconds * 1e3;
        state.counters["bus_efficiency_raw"] = path.seconds > 0 ? busSeconds / path.seconds : 0.0;
        state.counters["bus_efficiency"] = onBus > 0 ? busSeconds / onBus : 0.0;
    }
}
BENCHMARK(BM_DownloadFullSpeed)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
