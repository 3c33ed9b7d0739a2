// The seam between the user-mode calls in this folder and the kernel that serves
// them. On Windows the system does this; here the in-process host installs a
// KernelPort that resolves interface paths to device objects and sends IRPs.
// Statuses are NTSTATUS values; the Win32 calls turn them into system error codes.
#pragma once

#include <guiddef.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumacrest::win32 {

using NtStatus = std::int32_t;

struct IoResult {
    NtStatus status = 0;
    std::uint32_t information = 0;  // bytes moved or returned
};

// One open file object on a device (what a handle refers to).
class KernelFile {
  public:
    virtual ~KernelFile() = default;
    // Direct I/O: the kernel describes `buffer` with an MDL for the driver.
    virtual IoResult Read(void* buffer, std::uint32_t length) = 0;
    virtual IoResult Write(const void* buffer, std::uint32_t length) = 0;
    // Buffered I/O: one system buffer of max(in, out) bytes carries both directions.
    virtual IoResult Control(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                             std::uint32_t outLength) = 0;
    // Sends cleanup and close; the file object is gone afterwards.
    virtual NtStatus Close() = 0;
};

enum class DeviceChange { Arrival, RemoveComplete };

using DeviceChangeCallback = std::function<void(DeviceChange, const std::string& path)>;

class KernelPort {
  public:
    virtual ~KernelPort() = default;
    // Symbolic link names of the enabled interfaces of a class, in registration order.
    virtual std::vector<std::string> EnabledInterfaces(const GUID& interfaceClass) = 0;
    // Opens `path`: an interface path, optionally followed by "\" and a file name
    // that the create request carries to the driver.
    virtual NtStatus Open(const std::string& path, std::uint32_t desiredAccess,
                          std::uint32_t shareMode, std::unique_ptr<KernelFile>& file) = 0;
    // Calls `callback` when an interface of the class is enabled or disabled until
    // Unwatch(cookie). Returns 0 when the port cannot watch.
    virtual std::uint64_t Watch(const GUID& interfaceClass, DeviceChangeCallback callback) = 0;
    virtual void Unwatch(std::uint64_t cookie) = 0;
};

// Installs the port that serves every later call (nullptr: no kernel, no devices).
// Calls already running keep the port they started with.
void InstallKernelPort(std::shared_ptr<KernelPort> port);
std::shared_ptr<KernelPort> InstalledKernelPort();

// Maps an NTSTATUS to the system error code GetLastError reports for it.
std::uint32_t Win32ErrorFromNtStatus(NtStatus status);

}  // namespace lumacrest::win32
