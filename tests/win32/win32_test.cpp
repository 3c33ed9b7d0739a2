/*
 * Checks the user-mode Win32 calls for device sets, files, notifications, last errors and sleeping
 * against a fake kernel port. The fixture installs a new port for each of its tests, and the test
 * adds local FakeDevice objects to it. Calls then go through the Win32 layer to the port and its
 * devices, and the test compares the returned values and error codes with what the devices
 * recorded. GetLastError must be read straight after the call under test, before another call can
 * replace it. The sleep test stands apart and swaps a global hook instead.
 */
#include <dbt.h>
#include <setupapi.h>
#include <windows.h>

#include "platform/win32/device_change.h"
#include "platform/win32/win32_testing.h"
#include "tests/win32/fake_kernel_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <string>
#include <vector>

using namespace lumacrest::win32;
using namespace lumacrest::win32::testing;

namespace {

// The fake port ignores the class and lists all its interfaces, so this value matters only where
// the layer hands it back in the interface data.
constexpr GUID kClass = {
    0x84BCE711, 0x83B4, 0x4176, {0x96, 0xE7, 0xAB, 0x9E, 0xCD, 0x98, 0x01, 0xB6}};

// The port is installed globally, so TearDown takes it out again to keep it from reaching the next
// test. Devices are locals of the test body and are gone by then, so handles should be closed
// within the test.
class Win32Layer : public ::testing::Test {
  protected:
    void SetUp() override {
        port = std::make_shared<FakeKernelPort>();
        InstallKernelPort(port);
    }
    void TearDown() override { InstallKernelPort(nullptr); }

    std::shared_ptr<FakeKernelPort> port;
};

std::string DetailPath(HDEVINFO set, DWORD index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, index, &data)) return "<none>";
    DWORD required = 0;
    // This call is expected to fail. It is made only to learn the size, which covers the fixed
    // part, the path and its terminator.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
    std::vector<char> storage(required);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr))
        return "<fail>";
    return storage.data() + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
}

}  // namespace

TEST_F(Win32Layer, DeviceSetIsASnapshotEnumeratedInOrderUntilNoMoreItems) {
    FakeDevice a, b;
    port->Add("\\\\?\\cam#1", &a);
    port->Add("\\\\?\\cam#2", &b);
    HDEVINFO set =
        SetupDiGetClassDevsA(&kClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    port->Remove("\\\\?\\cam#1");  // a later change does not alter the set
    EXPECT_EQ(DetailPath(set, 0), "\\\\?\\cam#1");
    EXPECT_EQ(DetailPath(set, 1), "\\\\?\\cam#2");
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // The set has items 0 and 1, so index 2 is the first past the end. This error is how a
    // caller's loop knows it is done rather than broken.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, 2, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The first call ended the handle's life, so using it again must be reported as an error.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Win32Layer, SizeFieldsAndRequiredSizeFollowTheStructures) {
    FakeDevice a;
    const std::string path = "\\\\?\\usb#vid_1234&pid_5678#1#{camera}";
    port->Add(path, &a);
    HDEVINFO set =
        SetupDiGetClassDevsA(&kClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    // The size must match exactly, so even one byte too many is refused.
    data.cbSize = sizeof data + 1;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, 0, &data));
    EXPECT_EQ(data.InterfaceClassGuid, kClass);

    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // DevicePath starts at offset 4 and the path has 36 characters, so with the terminator the
    // result is 4 + 36 + 1 = 41.
    EXPECT_EQ(required, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);

    std::vector<char> storage(required);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
    detail->cbSize = required;  // the size field is the fixed part's, not the buffer's
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    // With the size field now right, the buffer is one byte short, which leaves no room for the
    // terminator.
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required - 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    SetupDiDestroyDeviceInfoList(set);
#if defined(__i386__)
    // With 4-byte pointers the first structure is 4 + 16 + 4 + 4 = 28 bytes. The second is 4 + 1 =
    // 5, which holds only if it is packed without tail padding.
    EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DATA), 28u);
    EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), 5u);
#endif
}

TEST_F(Win32Layer, NoKernelMeansAnEmptySetAndNothingToOpen) {
    // Takes out the port that SetUp installed.
    InstallKernelPort(nullptr);
    HDEVINFO set =
        SetupDiGetClassDevsA(&kClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(DetailPath(set, 0), "<none>");
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(CreateFileA("\\\\?\\cam#1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Without DIGCF_DEVICEINTERFACE the call itself fails, whereas the same call with the flag
    // gave a valid, empty set above.
    EXPECT_EQ(SetupDiGetClassDevsA(&kClass, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
}

TEST_F(Win32Layer, FileCallsCarryTheNameCountsAndSystemErrorCodes) {
    FakeDevice cam;
    port->Add("\\\\?\\cam#1", &cam);
    HANDLE h = CreateFileA("\\\\?\\cam#1\\PIPE00", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(cam.opened.size(), 1u);
    EXPECT_EQ(cam.opened[0], "\\PIPE00");

    cam.readData = {1, 2, 3};
    std::uint8_t buffer[8] = {};
    // The odd starting value shows that the call really writes the count.
    DWORD n = 99;
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(buffer[2], 3);

    // Pairs each kernel status with the Win32 error a caller must see. The last status has no
    // mapping of its own and ends in the general fallback, ERROR_MR_MID_NOT_FOUND.
    const struct {
        NtStatus status;
        DWORD error;
    } errors[] = {
        {kDeviceNotConnected, ERROR_NOT_READY},
        {static_cast<NtStatus>(0xC0000056u), ERROR_ACCESS_DENIED},      // delete pending
        {static_cast<NtStatus>(0xC0000120u), ERROR_OPERATION_ABORTED},  // cancelled
        {static_cast<NtStatus>(0xC0000001u), ERROR_GEN_FAILURE},        // unsuccessful
        {static_cast<NtStatus>(0xC000009Au), ERROR_NO_SYSTEM_RESOURCES},
        {static_cast<NtStatus>(0xC0001234u), ERROR_MR_MID_NOT_FOUND},
    };
    // readData still holds 3 bytes, so the fake copies them and reports 3 along with each failing
    // status.
    for (const auto& e : errors) {
        cam.readStatus = e.status;
        n = 99;
        EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
        EXPECT_EQ(GetLastError(), e.error);
        EXPECT_EQ(n, 3u) << "bytes moved before the failure are reported";
    }
    // Without an overlapped structure the count pointer is required. The device still holds the
    // last failing status from the table, so getting ERROR_INVALID_PARAMETER instead shows that
    // the call was refused for its arguments.
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    const std::uint8_t command[16] = {0x42};
    EXPECT_TRUE(WriteFile(h, command, sizeof command, &n, nullptr));
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(cam.written.size(), 16u);

    cam.answers[0x220018] = {kSuccess, {3, 0, 0, 0, 0, 0, 0, 0}};
    std::uint8_t io[16] = {};
    // The same buffer serves as input and output. The scripted answer has 8 bytes, so the count is
    // 8 although 16 were offered.
    EXPECT_TRUE(DeviceIoControl(h, 0x220018, io, 16, io, 16, &n, nullptr));
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(io[0], 3);
    // No answer is scripted for this code, so the fake returns kInvalidParameter, which the layer
    // turns into the matching Win32 error.
    EXPECT_FALSE(DeviceIoControl(h, 0x220014, io, 16, io, 16, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(cam.closed.size(), 1u);
    // A closed handle must stay invalid for both closing and reading.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReadFile(h, buffer, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Win32Layer, CreateRefusesWhatADeviceCannotDo) {
    FakeDevice cam;
    port->Add("\\\\?\\cam#1", &cam);
    EXPECT_EQ(CreateFileA("\\\\?\\cam#1", GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Only the refusal is checked here, not the error code.
    EXPECT_EQ(CreateFileA("\\\\?\\cam#1", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    // The fake now answers with kNoSuchDevice, which a caller sees as ERROR_FILE_NOT_FOUND.
    cam.opens = false;
    EXPECT_EQ(CreateFileA("\\\\?\\cam#1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The fake records nothing when opens is false, so this really tests the first two calls: they
    // were refused before reaching the device.
    EXPECT_TRUE(cam.opened.empty());
}

TEST_F(Win32Layer, LastErrorBelongsToTheCallingThread) {
    SetLastError(ERROR_CRC);
    DWORD other = 0;
    // A new thread starts with error 0. Seeing ERROR_CRC there, or losing it here after the join,
    // would mean the value is shared.
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CRC));
}

TEST_F(Win32Layer, NotificationsArriveInOrderWithThePathUntilUnregistered) {
    // Declared outside the block because the callback writes to it by reference and the checks
    // read it after the watch is gone.
    std::vector<std::pair<WPARAM, std::string>> seen;
    {
        DeviceInterfaceWatch watch(
            kClass, [&](WPARAM event, const std::string& path) { seen.emplace_back(event, path); });
        ASSERT_TRUE(watch.Registered());
        // Notify passes the path on without looking it up, so no device has to be added first.
        port->Notify(DeviceChange::RemoveComplete, "\\\\?\\cam#1");
        port->Notify(DeviceChange::Arrival, "\\\\?\\cam#2");
    }
    // The watch's destructor has unregistered it by now, so this event must not add a third entry.
    port->Notify(DeviceChange::Arrival, "\\\\?\\cam#3");  // after the watch ended
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(seen[0].second, "\\\\?\\cam#1");
    EXPECT_EQ(seen[1].first, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(seen[1].second, "\\\\?\\cam#2");
}

TEST_F(Win32Layer, RegistrationNeedsAnInterfaceFilter) {
    struct Recipient : DeviceChangeRecipient {
        void OnDeviceChange(WPARAM, const DEV_BROADCAST_HDR*) override {}
    } recipient;
    // The size is right but the type is 2 and not DBT_DEVTYP_DEVICEINTERFACE, so the filter's type
    // is what causes the refusal.
    DEV_BROADCAST_HDR header{sizeof(DEV_BROADCAST_HDR), 2, 0};
    EXPECT_EQ(RegisterDeviceNotificationA(&recipient, &header, DEVICE_NOTIFY_WINDOW_HANDLE),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // This handle value was not obtained from a registration, so the call must report failure.
    EXPECT_FALSE(UnregisterDeviceNotification(reinterpret_cast<HDEVNOTIFY>(0x4)));
}

TEST(Sleep, HookSeesTheRequestedMilliseconds) {
    std::vector<std::uint32_t> slept;
    // The hook is global and captures a local vector by reference, so the previous one must be put
    // back before the test returns.
    auto previous = SetSleepHook([&](std::uint32_t ms) { slept.push_back(ms); });
    Sleep(250);
    SetSleepHook(previous);
    // The braces make a vector with the single element 250, whereas parentheses would make 250
    // zeros.
    EXPECT_EQ(slept, std::vector<std::uint32_t>{250});
}
