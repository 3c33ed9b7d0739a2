/*
 * Watches for one vendor and product id through libusb and presents each matching camera to the
 * bus as a UsbDevice. Arrivals and removals, from the hotplug callback or a single scan, are
 * queued by Post and handled one at a time on a dispatcher thread, which opens, claims and reports
 * the device. A second thread runs libusb's event handling, which delivers the hotplug callbacks.
 * The queue and its flags are guarded by one mutex, which is released while libusb or the bus is
 * called for a device. Transfers run on the thread that asks for them.
 */
#include "platform/usb/libusb_backend.h"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace lumacrest::usb {

// Codes without a case of their own, such as LIBUSB_ERROR_BUSY or LIBUSB_ERROR_ACCESS, become the
// general Error.
UsbStatus UsbStatusFromLibusb(int error) {
    switch (error) {
        case LIBUSB_SUCCESS:
            return UsbStatus::Success;
        case LIBUSB_ERROR_PIPE:
            return UsbStatus::Stall;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND:
            return UsbStatus::NoDevice;
        case LIBUSB_ERROR_TIMEOUT:
            return UsbStatus::Timeout;
        default:
            return UsbStatus::Error;
    }
}

namespace {

constexpr int kInterface = 0;

// One opened camera. It owns the handle and one reference to the libusb device, and its destructor
// gives back the interface, then the handle, then the reference, as each depends on the next.
class LibusbDevice : public UsbDevice {
  public:
    LibusbDevice(libusb_device_handle* handle, libusb_device* device, std::string instanceId,
                 unsigned int timeoutMs)
        : handle_(handle),
          device_(device),
          instanceId_(std::move(instanceId)),
          timeoutMs_(timeoutMs) {}
    // Holds a reference to `device`, taken by the caller, until it is destroyed.
    ~LibusbDevice() override {
        if (claimed_) libusb_release_interface(handle_, kInterface);
        libusb_close(handle_);
        libusb_unref_device(device_);
    }

    libusb_device* Device() const { return device_; }
    // Set on the dispatcher thread when the camera leaves; later requests then answer NoDevice
    // without calling libusb.
    void MarkGone() { gone_ = true; }

    TransferResult Control(const SetupPacket& setup, std::uint8_t* data) override {
        if (gone_) return {UsbStatus::NoDevice, 0};
        // libusb returns either the number of bytes moved or a negative error code, so one value
        // gives both parts of the result.
        const int n =
            libusb_control_transfer(handle_, setup.bmRequestType, setup.bRequest, setup.wValue,
                                    setup.wIndex, data, setup.wLength, timeoutMs_);
        if (n < 0) return {UsbStatusFromLibusb(n), 0};
        return {UsbStatus::Success, static_cast<std::uint32_t>(n)};
    }

    TransferResult Bulk(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length) override {
        if (gone_) return {UsbStatus::NoDevice, 0};
        int moved = 0;
        const int rc = libusb_bulk_transfer(handle_, endpoint, data, static_cast<int>(length),
                                            &moved, timeoutMs_);
        // The count is passed on even with an error, since a transfer may time out after moving
        // part of its data: 512 of 4096 bytes gives Timeout with 512.
        return {UsbStatusFromLibusb(rc), static_cast<std::uint32_t>(moved)};
    }

    // Value 0 only releases the interface. Any other value is set if the device is not using it
    // already, then the interface is claimed unless Claim did so on arrival.
    UsbStatus SetConfiguration(std::uint8_t value) override {
        if (gone_) return UsbStatus::NoDevice;
        if (value == 0) {
            // Unconfigured: give the interface back; the device keeps its configuration.
            if (claimed_) libusb_release_interface(handle_, kInterface);
            claimed_ = false;
            return UsbStatus::Success;
        }
        int current = 0;
        // Setting the configuration already in use would make libusb do a light reset of the
        // device, so an equal value is skipped. If the current value cannot be read, the
        // configuration is left alone and only the claim is made.
        if (libusb_get_configuration(handle_, &current) == LIBUSB_SUCCESS && current != value) {
            const int rc = libusb_set_configuration(handle_, value);
            if (rc != LIBUSB_SUCCESS) return UsbStatusFromLibusb(rc);
        }
        if (!claimed_) {
            const int rc = libusb_claim_interface(handle_, kInterface);
            if (rc != LIBUSB_SUCCESS) return UsbStatusFromLibusb(rc);
            claimed_ = true;
        }
        return UsbStatus::Success;
    }

    UsbStatus ClearHalt(std::uint8_t endpoint) override {
        if (gone_) return UsbStatus::NoDevice;
        return UsbStatusFromLibusb(libusb_clear_halt(handle_, endpoint));
    }

    UsbStatus ResetPort() override {
        if (gone_) return UsbStatus::NoDevice;
        // When the reset makes the device enumerate anew, libusb answers LIBUSB_ERROR_NOT_FOUND,
        // which the bus sees as NoDevice.
        return UsbStatusFromLibusb(libusb_reset_device(handle_));
    }

    std::string InstanceId() const override { return instanceId_; }

    // Claims the interface at once so a busy device is reported when it arrives.
    int Claim() {
        // Must come before the device is handed to the bus; on failure claimed_ stays false, so
        // the destructor does not release an interface it never had.
        const int rc = libusb_claim_interface(handle_, kInterface);
        if (rc == LIBUSB_SUCCESS) claimed_ = true;
        return rc;
    }

  private:
    libusb_device_handle* handle_;
    libusb_device* device_;
    const std::string instanceId_;
    const unsigned int timeoutMs_;
    bool claimed_ = false;
    std::atomic<bool> gone_{false};
};

}  // namespace

class LibusbBackend::Impl {
  public:
    Impl(UsbBusSink& sink, LibusbOptions options) : sink_(sink), options_(std::move(options)) {}

    ~Impl() {
        // A null context means Start was not called or failed in libusb_init, so there are no
        // threads or devices to clean up.
        if (context_ == nullptr) return;
        // Deregistered first, so that no new events are queued while the threads are being
        // stopped.
        if (hotplug_) libusb_hotplug_deregister_callback(context_, hotplugHandle_);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (dispatcher_.joinable()) dispatcher_.join();
        // The event thread looks at stopping_ between rounds of at most about 100 ms, so this join
        // can take that long.
        if (eventThread_.joinable()) eventThread_.join();
        // Both threads have ended, so open_ and events_ can be used without the lock from here on.
        for (auto& device : open_) sink_.DeviceLeft(device);
        open_.clear();
        // The dispatcher may stop with events still queued; each holds a device reference that has
        // to be dropped before libusb_exit.
        for (auto& event : events_) libusb_unref_device(event.device);
        libusb_exit(context_);
    }

    bool Start() {
        const int rc = libusb_init(&context_);
        if (rc != LIBUSB_SUCCESS) {
            // Keeps the destructor from cleaning up a context that was never made.
            context_ = nullptr;
            Message(std::string("USB camera: libusb cannot start: ") + libusb_error_name(rc));
            return false;
        }
        dispatcher_ = std::thread([this] { Dispatch(); });
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            // LIBUSB_HOTPLUG_ENUMERATE calls the callback for cameras already plugged in during
            // this registration, so they are queued before Settle below.
            const int hrc = libusb_hotplug_register_callback(
                context_,
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                  LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                LIBUSB_HOTPLUG_ENUMERATE, options_.vendorId, options_.productId,
                LIBUSB_HOTPLUG_MATCH_ANY, &Impl::OnHotplug, this, &hotplugHandle_);
            hotplug_ = hrc == LIBUSB_SUCCESS;
        }
        // Used when hotplug is not offered or its registration failed.
        if (!hotplug_) Scan();
        eventThread_ = std::thread([this] { HandleEvents(); });
        // Waits for the dispatcher to open what was queued; counting earlier would find no camera
        // even with one plugged in.
        Settle();
        if (OpenCount() == 0) {
            char text[128];
            std::snprintf(text, sizeof text,
                          "USB camera: no camera with USB id %04x:%04x is connected",
                          options_.vendorId, options_.productId);
            Message(text);
        }
        // Having no camera is not a failure: with hotplug, one plugged in later is still picked
        // up.
        return true;
    }

    void Settle() {
        std::unique_lock lock(mutex_);
        // An empty queue is not enough, because the last event may have been taken out and still
        // be in progress; busy_ covers that time.
        settled_.wait(lock, [this] { return events_.empty() && !busy_; });
    }

    int OpenCount() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(open_.size());
    }

  private:
    struct Event {
        libusb_device* device;  // referenced while queued
        bool arrived;
    };

    static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* device,
                                     libusb_hotplug_event event, void* user) {
        // Only queue here: opening and reporting happen on the dispatcher thread.
        static_cast<Impl*>(user)->Post(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
        return 0;
    }

    void Post(libusb_device* device, bool arrived) {
        // libusb may drop its own reference after the callback returns or the list is freed. This
        // one keeps the device valid until the dispatcher or the destructor releases it.
        libusb_ref_device(device);
        {
            std::lock_guard lock(mutex_);
            events_.push_back({device, arrived});
        }
        wake_.notify_all();
    }

    void Scan() {
        libusb_device** list = nullptr;
        // A negative count is an error: the loop is skipped and there is no list to free.
        const ssize_t count = libusb_get_device_list(context_, &list);
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor dd{};
            if (libusb_get_device_descriptor(list[i], &dd) == LIBUSB_SUCCESS &&
                dd.idVendor == options_.vendorId && dd.idProduct == options_.productId)
                Post(list[i], true);
        }
        // The 1 drops the list's reference to each device; those queued keep the one taken by
        // Post.
        if (count >= 0) libusb_free_device_list(list, 1);
    }

    void HandleEvents() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            // 100000 microseconds, a tenth of a second, bounds how long the thread can go without
            // looking at stopping_.
            timeval tv{0, 100000};
            libusb_handle_events_timeout_completed(context_, &tv, nullptr);
        }
    }

    void Dispatch() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Reached with the lock held, at the start and after each event, when busy_ is false
            // again; Settle checks its condition anew each time.
            settled_.notify_all();
            wake_.wait(lock, [this] { return stopping_ || !events_.empty(); });
            if (stopping_) return;
            Event event = events_.front();
            events_.pop_front();
            // Set under the same lock as the removal from the queue, so Settle cannot see an empty
            // queue with busy_ still false.
            busy_ = true;
            // Opening a device and reporting it can take long and may lead to calls that need the
            // lock.
            lock.unlock();
            if (event.arrived) {
                Arrive(event.device);
            } else {
                Leave(event.device);
            }
            libusb_unref_device(event.device);
            lock.lock();
            busy_ = false;
        }
    }

    void Arrive(libusb_device* device) {
        // A device already open is ignored, so a repeated arrival does no harm. Reading open_
        // without the lock works because, while the dispatcher runs, only this thread changes it.
        for (auto& open : open_)
            if (open->Device() == device) return;
        libusb_device_handle* handle = nullptr;
        const int rc = libusb_open(device, &handle);
        const int bus = libusb_get_bus_number(device);
        const int address = libusb_get_device_address(device);
        char where[64];
        std::snprintf(where, sizeof where, "%03d/%03d", bus, address);
        if (rc != LIBUSB_SUCCESS) {
            if (rc == LIBUSB_ERROR_ACCESS) {
                Message(std::string("USB camera ") + where +
                        ": no permission to open it; install the udev rule "
                        "60-lumacrest-camera.rules and plug the camera in again");
            } else {
                Message(std::string("USB camera ") + where +
                        ": cannot open it: " + libusb_error_name(rc));
            }
            return;
        }
        // Lets libusb detach a kernel driver when the interface is claimed and attach it again on
        // release, so it has to precede Claim. Platforms without this feature return an error,
        // which is not needed here.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        char id[96];
        // For ids 1234 and abcd on bus 1, address 5, this gives USB\VID_1234&PID_ABCD\1&5. The bus
        // and address tell apart two cameras of the same model.
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\%d&%d", options_.vendorId,
                      options_.productId, bus, address);
        // This reference belongs to the LibusbDevice; the one held by the event is dropped by
        // Dispatch.
        libusb_ref_device(device);
        auto usbDevice =
            std::make_shared<LibusbDevice>(handle, device, id, options_.transferTimeoutMs);
        const int claim = usbDevice->Claim();
        if (claim != LIBUSB_SUCCESS) {
            Message(std::string("USB camera ") + where +
                    (claim == LIBUSB_ERROR_BUSY ? ": another program is using the camera; close it "
                                                  "and plug the camera in again"
                                                : std::string(": cannot claim its interface: ") +
                                                      libusb_error_name(claim)));
            // usbDevice is the only owner here, so returning closes the handle and drops the
            // reference.
            return;
        }
        {
            std::lock_guard lock(mutex_);
            open_.push_back(usbDevice);
        }
        sink_.DeviceArrived(usbDevice);
    }

    // A camera that could not be opened or claimed has no entry in open_, so its removal is
    // ignored. Comparing pointers is enough, because the open device's reference keeps its address
    // from being reused.
    void Leave(libusb_device* device) {
        std::shared_ptr<LibusbDevice> gone;
        {
            std::lock_guard lock(mutex_);
            for (auto it = open_.begin(); it != open_.end(); ++it) {
                if ((*it)->Device() == device) {
                    gone = *it;
                    open_.erase(it);
                    break;
                }
            }
        }
        if (!gone) return;
        // Marked before the bus is told, so that requests made during the removal fail at once.
        gone->MarkGone();
        sink_.DeviceLeft(gone);
    }

    // Called on the thread of Start and on the dispatcher thread, so onMessage has to cope with
    // both.
    void Message(const std::string& text) {
        if (options_.onMessage) {
            options_.onMessage(text);
        } else {
            std::cerr << text << '\n';
        }
    }

    UsbBusSink& sink_;
    LibusbOptions options_;
    libusb_context* context_ = nullptr;
    libusb_hotplug_callback_handle hotplugHandle_{};
    bool hotplug_ = false;
    // Guards events_, busy_, stopping_ and changes to open_ while the threads run.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable settled_;
    std::deque<Event> events_;
    bool busy_ = false;
    bool stopping_ = false;
    std::vector<std::shared_ptr<LibusbDevice>> open_;
    std::thread dispatcher_;
    std::thread eventThread_;
};

LibusbBackend::LibusbBackend(UsbBusSink& sink, LibusbOptions options)
    : impl_(std::make_unique<Impl>(sink, std::move(options))) {}
// Defined here because destroying impl_ needs the complete Impl.
LibusbBackend::~LibusbBackend() = default;
bool LibusbBackend::Start() {
    return impl_->Start();
}
void LibusbBackend::Settle() {
    impl_->Settle();
}
int LibusbBackend::OpenCount() const {
    return impl_->OpenCount();
}

}  // namespace lumacrest::usb
