// The simulated camera on the USB bus: USB descriptors and standard requests
// answered here, bulk transfers answered by the camera model. A camera that
// restarts leaves the bus and comes back, which the bus sees as a surprise
// removal followed by a new arrival, as Plug and Play does it.
#pragma once

#include "platform/usb/usb_descriptors.h"
#include "sim/camera_model.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lumacrest::usb {

struct SimulatedCameraOptions {
    CameraLayout layout;
    // Bulk transfers take as long as on a 12 Mbit/s full-speed bus (demos, benchmarks).
    bool fullSpeedTiming = false;
    // Sees every bulk transfer: endpoint, bytes asked, bytes moved (tests, traces).
    std::function<void(std::uint8_t endpoint, std::uint32_t asked, std::uint32_t moved)> onBulk;
};

class SimulatedCameraBackend {
  public:
    // The backend looks at every camera's presence every `pollIntervalMs` (and
    // hears the model's own presence reports at once). With 0 it looks only in
    // Settle(), for tests whose camera clock is scripted.
    explicit SimulatedCameraBackend(UsbBusSink& sink, int pollIntervalMs = 10);
    ~SimulatedCameraBackend();
    SimulatedCameraBackend(const SimulatedCameraBackend&) = delete;
    SimulatedCameraBackend& operator=(const SimulatedCameraBackend&) = delete;

    // Plugs a camera into the bus; it arrives now if the model is present.
    void Attach(std::shared_ptr<sim::CameraModel> model, SimulatedCameraOptions options = {});
    // Looks at every camera's presence now and waits until every arrival and
    // removal so far has reached the bus.
    void Settle();

  private:
    struct Slot;
    struct Event {
        Slot* slot;
        bool present;
    };
    void Post(Slot* slot, bool present);
    void PollAll();
    void Run();

    UsbBusSink& sink_;
    const int pollIntervalMs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable settled_;
    std::deque<Event> events_;
    bool busy_ = false;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::thread thread_;
};

}  // namespace lumacrest::usb
