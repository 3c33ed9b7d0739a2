// A download through the whole path with faults injected on the way: the
// download loop, the Camera, UsbCameraTransport and the Win32 calls, camlink
// on corekit, the USB bus and the simulated camera. The camera's clock is
// scripted: every wait of the transport and the camera advances it, and the
// bus then catches up with the camera leaving or returning. A hook runs before
// every transfer of the transport, where a test pulls the cable.
#pragma once

#include "camera/camera.h"
#include "camera/jobs/camera_download_source.h"
#include "camera/jobs/download_runner.h"
#include "camera/jobs/picture_files.h"
#include "camera/jobs/picture_naming.h"
#include "camera/jobs/safe_file.h"
#include "camera/usb_camera_transport.h"
#include "platform/usb/camera_host.h"
#include "platform/win32/win32_testing.h"
#include "sim/camera_model.h"
#include "sim/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace faults {

namespace fs = std::filesystem;
namespace jobs = lumacrest::jobs;

// One transfer of the transport, as the download made it.
struct TransferRecord {
    std::uint8_t direction = 0;  // TRANSFER_READ or TRANSFER_WRITE
    std::uint8_t code = 0;       // a write's first byte: the command code
    int result = 0;
};

class FaultRig;

// The transport as the application has it, with the rig's hook before every transfer.
class HookedTransport : public UsbCameraTransport {
  public:
    explicit HookedTransport(FaultRig& rig) : rig_(rig) {}
    int Transfer(void* buffer, std::uint32_t length, std::uint8_t direction,
                 std::uint32_t* count_out) override;
    bool IsPresent() override;

  private:
    FaultRig& rig_;
};

// Counts what the download tells its user, and when each picture was saved.
class RecordingView : public jobs::DownloadView {
  public:
    explicit RecordingView(const std::function<int()>& transfers) : transfers_(transfers) {}
    void Started(unsigned total) override { started = total; }
    void PictureProgress(int, int) override {}
    void PictureSaved(const jobs::DownloadStep& step) override {
        steps.push_back(step);
        savedAfterTransfers.push_back(transfers_());
    }
    bool CancelRequested() override { return false; }

    unsigned started = 0;
    std::vector<jobs::DownloadStep> steps;
    std::vector<int> savedAfterTransfers;  // transfers made when each picture was saved

  private:
    std::function<int()> transfers_;
};

struct DownloadRun {
    jobs::DownloadResult result;
    fs::path folder;
    std::vector<int> savedAfterTransfers;
    std::vector<TransferRecord> transfers;
    std::set<std::string> onCameraBefore;
    std::set<std::string> onCameraAfter;
};

inline std::set<std::string> FilesIn(const fs::path& folder) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
    return names;
}

inline bool DecodesAsJpeg(const fs::path& path, int* width = nullptr, int* height = nullptr) {
    std::string bytes;
    if (!jobs::ReadWholeFile(path.string(), bytes)) return false;
    jobs::RgbPicture picture;
    if (!jobs::DecodeJpeg(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), picture)) {
        return false;
    }
    if (width != nullptr) *width = picture.width;
    if (height != nullptr) *height = picture.height;
    return picture.width > 0 && picture.height > 0;
}

class FaultRig {
  public:
    // A camera holding `pictures` pictures of the built-in scenes, at the
    // given resolution (1 VGA: ten-block replies; 2 QVGA: three blocks).
    explicit FaultRig(int pictures, std::uint8_t resolution = 2, int statusType = 3) {
        std::string pattern = (fs::temp_directory_path() / "faultsXXXXXX").string();
        imageFolder = ::mkdtemp(pattern.data());
        model = std::make_shared<sim::CameraModel>([this] { return now; });
        model->With([&](sim::ModelState& s) {
            s.resolution = resolution;
            s.statusType = static_cast<std::uint8_t>(statusType);
            s.restartDelayMs = 1500;
        });
        std::vector<std::shared_ptr<const sim::Scene>> scenes;
        for (const char* name : {"colour-bars", "skin-sky", "gradient"}) {
            scenes.push_back(sim::MakeBuiltInScene(name));
        }
        if (pictures > 0) model->AddPictures(1, pictures, scenes);
        lumacrest::usb::CameraHostOptions options;
        options.simulatedCameras = {model};
        options.simulatedPollIntervalMs = 0;
        lumacrest::usb::SimulatedCameraOptions cameraOptions;
        cameraOptions.onBulk = [this](std::uint8_t endpoint, std::uint32_t, std::uint32_t moved) {
            // Runs on the thread that carries the bulk request, while the
            // driver's request is still in flight.
            const int index = segments++;
            if (segmentHook) segmentHook(index, endpoint, moved);
        };
        options.simulatedOptions = {cameraOptions};
        std::string error;
        started = host.Start(options, &error);
        EXPECT_TRUE(started) << error;
        previousSleep = lumacrest::win32::SetSleepHook(
            [this](std::uint32_t ms) { Advance(static_cast<int>(ms)); });
        camera = std::make_unique<Camera>("/nonexistent/correction.dat",
                                          std::make_unique<HookedTransport>(*this));
        camera->SetSleepFunction([this](int ms) { Advance(ms); });
    }

    ~FaultRig() {
        camera.reset();
        lumacrest::win32::SetSleepHook(previousSleep);
        host.Stop();
        jobs::SetSafeWriteCalls({});
        std::error_code ignored;
        fs::permissions(imageFolder, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (const auto& e : fs::recursive_directory_iterator(imageFolder, ignored)) {
            if (e.is_directory(ignored)) {
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(imageFolder, ignored);
    }

    FaultRig(const FaultRig&) = delete;
    FaultRig& operator=(const FaultRig&) = delete;

    // Lets scripted time pass: a pulled cable that is due back goes back in,
    // and the bus sees the camera leave or return.
    void Advance(int ms) {
        now += ms;
        if (plugAt >= 0 && now >= plugAt) {
            plugAt = -1;
            model->Plug();
        }
        host.Settle();
    }

    // Pulls the cable now; with `backAfterMs` >= 0 it goes back in that much later.
    void Unplug(int backAfterMs = -1) {
        model->Unplug();
        plugAt = backAfterMs >= 0 ? now + backAfterMs : -1;
        host.Settle();
    }

    // Plugs the camera back in, clears every fault, and waits until the camera
    // is on the bus again and answers in its normal mode.
    void Replug() {
        hook = nullptr;
        segmentHook = nullptr;
        jobs::SetSafeWriteCalls({});
        model->With([](sim::ModelState& s) { s.faults = sim::Faults{}; });
        plugAt = -1;
        model->Plug();
        for (int i = 0; i < 100 && !camera->IsPresent(); ++i) Advance(100);
    }

    std::set<std::string> PicturesOnCamera() {
        return model->With([](sim::ModelState& s) {
            std::set<std::string> names;
            for (const auto& p : s.internal.pictures) {
                names.insert(s.statusType == 17 && !p.name.empty()
                                 ? p.name
                                 : sim::PictureFileName(p.number));
            }
            return names;
        });
    }

    // Runs one download as both front ends do: a status refresh, a new dated
    // folder, then the download loop over the internal memory.
    DownloadRun Download(bool deleteAfter, bool keepRaw = false) {
        DownloadRun run;
        run.onCameraBefore = PicturesOnCamera();
        // The faults are for the download: the status before it is read cleanly.
        auto armed = std::exchange(hook, nullptr);
        auto armedSegments = std::exchange(segmentHook, nullptr);
        EXPECT_TRUE(camera->RefreshStatus()) << "the status before the download";
        const unsigned total = camera->GetInternalImageCount();
        std::tm date{};
        date.tm_year = 2026 - 1900;
        date.tm_mon = 11;
        date.tm_mday = 16;
        std::string error;
        run.folder = jobs::CreateDownloadFolder(imageFolder.string(), date, &error);
        EXPECT_FALSE(run.folder.empty()) << error;

        transfers.clear();
        segments = 0;
        hook = std::move(armed);
        segmentHook = std::move(armedSegments);
        RecordingView view([this] { return static_cast<int>(transfers.size()); });
        jobs::CameraDownloadSource source(*camera, deleteAfter);
        jobs::DownloadOptions options;
        options.targetFolder = run.folder.string();
        options.total = total;
        options.deleteAfter = deleteAfter;
        options.keepRaw = keepRaw;
        run.result = jobs::RunDownload(source, view, options, [this] { return now; });
        hook = nullptr;
        segmentHook = nullptr;
        EXPECT_EQ(view.started, total);
        EXPECT_EQ(view.steps.size(), run.result.done) << "one progress step per saved picture";
        run.savedAfterTransfers = view.savedAfterTransfers;
        run.transfers = transfers;
        run.onCameraAfter = PicturesOnCamera();
        return run;
    }

    // What must hold after any run, faulted or not: the count is the number
    // of pictures on the disk; every picture that left the camera has its
    // complete, decodable JPEG in the folder; nothing else is left there.
    static void ExpectNothingLost(const DownloadRun& run, bool keepRaw = false) {
        const std::set<std::string> files = FilesIn(run.folder);
        std::set<std::string> jpegs;
        for (const auto& f : files) {
            const bool jpeg = f.size() > 4 && f.substr(f.size() - 4) == ".JPG";
            const bool raw = keepRaw && f.size() > 4 && f.substr(f.size() - 4) == ".RAW";
            EXPECT_TRUE(jpeg || raw) << "left behind: " << f;
            if (jpeg) jpegs.insert(f);
        }
        EXPECT_EQ(jpegs.size(), run.result.done) << "the count is the pictures on the disk";
        EXPECT_EQ(run.result.saved.size(), run.result.done);
        for (const auto& path : run.result.saved) {
            EXPECT_TRUE(DecodesAsJpeg(path)) << path;
        }
        for (const auto& name : run.onCameraBefore) {
            if (run.onCameraAfter.count(name) != 0) continue;
            const std::string jpeg = jobs::MakeSafeFileName(name.substr(0, 7)) + ".JPG";
            EXPECT_TRUE(jpegs.count(jpeg) != 0) << name << " left the camera without " << jpeg;
            EXPECT_TRUE(DecodesAsJpeg(run.folder / jpeg)) << jpeg;
        }
        for (const auto& name : run.onCameraAfter) {
            EXPECT_TRUE(run.onCameraBefore.count(name) != 0) << "a picture appeared: " << name;
        }
    }

    // After the fault: the same Camera and host download what is left.
    void ExpectCleanDownloadAfterReplug() {
        Replug();
        const std::set<std::string> left = PicturesOnCamera();
        const DownloadRun again = Download(true);
        EXPECT_EQ(again.result.end, jobs::DownloadEnd::Complete) << again.result.error;
        EXPECT_EQ(again.result.done, left.size());
        EXPECT_TRUE(again.onCameraAfter.empty());
        ExpectNothingLost(again);
    }

    // The transfers of the transport so far (in the running download).
    int TransferCount() const { return static_cast<int>(transfers.size()); }

    std::int64_t now = 0;
    std::int64_t plugAt = -1;
    fs::path imageFolder;
    std::shared_ptr<sim::CameraModel> model;
    lumacrest::usb::CameraHost host;
    bool started = false;
    lumacrest::win32::SleepHook previousSleep;
    std::unique_ptr<Camera> camera;
    // Runs before each transfer with the number of transfers made before it.
    std::function<void(int index, std::uint8_t direction, const std::uint8_t* data)> hook;
    std::vector<TransferRecord> transfers;
    // Runs after each bulk segment (at most 4096 bytes) of the download has
    // moved, with the number of segments before it, the endpoint and the bytes moved.
    std::function<void(int index, std::uint8_t endpoint, std::uint32_t moved)> segmentHook;
    std::atomic<int> segments{0};
};

inline int HookedTransport::Transfer(void* buffer, std::uint32_t length, std::uint8_t direction,
                                     std::uint32_t* count_out) {
    rig_.host.Settle();
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (rig_.hook) rig_.hook(rig_.TransferCount(), direction, bytes);
    TransferRecord record;
    record.direction = direction;
    record.code = direction == TRANSFER_WRITE && length > 0 ? bytes[0] : 0;
    record.result = UsbCameraTransport::Transfer(buffer, length, direction, count_out);
    rig_.transfers.push_back(record);
    return record.result;
}

inline bool HookedTransport::IsPresent() {
    rig_.host.Settle();
    return UsbCameraTransport::IsPresent();
}

}  // namespace faults
