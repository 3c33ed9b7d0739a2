// Device-change notifications: RegisterDeviceNotificationA over the kernel
// port's interface watch, and DeviceInterfaceWatch on top of it.
#include "platform/win32/device_change.h"

#include "platform/win32/handle_table.h"
#include "platform/win32/kernel_port.h"

#include <cstring>
#include <vector>

namespace lumacrest::win32 {
namespace {

// Keeps the port together with the cookie that port issued, so that unregistering goes to the same
// port even if another one has been installed since.
class Registration : public HandleObject {
  public:
    std::shared_ptr<KernelPort> port;
    std::uint64_t cookie = 0;
};

// Builds the variable-length broadcast in a local buffer, so the recipient must copy whatever it
// needs after the call. With dbcc_name at offset 28, a path of 10 characters takes 28 + 10 + 1 =
// 39 bytes.
void Deliver(DeviceChangeRecipient* recipient, const GUID& interfaceClass, DeviceChange change,
             const std::string& path) {
    // The broadcast carries the path after the fixed part, as the system sends it.
    std::vector<char> storage(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() +
                              1);
    DEV_BROADCAST_DEVICEINTERFACE_A header{};
    header.dbcc_size = static_cast<DWORD>(storage.size());
    header.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    header.dbcc_classguid = interfaceClass;
    // Only the fixed part is copied: padding makes the whole structure larger than the 29 bytes
    // that an empty path would allocate.
    std::memcpy(storage.data(), &header, offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name));
    // The extra byte is the terminating null, which OnDeviceChange relies on when it reads the
    // name as a C string.
    std::memcpy(storage.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name), path.c_str(),
                path.size() + 1);
    const WPARAM event =
        change == DeviceChange::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    recipient->OnDeviceChange(event, reinterpret_cast<const DEV_BROADCAST_HDR*>(storage.data()));
}

}  // namespace

// onChange_ is set before the registration is made, because a notification may arrive on another
// thread as soon as the port is watching.
DeviceInterfaceWatch::DeviceInterfaceWatch(const GUID& interfaceClass, Callback onChange)
    : onChange_(std::move(onChange)) {
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interfaceClass;
    // The cast must name the base class: the pointer travels as a void* and is cast back to
    // DeviceChangeRecipient* on the other side.
    notify_ = RegisterDeviceNotificationA(static_cast<DeviceChangeRecipient*>(this), &filter,
                                          DEVICE_NOTIFY_WINDOW_HANDLE);
}

DeviceInterfaceWatch::~DeviceInterfaceWatch() {
    if (notify_) UnregisterDeviceNotification(notify_);
}

void DeviceInterfaceWatch::OnDeviceChange(WPARAM event, const DEV_BROADCAST_HDR* header) {
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return;
    const char* name = reinterpret_cast<const char*>(header) +
                       offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    if (onChange_) onChange_(event, name);
}

}  // namespace lumacrest::win32

using namespace lumacrest::win32;

HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter,
                                              DWORD Flags) {
    auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(NotificationFilter);
    // The size test stops at dbcc_name, since a filter selects by class and its name is not read.
    if (hRecipient == nullptr || filter == nullptr || Flags != DEVICE_NOTIFY_WINDOW_HANDLE ||
        filter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        filter->dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto port = InstalledKernelPort();
    if (!port) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto* recipient = static_cast<DeviceChangeRecipient*>(hRecipient);
    // Copied because the filter belongs to the caller and may be gone by the time the callback
    // runs.
    const GUID interfaceClass = filter->dbcc_classguid;
    auto registration = std::make_shared<Registration>();
    registration->port = port;
    // The callback holds a bare recipient pointer, so the recipient must stay alive until it is
    // unregistered.
    registration->cookie = port->Watch(
        interfaceClass, [recipient, interfaceClass](DeviceChange change, const std::string& path) {
            Deliver(recipient, interfaceClass, change, path);
        });
    if (registration->cookie == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return HandleTable::Instance().Add(registration);
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    auto& table = HandleTable::Instance();
    // The typed lookup comes before Remove, so a handle of another kind is refused and stays in
    // the table.
    auto registration = table.Find<Registration>(Handle);
    if (!registration) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    table.Remove(Handle);
    registration->port->Unwatch(registration->cookie);
    return TRUE;
}
