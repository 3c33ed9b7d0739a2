#include "platform/win32/kernel_port.h"

#include <mutex>

namespace lumacrest::win32 {

namespace {
std::mutex portMutex;
std::shared_ptr<KernelPort> installedPort;
}  // namespace

void InstallKernelPort(std::shared_ptr<KernelPort> port) {
    std::lock_guard lock(portMutex);
    installedPort = std::move(port);
}

std::shared_ptr<KernelPort> InstalledKernelPort() {
    std::lock_guard lock(portMutex);
    return installedPort;
}

std::uint32_t Win32ErrorFromNtStatus(NtStatus status) {
    // The codes the system reports for the statuses drivers and the I/O manager use.
    struct Pair {
        std::uint32_t nt;
        std::uint32_t win32;
    };
    static constexpr Pair table[] = {
        {0x00000000u, 0},     // STATUS_SUCCESS
        {0xC0000001u, 31},    // STATUS_UNSUCCESSFUL -> ERROR_GEN_FAILURE
        {0xC0000002u, 1},     // STATUS_NOT_IMPLEMENTED -> ERROR_INVALID_FUNCTION
        {0xC0000008u, 6},     // STATUS_INVALID_HANDLE
        {0xC000000Du, 87},    // STATUS_INVALID_PARAMETER
        {0xC000000Eu, 2},     // STATUS_NO_SUCH_DEVICE -> ERROR_FILE_NOT_FOUND
        {0xC0000010u, 1},     // STATUS_INVALID_DEVICE_REQUEST -> ERROR_INVALID_FUNCTION
        {0xC0000017u, 8},     // STATUS_NO_MEMORY -> ERROR_NOT_ENOUGH_MEMORY
        {0xC0000022u, 5},     // STATUS_ACCESS_DENIED
        {0xC0000023u, 122},   // STATUS_BUFFER_TOO_SMALL -> ERROR_INSUFFICIENT_BUFFER
        {0xC0000034u, 2},     // STATUS_OBJECT_NAME_NOT_FOUND -> ERROR_FILE_NOT_FOUND
        {0xC000003Au, 3},     // STATUS_OBJECT_PATH_NOT_FOUND
        {0xC0000043u, 32},    // STATUS_SHARING_VIOLATION
        {0xC0000056u, 5},     // STATUS_DELETE_PENDING -> ERROR_ACCESS_DENIED
        {0xC000009Au, 1450},  // STATUS_INSUFFICIENT_RESOURCES -> ERROR_NO_SYSTEM_RESOURCES
        {0xC000009Cu, 23},    // STATUS_DEVICE_DATA_ERROR -> ERROR_CRC
        {0xC000009Du, 21},    // STATUS_DEVICE_NOT_CONNECTED -> ERROR_NOT_READY
        {0xC00000B5u, 121},   // STATUS_IO_TIMEOUT -> ERROR_SEM_TIMEOUT
        {0xC00000BBu, 50},    // STATUS_NOT_SUPPORTED
        {0xC0000120u, 995},   // STATUS_CANCELLED -> ERROR_OPERATION_ABORTED
        {0xC0000185u, 1117},  // STATUS_IO_DEVICE_ERROR
        {0xC00002B6u, 55},    // STATUS_DEVICE_REMOVED -> ERROR_DEV_NOT_EXIST
        {0x80000011u, 170},   // STATUS_DEVICE_BUSY -> ERROR_BUSY
    };
    const auto value = static_cast<std::uint32_t>(status);
    for (const auto& pair : table) {
        if (pair.nt == value) return pair.win32;
    }
    // Other success and informational statuses are not errors.
    if ((value & 0xC0000000u) != 0xC0000000u && (value & 0x80000000u) == 0) return 0;
    return 317;  // ERROR_MR_MID_NOT_FOUND, as the system answers for an unmapped status
}

}  // namespace lumacrest::win32
