// Shared records of the in-process kernel's units (not part of any interface).
#pragma once

#include <wdm.h>

#include "platform/wdm/host.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wdmkernel {

// ---- Verifier ----------------------------------------------------------------------------
void Violation(const char* format, ...) __attribute__((format(printf, 1, 2)));
// IRP and kind names for messages.
std::string DescribeIrp(PIRP irp);

// ---- Threads -----------------------------------------------------------------------------
struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<PKSPIN_LOCK> heldLocks;
    ThreadState();
    ~ThreadState();
};
ThreadState& CurrentThread();
// Spin locks still held by any thread (for the end-of-test check).
std::vector<PKSPIN_LOCK> AllHeldSpinLocks();

// ---- IRPs --------------------------------------------------------------------------------
enum class IrpState : int { Allocated, InDriver, Completing, Completed, Freed };
enum class IrpKind : int { Driver, Threaded, Host };

using FinalCompletion = void (*)(PIRP irp);

}  // namespace wdmkernel

struct _IRP_HOST_RECORD {
    std::atomic<wdmkernel::IrpState> state{wdmkernel::IrpState::Allocated};
    wdmkernel::IrpKind kind = wdmkernel::IrpKind::Driver;
    bool sent = false;  // passed to IoCallDriver at least once
    bool reported = false;
    UCHAR major = 0;  // of the first driver it was sent to
    UCHAR minor = 0;
    std::uint64_t serial = 0;
    wdmkernel::FinalCompletion final = nullptr;  // host IRPs: the I/O manager's last step
    void* hostContext = nullptr;
    // Threaded requests built by IoBuild*: where to copy buffered output.
    PVOID outputBuffer = nullptr;
    ULONG outputLength = 0;
};

namespace wdmkernel {

using IrpRecord = ::_IRP_HOST_RECORD;

IrpRecord* RecordOf(PIRP irp);
PIRP AllocateIrp(CCHAR stackSize, IrpKind kind);
// Every IRP not yet freed (for the end-of-test check).
std::vector<PIRP> LiveIrps();
bool IsLiveIrp(const void* address);

// ---- Devices -----------------------------------------------------------------------------
struct DeviceNode;

}  // namespace wdmkernel

struct _DEVOBJ_EXTENSION {
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT lower = nullptr;         // the device this one is attached to
    wdmkernel::DeviceNode* node = nullptr;  // physical device objects only
    std::atomic<int> references{1};
    bool deleted = false;
};

namespace wdmkernel {

struct InterfaceRecord {
    GUID interfaceClass;
    std::u16string reference;
    std::string symbolicLink;
    bool enabled = false;
};

struct RegistryValue {
    ULONG type;
    std::vector<std::uint8_t> data;
};

struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr;
    std::string instanceId;
    wdmhost::PhysicalDeviceConfig config;
    bool hostBus = false;
    std::map<std::u16string, RegistryValue> registry;
    std::vector<InterfaceRecord> interfaces;
    DEVICE_POWER_STATE reportedPower = PowerDeviceD0;
    SYSTEM_POWER_STATE reportedSystemPower = PowerSystemWorking;
    POWER_SEQUENCE sequence{};
    std::atomic<PIRP> waitWake{nullptr};
    PNP_DEVICE_STATE lastDeviceState = 0;
    int invalidations = 0;
    std::vector<std::string> powerLog;  // power IRPs the host bus finished
    std::recursive_mutex pnpLock;       // Plug and Play requests reach the stack one at a time
};

// Guards device stacks, nodes, interfaces and registry values.
std::recursive_mutex& TreeLock();
DeviceNode* NodeOf(PDEVICE_OBJECT device);  // the node of the stack's physical device
PDEVICE_OBJECT BottomOf(PDEVICE_OBJECT device);
void RemoveNodeInterfaces(DeviceNode* node);
// The loaded driver whose device extension contains this address, or NULL.
PDRIVER_OBJECT DriverOwning(const void* address);

// ---- Remove locks (verifier) -------------------------------------------------------------
// The remove lock whose removal waits on this event, or NULL.
const void* RemoveLockOfEvent(const void* event);
long long RemovalWaitLimitMs();
void ReportLongRemovalWait(const void* lock, long long waitedMs);
// A device object goes away: its extension's locks are forgotten, their holds kept for the
// report at unload or at the end of the test.
void ForgetRemoveLocksOf(PDEVICE_OBJECT device);
void CheckRemoveLocksAtUnload(PDRIVER_OBJECT driver, const std::string& name);
void CheckRemoveLocksAtEndOfTest();

// ---- Work and notifications --------------------------------------------------------------
void QueueWork(std::function<void()> work);
void QueueNotification(std::function<void()> notification);

// ---- Pool --------------------------------------------------------------------------------
// Blocks allocated after the given serial and still outstanding, by tag.
std::uint64_t PoolSerial();
std::string DescribeLeaks(std::uint64_t sinceSerial);
// Raw allocation with the verifier's bookkeeping but without fault injection.
PVOID KernelAllocate(POOL_TYPE type, SIZE_T size, ULONG tag);

// ---- Power -------------------------------------------------------------------------------
void ForgetIdleRegistrations(PDEVICE_OBJECT device);

// ---- Misc --------------------------------------------------------------------------------
std::string Narrow(const std::u16string& text);
std::u16string Widen(const std::string& text);
std::string TagText(ULONG tag);
std::string GuidText(const GUID& guid);

}  // namespace wdmkernel
