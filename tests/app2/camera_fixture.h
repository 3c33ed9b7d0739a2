// A main window whose camera is a simulated one the test holds: pictures,
// firmware, faults, and the presence notifications it sends.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <functional>

#include "app/picture_source.h"
#include "gui_support.h"
#include "platform/usb/camera_host.h"
#include "sim/camera_model.h"

// The camera's pictures with faults a test chooses, by the number of the fetch
// (0 first) since the window opened.
class FaultyPictures : public PictureSource {
  public:
    explicit FaultyPictures(std::unique_ptr<PictureSource> inner) : inner_(std::move(inner)) {}

    void Begin(bool deleteAfter) override { inner_->Begin(deleteAfter); }
    void SetDownloadActive(bool active) override { inner_->SetDownloadActive(active); }
    bool FetchNext(lumacrest::jobs::FetchedPicture& out, bool keepRaw,
                   const lumacrest::jobs::ReplyProgress& progress) override;
    bool DeleteFetched() override {
        return !(failDelete && failDelete(fetches_ - 1)) && inner_->DeleteFetched();
    }
    bool Capture(lumacrest::jobs::RgbPicture& out) override {
        return !(failCapture && failCapture()) && inner_->Capture(out);
    }

    std::function<bool(unsigned fetch)> failFetch;     // the fetch fails
    std::function<bool(unsigned fetch)> emptyPicture;  // the picture cannot be saved
    std::function<void(unsigned fetch)> onFetch;       // on the worker, before it returns
    std::function<bool()> failCapture;
    std::function<bool(unsigned fetch)> failDelete;  // the fetched picture stays on the camera

  private:
    std::unique_ptr<PictureSource> inner_;
    unsigned fetches_ = 0;
};

class CameraWindowTest : public MainWindowTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the main window with the simulated camera, plugged in on the USB
    // bus, holding `count` pictures in its internal memory, in step with the
    // installed pack.
    void OpenWithCamera(int pictures);
    template <class F>
    decltype(auto) Model(F&& f) {
        return model->With(std::forward<F>(f));
    }
    std::vector<std::uint16_t> StoredNumbers();
    // Pulls the cable (or plugs it back) and lets the system notice.
    void Unplug();
    void Plug();
    // Saves a picture of `window` (frame and all) into the screenshot folder.
    void Screenshot(wxWindow* window, const std::string& name);
    // Files in a folder of the image folder, sorted.
    std::vector<std::string> FilesIn(const std::string& folder);
    // The download folders in the image folder.
    std::vector<std::string> Folders();

    std::shared_ptr<sim::CameraModel> model;
    FaultyPictures* pictures = nullptr;
    std::vector<std::uint8_t> firmware;  // what the camera runs and the pack holds
    lumacrest::usb::CameraHost host;
    bool hostStarted = false;
    std::string oldCwd;
};

// Holds the download worker at a chosen fetch until the test lets it go.
struct FetchGate {
    std::atomic<int> waitAt{-1};
    std::atomic<bool> reached{false};
    std::atomic<bool> release{false};
    void Hook(FaultyPictures& source);
};
