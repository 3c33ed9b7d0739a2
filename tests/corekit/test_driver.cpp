// The small corekit-based driver of the tests.
#include "test_driver.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

namespace testdriver {

// AddDevice copies autoComplete, asyncComplete and the queue count into the device, so later
// changes to them reach only new devices. The start status and the answers of the veto and power
// query routines are read at each call and take effect at once.
Config gConfig;
// Counts removals across all devices. Unlike removeCalls it can still be read after the device and
// its extension are gone.
std::atomic<int> gRemoved{0};

namespace {

// Plays the hardware: StartIo queues a device and queue number, and the thread later finishes the
// current request of that queue. The lock guards items and stop; completed is atomic and read
// without it.
struct Completer {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<Device*, ULONG>> items;
    bool stop = false;
    std::thread thread;
    std::atomic<std::uint64_t> completed{0};
};
Completer gCompleter;

void CompleterLoop() {
    std::unique_lock<std::mutex> guard(gCompleter.lock);
    for (;;) {
        gCompleter.wake.wait(guard, [] { return gCompleter.stop || !gCompleter.items.empty(); });
        // Reached with no items only once stop is set, so work queued before the stop is finished
        // before the thread ends.
        if (gCompleter.items.empty()) return;
        auto [device, queue] = gCompleter.items.front();
        gCompleter.items.pop_front();
        // Released before finishing, because starting the next packet can run StartIo on this
        // thread. StartIo takes the same lock, and a std::mutex locked twice by one thread would
        // deadlock.
        guard.unlock();
        std::this_thread::yield();
        FinishCurrent(device, queue, STATUS_SUCCESS, 1);
        ++gCompleter.completed;
        guard.lock();
    }
}

std::mutex gLogLock;
std::vector<std::string> gLog;

void Note(const std::string& entry) {
    std::lock_guard<std::mutex> guard(gLogLock);
    gLog.push_back(entry);
}

// Has to pick the same queue as DispatchReadWrite did, or the request would be looked for in the
// wrong one. With two queues a write maps to 1; with one queue both kinds map to 0.
VOID OnCancel(PDEVICE_OBJECT fdo, PIRP Irp) {
    Device* device = DeviceOf(fdo);
    // A read waits in queue 0, a write in the last queue.
    ULONG q =
        IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_READ ? 0 : device->nqueues - 1;
    CancelRequest(&device->queues[q], Irp);
}

VOID StartIo(PDEVICE_OBJECT fdo, PIRP Irp) {
    Device* device = DeviceOf(fdo);
    ULONG q =
        IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_READ ? 0 : device->nqueues - 1;
    // The request itself is the tag. FinishCurrent releases with the same tag, so each hold taken
    // here is matched by one release.
    NTSTATUS status = GenericAcquireRemoveLock(&device->removeLock, Irp);
    if (!NT_SUCCESS(status)) {
        // No hold was gained, so FinishCurrent, which releases one, cannot be used. The queue is
        // moved on by hand so that the refused request does not block those behind it.
        StartNextPacket(&device->queues[q], fdo);
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return;
    }
    {
        // The scope drops the device lock before the request can be finished below, since
        // finishing may enter StartIo again and take this lock.
        std::lock_guard<std::mutex> guard(device->lock);
        device->started.push_back(Irp);
    }
    if (device->asyncComplete) {
        std::lock_guard<std::mutex> guard(gCompleter.lock);
        gCompleter.items.emplace_back(device, q);
        gCompleter.wake.notify_one();
        return;
    }
    // asyncComplete wins when both are set. With neither set the request stays current until a
    // test calls FinishCurrent. Read.Length serves writes too, as both parameter layouts begin
    // with the length.
    if (device->autoComplete) {
        FinishCurrent(device, q, STATUS_SUCCESS,
                      IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length);
    }
}

NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PCM_PARTIAL_RESOURCE_LIST, PCM_PARTIAL_RESOURCE_LIST) {
    ++DeviceOf(fdo)->startCalls;
    Note("start");
    return gConfig.startStatus;
}

VOID StopDevice(PDEVICE_OBJECT fdo, BOOLEAN wasStarted) {
    Device* device = DeviceOf(fdo);
    Note(wasStarted ? "stop 1" : "stop 0");
    std::lock_guard<std::mutex> guard(device->lock);
    device->stopCalls.push_back(wasStarted);
}

// The order matters: the usage count and the link are used while Device is still alive, the stack
// is detached before the device is deleted, and the destructor is called by hand because the
// object was built in the extension with placement new. IoDeleteDevice then gives back the memory,
// so nothing may touch device after that.
VOID RemoveDevice(PDEVICE_OBJECT fdo) {
    Device* device = DeviceOf(fdo);
    device->usageAtRemove = device->removeLock.usage;
    Note("remove usage=" + std::to_string(device->removeLock.usage));
    ++device->removeCalls;
    ++gRemoved;
    IoSetDeviceInterfaceState(&device->link, FALSE);
    RtlFreeUnicodeString(&device->link);
    IoDetachDevice(device->lower);
    device->~Device();
    IoDeleteDevice(fdo);
}

BOOLEAN OkayToStop(PDEVICE_OBJECT) {
    return gConfig.okayToStop;
}
BOOLEAN OkayToRemove(PDEVICE_OBJECT) {
    return gConfig.okayToRemove;
}

BOOLEAN QueryPower(PDEVICE_OBJECT fdo, DEVICE_POWER_STATE from, DEVICE_POWER_STATE to) {
    Device* device = DeviceOf(fdo);
    std::lock_guard<std::mutex> guard(device->lock);
    device->powerCalls.push_back("query " + std::to_string(from) + "->" + std::to_string(to));
    return gConfig.queryPowerAnswer;
}

// Only records the call and reports completion at once, on the same thread. The lock is dropped
// first so that whatever the completion call sets off can take it.
VOID SaveContext(PDEVICE_OBJECT fdo, DEVICE_POWER_STATE from, DEVICE_POWER_STATE to,
                 PVOID context) {
    Device* device = DeviceOf(fdo);
    {
        std::lock_guard<std::mutex> guard(device->lock);
        device->powerCalls.push_back("save " + std::to_string(from) + "->" + std::to_string(to));
    }
    GenericSaveRestoreComplete(context);
}

VOID RestoreContext(PDEVICE_OBJECT fdo, DEVICE_POWER_STATE from, DEVICE_POWER_STATE to,
                    PVOID context) {
    Device* device = DeviceOf(fdo);
    {
        std::lock_guard<std::mutex> guard(device->lock);
        device->powerCalls.push_back("restore " + std::to_string(from) + "->" + std::to_string(to));
    }
    GenericSaveRestoreComplete(context);
}

// Returns the status passed in and does not read it back from the request, which may already be
// freed once IoCompleteRequest returns.
NTSTATUS Complete(PIRP Irp, NTSTATUS status, ULONG_PTR information = 0) {
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP Irp) {
    return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT fdo, PIRP Irp) {
    Device* device = DeviceOf(fdo);
    GenericCleanupAllRequests(device->pgx, IoGetCurrentIrpStackLocation(Irp)->FileObject,
                              STATUS_CANCELLED);
    return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT fdo, PIRP Irp) {
    Device* device = DeviceOf(fdo);
    ULONG q =
        IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_READ ? 0 : device->nqueues - 1;
    // Must come before StartPacket, because the request may be started, completed and freed inside
    // that call. For the same reason the routine returns STATUS_PENDING whatever happened to the
    // request.
    IoMarkIrpPending(Irp);
    StartPacket(&device->queues[q], fdo, Irp, OnCancel);
    return STATUS_PENDING;
}

NTSTATUS DispatchControl(PDEVICE_OBJECT fdo, PIRP Irp) {
    Device* device = DeviceOf(fdo);
    ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_TEST_HOLD) {
        NTSTATUS status = GenericCacheControlRequest(device->pgx, Irp, &device->held);
        // Pending means the request now waits in the held slot, so it must not be completed here.
        // Any other status leaves it with this routine to complete.
        if (status == STATUS_PENDING) return status;
        return Complete(Irp, status);
    }
    if (code == IOCTL_TEST_RELEASE) {
        // Null means there was no held request to take back, and the release request then fails
        // with STATUS_NOT_SUPPORTED. Otherwise the held request is completed first, with an
        // information value of 1.
        PIRP held = GenericUncacheControlRequest(device->pgx, &device->held);
        if (held) Complete(held, STATUS_SUCCESS, 1);
        return Complete(Irp, held ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
    }
    NTSTATUS status = GenericHandlePowerIoctl(device->pgx, Irp);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP Irp) {
    return GenericDispatchPnp(DeviceOf(fdo)->pgx, Irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP Irp) {
    return GenericDispatchPower(DeviceOf(fdo)->pgx, Irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo;
    // Rounds the size of Device up to a multiple of 16, so that the library's extension placed
    // behind it starts at an aligned offset. A size of 100 would become 112, and 112 stays 112.
    ULONG own = (sizeof(Device) + 15) & ~15u;
    NTSTATUS status =
        IoCreateDevice(driver, own + GetSizeofGenericExtension(), nullptr, FILE_DEVICE_UNKNOWN,
                       FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    // Builds the object in memory that belongs to the device object. Every path that deletes the
    // device must run the destructor first, as IoDeleteDevice knows nothing of the C++ members.
    auto* device = new (fdo->DeviceExtension) Device{};
    device->fdo = fdo;
    device->pdo = pdo;
    device->pgx =
        reinterpret_cast<PGENERIC_EXTENSION>(static_cast<char*>(fdo->DeviceExtension) + own);
    device->autoComplete = gConfig.autoComplete;
    device->asyncComplete = gConfig.asyncComplete;
    device->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_DIRECT_IO;
    status = IoRegisterDeviceInterface(pdo, &kInterface, nullptr, &device->link);
    if (NT_SUCCESS(status)) IoSetDeviceInterfaceState(&device->link, TRUE);

    // Room for every queue entry written below, even when the size given to the library is
    // shorter (the refusal tests).
    std::vector<char> block(std::max<size_t>({gConfig.initSize, sizeof(GenericInitBlock),
                                              GENERIC_INIT_SIZE_WITH_QUEUES(gConfig.queues)}));
    // The vector is zero-filled, so each routine or option not set below stays null or 0.
    auto* init = reinterpret_cast<PGENERIC_INIT_BLOCK>(block.data());
    init->Size = gConfig.initSize;
    init->DeviceObject = fdo;
    init->Pdo = pdo;
    init->Ldo = device->lower;
    init->RemoveLock = &device->removeLock;
    init->StartDevice = StartDevice;
    init->StopDevice = gConfig.noStopRoutine ? nullptr : StopDevice;
    init->RemoveDevice = RemoveDevice;
    RtlInitUnicodeString(&init->DebugName, u"TESTDRIVER");
    init->Options = gConfig.options;
    if (gConfig.vetoRoutines) {
        init->OkayToStop = OkayToStop;
        init->OkayToRemove = OkayToRemove;
    }
    if (gConfig.queryPowerRoutine) init->QueryPower = QueryPower;
    if (gConfig.contextRoutines) {
        init->SaveDeviceContext = SaveContext;
        init->RestoreDeviceContext = RestoreContext;
    }
    init->PerfBoundary = gConfig.perfBoundary;
    device->nqueues = gConfig.queues;
    // A single queue uses the block's own queue and StartIo fields, more than one the array. All
    // queues share one StartIo, which derives the queue from the request: with three, reads use 0,
    // writes use 2, and 1 stays idle.
    if (gConfig.queues <= 1) {
        init->DeviceQueue = &device->queues[0];
        init->StartIo = StartIo;
    } else {
        init->NumberOfQueues = gConfig.queues;
        for (ULONG i = 0; i < gConfig.queues; ++i) {
            init->Queues[i].Queue = &device->queues[i];
            init->Queues[i].StartIo = StartIo;
        }
    }
    status = InitializeGenericExtension(device->pgx, init);
    // Undoes the steps above in the same order as RemoveDevice, but without its log entry and
    // counters, so tests do not see a refused device as a removed one.
    if (!NT_SUCCESS(status)) {
        IoSetDeviceInterfaceState(&device->link, FALSE);
        RtlFreeUnicodeString(&device->link);
        IoDetachDevice(device->lower);
        device->~Device();
        IoDeleteDevice(fdo);
        return status;
    }
    // Done last, because the I/O manager refuses opens of the device while this flag is set.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

}  // namespace

// Clears stop so that the completer can run again after a StopCompleter. Calls must alternate,
// since assigning over a thread that is still joinable ends the process.
void StartCompleter() {
    gCompleter.stop = false;
    gCompleter.thread = std::thread(CompleterLoop);
}

void StopCompleter() {
    {
        std::lock_guard<std::mutex> guard(gCompleter.lock);
        gCompleter.stop = true;
        gCompleter.wake.notify_all();
    }
    // Joined outside the lock, which the loop needs in order to wake, drain its items and return.
    gCompleter.thread.join();
}

std::uint64_t CompletedByHardware() {
    return gCompleter.completed.load();
}

// Returns a copy made under the lock, so the caller can read it while callbacks add entries.
std::vector<std::string> Log() {
    std::lock_guard<std::mutex> guard(gLogLock);
    return gLog;
}

void ClearLog() {
    std::lock_guard<std::mutex> guard(gLogLock);
    gLog.clear();
}

Device* DeviceOf(PDEVICE_OBJECT fdo) {
    return static_cast<Device*>(fdo->DeviceExtension);
}

// StartNextPacket hands back the request that was current and moves the queue on; null means there
// is nothing to finish, so no hold is released. The release comes before the completion because
// the request is its tag and may be gone afterwards.
void FinishCurrent(Device* device, ULONG queue, NTSTATUS status, ULONG_PTR information) {
    PIRP Irp = StartNextPacket(&device->queues[queue], device->fdo);
    if (!Irp) return;
    GenericReleaseRemoveLock(&device->removeLock, Irp);
    Complete(Irp, status, information);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}

}  // namespace testdriver
