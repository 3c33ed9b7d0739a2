/*
 * Puts simulated camera models on the USB bus, turning bus requests into calls on the model and
 * the model's presence into arrivals and removals. Presence changes come from the model's listener
 * or from polling, and both end up in one queue that a single backend thread empties. That thread
 * creates or retires the device of the camera's slot and tells the bus with the mutex released.
 * The same change may be queued twice, so an event that matches the slot's current state is
 * dropped.
 */
#include "platform/usb/sim_camera_backend.h"

#include <atomic>
#include <cstdio>
#include <chrono>

namespace lumacrest::usb {

namespace {

class SimulatedCameraDevice : public UsbDevice {
  public:
    SimulatedCameraDevice(std::shared_ptr<sim::CameraModel> model, const DescriptorSet& set,
                          std::string instanceId, const SimulatedCameraOptions& options)
        : model_(std::move(model)),
          set_(set),
          instanceId_(std::move(instanceId)),
          fullSpeedTiming_(options.fullSpeedTiming),
          onBulk_(options.onBulk) {}

    // Final for this object: a camera that comes back gets a new device, so holders of the old one
    // keep getting NoDevice.
    void MarkGone() { gone_ = true; }

    TransferResult Control(const SetupPacket& setup, std::uint8_t* data) override {
        if (gone_) return {UsbStatus::NoDevice, 0};
        TransferResult result;
        // Descriptor requests are answered from the prepared set without asking the model.
        if (AnswerGetDescriptor(set_, setup, data, result)) return result;
        // 0x80 with 0x02 is a standard read request addressed to an endpoint; the answer is two
        // bytes, hence the length check.
        if (setup.bmRequestType == (kDirectionIn | 0x02) && setup.bRequest == kRequestGetStatus &&
            setup.wLength >= 2) {
            // Endpoint status: bit 0 is the halt feature.
            const bool halted = (setup.wIndex & 0xFF) == 0x81 &&
                                model_->With([](sim::ModelState& s) { return s.faults.inStalled; });
            data[0] = halted ? 1 : 0;
            data[1] = 0;
            return {UsbStatus::Success, 2};
        }
        // The camera has no vendor or class requests.
        return {UsbStatus::Stall, 0};
    }

    TransferResult Bulk(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length) override {
        if (gone_) return {UsbStatus::NoDevice, 0};
        // The top bit of the endpoint address gives the direction: 0x81 reads from the camera,
        // 0x01 writes to it.
        const sim::IoResult io = (endpoint & kDirectionIn) ? model_->BulkIn(data, length)
                                                           : model_->BulkOut(data, length);
        TransferResult result{UsbStatus::Success, static_cast<std::uint32_t>(io.count)};
        switch (io.status) {
            case sim::IoStatus::Ok:
                break;
            case sim::IoStatus::Timeout:
                // Nothing pending: answered as a zero-length packet so a read never hangs.
                result.transferred = 0;
                break;
            case sim::IoStatus::Stalled:
                result.status = UsbStatus::Stall;
                break;
            case sim::IoStatus::Disconnected:
                result.status = UsbStatus::NoDevice;
                break;
            case sim::IoStatus::Failed:
                result.status = UsbStatus::Error;
                break;
        }
        // Called after the status is translated, so a timeout is reported with 0 bytes, and before
        // the delay below.
        if (onBulk_) onBulk_(endpoint, length, result.transferred);
        if (fullSpeedTiming_ && result.transferred > 0) {
            // 12 Mbit/s: 2/3 of a microsecond per byte.
            std::this_thread::sleep_for(std::chrono::microseconds(result.transferred * 2 / 3));
        }
        return result;
    }

    UsbStatus SetConfiguration(std::uint8_t value) override {
        if (gone_) return UsbStatus::NoDevice;
        // Accepts 0, unconfigured, and 1; a higher value is refused with a stall, as a device does
        // for a request it does not support.
        return value <= 1 ? UsbStatus::Success : UsbStatus::Stall;
    }

    UsbStatus ClearHalt(std::uint8_t endpoint) override {
        if (gone_) return UsbStatus::NoDevice;
        // Endpoint 0x81 is the only one that Control reports as halted; clearing another changes
        // nothing and succeeds.
        if (endpoint == 0x81) model_->ClearStall();
        return UsbStatus::Success;
    }

    UsbStatus ResetPort() override { return gone_ ? UsbStatus::NoDevice : UsbStatus::Success; }

    std::string InstanceId() const override { return instanceId_; }

  private:
    std::shared_ptr<sim::CameraModel> model_;
    const DescriptorSet set_;
    const std::string instanceId_;
    const bool fullSpeedTiming_;
    const std::function<void(std::uint8_t, std::uint32_t, std::uint32_t)> onBulk_;
    std::atomic<bool> gone_{false};
};

// Serial number SIM0001 with ids 1234 and ABCD gives USB\VID_1234&PID_ABCD\SIM0001. Characters
// outside ASCII become '_', so serial numbers that differ only in those give the same id.
std::string InstanceIdOf(const CameraLayout& layout) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "USB\\VID_%04X&PID_%04X\\", layout.vendorId,
                  layout.productId);
    std::string id = prefix;
    for (char16_t ch : layout.serialNumber) id.push_back(ch < 0x80 ? static_cast<char>(ch) : '_');
    return id;
}

}  // namespace

// One attached camera, kept until the backend is destroyed. Events and the presence listener refer
// to it by address, so it must not move or be removed earlier.
struct SimulatedCameraBackend::Slot {
    std::shared_ptr<sim::CameraModel> model;
    SimulatedCameraOptions options;
    DescriptorSet descriptors;
    std::string instanceId;
    std::shared_ptr<SimulatedCameraDevice> device;  // on the bus now, or none
};

// The thread starts during construction and uses the other members at once, so thread_ must be
// declared after them in the class.
SimulatedCameraBackend::SimulatedCameraBackend(UsbBusSink& sink, int pollIntervalMs)
    : sink_(sink), pollIntervalMs_(pollIntervalMs), thread_([this] { Run(); }) {}

SimulatedCameraBackend::~SimulatedCameraBackend() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // A model can outlive the backend, and its listener holds a pointer to the backend. Devices
    // still on the bus are not reported as left here; CameraHost::Stop empties the bus afterwards.
    for (auto& slot : slots_) slot->model->SetPresenceListener({});
}

void SimulatedCameraBackend::Attach(std::shared_ptr<sim::CameraModel> model,
                                    SimulatedCameraOptions options) {
    auto slot = std::make_unique<Slot>();
    slot->model = model;
    slot->options = options;
    slot->descriptors = BuildDescriptors(options.layout);
    slot->instanceId = InstanceIdOf(options.layout);
    // The slot lives on the heap, so this pointer stays valid when slots_ grows.
    Slot* raw = slot.get();
    {
        std::lock_guard lock(mutex_);
        slots_.push_back(std::move(slot));
    }
    // The listener may run on the thread of a transfer in flight: hand the
    // change to the backend's own thread, which reports it to the bus.
    model->SetPresenceListener([this, raw](bool present) { Post(raw, present); });
    // Covers a camera that is present from the start. It comes after the listener is set, so a
    // change in between is not missed; a double report is dropped in Run.
    if (model->IsPresent()) Post(raw, true);
}

void SimulatedCameraBackend::Post(Slot* slot, bool present) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back({slot, present});
    }
    wake_.notify_all();
}

// Asks every model whether it is on the bus; a change becomes an event. The
// model's own listener may have been taken by someone else, so this does not
// rely on it.
void SimulatedCameraBackend::PollAll() {
    // The models are copied out so that they can be asked without the lock: Poll may call the
    // listener, which goes through Post and would wait for the same mutex.
    std::vector<std::pair<Slot*, std::shared_ptr<sim::CameraModel>>> models;
    {
        std::lock_guard lock(mutex_);
        for (auto& slot : slots_) models.emplace_back(slot.get(), slot->model);
    }
    for (auto& [slot, model] : models) {
        model->Poll();
        const bool present = model->IsPresent();
        std::lock_guard lock(mutex_);
        // A slot has a device exactly while its camera counts as on the bus, so a mismatch means a
        // change that is not yet handled.
        if (present != (slot->device != nullptr)) events_.push_back({slot, present});
    }
    wake_.notify_all();
}

void SimulatedCameraBackend::Settle() {
    // Polls on the caller's thread first, so that changes due by now are queued before the wait
    // begins.
    PollAll();
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return events_.empty() && !busy_; });
}

void SimulatedCameraBackend::Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (events_.empty()) {
            // The queue is empty and no event is in progress here, which is what Settle waits for.
            settled_.notify_all();
            if (pollIntervalMs_ > 0) {
                // Cameras off the bus come back only when their model is asked.
                wake_.wait_for(lock, std::chrono::milliseconds(pollIntervalMs_));
                if (stopping_) break;
                // Polls only if nothing was queued during the wait; otherwise the waiting events
                // are handled first.
                if (events_.empty()) {
                    lock.unlock();
                    PollAll();
                    lock.lock();
                }
            } else {
                wake_.wait(lock);
            }
            // Goes back to check stopping_ and the queue again, as a wait can also end without a
            // new event.
            continue;
        }
        Event event = events_.front();
        events_.pop_front();
        // Set before the lock is released below, so Settle does not take an event in progress for
        // a finished one.
        busy_ = true;
        Slot& slot = *event.slot;
        if (event.present && !slot.device) {
            slot.device = std::make_shared<SimulatedCameraDevice>(slot.model, slot.descriptors,
                                                                  slot.instanceId, slot.options);
            // A copy of its own keeps the device alive during the call to the bus, which runs
            // without the lock because it may lead to transfers and so to Post.
            auto device = slot.device;
            lock.unlock();
            sink_.DeviceArrived(device);
            lock.lock();
        } else if (!event.present && slot.device) {
            auto device = std::move(slot.device);
            slot.device.reset();
            // Done before the bus hears of the removal, so that transfers still being made get
            // NoDevice.
            device->MarkGone();
            lock.unlock();
            sink_.DeviceLeft(device);
            lock.lock();
        }
        busy_ = false;
    }
    settled_.notify_all();
}

}  // namespace lumacrest::usb
