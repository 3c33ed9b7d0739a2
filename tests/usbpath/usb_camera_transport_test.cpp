// UsbCameraTransport against a kernel port whose devices are scripted: the
// device search, the named handles, the results and the control requests.
#include "camera/usb_camera_transport.h"

#include "camera_contract.h"
#include "platform/win32/win32_testing.h"
#include "tests/win32/fake_kernel_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace lumacrest::win32;
using namespace lumacrest::win32::testing;

namespace {

// Checks how the transport turns kernel answers into its own return codes, with no driver or
// camera below. The fixture installs a fake port for the whole process and a sleep hook that
// records pauses instead of waiting, then undoes both after each test. Tests add scripted devices
// to the port, call the transport, and look at the result, the path it last tried and what the
// device saw. The devices are locals registered by address, so they must outlive the calls made on
// them.
constexpr NtStatus kUnsuccessful = static_cast<NtStatus>(0xC0000001u);

class TransportOverPort : public ::testing::Test {
  protected:
    void SetUp() override {
        port = std::make_shared<FakeKernelPort>();
        InstallKernelPort(port);
        // Retry pauses land in slept, which lets a test check their number and length without
        // spending the time.
        previousSleep = SetSleepHook([this](std::uint32_t ms) { slept.push_back(ms); });
    }
    void TearDown() override {
        SetSleepHook(previousSleep);
        InstallKernelPort(nullptr);
    }
    // Gives the path the transport tried last, including any name appended to it, so it has to be
    // read straight after the call under test.
    std::string Path() {
        char text[300];
        transport.GetDevicePath(text, sizeof text);
        return text;
    }

    std::shared_ptr<FakeKernelPort> port;
    SleepHook previousSleep;
    std::vector<std::uint32_t> slept;
    UsbCameraTransport transport;
};

}  // namespace

TEST_F(TransportOverPort, LowerIndexWinsAndUnpluggingMovesToTheOther) {
    FakeDevice first, second;
    // Different fill bytes show which device answered the read.
    first.readData.assign(16, 0xA1);
    second.readData.assign(16, 0xB2);
    port->Add("\\\\?\\cam#1", &first);
    port->Add("\\\\?\\cam#2", &second);
    std::uint8_t buffer[16] = {};
    std::uint32_t count = 0;
    EXPECT_EQ(transport.Transfer(buffer, 16, 0, &count), 0);
    EXPECT_EQ(buffer[0], 0xA1);
    EXPECT_EQ(Path(), "\\\\?\\cam#1\\PIPE00");

    port->Remove("\\\\?\\cam#1");
    // The search runs again for each transfer, so the second device is found on the first try and
    // no pause is recorded.
    EXPECT_EQ(transport.Transfer(buffer, 16, 0, &count), 0);
    EXPECT_EQ(buffer[0], 0xB2);
    EXPECT_EQ(Path(), "\\\\?\\cam#2\\PIPE00");
    EXPECT_TRUE(slept.empty());
}

TEST_F(TransportOverPort, UnopenableAndOverlongInterfacesAreSkipped) {
    FakeDevice closed, overlong, good;
    closed.opens = false;
    // With "\usbfile001" and its terminator this path needs 257 bytes.
    const std::string longPath = "\\\\?\\" + std::string(241, 'x');
    port->Add("\\\\?\\cam#0", &closed);
    port->Add(longPath, &overlong);
    port->Add("\\\\?\\cam#9", &good);
    EXPECT_TRUE(transport.IsPresent());
    EXPECT_EQ(Path(), "\\\\?\\cam#9");
    // The length is checked before opening: the overlong path never reaches the port.
    EXPECT_TRUE(overlong.opened.empty());

    port->Remove("\\\\?\\cam#9");
    EXPECT_FALSE(transport.IsPresent());
    // The buffer holds the last path tried; the overlong one was never copied.
    EXPECT_EQ(Path(), "\\\\?\\cam#0");

    // One byte shorter fits exactly and is used.
    FakeDevice fits;
    const std::string fitting = "\\\\?\\" + std::string(240, 'y');
    port->Add(fitting, &fits);
    char version[40] = "untouched";
    EXPECT_EQ(transport.GetDriverVersion(version, sizeof version), 0);
    EXPECT_EQ(Path(), fitting + "\\usbfile001");
    EXPECT_EQ(Path().size(), 255u);
}

TEST_F(TransportOverPort, NoCameraCostsFourTriesWithAPauseAfterEach) {
    std::uint8_t buffer[4] = {};
    // A value no transfer here would give, to show that the count is left alone when no camera is
    // found.
    std::uint32_t count = 1234;
    EXPECT_EQ(transport.Transfer(buffer, sizeof buffer, 1, &count), -3);
    EXPECT_EQ(count, 1234u);
    EXPECT_EQ(slept, (std::vector<std::uint32_t>{250, 250, 250, 250}));
    EXPECT_FALSE(transport.IsPresent());
    char text[40] = "untouched";
    // The absence of a camera looks different per method: -3 from the version and download calls,
    // -1 from the endpoint status, 0 from ResetReadPipe, where 1 is success, and a positive error
    // code from the descriptor call.
    EXPECT_EQ(transport.GetDriverVersion(text, sizeof text), -3);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(transport.SetDownloadActive(1), -3);
    EXPECT_EQ(transport.GetEndpointStatus(1), -1);
    EXPECT_EQ(transport.ResetReadPipe(), 0);
    std::uint8_t descriptor[18] = {};
    EXPECT_GT(transport.GetDeviceDescriptor(descriptor), 0);
    EXPECT_EQ(slept.size(), 4u) << "only Transfer retries";
}

TEST_F(TransportOverPort, ByteCountsDecideTheResult) {
    FakeDevice cam;
    port->Add("\\\\?\\cam#1", &cam);
    std::vector<std::uint8_t> buffer(0x8000);
    // A successful read is judged by its count against the 0x8000 asked for: equal gives 0, fewer
    // gives -5, more gives -4. A failed status gives the Win32 error code instead, 21 or 31 here,
    // and the count is still reported.
    const struct {
        std::size_t available;
        std::uint32_t extra;
        NtStatus status;
        int expected;
        std::uint32_t count;
    } cases[] = {
        {0x8000, 0, 0, 0, 0x8000},
        {0x7000, 0, 0, -5, 0x7000},
        {0x8000, 1, 0, -4, 0x8001},
        {0x7000, 0, kDeviceNotConnected, 21, 0x7000},  // the error wins over the count
        {0, 0, kUnsuccessful, 31, 0},
    };
    for (const auto& c : cases) {
        cam.readData.assign(c.available, 0x5A);
        cam.extraBytes = c.extra;
        cam.readStatus = c.status;
        // Starts at a value none of the cases expects, so a count that was not written would show.
        std::uint32_t count = 0xFFFFFFFF;
        EXPECT_EQ(transport.Transfer(buffer.data(), 0x8000, 0, &count), c.expected);
        EXPECT_EQ(count, c.count);
    }
    EXPECT_EQ(std::count(cam.closed.begin(), cam.closed.end(), "\\PIPE00"),
              static_cast<long>(std::size(cases)))
        << "every pipe handle is closed";
}

TEST_F(TransportOverPort, NamesAndSharingOfEachOperation) {
    FakeDevice cam;
    // Four little-endian 32-bit values: 3, 0 and 1 form the number and the fourth selects the
    // letter, so 3, 0, 1, 7 reads "3.0.1 [E]". With four zeros the text becomes "0.0.0 [A]".
    cam.answers[IOCTL_CAMERA_GET_DRIVER_VERSION] = {
        0, {3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0}};
    port->Add("\\\\?\\cam#1", &cam);
    std::uint8_t command[16] = {1};
    EXPECT_EQ(transport.Transfer(command, 16, 1, nullptr), 0);
    EXPECT_EQ(Path(), "\\\\?\\cam#1\\PIPE01");
    EXPECT_EQ(cam.written.size(), 16u);

    char text[40];
    EXPECT_EQ(transport.GetDriverVersion(text, sizeof text), 0);
    EXPECT_STREQ(text, "3.0.1 [E]");
    EXPECT_EQ(Path(), "\\\\?\\cam#1\\usbfile001");
    ASSERT_FALSE(cam.controls.empty());
    EXPECT_EQ(cam.controls.back().fileName, "\\usbfile001");
    EXPECT_EQ(cam.controls.back().input, std::vector<std::uint8_t>(16, 0));

    cam.answers.erase(IOCTL_CAMERA_GET_DRIVER_VERSION);  // rejected: the zeroed buffer shows
    EXPECT_EQ(transport.GetDriverVersion(text, sizeof text), 0);
    EXPECT_STREQ(text, "0.0.0 [A]");

    EXPECT_EQ(transport.SetDownloadActive(1), 0);  // rejected by the driver, still 0
    EXPECT_EQ(cam.controls.back().code, IOCTL_CAMERA_SET_DOWNLOAD_ACTIVE);
    EXPECT_EQ(cam.controls.back().input, std::vector<std::uint8_t>{1});

    // Searches share the interface; named handles are opened without sharing.
    for (const auto& [path, share] : port->opens) {
        // The bare interface path marks an open made by a search; 3 is read sharing (1) plus write
        // sharing (2).
        if (path == "\\\\?\\cam#1")
            EXPECT_EQ(share, 3u) << path;
        else
            EXPECT_EQ(share, 0u) << path;
    }
}

TEST_F(TransportOverPort, InterfaceHandleRequests) {
    FakeDevice cam;
    port->Add("\\\\?\\cam#1", &cam);
    cam.answers[IOCTL_CAMERA_GET_ENDPOINT_STATUS] = {0, {0x01, 0x00}};
    EXPECT_EQ(transport.GetEndpointStatus(0x1234), 1);
    // The endpoint travels as a 16-bit little-endian value, so 0x1234 arrives as 0x34, 0x12. The
    // empty file name below shows that the request used the bare interface handle.
    EXPECT_EQ(cam.controls.back().input, (std::vector<std::uint8_t>{0x34, 0x12}));
    EXPECT_EQ(cam.controls.back().fileName, "");

    const std::vector<std::uint8_t> config = {9, 2, 32, 0, 1, 1, 0, 0x80, 50};
    cam.answers[IOCTL_CAMERA_GET_CONFIG_DESCRIPTOR] = {0, config};
    std::uint8_t out[9] = {};
    EXPECT_EQ(transport.GetConfigDescriptor(out), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 9), config);
    cam.answers[IOCTL_CAMERA_GET_CONFIG_DESCRIPTOR] = {kInvalidParameter, {}};
    // The NT status comes back as its Win32 code, 87 for an invalid parameter.
    EXPECT_EQ(transport.GetConfigDescriptor(out), 87);

    // Reset of the read pipe: status, reset of the IN pipe, status.
    cam.answers[IOCTL_CAMERA_RESET_PIPE] = {0, {}};
    cam.controls.clear();
    EXPECT_EQ(transport.ResetReadPipe(), 1);
    ASSERT_EQ(cam.controls.size(), 3u);
    // The status request carries the endpoint in two bytes, while the reset carries it in one.
    EXPECT_EQ(cam.controls[0].input, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(cam.controls[1].code, IOCTL_CAMERA_RESET_PIPE);
    EXPECT_EQ(cam.controls[1].input, std::vector<std::uint8_t>{1});
    // With the status requests still answered, a refused reset alone is enough to turn the result
    // into 0.
    cam.answers[IOCTL_CAMERA_RESET_PIPE] = {kUnsuccessful, {}};
    EXPECT_EQ(transport.ResetReadPipe(), 0);
    cam.answers.erase(IOCTL_CAMERA_GET_ENDPOINT_STATUS);
    cam.controls.clear();
    EXPECT_EQ(transport.ResetReadPipe(), 0);
    EXPECT_EQ(cam.controls.size(), 1u) << "a failed first status ends the sequence";
}

TEST_F(TransportOverPort, DevicePathIsCutToFitWithItsTerminator) {
    FakeDevice cam;
    port->Add("\\\\?\\cam#1", &cam);
    // Filled beforehand so that the empty result proves the buffer was written.
    char before[8] = "x";
    transport.GetDevicePath(before, sizeof before);
    EXPECT_STREQ(before, "") << "empty before the first search";
    transport.IsPresent();
    // Six bytes hold five characters and the terminator, so the path is cut after its first
    // letter.
    char small[6];
    EXPECT_EQ(transport.GetDevicePath(small, sizeof small), 0);
    EXPECT_STREQ(small, "\\\\?\\c");
    EXPECT_EQ(transport.GetDevicePath(nullptr, 10), 0);
}
