// The host side of the in-process kernel: what the system around the drivers does. A host
// (or a test) loads drivers, creates physical devices, sends Plug and Play and power
// requests, opens device interfaces and issues user-mode I/O through the I/O manager.
// Every routine here runs at PASSIVE_LEVEL on the calling thread.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wdmhost {

// ---- Drivers -----------------------------------------------------------------------------
// Creates a driver object named "\Driver\<name>" and runs its entry point. On failure the
// object is freed and NULL returned (the entry's status in *status).
PDRIVER_OBJECT LoadDriver(const std::string& name, PDRIVER_INITIALIZE entry,
                          NTSTATUS* status = nullptr);
// Runs the driver's unload routine and frees the driver object. The verifier reports
// devices the driver left behind and pool blocks still allocated since the driver loaded.
void UnloadDriver(PDRIVER_OBJECT driver);

// ---- Physical devices ---------------------------------------------------------------------
// Dispatch for requests that reach a physical device object of the host's bus (internal
// device control, for example URBs). It owns the IRP: it completes it or returns
// STATUS_PENDING after marking it pending.
using PhysicalDispatch = std::function<NTSTATUS(PDEVICE_OBJECT pdo, PIRP irp)>;

struct PhysicalDeviceConfig {
    std::string instanceId = "ROOT\\DEVICE\\0000";  // device instance path
    DEVICE_CAPABILITIES capabilities{};             // reported on the capabilities query
    PhysicalDispatch internalDeviceControl;         // default: STATUS_NOT_SUPPORTED
    NTSTATUS usageNotificationStatus = STATUS_SUCCESS;
    bool supportsPowerSequence = true;
};

// A physical device on the host's own bus. Its bus driver completes Plug and Play and power
// requests as a bus does: start, stop, removal and their queries succeed; set-power records
// the new state; wait-wake waits until SignalWake; power-sequence reports the counters.
PDEVICE_OBJECT CreatePhysicalDevice(const PhysicalDeviceConfig& config);
// A physical device object that another bus driver created: gives it the host's device node
// (interfaces, registry values, power records) without changing its dispatch.
void AdoptPhysicalDevice(PDEVICE_OBJECT pdo, const std::string& instanceId);
// Deletes a physical device of the host's bus after its stack has been removed; its
// device interfaces go away with it (removal notifications).
void DeletePhysicalDevice(PDEVICE_OBJECT pdo);
// Top of the device stack built on a physical device.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT pdo);
// The driver's add-device routine for a physical device.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);

// ---- Plug and Play requests ---------------------------------------------------------------
struct PnpResult {
    NTSTATUS status;
    ULONG_PTR information;
};
// Sends one Plug and Play request to the top of the stack and waits for its completion.
PnpResult SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, const IO_STACK_LOCATION* parameters = nullptr,
                  ULONG_PTR information = 0);
NTSTATUS StartDevice(PDEVICE_OBJECT pdo);
NTSTATUS QueryStopDevice(PDEVICE_OBJECT pdo);
NTSTATUS CancelStopDevice(PDEVICE_OBJECT pdo);
NTSTATUS StopDevice(PDEVICE_OBJECT pdo);
NTSTATUS QueryRemoveDevice(PDEVICE_OBJECT pdo);
NTSTATUS CancelRemoveDevice(PDEVICE_OBJECT pdo);
NTSTATUS SurpriseRemoveDevice(PDEVICE_OBJECT pdo);
NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo);
NTSTATUS QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities);
// Sends the device-state query; *state receives the state word the stack returned.
NTSTATUS QueryDeviceState(PDEVICE_OBJECT pdo, PNP_DEVICE_STATE* state);
NTSTATUS UsageNotification(PDEVICE_OBJECT pdo, DEVICE_USAGE_NOTIFICATION_TYPE type, bool inPath);
// The state word of the last device-state query that IoInvalidateDeviceState caused.
PNP_DEVICE_STATE LastReportedDeviceState(PDEVICE_OBJECT pdo);
// How many times drivers asked for the device state to be queried again.
int DeviceStateInvalidations(PDEVICE_OBJECT pdo);

// ---- Power requests -----------------------------------------------------------------------
NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);
NTSTATUS QueryDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);
NTSTATUS SetSystemPower(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state);
NTSTATUS QuerySystemPower(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state);
// Set-power and query-power requests that reached the host bus, in order: "S set 4",
// "D query 4", ...
std::vector<std::string> BusPowerLog(PDEVICE_OBJECT pdo);
// Device power state last told to the power manager with PoSetPowerState.
DEVICE_POWER_STATE ReportedDevicePower(PDEVICE_OBJECT pdo);
// The D1/D2/D3 counters the host bus reports to power-sequence requests.
void SetPowerSequence(PDEVICE_OBJECT pdo, const POWER_SEQUENCE& sequence);
// Wait-wake at the host bus: whether one is pending, and completing it (as the hardware
// waking the system would). Returns false when none was pending.
bool WaitWakePending(PDEVICE_OBJECT pdo);
bool SignalWake(PDEVICE_OBJECT pdo, NTSTATUS status = STATUS_SUCCESS);
// Counts PoStartNextPowerIrp calls over the whole process.
std::uint64_t PowerIrpsStarted();

// ---- Idle detection -----------------------------------------------------------------------
struct IdleRegistration {
    bool registered;
    ULONG conservationSeconds;
    ULONG performanceSeconds;
    DEVICE_POWER_STATE state;
    ULONG counter;
};
IdleRegistration IdleDetection(PDEVICE_OBJECT device);
// Lets idle time pass: every registered device's counter grows; a device whose counter
// reaches its conservation time is sent a set-power request to its idle state.
void AdvanceIdleTime(ULONG seconds);

// ---- Registry values under a device's hardware key ---------------------------------------
void SetDeviceRegistryValue(PDEVICE_OBJECT pdo, const std::u16string& name, ULONG type,
                            const std::vector<std::uint8_t>& data);
bool GetDeviceRegistryValue(PDEVICE_OBJECT pdo, const std::u16string& name, ULONG* type,
                            std::vector<std::uint8_t>* data);
void DeleteDeviceRegistryValue(PDEVICE_OBJECT pdo, const std::u16string& name);

// ---- Device interfaces --------------------------------------------------------------------
struct InterfaceInfo {
    GUID interfaceClass;
    std::string symbolicLink;  // "\??\..." as the kernel names it
    std::string devicePath;    // "\\?\..." as user mode opens it
    PDEVICE_OBJECT pdo;
    bool enabled;
};
// Interfaces of a class; only enabled ones unless all is set.
std::vector<InterfaceInfo> Interfaces(const GUID& interfaceClass, bool all = false);
// Arrival (enable) and removal (disable or device gone) of interfaces of one class. The
// callback runs on the host's notification thread, in order.
using InterfaceCallback =
    std::function<void(const GUID& interfaceClass, const std::string& devicePath, bool arrival)>;
int SubscribeInterfaces(const GUID& interfaceClass, InterfaceCallback callback);
// No callback of the subscription runs once this returns.
void UnsubscribeInterfaces(int subscription);
// Waits until every notification raised so far has been delivered.
void FlushNotifications();

// ---- User-mode I/O ------------------------------------------------------------------------
// Opens a device path ("\\?\..." or "\??\..." of an interface, optionally followed by "\"
// and a file name that the driver receives in FILE_OBJECT::FileName).
NTSTATUS OpenFile(const std::string& path, PFILE_OBJECT* file);
// Sends cleanup only, as the I/O manager does when the last handle closes while requests
// are still outstanding; the file object stays valid until CloseFile.
NTSTATUS CleanupFile(PFILE_OBJECT file);
// Sends cleanup and close, then frees the file object.
NTSTATUS CloseFile(PFILE_OBJECT file);

// One asynchronous request. Begin* builds and sends the IRP; Wait* collects the result and
// frees the request. Cancel may be called from any thread until Wait returns.
struct IoRequest;
IoRequest* BeginRead(PFILE_OBJECT file, void* buffer, ULONG length);
IoRequest* BeginWrite(PFILE_OBJECT file, const void* buffer, ULONG length);
IoRequest* BeginDeviceIoControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength,
                                void* output, ULONG outputLength);
bool CancelIo(IoRequest* request);
bool IsDone(IoRequest* request);
// Waits for completion (at most timeoutMs when not negative: STATUS_TIMEOUT and the request
// stays valid) and frees the request.
NTSTATUS WaitIo(IoRequest* request, ULONG_PTR* information, long timeoutMs = -1);

NTSTATUS ReadFile(PFILE_OBJECT file, void* buffer, ULONG length, ULONG_PTR* transferred);
NTSTATUS WriteFile(PFILE_OBJECT file, const void* buffer, ULONG length, ULONG_PTR* transferred);
NTSTATUS DeviceIoControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength,
                         void* output, ULONG outputLength, ULONG_PTR* returned);

// ---- Environment --------------------------------------------------------------------------
// WDM version the system offers (1.00 Windows 98, 1.10 Windows 2000, 1.20 Windows XP).
void SetWdmVersion(UCHAR major, UCHAR minor);
// Debug output of DbgPrint: silent by default (or to stderr when WDM_DEBUG is set in the
// environment); a sink receives every formatted message.
void SetDebugSink(std::function<void(const std::string&)> sink);
// Waits until the system worker thread has run every queued work item.
void FlushWorkItems();

// ---- Fault injection ----------------------------------------------------------------------
// The next n pool allocations (of any tag when tag is 0) fail.
void FailPoolAllocations(ULONG n, ULONG tag = 0);
// The next n MDL mappings into system space fail.
void FailMdlMappings(ULONG n);
// The next n IoAllocateIrp calls fail.
void FailIrpAllocations(ULONG n);

// Pool blocks currently allocated with a tag, and their bytes.
struct PoolUsage {
    std::uint64_t blocks;
    std::uint64_t bytes;
};
PoolUsage PoolInUse(ULONG tag);

// The tag as it reads in memory ("Wdm " for 0x206D6457).
constexpr ULONG PoolTag(const char (&text)[5]) {
    return ULONG(std::uint8_t(text[0])) | ULONG(std::uint8_t(text[1])) << 8 |
           ULONG(std::uint8_t(text[2])) << 16 | ULONG(std::uint8_t(text[3])) << 24;
}

}  // namespace wdmhost
