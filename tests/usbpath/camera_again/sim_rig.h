// The camera link's tests once more, now over the whole path: the Camera talks
// through UsbCameraTransport, the Win32 calls, camlink and corekit, and the USB
// bus to the simulated camera. The camera's clock is scripted as before: every
// wait of the camera (and of the transport's retries) advances it, and the bus
// then catches up with the camera leaving or returning.
#pragma once

#include "camera/camera.h"
#include "camera/usb_camera_transport.h"
#include "platform/usb/camera_host.h"
#include "platform/win32/win32_testing.h"
#include "sim/camera_model.h"

#include <cstdint>
#include <memory>
#include <string>

// The transport as the application has it; before each call the bus is given
// the chance to see the camera leave or return, as Plug and Play would have by then.
class SettlingTransport : public UsbCameraTransport {
  public:
    explicit SettlingTransport(lumacrest::usb::CameraHost& host) : host_(host) {}
    int Transfer(void* buffer, std::uint32_t length, std::uint8_t direction,
                 std::uint32_t* count_out) override {
        host_.Settle();
        return UsbCameraTransport::Transfer(buffer, length, direction, count_out);
    }
    bool IsPresent() override {
        host_.Settle();
        return UsbCameraTransport::IsPresent();
    }

  private:
    lumacrest::usb::CameraHost& host_;
};

struct SimRig {
    explicit SimRig(const std::string& settingsPath = "/nonexistent/correction.dat") {
        model = std::make_shared<sim::CameraModel>([this] { return now; });
        lumacrest::usb::CameraHostOptions options;
        options.simulatedCameras = {model};
        options.simulatedPollIntervalMs = 0;
        host.Start(options);
        previousSleep = lumacrest::win32::SetSleepHook(
            [this](std::uint32_t ms) { Advance(static_cast<int>(ms)); });
        camera = std::make_unique<Camera>(settingsPath, std::make_unique<SettlingTransport>(host));
        camera->SetSleepFunction([this](int ms) { Advance(ms); });
    }
    ~SimRig() {
        camera.reset();
        lumacrest::win32::SetSleepHook(previousSleep);
        host.Stop();
    }

    void Advance(int ms) {
        now += ms;
        host.Settle();
    }

    template <class F>
    decltype(auto) State(F&& f) {
        return model->With(std::forward<F>(f));
    }
    std::size_t CommandCount() {
        return model->With([](sim::ModelState& s) { return s.commands.size(); });
    }
    std::uint8_t LastCommand() {
        return model->With([](sim::ModelState& s) { return s.commands.back()[0]; });
    }

    std::int64_t now = 0;
    std::shared_ptr<sim::CameraModel> model;
    lumacrest::usb::CameraHost host;
    lumacrest::win32::SleepHook previousSleep;
    std::unique_ptr<Camera> camera;
};
