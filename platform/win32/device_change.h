// Receiving device-change notifications for a device interface class.
//
// A DeviceChangeRecipient plays the part of the window that Windows sends
// WM_DEVICECHANGE to: register it with RegisterDeviceNotificationA (dbt.h), or
// use DeviceInterfaceWatch, which registers and unregisters for its owner.
// OnDeviceChange runs on the thread where the device arrived or left, one
// notification at a time and in the order they happened; a GUI recipient hands
// them to its main thread.
#pragma once

#include <dbt.h>

#include <functional>
#include <string>

namespace lumacrest::win32 {

class DeviceChangeRecipient {
  public:
    virtual ~DeviceChangeRecipient() = default;
    // event: DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE; header: a
    // DEV_BROADCAST_DEVICEINTERFACE_A naming the interface, valid during the call.
    virtual void OnDeviceChange(WPARAM event, const DEV_BROADCAST_HDR* header) = 0;
};

// Watches one interface class while it lives and calls `onChange` with the event
// and the interface path.
class DeviceInterfaceWatch : private DeviceChangeRecipient {
  public:
    using Callback = std::function<void(WPARAM event, const std::string& path)>;

    DeviceInterfaceWatch(const GUID& interfaceClass, Callback onChange);
    ~DeviceInterfaceWatch() override;
    DeviceInterfaceWatch(const DeviceInterfaceWatch&) = delete;
    DeviceInterfaceWatch& operator=(const DeviceInterfaceWatch&) = delete;

    // False when the registration failed (no kernel installed).
    bool Registered() const { return notify_ != nullptr; }

  private:
    void OnDeviceChange(WPARAM event, const DEV_BROADCAST_HDR* header) override;

    Callback onChange_;
    HDEVNOTIFY notify_ = nullptr;
};

}  // namespace lumacrest::win32
