// The camera transport over the camera driver: finds the camera by its device
// interface, opens a named handle below it for every single read, write or
// control request, and closes it again. It holds no handle between calls.
#pragma once

#include "camera/camera_transport.h"

#include <cstddef>
#include <cstdint>

class UsbCameraTransport : public CameraTransport {
  public:
    UsbCameraTransport();
    ~UsbCameraTransport() override;

    int Transfer(void* buffer, std::uint32_t length, std::uint8_t direction,
                 std::uint32_t* count_out) override;
    bool IsPresent() override;
    int GetDevicePath(char* text_out, std::size_t size) override;
    int GetConfigDescriptor(std::uint8_t* out) override;
    int GetDeviceDescriptor(std::uint8_t* out) override;
    int GetEndpointStatus(int endpoint) override;
    int ResetReadPipe() override;
    int GetDriverVersion(char* text_out, std::size_t size) override;
    int SetDownloadActive(std::uint8_t flag) override;

    static constexpr std::size_t kPathSize = 256;

  private:
    // Sends one control request on the interface handle; true when both the
    // request and the close succeeded.
    bool ControlOnInterface(std::uint32_t code, void* buffer, std::uint32_t inSize,
                            std::uint32_t outSize);

    char readPipeName_[32];
    char writePipeName_[32];
    // The interface path of the last device found, with "\" and a name appended
    // while a pipe or control handle is being opened.
    char devicePath_[kPathSize];
};
