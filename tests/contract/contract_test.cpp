/*
 * Pins the binary interface between the driver and its callers: control codes, interface GUID,
 * version and request layout. The expected values are written out as literals, so an edit to the
 * shared header that would break an already built counterpart fails here.
 */
#include "camera_contract.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(CameraContract, ControlCodesAreBufferedUnknownDeviceFunctionsZeroToEight) {
    const struct {
        std::uint32_t code;
        std::uint32_t expected;
    } cases[] = {
        {IOCTL_CAMERA_GET_CONFIG_DESCRIPTOR, 0x220000},
        {IOCTL_CAMERA_RESET_PORT, 0x220004},
        {IOCTL_CAMERA_RESET_PIPE, 0x220008},
        {IOCTL_CAMERA_VENDOR_REQUEST, 0x22000C},
        {IOCTL_CAMERA_SET_DOWNLOAD_ACTIVE, 0x220010},
        {IOCTL_CAMERA_RESERVED, 0x220014},
        {IOCTL_CAMERA_GET_DRIVER_VERSION, 0x220018},
        {IOCTL_CAMERA_GET_ENDPOINT_STATUS, 0x22001C},
        {IOCTL_CAMERA_GET_DEVICE_DESCRIPTOR, 0x220020},
    };
    // A code is the device type 0x22 shifted left by 16 plus the function number shifted left by
    // 2; function 8 gives 0x220000 + 0x20 = 0x220020.
    for (const auto& c : cases) EXPECT_EQ(c.code, c.expected);
}

TEST(CameraContract, InterfaceGuidMatchesItsTextForm) {
    EXPECT_EQ(GUID_CAMERA_INTERFACE.Data1, 0x84BCE711u);
    EXPECT_EQ(GUID_CAMERA_INTERFACE.Data2, 0x83B4);
    EXPECT_EQ(GUID_CAMERA_INTERFACE.Data3, 0x4176);
    const std::uint8_t tail[8] = {0x96, 0xE7, 0xAB, 0x9E, 0xCD, 0x98, 0x01, 0xB6};
    EXPECT_EQ(std::memcmp(GUID_CAMERA_INTERFACE.Data4, tail, 8), 0);
}

TEST(CameraContract, StageLettersAndVersion) {
    EXPECT_EQ(DriverStageLetter(0), 'A');
    EXPECT_EQ(DriverStageLetter(1), 'B');
    EXPECT_EQ(DriverStageLetter(2), 'P');
    EXPECT_EQ(DriverStageLetter(7), 'E');
    EXPECT_EQ(CAMERA_DRIVER_VERSION.major, 3u);
    EXPECT_EQ(CAMERA_DRIVER_VERSION.build, 1u);
}

TEST(CameraContract, VendorRequestLayoutIsLittleEndianSevenBytes) {
    const std::uint8_t raw[7] = {0x40, 0x12, 0x34, 0x12, 0x78, 0x56, 1};
    VendorRequest r;
    // Copying raw bytes exposes padding or reordering: bytes 34 12 must read back as 0x1234.
    std::memcpy(&r, raw, sizeof r);
    EXPECT_EQ(r.request, 0x12);
    EXPECT_EQ(r.value, 0x1234);
    EXPECT_EQ(r.index, 0x5678);
    EXPECT_EQ(r.direction, 1);
}
