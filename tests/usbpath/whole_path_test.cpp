// The whole path to the camera: UsbCameraTransport and the Win32 calls, the
// I/O manager, camlink on corekit, the USB bus and the simulated camera, with
// the kernel verifier watching every test.
#include <dbt.h>
#include <setupapi.h>
#include <windows.h>

#include "camera/usb_camera_transport.h"
#include "camera_contract.h"
#include "platform/usb/camera_host.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/win32/device_change.h"
#include "platform/wdm/host.h"
#include "sim/camera_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using lumacrest::usb::CameraHost;
using lumacrest::usb::CameraHostOptions;
using lumacrest::usb::SimulatedCameraOptions;

namespace {

// Drives the camera from the transport's calls down to simulated hardware and checks both ends:
// the codes and data the caller gets, and the bulk transfers that reached the camera. Start brings
// up a host with the given number of camera models and hooks their transfers and the debug output
// into the fixture. Tests then send a command, read the reply and compare the recorded segments,
// often after setting a fault in the model. Plugging and unplugging need Settle before the result
// is looked at. A few tests start with no camera and put their own physical device or scripted USB
// device on the bus.
constexpr std::uint8_t kGetStatus = 0x12;
// Sent like any other command, as the first byte of a block; the model then leaves the bus and
// returns after its restart delay.
constexpr std::uint8_t kReboot = 0x28;

// One transfer as the camera saw it: which camera, the endpoint address with 0x80 set for IN, the
// length requested and the length moved. Equality covers the four fields, so whole series can be
// compared at once.
struct Bulk {
    int camera;
    std::uint8_t endpoint;
    std::uint32_t asked;
    std::uint32_t moved;
    bool operator==(const Bulk&) const = default;
};

// The host's callbacks write into this object, so TearDown stops the host before the debug sink is
// removed and before the members go away.
class WholePath : public ::testing::Test {
  protected:
    void TearDown() override {
        host.Stop();
        wdmhost::SetDebugSink({});
    }

    // Starts the host with `count` simulated cameras; layouts may be changed first.
    void Start(int count, std::vector<SimulatedCameraOptions> options = {}) {
        // Installed before the host starts, because the driver's start messages are among the
        // lines tests compare.
        wdmhost::SetDebugSink([this](const std::string& line) {
            std::lock_guard lock(mutex);
            debug.push_back(line);
        });
        CameraHostOptions hostOptions;
        // With a count of 0 the host runs its driver but has no camera, which leaves the bus free
        // for a device the test makes itself.
        hostOptions.plugDefaultCamera = count > 0;
        for (int i = 0; i < count; ++i) {
            auto model = std::make_shared<sim::CameraModel>();
            // Keeps the time between leaving and returning after a reboot to 50 ms.
            model->With([](sim::ModelState& s) { s.restartDelayMs = 50; });
            models.push_back(model);
            hostOptions.simulatedCameras.push_back(model);
            SimulatedCameraOptions o =
                i < static_cast<int>(options.size()) ? options[i] : SimulatedCameraOptions{};
            // Cameras without explicit options get their own serial numbers, which end up in their
            // instance ids: the first is CAM1, any later one CAM2, so two can be told apart.
            // Explicit options keep the serial number they came with.
            if (i >= static_cast<int>(options.size())) {
                o.layout.serialNumber = i == 0 ? u"CAM1" : u"CAM2";
            }
            // The index is captured by value, since the callback runs long after this loop has
            // moved on.
            o.onBulk = [this, i](std::uint8_t ep, std::uint32_t asked, std::uint32_t moved) {
                std::lock_guard lock(mutex);
                bulks.push_back({i, ep, asked, moved});
            };
            hostOptions.simulatedOptions.push_back(o);
        }
        std::string error;
        // A failed assertion here returns from Start only; the calling test goes on with its next
        // line.
        ASSERT_TRUE(host.Start(hostOptions, &error)) << error;
    }

    // Hands over the records and empties the list in one locked step. Called before a step it
    // discards what came earlier, called after it yields that step's transfers alone.
    std::vector<Bulk> TakeBulks() {
        std::lock_guard lock(mutex);
        return std::exchange(bulks, {});
    }

    // Sends a 16-byte block with the code first and zeros after it, on direction 1, the OUT pipe.
    // True means that the block was transferred, not that a reply has been read.
    bool Command(std::uint8_t code) {
        std::uint8_t block[16] = {code};
        return transport.Transfer(block, 16, 1, nullptr) == 0;
    }

    // Holds whatever the last call opened, so after a command it ends in "\PIPE01" and after a
    // plain search it is the bare interface path.
    std::string Path() {
        char text[UsbCameraTransport::kPathSize];
        transport.GetDevicePath(text, sizeof text);
        return text;
    }

    // Opens the first camera interface with a name after it (or none).
    HANDLE Open(const char* name) {
        // The search leaves the bare interface path in the transport, which is what a name can be
        // appended to.
        if (!transport.IsPresent()) return INVALID_HANDLE_VALUE;
        std::string path = Path();
        if (name) path += std::string("\\") + name;
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    }

    CameraHost host;
    std::vector<std::shared_ptr<sim::CameraModel>> models;
    UsbCameraTransport transport;
    std::mutex mutex;
    std::vector<Bulk> bulks;
    std::vector<std::string> debug;
};

}  // namespace

TEST_F(WholePath, ReadsAndWritesBecomeBulkSegmentsOfAtMost4096Bytes) {
    Start(1);
    std::vector<std::uint8_t> buffer(0x8000);
    // The segments expected for each read length: 4097 becomes one full segment and one of a
    // single byte, 0x8000 becomes eight full ones.
    const struct {
        std::uint32_t length;
        std::vector<std::uint32_t> segments;
    } reads[] = {
        {4096, {4096}},
        {4097, {4096, 1}},
        {0x8000, {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096}},
    };
    for (const auto& r : reads) {
        ASSERT_TRUE(Command(kGetStatus));
        // Drops the record of the command's own OUT transfer, so that the list below holds the
        // read's segments alone.
        TakeBulks();
        std::uint32_t count = 0;
        const int rc = transport.Transfer(buffer.data(), r.length, 0, &count);
        std::vector<std::uint32_t> asked;
        for (const Bulk& b : TakeBulks()) {
            EXPECT_EQ(b.endpoint, 0x81);
            asked.push_back(b.asked);
        }
        EXPECT_EQ(asked, r.segments) << r.length;
        // The segment lengths are the point here; a short count is accepted as long as it is
        // reported with -5.
        EXPECT_EQ(rc, count == r.length ? 0 : -5) << r.length;
    }

    // A whole status reply: 0x8000 bytes in eight full segments.
    ASSERT_TRUE(Command(kGetStatus));
    std::uint32_t count = 0;
    EXPECT_EQ(transport.Transfer(buffer.data(), 0x8000, 0, &count), 0);
    EXPECT_EQ(count, 0x8000u);
    EXPECT_EQ(buffer[0], 3) << "a type-3 status reply";

    // A command block is one bulk OUT transfer of 16 bytes.
    TakeBulks();
    ASSERT_TRUE(Command(kGetStatus));
    EXPECT_EQ(TakeBulks(), (std::vector<Bulk>{{0, 0x01, 16, 16}}));

    // Nothing moves for 0 bytes, in either direction.
    for (std::uint8_t direction : {0, 1}) {
        // Preset to 99 to show that a transfer of 0 bytes writes the count as 0 rather than
        // leaving it.
        count = 99;
        EXPECT_EQ(transport.Transfer(buffer.data(), 0, direction, &count), 0);
        EXPECT_EQ(count, 0u);
    }
    EXPECT_TRUE(TakeBulks().empty());
}

TEST_F(WholePath, AShortFirstSegmentDoesNotEndTheSeries) {
    Start(1);
    // The reply stops after 100 bytes, well inside the first 4096-byte segment.
    models[0]->With([](sim::ModelState& s) { s.faults.shortReplyBytes = 100; });
    ASSERT_TRUE(Command(kGetStatus));
    TakeBulks();
    std::vector<std::uint8_t> buffer(0x8000);
    std::uint32_t count = 0;
    EXPECT_EQ(transport.Transfer(buffer.data(), 0x8000, 0, &count), -5);
    EXPECT_EQ(count, 100u);
    const std::vector<Bulk> seen = TakeBulks();
    // The remaining seven segments are still sent to the camera and move nothing: 100 + 7 * 0
    // gives the count of 100 and the result -5.
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0], (Bulk{0, 0x81, 4096, 100}));
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], (Bulk{0, 0x81, 4096, 0}));
}

TEST_F(WholePath, ControlCodesCheckTheirLengthsAndAnswer) {
    Start(1);
    HANDLE h = Open(nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Each row gives the input and output lengths and the outcome. Pairs such as 9 and 8, 7 and 6
    // or 18 and 17 stand on both sides of a length limit, so a change to a limit in the driver
    // shows up in one of them.
    const struct {
        DWORD code;
        DWORD in;
        DWORD out;
        DWORD error;  // 0: succeeds
        DWORD returned;
    } cases[] = {
        {IOCTL_CAMERA_GET_CONFIG_DESCRIPTOR, 0, 9, 0, 9},
        {IOCTL_CAMERA_GET_CONFIG_DESCRIPTOR, 0, 8, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_CAMERA_RESET_PORT, 0, 0, 0, 0},
        {IOCTL_CAMERA_RESET_PIPE, 1, 1, 0, 1},
        {IOCTL_CAMERA_RESET_PIPE, 0, 1, ERROR_INSUFFICIENT_BUFFER, 0},
        {IOCTL_CAMERA_RESET_PIPE, 1, 0, ERROR_INSUFFICIENT_BUFFER, 0},
        {IOCTL_CAMERA_VENDOR_REQUEST, 6, 0, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_CAMERA_VENDOR_REQUEST, 7, 4, ERROR_GEN_FAILURE, 0},  // the camera stalls it
        {IOCTL_CAMERA_SET_DOWNLOAD_ACTIVE, 1, 1, ERROR_NOT_SUPPORTED, 0},
        {IOCTL_CAMERA_RESERVED, 0, 0, ERROR_NOT_SUPPORTED, 0},
        {IOCTL_CAMERA_GET_DRIVER_VERSION, 16, 16, 0, 16},
        {IOCTL_CAMERA_GET_DRIVER_VERSION, 16, 15, ERROR_INSUFFICIENT_BUFFER, 0},
        {IOCTL_CAMERA_GET_DRIVER_VERSION, 15, 16, ERROR_INSUFFICIENT_BUFFER, 0},
        {IOCTL_CAMERA_GET_ENDPOINT_STATUS, 2, 2, 0, 2},
        {IOCTL_CAMERA_GET_ENDPOINT_STATUS, 1, 2, ERROR_INSUFFICIENT_BUFFER, 0},
        {IOCTL_CAMERA_GET_DEVICE_DESCRIPTOR, 0, 18, 0, 18},
        {IOCTL_CAMERA_GET_DEVICE_DESCRIPTOR, 0, 17, ERROR_INVALID_PARAMETER, 0},
        {0x220024, 0, 0, ERROR_INVALID_PARAMETER, 0},
        {0x220003, 0, 0, ERROR_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        // Serves as input and output at once. The first two bytes are endpoint 0x81 in
        // little-endian form, which the endpoint requests read; 32 bytes cover the longest length
        // in the table.
        std::uint8_t buffer[32] = {0x81, 0x00};
        DWORD returned = 1234;
        const BOOL ok = DeviceIoControl(h, c.code, buffer, c.in, buffer, c.out, &returned, nullptr);
        SCOPED_TRACE(::testing::Message()
                     << std::hex << c.code << std::dec << " in " << c.in << " out " << c.out);
        // The returned length is compared for successes alone; a failing row is judged by its
        // error code.
        if (c.error == 0) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(returned, c.returned);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
        }
        if (c.code == IOCTL_CAMERA_GET_DRIVER_VERSION && ok) {
            // Read as four little-endian 32-bit values this is 3, 0, 1, 2, which the transport
            // shows as "3.0.1 [P]".
            const std::uint8_t expected[16] = {3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
            EXPECT_EQ(std::memcmp(buffer, expected, 16), 0);
        }
    }
    CloseHandle(h);
}

TEST_F(WholePath, DescriptorsBeforeAndAfterStart) {
    Start(0);
    // A camera that is added but not started: its interface can be opened at
    // once, and the stored descriptors are not there yet.
    wdmhost::PhysicalDeviceConfig config;
    config.instanceId = "USB\\VID_1209&PID_0001\\UNSTARTED";
    // Refuses whatever the driver sends down, so the later StartDevice cannot read descriptors and
    // must fail. The status is stored before IoCompleteRequest and returned as a constant, because
    // the IRP may not be touched once it is completed.
    config.internalDeviceControl = [](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DEVICE_NOT_CONNECTED;
    };
    PDEVICE_OBJECT pdo = wdmhost::CreatePhysicalDevice(config);
    ASSERT_EQ(wdmhost::AddDevice(host.Driver(), pdo), STATUS_SUCCESS);
    std::uint8_t config9[9] = {0xEE};
    std::uint8_t device18[18];
    std::memset(device18, 0xEE, sizeof device18);
    // The driver answers STATUS_DEVICE_DATA_ERROR while it has no stored configuration, and Win32
    // shows that status as ERROR_CRC.
    EXPECT_EQ(transport.GetConfigDescriptor(config9), static_cast<int>(ERROR_CRC));
    EXPECT_EQ(transport.GetDeviceDescriptor(device18), 0) << "succeeds with 0 bytes";
    EXPECT_EQ(device18[0], 0) << "the request's own zeroed buffer comes back";
    EXPECT_NE(wdmhost::StartDevice(pdo), STATUS_SUCCESS);
    // Removal lets the driver detach before the physical device below it is deleted.
    wdmhost::RemoveDevice(pdo);
    wdmhost::DeletePhysicalDevice(pdo);
    EXPECT_FALSE(transport.IsPresent());

    // A started camera serves what it read at start.
    host.AttachSimulatedCamera(std::make_shared<sim::CameraModel>(), {});
    // The attached camera is searched for only after the bus has finished starting it.
    host.Settle();
    const lumacrest::usb::DescriptorSet expected =
        lumacrest::usb::BuildDescriptors(lumacrest::usb::CameraLayout{});
    ASSERT_EQ(transport.GetConfigDescriptor(config9), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(config9, config9 + 9),
              std::vector<std::uint8_t>(expected.configuration.begin(),
                                        expected.configuration.begin() + 9));
    ASSERT_EQ(transport.GetDeviceDescriptor(device18), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(device18, device18 + 18), expected.device);
}

TEST_F(WholePath, AHandleLeftOpenPastRemovalGetsRefusalsNotTheDeletedBusDevice) {
    Start(0);
    // The bus gives up waiting for the last handle after a while and removes the
    // device anyway; the application may still send control requests on it.
    auto reached = std::make_shared<std::atomic<int>>(0);
    // The device under the driver counts the requests that reach it, which tells a refusal by the
    // upper layers from one by the device itself. The counter is shared with the callback, so it
    // lives as long as either side needs it.
    wdmhost::PhysicalDeviceConfig config;
    config.instanceId = "USB\\VID_1209&PID_0001\\LEFTOPEN";
    config.internalDeviceControl = [reached](PDEVICE_OBJECT, PIRP irp) {
        ++*reached;
        irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DEVICE_NOT_CONNECTED;
    };
    PDEVICE_OBJECT pdo = wdmhost::CreatePhysicalDevice(config);
    ASSERT_EQ(wdmhost::AddDevice(host.Driver(), pdo), STATUS_SUCCESS);
    HANDLE handle = Open(nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    std::uint8_t endpoint[2] = {0x81, 0};
    DWORD returned = 0;
    // Fails because the callback refuses it, yet raises the counter to 1; that value is the
    // baseline for the check after removal.
    EXPECT_FALSE(DeviceIoControl(handle, IOCTL_CAMERA_GET_ENDPOINT_STATUS, endpoint, 2, endpoint, 2,
                                 &returned, nullptr));
    EXPECT_EQ(reached->load(), 1) << "before removal the request goes down";

    // The handle stays open through the whole sequence of surprise removal, removal and deletion,
    // so the next request is made on a handle whose bus device no longer exists.
    wdmhost::SurpriseRemoveDevice(pdo);
    wdmhost::RemoveDevice(pdo);
    wdmhost::DeletePhysicalDevice(pdo);
    EXPECT_FALSE(DeviceIoControl(handle, IOCTL_CAMERA_GET_ENDPOINT_STATUS, endpoint, 2, endpoint, 2,
                                 &returned, nullptr));
    // STATUS_DELETE_PENDING is reported by Win32 as ERROR_ACCESS_DENIED.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "delete pending";
    EXPECT_EQ(reached->load(), 1) << "nothing reached the deleted bus device";
    CloseHandle(handle);
}

TEST_F(WholePath, TheLowerIndexWinsAndUnpluggingMovesToTheOther) {
    Start(2);
    EXPECT_TRUE(Command(kGetStatus));
    std::vector<Bulk> seen = TakeBulks();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].camera, 0);
    const std::string first = Path();

    models[0]->Unplug();
    // Waits for the removal to go through, so the next search no longer finds the first camera's
    // interface.
    host.Settle();
    EXPECT_TRUE(Command(kGetStatus));
    seen = TakeBulks();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].camera, 1);
    EXPECT_NE(Path(), first);
    // The last 7 characters are the appended pipe name, as the command was a write.
    EXPECT_EQ(Path().substr(Path().size() - 7), "\\PIPE01");
}

TEST_F(WholePath, ACameraUnpluggedDuringATransferFailsItWithTheSystemCode) {
    Start(1);
    // With 4096-byte segments the first one completes and the second breaks off after 904 bytes,
    // 5000 in total. The long restart delay replaces the 50 ms from Start, so the camera cannot be
    // back before the final check.
    models[0]->With([](sim::ModelState& s) {
        s.faults.disconnectAfterBytes = 5000;
        s.restartDelayMs = 60000;  // stays away
    });
    ASSERT_TRUE(Command(kGetStatus));
    std::vector<std::uint8_t> buffer(0x8000);
    std::uint32_t count = 0;
    const int rc = transport.Transfer(buffer.data(), 0x8000, 0, &count);
    // The same translation that the scripted port shows as 21: a device that is not connected
    // becomes ERROR_NOT_READY.
    EXPECT_EQ(rc, static_cast<int>(ERROR_NOT_READY));
    EXPECT_EQ(count, 5000u) << "the bytes that did arrive are counted";
    host.Settle();
    EXPECT_FALSE(transport.IsPresent());
}

TEST_F(WholePath, NamesAfterThePathAndTheDriverVersion) {
    Start(1);
    std::vector<std::uint8_t> buffer(64);
    ASSERT_TRUE(Command(kGetStatus));
    EXPECT_EQ(Path().substr(Path().size() - 7), "\\PIPE01");
    transport.Transfer(buffer.data(), 64, 0, nullptr);
    EXPECT_EQ(Path().substr(Path().size() - 7), "\\PIPE00");
    char version[40];
    EXPECT_EQ(transport.GetDriverVersion(version, sizeof version), 0);
    EXPECT_STREQ(version, "3.0.1 [P]");
    EXPECT_EQ(Path().substr(Path().size() - 11), "\\usbfile001");
    // The driver refuses this control code with ERROR_NOT_SUPPORTED, as the length table shows,
    // but the transport reports 0 regardless.
    EXPECT_EQ(transport.SetDownloadActive(1), 0);
    EXPECT_EQ(transport.SetDownloadActive(0), 0);

    // Any name opens the same device; a read on the control name reads bulk IN.
    ASSERT_TRUE(Command(kGetStatus));
    TakeBulks();
    HANDLE h = Open(CAMERA_CONTROL_FILE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD moved = 0;
    // Goes through plain ReadFile, without the transport, so the result depends on the driver and
    // not on the name the transport would have chosen.
    EXPECT_TRUE(ReadFile(h, buffer.data(), 64, &moved, nullptr));
    EXPECT_EQ(moved, 64u);
    EXPECT_EQ(buffer[0], 3);
    CloseHandle(h);
    EXPECT_EQ(TakeBulks(), (std::vector<Bulk>{{0, 0x81, 64, 64}}));
}

TEST_F(WholePath, AStalledReadPipeIsResetThroughTheControlCode) {
    Start(1);
    ASSERT_TRUE(Command(kGetStatus));
    // Set after the command, so the block is accepted first and the stall meets the read alone.
    models[0]->With([](sim::ModelState& s) { s.faults.inStalled = true; });
    std::vector<std::uint8_t> buffer(0x8000);
    EXPECT_EQ(transport.Transfer(buffer.data(), 0x8000, 0, nullptr),
              static_cast<int>(ERROR_GEN_FAILURE));
    EXPECT_EQ(transport.GetEndpointStatus(0x81), 1) << "halted";
    // Returns 1 for success, unlike the transfer and descriptor calls, where 0 is success.
    EXPECT_EQ(transport.ResetReadPipe(), 1);
    EXPECT_EQ(transport.GetEndpointStatus(0x81), 0);
    // A new command is sent so that the read after the reset has a complete reply to fetch.
    ASSERT_TRUE(Command(kGetStatus));
    EXPECT_EQ(transport.Transfer(buffer.data(), 0x8000, 0, nullptr), 0);
}

TEST_F(WholePath, ARebootArrivesAsRemovalThenArrival) {
    Start(1);
    // The mutex, the condition variable and the list are declared before the watch, so they are
    // destroyed after it and its callback never meets a dead object.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<WPARAM, std::string>> events;
    lumacrest::win32::DeviceInterfaceWatch watch(GUID_CAMERA_INTERFACE,
                                                 [&](WPARAM event, const std::string& path) {
                                                     std::lock_guard lock(m);
                                                     events.emplace_back(event, path);
                                                     cv.notify_all();
                                                 });
    ASSERT_TRUE(watch.Registered());
    ASSERT_TRUE(transport.IsPresent());
    // Taken straight after the search, while it is still the bare interface path that the events
    // carry; the reboot command below changes the transport's path to the pipe name.
    const std::string path = Path();
    ASSERT_TRUE(Command(kReboot));
    {
        std::unique_lock lock(m);
        // Removal and arrival normally take little more than the 50 ms delay; 10 seconds is the
        // limit before the test gives up. The block ends the lock before Settle, so a callback
        // still running can finish.
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= 2; }));
    }
    host.Settle();
    // Checked again after Settle, so a third event would be noticed too.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(events[1].first, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(events[0].second, path);
    EXPECT_EQ(events[1].second, path) << "the same camera comes back under the same path";
    EXPECT_TRUE(transport.IsPresent());
    EXPECT_EQ(models[0]->With([](sim::ModelState& s) { return s.restarts; }), 1);
}

TEST_F(WholePath, StartChecksTheEndpointsAndReportsTheStrings) {
    // Three layouts the driver must refuse: one endpoint too many, a first endpoint at 0x82, and a
    // first endpoint of type 3 (interrupt) where type 2 (bulk) is needed. Each endpoint is given
    // as address, type and packet size.
    SimulatedCameraOptions threeEndpoints;
    threeEndpoints.layout.endpoints.push_back({0x82, 2, 64});
    SimulatedCameraOptions wrongFirst;
    wrongFirst.layout.endpoints = {{0x82, 2, 64}, {0x01, 2, 64}};
    SimulatedCameraOptions interruptIn;
    interruptIn.layout.endpoints = {{0x81, 3, 64}, {0x01, 2, 64}};
    for (const auto& bad : {threeEndpoints, wrongFirst, interruptIn}) {
        Start(1, {bad});
        EXPECT_EQ(host.Bus()->LastStartStatus(), STATUS_DEVICE_CONFIGURATION_ERROR);
        EXPECT_FALSE(transport.IsPresent());
        host.Stop();
        // Start appends to models, so without this models[0] would remain the camera of an earlier
        // round.
        models.clear();
    }

    SimulatedCameraOptions named;
    named.layout.configurationName = u"Still";
    named.layout.interfaceName = u"Pipes";
    // Discards the lines of the three refused starts, leaving those of the next start for the
    // comparison.
    debug.clear();
    Start(1, {named});
    EXPECT_EQ(host.Bus()->LastStartStatus(), STATUS_SUCCESS);
    // The lines must match in text and order. The serial number is the layout's default, because
    // Start gives CAM1 only to cameras without explicit options.
    const std::vector<std::string> expected = {
        "TAVRINUSB - Configuring device from Brindlemark Corporation\n",
        "TAVRINUSB - Product is PIXAVERA Digital Camera\n",
        "TAVRINUSB - Serial number is SIM0001\n",
        "TAVRINUSB - Selecting configuration named Still\n",
        "TAVRINUSB - Selecting interface named Pipes\n",
        "TAVRINUSB - not sure that I get this. Pipes\n",
    };
    // Other lines may pass through the debug sink as well, so those with the driver's prefix are
    // picked out before comparing.
    std::vector<std::string> lines;
    for (const auto& line : debug)
        if (line.rfind("TAVRINUSB - ", 0) == 0) lines.push_back(line);
    EXPECT_EQ(lines, expected);

    host.Stop();
    debug.clear();
    // Empty strings must not stop the camera from starting; the driver then prints none of its
    // prefixed lines.
    SimulatedCameraOptions unnamed;
    unnamed.layout.manufacturer.clear();
    unnamed.layout.product.clear();
    unnamed.layout.serialNumber.clear();
    Start(1, {unnamed});
    EXPECT_TRUE(transport.IsPresent());
    for (const auto& line : debug) EXPECT_EQ(line.find("TAVRINUSB - "), std::string::npos) << line;
}

namespace {

// A camera whose configuration descriptor set changes between the two reads of a start: the
// first 9 bytes name the real total length, the full read then names `secondTotal` and sends
// `sent` bytes of the set.
class ShiftingCamera : public lumacrest::usb::UsbDevice {
  public:
    // Bytes 2 and 3 of a configuration descriptor hold its total length, low byte first. They are
    // patched before the resize, so the writes stay inside the vector even when sent is 0.
    ShiftingCamera(std::uint16_t secondTotal, std::size_t sent)
        : set_(lumacrest::usb::BuildDescriptors(lumacrest::usb::CameraLayout{})) {
        second_ = set_.configuration;
        second_[2] = static_cast<std::uint8_t>(secondTotal);
        second_[3] = static_cast<std::uint8_t>(secondTotal >> 8);
        second_.resize(sent);
    }
    lumacrest::usb::TransferResult Control(const lumacrest::usb::SetupPacket& setup,
                                           std::uint8_t* data) override {
        // A configuration request for more than 9 bytes counts as the full read. The 9-byte read
        // and the other descriptors are answered from the unchanged set, so the two reads can
        // contradict each other.
        const bool fullConfiguration =
            setup.bRequest == lumacrest::usb::kRequestGetDescriptor &&
            (setup.wValue >> 8) == lumacrest::usb::kDescriptorConfiguration && setup.wLength > 9;
        if (!fullConfiguration) {
            lumacrest::usb::TransferResult result;
            if (!lumacrest::usb::AnswerGetDescriptor(set_, setup, data, result))
                result = {lumacrest::usb::UsbStatus::Stall, 0};
            return result;
        }
        // Sends no more than was asked for, as a device does, and reports the bytes really copied,
        // so a set cut short shows up as a short transfer.
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>(second_.size(), setup.wLength));
        std::memcpy(data, second_.data(), n);
        return {lumacrest::usb::UsbStatus::Success, n};
    }
    // The tests with this camera go no further than the start, so the pipes need no data.
    lumacrest::usb::TransferResult Bulk(std::uint8_t, std::uint8_t*, std::uint32_t) override {
        return {lumacrest::usb::UsbStatus::Stall, 0};
    }
    lumacrest::usb::UsbStatus SetConfiguration(std::uint8_t) override {
        return lumacrest::usb::UsbStatus::Success;
    }
    lumacrest::usb::UsbStatus ClearHalt(std::uint8_t) override {
        return lumacrest::usb::UsbStatus::Success;
    }
    lumacrest::usb::UsbStatus ResetPort() override { return lumacrest::usb::UsbStatus::Success; }
    std::string InstanceId() const override { return "USB\\VID_1209&PID_0001\\SHIFTING"; }
    std::size_t Total() const { return set_.configuration.size(); }

  private:
    lumacrest::usb::DescriptorSet set_;
    std::vector<std::uint8_t> second_;
};

}  // namespace

TEST_F(WholePath, ACameraWhoseDescriptorSetChangesBetweenTheReadsFailsToStart) {
    Start(0);
    // A throwaway camera, made just to learn the size of the real set; neither argument influences
    // Total.
    const std::size_t total = ShiftingCamera(0, 0).Total();
    // The first row claims 65535 bytes but sends the real set, the second is consistent in itself
    // but 7 bytes smaller than the first read said, and the third keeps the total and sends 7
    // bytes too few.
    const struct {
        const char* what;
        std::uint16_t secondTotal;
        std::size_t sent;
    } cases[] = {
        {"a larger total", 0xFFFF, total},
        {"a smaller total", static_cast<std::uint16_t>(total - 7), total - 7},
        {"fewer bytes", static_cast<std::uint16_t>(total), total - 7},
    };
    for (const auto& c : cases) {
        auto camera = std::make_shared<ShiftingCamera>(c.secondTotal, c.sent);
        // Hands the device straight to the bus, in place of a backend. The start has run by the
        // time the call returns, so its status can be read on the next line.
        host.Bus()->DeviceArrived(camera);
        EXPECT_EQ(host.Bus()->LastStartStatus(), STATUS_DEVICE_CONFIGURATION_ERROR) << c.what;
        EXPECT_FALSE(transport.IsPresent()) << c.what;
        // The cameras share one instance id, so each has to leave before the next arrives.
        host.Bus()->DeviceLeft(camera);
    }
    // The same camera with one story starts.
    auto steady = std::make_shared<ShiftingCamera>(static_cast<std::uint16_t>(total), total);
    host.Bus()->DeviceArrived(steady);
    EXPECT_EQ(host.Bus()->LastStartStatus(), STATUS_SUCCESS);
    EXPECT_TRUE(transport.IsPresent());
    host.Bus()->DeviceLeft(steady);
}

TEST_F(WholePath, TheConfigurationDescriptorRequestRunsSafelyBesideStopsAndStarts) {
    Start(1);
    // The id ends in the serial number that Start gives the first camera, so the two places have
    // to change together.
    PDEVICE_OBJECT pdo = host.Bus()->PhysicalDevice("USB\\VID_1209&PID_0001\\CAM1");
    ASSERT_NE(pdo, nullptr);
    lumacrest::usb::CameraLayout layout;
    // The expected bytes are built from the same layout as the running camera's, serial number
    // included.
    layout.serialNumber = u"CAM1";
    const std::vector<std::uint8_t> set = lumacrest::usb::BuildDescriptors(layout).configuration;
    const std::vector<std::uint8_t> expected(set.begin(), set.begin() + 9);
    const auto interfaces = wdmhost::Interfaces(GUID_CAMERA_INTERFACE);
    ASSERT_EQ(interfaces.size(), 1u);
    PFILE_OBJECT file = nullptr;
    // Opened once through the host's own interface rather than per request through the transport,
    // so that the handle is there across the stops.
    ASSERT_EQ(wdmhost::OpenFile(interfaces[0].devicePath + "\\usbfile001", &file), STATUS_SUCCESS);

    // One thread asks for the descriptor on a handle held open all along, while the device
    // is stopped (which frees the stored set) and started (which stores a new one).
    std::atomic<bool> done{false};
    std::atomic<int> copies{0};
    std::atomic<int> absent{0};
    std::atomic<int> wrong{0};
    std::thread asker([&] {
        while (!done.load()) {
            std::uint8_t out[9];
            // Refilled each time so that bytes of an earlier round cannot pass for a fresh copy.
            std::memset(out, 0xEE, sizeof out);
            ULONG_PTR n = 0;
            const NTSTATUS status = wdmhost::DeviceIoControl(
                file, IOCTL_CAMERA_GET_CONFIG_DESCRIPTOR, nullptr, 0, out, sizeof out, &n);
            // Two outcomes are right: the full 9 bytes as expected, or a data error with no bytes
            // while stopped. Anything else, such as a partial or mixed copy, counts as wrong.
            if (status == STATUS_SUCCESS && n == 9 &&
                std::vector<std::uint8_t>(out, out + 9) == expected) {
                ++copies;
            } else if (status == STATUS_DEVICE_DATA_ERROR && n == 0) {
                ++absent;  // asked while stopped
            } else {
                ++wrong;
            }
        }
    });
    // Each round frees and stores the descriptor set again, giving 150 chances for a request to
    // land in between. The query comes before the stop, as Plug and Play orders them.
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(wdmhost::QueryStopDevice(pdo), STATUS_SUCCESS);
        ASSERT_EQ(wdmhost::StopDevice(pdo), STATUS_SUCCESS);
        ASSERT_EQ(wdmhost::StartDevice(pdo), STATUS_SUCCESS);
    }
    // The thread is ended and joined before the file it uses is closed.
    done = true;
    asker.join();
    wdmhost::CloseFile(file);
    EXPECT_EQ(wrong.load(), 0);
    // At least one good copy proves that the thread really ran beside the loop. The absent count
    // is not checked, since the timing may never hit a stopped device.
    EXPECT_GT(copies.load(), 0);
    EXPECT_TRUE(transport.IsPresent());
}

TEST_F(WholePath, NoMemoryOrMappingForATransferFailsOnlyThatTransfer) {
    Start(1);
    std::vector<std::uint8_t> buffer(0x8000);
    // Each fault makes one coming operation fail, the allocation with the given pool tag or the
    // mapping of a segment, and is used up by the read that follows.
    const struct {
        const char* what;
        void (*inject)();
    } faults[] = {
        {"transfer context", [] { wdmhost::FailPoolAllocations(1, wdmhost::PoolTag("Wdm ")); }},
        {"segment mapping", [] { wdmhost::FailMdlMappings(1); }},
    };
    for (const auto& fault : faults) {
        ASSERT_TRUE(Command(kGetStatus));
        TakeBulks();
        // Set after the command has gone through, as the command is a transfer too and would
        // otherwise use up the fault.
        fault.inject();
        std::uint32_t count = 99;
        EXPECT_EQ(transport.Transfer(buffer.data(), 0x8000, 0, &count),
                  static_cast<int>(ERROR_NO_SYSTEM_RESOURCES))
            << fault.what;
        EXPECT_EQ(count, 0u) << fault.what;
        // The failure comes before the first segment is sent, so the camera sees nothing of the
        // request.
        EXPECT_TRUE(TakeBulks().empty()) << fault.what;
        // The queue goes on with the next request.
        ASSERT_TRUE(Command(kGetStatus));
        EXPECT_EQ(transport.Transfer(buffer.data(), 0x8000, 0, &count), 0) << fault.what;
    }
}
