// Hostile control requests through the whole path: DeviceIoControl with the
// camera's codes and any others, in and out lengths from none to large (with and
// without buffers), and any contents, into camlink on the simulated camera. The
// driver must stay inside the buffers it is given and the kernel verifier silent.
//
// Input: [0] code selector, [1..4] a code of its own, [5..6] input length,
// [7..8] output length, [9] buffer flags, then the input bytes.
#include <setupapi.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera/usb_camera_transport.h"
#include "camera_contract.h"
#include "platform/usb/camera_host.h"
#include "platform/wdm/host.h"
#include "platform/wdm/verifier.h"

namespace {

constexpr std::uint32_t kCameraCodes[] = {IOCTL_CAMERA_GET_CONFIG_DESCRIPTOR,
                                          IOCTL_CAMERA_RESET_PORT,
                                          IOCTL_CAMERA_RESET_PIPE,
                                          IOCTL_CAMERA_VENDOR_REQUEST,
                                          IOCTL_CAMERA_SET_DOWNLOAD_ACTIVE,
                                          IOCTL_CAMERA_RESERVED,
                                          IOCTL_CAMERA_GET_DRIVER_VERSION,
                                          IOCTL_CAMERA_GET_ENDPOINT_STATUS,
                                          IOCTL_CAMERA_GET_DEVICE_DESCRIPTOR};
constexpr std::size_t kCodeCount = sizeof kCameraCodes / sizeof kCameraCodes[0];
constexpr std::size_t kHeader = 10;
// Lengths beyond this are cut to it, keeping each input quick.
constexpr std::uint32_t kMaxLength = 0x2000;

lumacrest::usb::CameraHost* host = nullptr;
HANDLE device = INVALID_HANDLE_VALUE;

void Fail(const std::string& what) {
    std::fprintf(stderr, "control_code_fuzz: %s\n", what.c_str());
    std::abort();
}

// Opens the control file of the first camera; a reset may have taken the old one away.
bool OpenDevice() {
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
    host->Settle();
    UsbCameraTransport transport;
    if (!transport.IsPresent()) return false;
    char path[UsbCameraTransport::kPathSize];
    if (transport.GetDevicePath(path, sizeof path) != 0) return false;
    const std::string name = std::string(path) + "\\" + CAMERA_CONTROL_FILE;
    device = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    return device != INVALID_HANDLE_VALUE;
}

void CheckVerifier() {
    for (const std::string& violation : wdmverifier::TakeViolations()) Fail(violation);
}

std::uint32_t Code(const std::uint8_t* h) {
    const std::uint32_t own =
        static_cast<std::uint32_t>(h[1] | (h[2] << 8) | (h[3] << 16)) | (std::uint32_t{h[4]} << 24);
    if (h[0] < 0x80) return kCameraCodes[h[0] % kCodeCount];
    // A camera code with other transfer-method and access bits.
    if (h[0] < 0xC0) return kCameraCodes[h[0] % kCodeCount] ^ (own & 0xC003);
    return own;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    wdmhost::SetDebugSink([](const std::string&) {});
    host = new lumacrest::usb::CameraHost;
    lumacrest::usb::CameraHostOptions options;
    std::string error;
    if (!host->Start(options, &error)) Fail("host did not start: " + error);
    if (!OpenDevice()) Fail("no camera to open");
    CheckVerifier();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeader) return 0;
    if (device == INVALID_HANDLE_VALUE && !OpenDevice()) Fail("the camera did not come back");
    const std::uint32_t code = Code(data);
    const std::uint32_t inLength = std::min<std::uint32_t>(data[5] | (data[6] << 8), kMaxLength);
    const std::uint32_t outLength = std::min<std::uint32_t>(data[7] | (data[8] << 8), kMaxLength);
    const std::uint8_t flags = data[9];

    // Buffers exactly as long as the caller says, so a write past them is caught.
    std::vector<std::uint8_t> in(inLength);
    std::copy_n(data + kHeader, std::min<std::size_t>(inLength, size - kHeader), in.begin());
    std::vector<std::uint8_t> out(outLength, 0xA5);
    void* inBuffer = (flags & 1) ? nullptr : (inLength ? in.data() : nullptr);
    void* outBuffer = (flags & 2) ? nullptr : (outLength ? out.data() : nullptr);
    if (flags & 4) {
        // One buffer for both ways, as callers of the buffered method often do.
        in.resize(std::max(inLength, outLength));
        inBuffer = outBuffer = in.data();
    }
    DWORD returned = 0xFFFFFFFF;
    const BOOL ok =
        DeviceIoControl(device, code, inBuffer, inLength, outBuffer, outLength, &returned, nullptr);
    if (ok && returned > outLength) Fail("more bytes returned than the output holds");
    if (!ok && GetLastError() == ERROR_INVALID_HANDLE) OpenDevice();
    if (code == IOCTL_CAMERA_RESET_PORT) OpenDevice();
    CheckVerifier();
    return 0;
}
