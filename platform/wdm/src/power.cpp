// The power manager: power IRPs sent by the host and requested by drivers, the device power
// states drivers report, and idle detection.
#include "internal.h"

#include <algorithm>

namespace wdmkernel {

IO_STATUS_BLOCK SendAndWait(PDEVICE_OBJECT top, PIRP irp);

namespace {

// Counts calls to PoStartNextPowerIrp. It is atomic because no lock covers it.
std::atomic<std::uint64_t> gPowerStarts{0};

// One device's idle registration, guarded by IdleLock. The counter is also reached through the
// pointer handed to the driver, so it is accessed atomically. A null device marks a retired
// record: AdvanceIdleTime skips it, but its memory stays.
struct IdleRecord {
    PDEVICE_OBJECT device;
    ULONG conservation;
    ULONG performance;
    DEVICE_POWER_STATE state;
    ULONG counter;  // seconds idle; drivers reset it through PoSetDeviceBusy
    // Set once a power request has been made for reaching the conservation time. It is cleared by
    // a new registration, or when AdvanceIdleTime finds the counter below that time.
    bool fired = false;
};

std::mutex& IdleLock() {
    static std::mutex lock;
    return lock;
}
// Records live as long as the process: drivers keep pointers to their counters.
std::vector<IdleRecord*>& IdleRecords() {
    static auto* records = new std::vector<IdleRecord*>;  // lives as long as the process
    return *records;
}

// What PowerRequestDone needs to call the requester back. PoRequestPowerIrp allocates it and the
// completion routine deletes it.
struct PowerRequest {
    PDEVICE_OBJECT device;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE callback;
    PVOID context;
};

// Runs when the drivers have completed a requested power IRP. The callback gets a pointer into the
// IRP, so it must run before IoFreeIrp and must not keep that pointer.
NTSTATUS PowerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<PowerRequest*>(context);
    if (request->callback) {
        request->callback(request->device, request->minor, request->state, request->context,
                          &irp->IoStatus);
    }
    delete request;
    IoFreeIrp(irp);
    // The IRP is already freed; this status stops the I/O manager from going on with its
    // completion and touching it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Retires the device's record instead of deleting it, since the driver may still hold the counter
// pointer. Clearing the device also keeps a later device at the same address from inheriting the
// registration.
void ForgetIdleRegistrations(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(IdleLock());
    for (IdleRecord* record : IdleRecords()) {
        if (record->device == device) {
            record->device = nullptr;
            record->conservation = record->performance = 0;
        }
    }
}

}  // namespace wdmkernel

using namespace wdmkernel;

// Checks the next stack location, the one the called driver will see, because IoCallDriver has not
// yet advanced the IRP.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER) {
        Violation("PoCallDriver with %s, which is not a power request", DescribeIrp(Irp).c_str());
    }
    return IoCallDriver(DeviceObject, Irp);
}

// Looks at the current location, which belongs to the calling driver. No queue of power IRPs is
// kept here: the call is checked and counted, and it starts nothing.
VOID PoStartNextPowerIrp(PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER) {
        Violation("PoStartNextPowerIrp with %s, which is not a power request",
                  DescribeIrp(Irp).c_str());
    }
    ++gPowerStarts;
}

// Sends a power IRP to the top of the device's stack and reports the outcome through
// CompletionFunction. If an error is returned instead of STATUS_PENDING, no IRP was sent and the
// callback will not run.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Violation("PoRequestPowerIrp at IRQL %d", KeGetCurrentIrql());
    }
    PDEVICE_OBJECT top = wdmhost::TopOfStack(DeviceObject);
    // One location more than the drivers need: with a StackSize of 3, four are allocated, the
    // first for the power manager and three for the stack.
    PIRP irp = AllocateIrp(static_cast<CCHAR>(top->StackSize + 1), IrpKind::Driver);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    auto* request =
        new PowerRequest{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context};
    // The power manager's own location holds the routine that calls back and frees the IRP.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    own->MajorFunction = IRP_MJ_POWER;
    own->MinorFunction = MinorFunction;
    own->DeviceObject = nullptr;
    // If no driver sets a status, the callback sees this one.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = MinorFunction;
    // WaitWake and Power are members of one parameter union, so only the one that fits the minor
    // function is filled in. A wait-wake carries a system state; set and query requests made here
    // carry a device state.
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        stack->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State = PowerState;
    }
    IoSetCompletionRoutine(irp, PowerRequestDone, request, TRUE, TRUE, TRUE);
    // The caller learns the IRP before any driver sees it, so that its completion can find
    // it wherever the caller keeps it.
    if (Irp) __atomic_store_n(Irp, irp, __ATOMIC_SEQ_CST);
    // The IRP may be completed and freed before this returns, so neither irp nor request may be
    // used afterwards. The driver's return status is dropped because the result reaches the
    // requester through the callback.
    PoCallDriver(top, irp);
    return STATUS_PENDING;
}

// Records the state a driver reports and returns the one reported before; no IRP is sent. A device
// without a node gets a zeroed state back and nothing is recorded.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    POWER_STATE old{};
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    DeviceNode* node = NodeOf(DeviceObject);
    if (!node) return old;
    if (Type == DevicePowerState) {
        old.DeviceState = node->reportedPower;
        node->reportedPower = State.DeviceState;
    } else {
        old.SystemState = node->reportedSystemPower;
        node->reportedSystemPower = State.SystemState;
    }
    return old;
}

// Registering again reuses the device's record, so the driver gets the same counter pointer with
// the count back at 0. After idle detection was turned off, a fresh record is made and the old
// pointer no longer affects the device.
PULONG PoRegisterDeviceForIdleDetection(PDEVICE_OBJECT DeviceObject, ULONG ConservationIdleTime,
                                        ULONG PerformanceIdleTime, DEVICE_POWER_STATE State) {
    std::lock_guard<std::mutex> guard(IdleLock());
    IdleRecord* record = nullptr;
    for (IdleRecord* r : IdleRecords()) {
        if (r->device == DeviceObject) record = r;
    }
    if (ConservationIdleTime == 0 && PerformanceIdleTime == 0) {
        // Both times 0 turn idle detection off for the device.
        if (record) {
            record->device = nullptr;
            record->conservation = record->performance = 0;
        }
        return nullptr;
    }
    if (!record) {
        record = new IdleRecord{};
        IdleRecords().push_back(record);
    }
    record->device = DeviceObject;
    record->conservation = ConservationIdleTime;
    record->performance = PerformanceIdleTime;
    record->state = State;
    record->fired = false;
    __atomic_store_n(&record->counter, 0u, __ATOMIC_SEQ_CST);
    return &record->counter;
}

namespace wdmhost {

std::uint64_t PowerIrpsStarted() {
    return gPowerStarts.load();
}

IdleRegistration IdleDetection(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(IdleLock());
    for (IdleRecord* r : IdleRecords()) {
        if (r->device == device) {
            return {true, r->conservation, r->performance, r->state,
                    __atomic_load_n(&r->counter, __ATOMIC_SEQ_CST)};
        }
    }
    return {false, 0, 0, PowerDeviceUnspecified, 0};
}

// Adds the seconds to the counters and requests the registered state for devices that reach their
// conservation time. With a time of 30, steps of 20 and 15 give 20 and then 35, which fires; a
// further 5 gives 40 and does not, because fired is set.
void AdvanceIdleTime(ULONG seconds) {
    std::vector<std::pair<PDEVICE_OBJECT, DEVICE_POWER_STATE>> due;
    {
        std::lock_guard<std::mutex> guard(IdleLock());
        for (IdleRecord* r : IdleRecords()) {
            if (!r->device) continue;
            ULONG now = __atomic_add_fetch(&r->counter, seconds, __ATOMIC_SEQ_CST);
            if (now < r->conservation) r->fired = false;
            if (now >= r->conservation && !r->fired) {
                r->fired = true;
                due.push_back({r->device, r->state});
            }
        }
    }
    // The requests go out after IdleLock is released. They run driver code, which may register for
    // idle detection and would deadlock on this non-recursive lock.
    for (auto& [device, state] : due) {
        POWER_STATE power;
        power.DeviceState = state;
        PoRequestPowerIrp(device, IRP_MN_SET_POWER, power, nullptr, nullptr, nullptr);
    }
}

DEVICE_POWER_STATE ReportedDevicePower(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    DeviceNode* node = NodeOf(pdo);
    return node ? node->reportedPower : PowerDeviceUnspecified;
}

void SetPowerSequence(PDEVICE_OBJECT pdo, const POWER_SEQUENCE& sequence) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    if (DeviceNode* node = NodeOf(pdo)) node->sequence = sequence;
}

bool WaitWakePending(PDEVICE_OBJECT pdo) {
    DeviceNode* node = NodeOf(pdo);
    return node && node->waitWake.load() != nullptr;
}

// Completes the pending wait-wake IRP with the given status. The exchange hands the IRP to one
// caller; another that races with it finds null and returns false.
bool SignalWake(PDEVICE_OBJECT pdo, NTSTATUS status) {
    DeviceNode* node = NodeOf(pdo);
    if (!node) return false;
    // Taking the IRP out of the slot makes this side the one that completes it: a cancel
    // routine that runs now finds the slot empty and leaves the IRP alone. If a cancel has
    // already taken the routine, wait until the routine has let go of the cancel spin lock
    // (it reads the IRP only before that) and complete the IRP here all the same.
    PIRP irp = node->waitWake.exchange(nullptr);
    if (!irp) return false;
    // A null result means a cancel has already taken the routine. Acquiring and releasing the
    // cancel spin lock is purely a wait for that routine to drop it.
    if (!IoSetCancelRoutine(irp, nullptr)) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoReleaseCancelSpinLock(irql);
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
}

namespace {

// Sends a power IRP from the host and waits for it, so the drivers' final status is the return
// value. It stays STATUS_NOT_SUPPORTED if none of them sets it.
NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    PDEVICE_OBJECT top = TopOfStack(pdo);
    PIRP irp = AllocateIrp(top->StackSize, IrpKind::Host);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = minor;
    stack->Parameters.Power.Type = type;
    stack->Parameters.Power.State = state;
    // A system request for PowerSystemSleeping3 is marked PowerActionSleep; one for
    // PowerSystemWorking, or any device request, gets PowerActionNone.
    stack->Parameters.Power.ShutdownType =
        type == SystemPowerState && state.SystemState > PowerSystemWorking ? PowerActionSleep
                                                                           : PowerActionNone;
    return SendAndWait(top, irp).Status;
}

}  // namespace

// POWER_STATE is a union, so each of these wrappers fills the member that matches the type it
// passes to SendPower.
NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
    POWER_STATE s;
    s.DeviceState = state;
    return SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, s);
}
NTSTATUS QueryDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
    POWER_STATE s;
    s.DeviceState = state;
    return SendPower(pdo, IRP_MN_QUERY_POWER, DevicePowerState, s);
}
NTSTATUS SetSystemPower(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state) {
    POWER_STATE s;
    s.SystemState = state;
    return SendPower(pdo, IRP_MN_SET_POWER, SystemPowerState, s);
}
NTSTATUS QuerySystemPower(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state) {
    POWER_STATE s;
    s.SystemState = state;
    return SendPower(pdo, IRP_MN_QUERY_POWER, SystemPowerState, s);
}

}  // namespace wdmhost
