// The contract between the application and the camera driver: the device
// interface class, the names opened below it, the control codes and the
// buffers they carry. camera/ (the transport) and drivers/camlink (the driver)
// both include this header; nothing else crosses between them.
#pragma once

#include <guiddef.h>

#include <cstddef>
#include <cstdint>

// {84BCE711-83B4-4176-96E7-AB9ECD9801B6}: one instance is registered per camera.
inline constexpr GUID GUID_CAMERA_INTERFACE = {
    0x84BCE711, 0x83B4, 0x4176, {0x96, 0xE7, 0xAB, 0x9E, 0xCD, 0x98, 0x01, 0xB6}};

// Names opened below the interface path. The driver ignores the name: every read
// goes to bulk IN 0x81 and every write to bulk OUT 0x01, whatever the handle.
inline constexpr char CAMERA_PIPE_READ[] = "PIPE00";
inline constexpr char CAMERA_PIPE_WRITE[] = "PIPE01";
inline constexpr char CAMERA_CONTROL_FILE[] = "usbfile001";

// Bulk endpoints of the camera's one interface.
inline constexpr std::uint8_t CAMERA_ENDPOINT_IN = 0x81;
inline constexpr std::uint8_t CAMERA_ENDPOINT_OUT = 0x01;

// Control codes are built as CTL_CODE(FILE_DEVICE_UNKNOWN, function,
// METHOD_BUFFERED, FILE_ANY_ACCESS): device type in bits 16..31, access in
// 14..15, function in 2..13, transfer method in 0..1.
inline constexpr std::uint32_t CAMERA_DEVICE_TYPE = 0x22;  // FILE_DEVICE_UNKNOWN
inline constexpr std::uint32_t CAMERA_METHOD_BUFFERED = 0;
inline constexpr std::uint32_t CAMERA_FILE_ANY_ACCESS = 0;

constexpr std::uint32_t CameraControlCode(std::uint32_t function) {
    return (CAMERA_DEVICE_TYPE << 16) | (CAMERA_FILE_ANY_ACCESS << 14) | (function << 2) |
           CAMERA_METHOD_BUFFERED;
}

inline constexpr std::uint32_t IOCTL_CAMERA_GET_CONFIG_DESCRIPTOR = CameraControlCode(0);
inline constexpr std::uint32_t IOCTL_CAMERA_RESET_PORT = CameraControlCode(1);
inline constexpr std::uint32_t IOCTL_CAMERA_RESET_PIPE = CameraControlCode(2);
inline constexpr std::uint32_t IOCTL_CAMERA_VENDOR_REQUEST = CameraControlCode(3);
inline constexpr std::uint32_t IOCTL_CAMERA_SET_DOWNLOAD_ACTIVE = CameraControlCode(4);
inline constexpr std::uint32_t IOCTL_CAMERA_RESERVED = CameraControlCode(5);
inline constexpr std::uint32_t IOCTL_CAMERA_GET_DRIVER_VERSION = CameraControlCode(6);
inline constexpr std::uint32_t IOCTL_CAMERA_GET_ENDPOINT_STATUS = CameraControlCode(7);
inline constexpr std::uint32_t IOCTL_CAMERA_GET_DEVICE_DESCRIPTOR = CameraControlCode(8);

// Output of IOCTL_CAMERA_GET_DRIVER_VERSION: four little-endian 32-bit words.
struct DriverVersionInfo {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t build;
    std::uint32_t stage;  // 0 'A', 1 'B', 2 'P', anything else 'E'
};
static_assert(sizeof(DriverVersionInfo) == 16);

// The version this driver serves: 3.0.1 [P].
inline constexpr DriverVersionInfo CAMERA_DRIVER_VERSION = {3, 0, 1, 2};

constexpr char DriverStageLetter(std::uint32_t stage) {
    return stage == 0 ? 'A' : stage == 1 ? 'B' : stage == 2 ? 'P' : 'E';
}

// Input of IOCTL_CAMERA_VENDOR_REQUEST: 7 bytes, 16-bit fields little-endian.
// The data stage uses the request's own buffer; its length is the output length.
#pragma pack(push, 1)
struct VendorRequest {
    std::uint8_t requestTypeBits;  // reserved bits of bmRequestType passed to the USB stack
    std::uint8_t request;          // bRequest
    std::uint16_t value;           // wValue
    std::uint16_t index;           // wIndex
    std::uint8_t direction;        // not 0: device-to-host; 0: host-to-device
};
#pragma pack(pop)
static_assert(sizeof(VendorRequest) == 7);
static_assert(offsetof(VendorRequest, value) == 2);
static_assert(offsetof(VendorRequest, index) == 4);
static_assert(offsetof(VendorRequest, direction) == 6);

// Lengths the driver checks (the descriptors' bLength as the camera reports them).
inline constexpr std::uint32_t CAMERA_CONFIG_DESCRIPTOR_LENGTH = 9;
inline constexpr std::uint32_t CAMERA_DEVICE_DESCRIPTOR_LENGTH = 18;
