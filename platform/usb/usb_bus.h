// The USB bus below camlink. Every device a backend reports becomes a physical
// device object on the in-process kernel; its function driver is added and
// started as Plug and Play does it. The bus carries out the URBs sent to the
// physical device (descriptors, configuration, bulk and vendor transfers,
// status, pipe and port reset) against the backend's device. A device that
// leaves is surprise-removed, then removed once its last handle is closed.
#pragma once

#include "platform/usb/usb_device.h"

#include <wdm.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lumacrest::usb {

class UsbBus : public UsbBusSink {
  public:
    // `functionDriver`: the driver added to every device (loaded by the caller).
    explicit UsbBus(PDRIVER_OBJECT functionDriver);
    ~UsbBus() override;
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    void DeviceArrived(std::shared_ptr<UsbDevice> device) override;
    void DeviceLeft(const std::shared_ptr<UsbDevice>& device) override;

    // Removes every device still on the bus (as at shutdown).
    void RemoveAll();
    // The physical device object of a device on the bus, or NULL.
    PDEVICE_OBJECT PhysicalDevice(const std::string& instanceId);
    // Status of the last add-and-start of a device (STATUS_SUCCESS when it started).
    NTSTATUS LastStartStatus() const;

    class Port;  // one device on the bus: its PDO, pipes and transfer workers

  private:
    void Remove(std::shared_ptr<Port> port, bool surprise);

    PDRIVER_OBJECT driver_;
    mutable std::mutex mutex_;
    std::map<UsbDevice*, std::shared_ptr<Port>> ports_;
    NTSTATUS lastStartStatus_ = STATUS_SUCCESS;
};

}  // namespace lumacrest::usb
