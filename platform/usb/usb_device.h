// A USB device as the bus driver sees it: control transfers on the default
// pipe, bulk transfers, configuration, halt and port reset. Backends (the
// simulated camera, a real camera through libusb) implement it; the bus driver
// turns the URBs of the function driver above into these calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace lumacrest::usb {

enum class UsbStatus {
    Success,
    Stall,     // the device answered with a STALL handshake
    NoDevice,  // the device is no longer on the bus
    Timeout,
    Error,
};

struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
};

inline constexpr std::uint8_t kDirectionIn = 0x80;

struct TransferResult {
    UsbStatus status = UsbStatus::Success;
    std::uint32_t transferred = 0;
};

class UsbDevice {
  public:
    virtual ~UsbDevice() = default;

    // A control transfer on the default pipe; `data` holds setup.wLength bytes.
    virtual TransferResult Control(const SetupPacket& setup, std::uint8_t* data) = 0;
    // A bulk transfer; endpoint bit 7 gives the direction. A short IN transfer
    // ends at the device's short packet.
    virtual TransferResult Bulk(std::uint8_t endpoint, std::uint8_t* data,
                                std::uint32_t length) = 0;
    // Selects configuration `value` (0: unconfigured) and claims its interface.
    virtual UsbStatus SetConfiguration(std::uint8_t value) = 0;
    // Clears a halted endpoint (the reset-pipe request).
    virtual UsbStatus ClearHalt(std::uint8_t endpoint) = 0;
    virtual UsbStatus ResetPort() = 0;
    // A name unique on the bus, stable for the device's life (its instance id).
    virtual std::string InstanceId() const = 0;
};

// What a backend tells the bus: a device arrived, or left without warning.
class UsbBusSink {
  public:
    virtual ~UsbBusSink() = default;
    virtual void DeviceArrived(std::shared_ptr<UsbDevice> device) = 0;
    virtual void DeviceLeft(const std::shared_ptr<UsbDevice>& device) = 0;
};

// Standard requests and descriptor types the backends answer or pass on.
inline constexpr std::uint8_t kRequestGetStatus = 0x00;
inline constexpr std::uint8_t kRequestClearFeature = 0x01;
inline constexpr std::uint8_t kRequestGetDescriptor = 0x06;
inline constexpr std::uint8_t kRequestSetConfiguration = 0x09;
inline constexpr std::uint8_t kDescriptorDevice = 1;
inline constexpr std::uint8_t kDescriptorConfiguration = 2;
inline constexpr std::uint8_t kDescriptorString = 3;

}  // namespace lumacrest::usb
