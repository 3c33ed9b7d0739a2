/*
 * Talks to the camera through its Windows driver. No handle is kept: each operation searches for
 * the interface anew, opens it or a named file below it, makes its request and closes it again.
 * The searches and opens share devicePath_ as their working buffer, so calls on one object must
 * not overlap. Requests on the bare interface go through ControlOnInterface, while transfers, the
 * driver version and the download flag use OpenNamed.
 */
#include "camera/usb_camera_transport.h"

#include "camera_contract.h"

#include <setupapi.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using PathBuffer = char[UsbCameraTransport::kPathSize];

// The longest name ever appended to an interface path.
constexpr std::size_t kLongestName = sizeof(CAMERA_CONTROL_FILE) - 1;

// Device search: the first present camera interface that opens, with shared
// access. Its path is left in `path`; INVALID_HANDLE_VALUE when none opened.
HANDLE FindCamera(PathBuffer& path) {
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_CAMERA_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    HANDLE found = INVALID_HANDLE_VALUE;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_CAMERA_INTERFACE, index, &data)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
            continue;
        }
        DWORD required = 0;
        // This call has no buffer and is expected to fail; it only yields the size needed.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        // Never less than the structure itself, since cbSize is written into the buffer below.
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
            required = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(std::malloc(required));
        if (detail == nullptr) continue;
        // Windows wants the size of the fixed structure here, not of the allocated buffer, and
        // rejects the call otherwise.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) {
            std::free(detail);
            continue;
        }
        const char* devicePath = reinterpret_cast<const char*>(detail) +
                                 offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        // A path with no room left for "\" and a name cannot be used: skip it
        // rather than cut it or overrun the buffer.
        const std::size_t length = strnlen(devicePath, required);
        // Counts the path, the backslash, the longest name and the closing zero. OpenNamed relies
        // on this room when it appends.
        if (length + 1 + kLongestName + 1 > sizeof path) {
            std::free(detail);
            continue;
        }
        std::memcpy(path, devicePath, length);
        path[length] = '\0';
        std::free(detail);
        // An interface that does not open is passed over, and the next candidate overwrites path.
        found = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
        if (found != INVALID_HANDLE_VALUE) break;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// Opens "<interface path>\<name>" without sharing.
HANDLE OpenNamed(PathBuffer& path, const char* name) {
    // The search handle serves only to find the path; it is closed before the named file is
    // opened.
    HANDLE search = FindCamera(path);
    if (search == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    CloseHandle(search);
    // Appends in place, so path then holds the full name until the next search writes a bare
    // interface path again.
    const std::size_t length = std::strlen(path);
    std::snprintf(path + length, sizeof path - length, "\\%s", name);
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The system's code for a call that failed; never 0, which would read as success.
int LastErrorOfFailure() {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? static_cast<int>(error) : static_cast<int>(ERROR_GEN_FAILURE);
}

}  // namespace

UsbCameraTransport::UsbCameraTransport() : readPipeName_{}, writePipeName_{}, devicePath_{} {
    // Copies one byte less than the array holds; the arrays were zeroed above, so the names stay
    // terminated.
    std::strncpy(readPipeName_, CAMERA_PIPE_READ, sizeof readPipeName_ - 1);
    std::strncpy(writePipeName_, CAMERA_PIPE_WRITE, sizeof writePipeName_ - 1);
}

UsbCameraTransport::~UsbCameraTransport() = default;

int UsbCameraTransport::Transfer(void* buffer, std::uint32_t length, std::uint8_t direction,
                                 std::uint32_t* count_out) {
    // 0 reads from the camera, any other value writes to it.
    const char* name = direction == 0 ? readPipeName_ : writePipeName_;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Four tries with a pause after each failed one: without a camera, the call waits about a
    // second before it returns -3.
    for (int attempt = 0; attempt < 4; ++attempt) {
        pipe = OpenNamed(devicePath_, name);
        if (pipe != INVALID_HANDLE_VALUE) break;
        Sleep(250);
    }
    if (pipe == INVALID_HANDLE_VALUE) return -3;

    DWORD moved = 0;
    const BOOL ok = direction == 0 ? ReadFile(pipe, buffer, length, &moved, nullptr)
                                   : WriteFile(pipe, buffer, length, &moved, nullptr);
    // A count that differs from the request is an error of its own: 64 bytes moved of 512 asked
    // for give -5.
    int result = moved > length ? -4 : moved < length ? -5 : 0;
    // The system's code takes precedence over the count, and is read before CloseHandle can change
    // it.
    if (!ok) result = LastErrorOfFailure();
    CloseHandle(pipe);
    // Set after a short or failed transfer too, but not when the pipe never opened.
    if (count_out != nullptr) *count_out = moved;
    return result;
}

bool UsbCameraTransport::IsPresent() {
    // A successful search also leaves the bare interface path in devicePath_, where GetDevicePath
    // reads it.
    HANDLE device = FindCamera(devicePath_);
    if (device == INVALID_HANDLE_VALUE) return false;
    CloseHandle(device);
    return true;
}

int UsbCameraTransport::GetDevicePath(char* text_out, std::size_t size) {
    if (text_out == nullptr || size == 0) return 0;
    // Gives what the last search or open left in the buffer, without looking for the camera
    // itself. After OpenNamed that includes the appended name.
    const std::size_t length = strnlen(devicePath_, sizeof devicePath_);
    // Cut to leave room for the closing zero: a path of 10 characters in a buffer of 8 gives the
    // first 7.
    const std::size_t copied = length < size ? length : size - 1;
    std::memcpy(text_out, devicePath_, copied);
    text_out[copied] = '\0';
    return 0;
}

bool UsbCameraTransport::ControlOnInterface(std::uint32_t code, void* buffer, std::uint32_t inSize,
                                            std::uint32_t outSize) {
    HANDLE device = FindCamera(devicePath_);
    if (device == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    // One buffer serves both ways: the answer overwrites the request.
    const BOOL requested =
        DeviceIoControl(device, code, buffer, inSize, buffer, outSize, &returned, nullptr);
    const DWORD requestError = GetLastError();
    const BOOL closed = CloseHandle(device);
    // Report the request's own error when it failed, not what the close left behind.
    if (!requested) SetLastError(requestError);
    // A failed close counts as failure too, and then the last error is the one from the close.
    return requested && closed;
}

int UsbCameraTransport::GetConfigDescriptor(std::uint8_t* out) {
    // Received in a local buffer, so out is written only on success; it must hold
    // CAMERA_CONFIG_DESCRIPTOR_LENGTH bytes.
    std::uint8_t descriptor[CAMERA_CONFIG_DESCRIPTOR_LENGTH] = {};
    if (!ControlOnInterface(IOCTL_CAMERA_GET_CONFIG_DESCRIPTOR, descriptor, sizeof descriptor,
                            sizeof descriptor))
        return LastErrorOfFailure();
    std::memcpy(out, descriptor, sizeof descriptor);
    return 0;
}

int UsbCameraTransport::GetDeviceDescriptor(std::uint8_t* out) {
    // As for the configuration descriptor, out stays untouched on failure; it must hold
    // CAMERA_DEVICE_DESCRIPTOR_LENGTH bytes.
    std::uint8_t descriptor[CAMERA_DEVICE_DESCRIPTOR_LENGTH] = {};
    if (!ControlOnInterface(IOCTL_CAMERA_GET_DEVICE_DESCRIPTOR, descriptor, sizeof descriptor,
                            sizeof descriptor))
        return LastErrorOfFailure();
    std::memcpy(out, descriptor, sizeof descriptor);
    return 0;
}

int UsbCameraTransport::GetEndpointStatus(int endpoint) {
    // The endpoint number goes out low byte first, 0x81 as 0x81 0x00, and the status comes back in
    // the same two bytes.
    std::uint8_t status[2] = {static_cast<std::uint8_t>(endpoint & 0xFF),
                              static_cast<std::uint8_t>((endpoint >> 8) & 0xFF)};
    if (!ControlOnInterface(IOCTL_CAMERA_GET_ENDPOINT_STATUS, status, sizeof status, sizeof status))
        return -1;
    // Only the low byte is returned, so a status lies between 0 and 255 and cannot be mistaken for
    // -1.
    return status[0];
}

int UsbCameraTransport::ResetReadPipe() {
    // Endpoint 1 is the bulk OUT endpoint; its status only shows the camera answers.
    if (GetEndpointStatus(1) == -1) return 0;
    std::uint8_t selector = 1;  // not 0: the bulk IN pipe
    const bool reset =
        ControlOnInterface(IOCTL_CAMERA_RESET_PIPE, &selector, sizeof selector, sizeof selector);
    // Asked again because the reset counts only if the camera still answers afterwards.
    if (GetEndpointStatus(1) == -1) return 0;
    return reset ? 1 : 0;
}

int UsbCameraTransport::GetDriverVersion(char* text_out, std::size_t size) {
    HANDLE control = OpenNamed(devicePath_, CAMERA_CONTROL_FILE);
    if (control == INVALID_HANDLE_VALUE) return -3;
    // Zeroed first: a driver that rejects the request reads as 0.0.0 [A].
    std::uint8_t raw[sizeof(DriverVersionInfo)] = {};
    DWORD returned = 0;
    DeviceIoControl(control, IOCTL_CAMERA_GET_DRIVER_VERSION, raw, sizeof raw, raw, sizeof raw,
                    &returned, nullptr);
    CloseHandle(control);
    // Puts four bytes together, lowest first, whatever the alignment of raw: 02 01 00 00 gives
    // 258.
    auto word = [&raw](int index) {
        const std::uint8_t* p = raw + 4 * index;
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    };
    // Without a text buffer the call still returns 0, which then tells only that the control file
    // opened.
    if (text_out != nullptr && size > 0) {
        std::snprintf(text_out, size, "%d.%d.%d [%c]", static_cast<int>(word(0)),
                      static_cast<int>(word(1)), static_cast<int>(word(2)),
                      DriverStageLetter(word(3)));
    }
    return 0;
}

int UsbCameraTransport::SetDownloadActive(std::uint8_t flag) {
    HANDLE control = OpenNamed(devicePath_, CAMERA_CONTROL_FILE);
    // The only failure reported: the control file did not open.
    if (control == INVALID_HANDLE_VALUE) return -3;
    // flag is this function's own copy, so what the driver writes back never reaches the caller.
    DWORD returned = 0;
    // The driver may refuse the flag; nothing depends on its answer.
    DeviceIoControl(control, IOCTL_CAMERA_SET_DOWNLOAD_ACTIVE, &flag, 1, &flag, 1, &returned,
                    nullptr);
    CloseHandle(control);
    return 0;
}
