// Brings the kernel side up inside the process that uses the camera: loads the
// camera driver (which loads its support library), creates the USB bus with
// its backend, lets the devices on it be added and started, and installs the
// kernel port through which the Win32 calls of the transport reach them.
//
// The simulated camera is the default. A real camera is chosen with the
// selection "usb:VVVV:PPPP" (vendor and product id in hex), served by libusb.
#pragma once

#include "platform/usb/libusb_backend.h"
#include "platform/usb/sim_camera_backend.h"
#include "platform/usb/usb_bus.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumacrest::usb {

struct CameraSelection {
    enum class Kind { Simulated, Usb };
    Kind kind = Kind::Simulated;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// "" , "sim" or "simulated": the simulated camera; "usb:VVVV:PPPP": a real
// camera with that vendor and product id (hexadecimal). False with `error`
// set for anything else.
bool ParseCameraSelection(std::string_view text, CameraSelection& selection, std::string* error);

struct CameraHostOptions {
    CameraSelection selection;
    // Simulated cameras plugged in at start; none given: one camera holding a
    // few pictures of the built-in scenes.
    std::vector<std::shared_ptr<sim::CameraModel>> simulatedCameras;
    // With no simulated cameras given: whether the default one is plugged in.
    bool plugDefaultCamera = true;
    // Per simulated camera (by position); missing entries use the defaults
    // with serial numbers SIM0001, SIM0002, ...
    std::vector<SimulatedCameraOptions> simulatedOptions;
    // Simulated bulk transfers at 12 Mbit/s full speed.
    bool fullSpeedTiming = false;
    // How often the simulated cameras' presence is looked at; 0: only in
    // Settle() (tests that script the cameras' clock).
    int simulatedPollIntervalMs = 10;
    // Explanations from the real-camera backend (not found, permissions, busy).
    std::function<void(const std::string&)> onMessage;
};

class CameraHost {
  public:
    CameraHost();
    ~CameraHost();
    CameraHost(const CameraHost&) = delete;
    CameraHost& operator=(const CameraHost&) = delete;

    // False with `error` set when the driver cannot be loaded or libusb cannot run.
    bool Start(CameraHostOptions options, std::string* error = nullptr);
    // Removes the devices, unloads the driver and uninstalls the kernel port.
    void Stop();

    // Plugs one more simulated camera in (simulated selection only).
    void AttachSimulatedCamera(std::shared_ptr<sim::CameraModel> model,
                               SimulatedCameraOptions options);
    // Waits until every arrival and removal so far has been handled.
    void Settle();

    UsbBus* Bus() { return bus_.get(); }
    PDRIVER_OBJECT Driver() { return driver_; }
    const std::vector<std::shared_ptr<sim::CameraModel>>& SimulatedCameras() const {
        return cameras_;
    }

  private:
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<UsbBus> bus_;
    std::unique_ptr<SimulatedCameraBackend> simulated_;
    std::unique_ptr<LibusbBackend> libusb_;
    std::vector<std::shared_ptr<sim::CameraModel>> cameras_;
};

// One simulated camera as a fresh host starts it: a few pictures of the built-in scenes.
std::shared_ptr<sim::CameraModel> MakeDefaultSimulatedCamera();

}  // namespace lumacrest::usb
