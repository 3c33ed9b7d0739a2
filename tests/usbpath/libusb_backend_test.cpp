// The libusb backend against an emulated camera (emulated_usb_camera.h): an
// unmodified libusb enumerates, opens, claims and moves data. Runs under
// umockdev-wrapper.
#include "platform/usb/libusb_backend.h"
#include "tests/usbpath/emulated_usb_camera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace lumacrest::usb;

namespace {

// Runs the libusb backend against the emulated camera and compares what reaches the bus side with
// what the emulator holds. The recorder stands in for the bus and keeps the devices and counts the
// backend reports; the fixture owns the emulator, the recorder and the collected messages. Each
// test creates its backend after the fixture has plugged the camera in, and as a local object, so
// the backend is gone before the state its callbacks write to.
class Recorder : public UsbBusSink {
  public:
    void DeviceArrived(std::shared_ptr<UsbDevice> device) override {
        std::lock_guard lock(mutex);
        devices.push_back(device);
        ++arrivals;
    }
    void DeviceLeft(const std::shared_ptr<UsbDevice>& device) override {
        std::lock_guard lock(mutex);
        std::erase(devices, device);
        ++removals;
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<UsbDevice>> devices;
    int arrivals = 0;
    int removals = 0;
};

class LibusbOverUmockdev : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(emulator.Ready()) << "run under umockdev-wrapper"; }

    // The ids select which camera the backend looks for; the emulated one is 1209:0001. Messages
    // are stored under the recorder's mutex, so one lock covers what both callbacks collect.
    LibusbOptions Options(std::uint16_t vendor, std::uint16_t product) {
        LibusbOptions options;
        options.vendorId = vendor;
        options.productId = product;
        options.transferTimeoutMs = 2000;
        options.onMessage = [this](const std::string& text) {
            std::lock_guard lock(recorder.mutex);
            messages.push_back(text);
        };
        return options;
    }

    emulated::UmockdevCamera emulator;
    // Bound to a member of emulator, so emulator has to be declared before it.
    emulated::EmulatedCamera& camera = emulator.camera;
    Recorder recorder;
    std::vector<std::string> messages;
};

}  // namespace

TEST_F(LibusbOverUmockdev, OpensTheCameraAndMovesControlAndBulkData) {
    LibusbBackend backend(recorder, Options(0x1209, 0x0001));
    ASSERT_TRUE(backend.Start());
    ASSERT_EQ(backend.OpenCount(), 1);
    ASSERT_EQ(recorder.devices.size(), 1u);
    UsbDevice& device = *recorder.devices[0];
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the id is left open.
    EXPECT_EQ(device.InstanceId().rfind("USB\\VID_1209&PID_0001\\", 0), 0u);

    std::uint8_t descriptor[18] = {};
    const TransferResult got =
        device.Control({kDirectionIn, kRequestGetDescriptor, 0x0100, 0, 18}, descriptor);
    EXPECT_EQ(got.status, UsbStatus::Success);
    EXPECT_EQ(got.transferred, 18u);
    EXPECT_EQ(std::vector<std::uint8_t>(descriptor, descriptor + 18), camera.descriptors.device);

    EXPECT_EQ(device.SetConfiguration(1), UsbStatus::Success);
    std::uint8_t command[16];
    for (int i = 0; i < 16; ++i) command[i] = static_cast<std::uint8_t>(0xC0 + i);
    TransferResult out = device.Bulk(0x01, command, sizeof command);
    EXPECT_EQ(out.status, UsbStatus::Success);
    EXPECT_EQ(out.transferred, 16u);
    std::vector<std::uint8_t> reply(4096);
    TransferResult in = device.Bulk(0x81, reply.data(), 4096);
    EXPECT_EQ(in.status, UsbStatus::Success);
    EXPECT_EQ(in.transferred, 16u) << "a short packet ends the transfer";
    EXPECT_EQ(std::memcmp(reply.data(), command, 16), 0);

    // The next URB completes with -EPIPE, which must surface as Stall. After ClearHalt the loop
    // buffer is already empty, so the last read succeeds with 0 bytes and checks the status alone.
    camera.halted = true;
    EXPECT_EQ(device.Bulk(0x81, reply.data(), 64).status, UsbStatus::Stall);
    EXPECT_EQ(device.ClearHalt(0x81), UsbStatus::Success);
    EXPECT_EQ(device.Bulk(0x81, reply.data(), 64).status, UsbStatus::Success);
    EXPECT_TRUE(messages.empty());
}

TEST_F(LibusbOverUmockdev, RemovalReachesTheBus) {
    LibusbBackend backend(recorder, Options(0x1209, 0x0001));
    ASSERT_TRUE(backend.Start());
    ASSERT_EQ(recorder.arrivals, 1);
    emulator.Unplug();
    // Waits at most 200 times 10 ms, about 2 seconds. Settle follows so that the removal callback
    // has finished before the counts are read.
    for (int i = 0; i < 200 && backend.OpenCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    backend.Settle();
    EXPECT_EQ(recorder.removals, 1);
    EXPECT_EQ(backend.OpenCount(), 0);
}

TEST_F(LibusbOverUmockdev, AnotherIdFindsNothingAndSaysSo) {
    LibusbBackend backend(recorder, Options(0x1209, 0x0002));
    // Start still succeeds when no camera matches; the absence is reported through the message
    // alone.
    ASSERT_TRUE(backend.Start());
    EXPECT_EQ(recorder.arrivals, 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("no camera with USB id 1209:0002"), std::string::npos);
}

TEST_F(LibusbOverUmockdev, ACameraHeldByAnotherProgramIsExplainedAndLeftAlone) {
    // Set before Start, so the first claim of the interface is already refused with EBUSY.
    camera.claimedElsewhere = true;
    LibusbBackend backend(recorder, Options(0x1209, 0x0001));
    ASSERT_TRUE(backend.Start());
    EXPECT_EQ(recorder.arrivals, 0);
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages[0].find("another program is using the camera"), std::string::npos)
        << messages[0];
}
