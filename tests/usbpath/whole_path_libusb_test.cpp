// The whole path with a real libusb below the bus: the host started for
// "usb:1209:0001" finds the emulated camera (emulated_usb_camera.h), camlink
// starts on it, and the transport's requests reach its pipes. Runs under
// umockdev-wrapper, with the kernel verifier on.
#include "camera/usb_camera_transport.h"
#include "platform/usb/camera_host.h"
#include "tests/usbpath/emulated_usb_camera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

TEST(WholePathOverLibusb, TheCameraStartsAndItsPipesCarryTheTransfers) {
    emulated::UmockdevCamera emulator;
    ASSERT_TRUE(emulator.Ready()) << "run under umockdev-wrapper";
    lumacrest::usb::CameraHostOptions options;
    std::string error;
    ASSERT_TRUE(lumacrest::usb::ParseCameraSelection("usb:1209:0001", options.selection, &error));
    std::vector<std::string> messages;
    options.onMessage = [&](const std::string& text) { messages.push_back(text); };
    lumacrest::usb::CameraHost host;
    ASSERT_TRUE(host.Start(options, &error)) << error;

    UsbCameraTransport transport;
    ASSERT_TRUE(transport.IsPresent());
    char version[40];
    EXPECT_EQ(transport.GetDriverVersion(version, sizeof version), 0);
    EXPECT_STREQ(version, "3.0.1 [P]");
    std::uint8_t device[18];
    ASSERT_EQ(transport.GetDeviceDescriptor(device), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(device, device + 18), emulator.camera.descriptors.device);

    // The emulated camera sends back what it received: a 16-byte command and a
    // 0x8000-byte read in eight bulk segments, the first one short.
    std::uint8_t command[16] = {0x12, 1, 2, 3};
    EXPECT_EQ(transport.Transfer(command, 16, 1, nullptr), 0);
    std::vector<std::uint8_t> reply(0x8000);
    std::uint32_t count = 0;
    EXPECT_EQ(transport.Transfer(reply.data(), 0x8000, 0, &count), -5);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(reply[3], 3);
    {
        std::lock_guard lock(emulator.camera.mutex);
        std::vector<std::string> bulk;
        for (const auto& r : emulator.camera.requests)
            if (r.rfind("bulk", 0) == 0) bulk.push_back(r);
        std::vector<std::string> expected = {"bulk-out 16"};
        for (int i = 0; i < 8; ++i) expected.push_back("bulk-in 4096");
        EXPECT_EQ(bulk, expected);
    }
    EXPECT_TRUE(messages.empty());

    emulator.Unplug();
    for (int i = 0; i < 300 && transport.IsPresent(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(transport.IsPresent());
    host.Stop();
}
