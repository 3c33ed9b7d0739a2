// A real camera through libusb-1.0: found by vendor and product id, opened and
// its interface claimed when it arrives, reported to the bus on arrival and
// removal (hotplug where the platform offers it, else one scan at start).
#pragma once

#include "platform/usb/usb_device.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lumacrest::usb {

struct LibusbOptions {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // Milliseconds a bulk or control transfer may take before it fails.
    unsigned int transferTimeoutMs = 5000;
    // Where explanations go (camera not found, no permission, device busy);
    // without one they are written to standard error.
    std::function<void(const std::string&)> onMessage;
};

class LibusbBackend {
  public:
    LibusbBackend(UsbBusSink& sink, LibusbOptions options);
    ~LibusbBackend();
    LibusbBackend(const LibusbBackend&) = delete;
    LibusbBackend& operator=(const LibusbBackend&) = delete;

    // Initialises libusb, reports the matching cameras present now and starts
    // watching for arrivals and removals. False when libusb cannot run at all.
    bool Start();
    // Waits until every arrival and removal so far has reached the bus.
    void Settle();
    // Number of matching cameras opened and on the bus now.
    int OpenCount() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Turns a libusb error into the bus's status.
UsbStatus UsbStatusFromLibusb(int error);

}  // namespace lumacrest::usb
