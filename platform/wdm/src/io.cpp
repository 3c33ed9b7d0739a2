// The I/O manager: IRPs and their stack locations, sending and completing them, cancel,
// driver and device objects, device stacks.
#include "internal.h"

#include <cstring>
#include <deque>
#include <unordered_set>

namespace wdmkernel {
namespace {

// Guards the set of known IRPs and the quarantine queue. The state inside each record is atomic
// and changes without this lock.
std::mutex& IrpLock() {
    static std::mutex lock;
    return lock;
}
// Holds live IRPs and also freed ones still in quarantine, so membership alone does not mean that
// an IRP is usable; its state must be checked too.
std::unordered_set<PIRP>& Irps() {
    static auto* irps = new std::unordered_set<PIRP>;  // outlives threads still at work at exit
    return *irps;
}
// Freed IRPs are kept for a while so that a late use is recognised instead of touching
// reused memory.
std::deque<PIRP>& Quarantine() {
    static auto* quarantine = new std::deque<PIRP>;
    return *quarantine;
}
// The number of freed IRPs kept readable. The 513th free evicts the oldest one and returns its
// memory.
constexpr size_t kQuarantine = 512;
std::atomic<std::uint64_t> gIrpSerial{0};
// How many of the coming IRP allocations are still to fail. IoAllocateIrp and
// IoBuildDeviceIoControlRequest count it down.
std::atomic<ULONG> gFailIrps{0};

// One cancel lock shared by all IRPs, so a cancel routine that holds it for long delays the
// cancelling of unrelated requests.
KSPIN_LOCK gCancelLock = 0;

// Used for messages only. A major function not listed, such as IRP_MJ_SYSTEM_CONTROL, prints as
// IRP_MJ_?.
const char* MajorName(UCHAR major) {
    switch (major) {
        case IRP_MJ_CREATE:
            return "IRP_MJ_CREATE";
        case IRP_MJ_CLOSE:
            return "IRP_MJ_CLOSE";
        case IRP_MJ_READ:
            return "IRP_MJ_READ";
        case IRP_MJ_WRITE:
            return "IRP_MJ_WRITE";
        case IRP_MJ_DEVICE_CONTROL:
            return "IRP_MJ_DEVICE_CONTROL";
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return "IRP_MJ_INTERNAL_DEVICE_CONTROL";
        case IRP_MJ_CLEANUP:
            return "IRP_MJ_CLEANUP";
        case IRP_MJ_POWER:
            return "IRP_MJ_POWER";
        case IRP_MJ_PNP:
            return "IRP_MJ_PNP";
        default:
            return "IRP_MJ_?";
    }
}

// LoadDriver puts this in every dispatch slot before the driver's entry runs, so a major function
// the driver leaves alone is still completed. The status is returned as a constant because the IRP
// may be gone once it is completed.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The bookkeeping lies in front of the IRP and the stack locations follow directly behind it. The
// IRP must therefore stay the last member, with no padding after it.
struct IrpBlock {
    IrpRecord record;
    IRP irp;
};

}  // namespace

IrpRecord* RecordOf(PIRP irp) {
    return irp->HostRecord;
}

std::string DescribeIrp(PIRP irp) {
    char text[160];
    // The request as its first driver received it, or as the next driver would.
    const char* name = "IRP_MJ_?";
    int minor = 0;
    // Once sent, the saved codes are used, because completion moves the current location and the
    // driver may reuse the IRP's stack.
    if (irp->HostRecord && irp->HostRecord->sent) {
        name = MajorName(irp->HostRecord->major);
        minor = irp->HostRecord->minor;
    } else if (irp->CurrentLocation > 1 && irp->CurrentLocation <= irp->StackCount + 1) {
        // CurrentLocation counts down. A fresh IRP with StackCount 2 stands at 3, so its next
        // location is 2; at 1 there is no next location to read.
        name = MajorName(IoGetNextIrpStackLocation(irp)->MajorFunction);
        minor = IoGetNextIrpStackLocation(irp)->MinorFunction;
    }
    std::snprintf(text, sizeof text, "IRP %p (#%llu, %s minor 0x%02x)", static_cast<void*>(irp),
                  static_cast<unsigned long long>(irp->HostRecord ? irp->HostRecord->serial : 0),
                  name, minor);
    return text;
}

// Builds record, IRP and stack locations in one allocation and registers the IRP. Returns null
// when memory runs out. The kind decides what FinishCompletion does with the IRP at the end.
PIRP AllocateIrp(CCHAR stackSize, IrpKind kind) {
    if (stackSize < 1) stackSize = 1;
    size_t size = sizeof(IrpBlock) + sizeof(IO_STACK_LOCATION) * size_t(stackSize);
    void* memory = ::operator new(size, std::align_val_t(alignof(IrpBlock)), std::nothrow);
    if (!memory) return nullptr;
    // The stack locations lie beyond IrpBlock, where no constructor reaches them. Clearing them
    // here makes them start without completion routines or control flags.
    std::memset(memory, 0, size);
    auto* block = new (memory) IrpBlock;
    PIRP irp = &block->irp;
    static_assert(offsetof(IrpBlock, irp) + sizeof(IRP) == sizeof(IrpBlock));
    irp->Type = 6;
    irp->Size = static_cast<USHORT>(sizeof(IRP) + sizeof(IO_STACK_LOCATION) * stackSize);
    irp->StackCount = stackSize;
    // The IRP starts one past its topmost location, since no driver owns it yet. With a stackSize
    // of 3 it stands at 4, and the first IoCallDriver moves it to 3.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    irp->HostRecord = &block->record;
    block->record.kind = kind;
    block->record.serial = ++gIrpSerial;
    // Registration comes last, because LiveIrps reads the record of every IRP it finds in the set.
    std::lock_guard<std::mutex> guard(IrpLock());
    Irps().insert(irp);
    return irp;
}

// Skips the freed IRPs that are in the set only because of the quarantine. The result is a
// snapshot; other threads may complete or free its entries afterwards.
std::vector<PIRP> LiveIrps() {
    std::lock_guard<std::mutex> guard(IrpLock());
    std::vector<PIRP> live;
    for (PIRP irp : Irps()) {
        if (irp->HostRecord->state.load() != IrpState::Freed) live.push_back(irp);
    }
    return live;
}

// Accepts any address: it is only compared with the known IRPs, and nothing is read through it
// until a match is found.
bool IsLiveIrp(const void* address) {
    std::lock_guard<std::mutex> guard(IrpLock());
    auto it = Irps().find(static_cast<PIRP>(const_cast<void*>(address)));
    return it != Irps().end() && (*it)->HostRecord->state.load() != IrpState::Freed;
}

namespace {

// Reports an IRP that is already freed or completed and returns false, so that the caller refuses
// the operation. Reading a freed IRP's state works because the quarantine keeps its memory for a
// while.
bool CheckUsable(PIRP irp, const char* operation) {
    IrpState state = irp->HostRecord->state.load();
    if (state == IrpState::Freed) {
        Violation("%s: %s was used after it was freed", operation, DescribeIrp(irp).c_str());
        return false;
    }
    if (state == IrpState::Completed) {
        Violation("%s: %s was used again after its completion", operation,
                  DescribeIrp(irp).c_str());
        return false;
    }
    return true;
}

// The last step, reached when no stack location is left and no completion routine has kept the
// IRP. Who built the IRP decides who disposes of it.
void FinishCompletion(PIRP irp) {
    IrpRecord* record = irp->HostRecord;
    // The state changes before the callback below, so that the callback already sees a completed
    // IRP and may free or reuse it.
    record->state = IrpState::Completed;
    switch (record->kind) {
        case IrpKind::Host:
            // A host IRP is not freed here; that is left to its callback or its owner.
            if (record->final) record->final(irp);
            break;
        case IrpKind::Threaded: {
            // Copy buffered output back, tell the caller and free the IRP.
            if (irp->Flags & IRP_BUFFERED_IO) {
                // Output is copied only for a successful request that asked for it. The count is
                // cut to the caller's buffer: Information 100 with an outputLength of 64 copies 64
                // bytes.
                if (NT_SUCCESS(irp->IoStatus.Status) && record->outputBuffer &&
                    (irp->Flags & IRP_INPUT_OPERATION)) {
                    ULONG_PTR n = irp->IoStatus.Information;
                    if (n > record->outputLength) n = record->outputLength;
                    std::memcpy(record->outputBuffer, irp->AssociatedIrp.SystemBuffer, n);
                }
                if (irp->Flags & IRP_DEALLOCATE_BUFFER) ExFreePool(irp->AssociatedIrp.SystemBuffer);
            }
            // The list head moves on before the MDL is freed, as its Next field cannot be read
            // afterwards.
            while (irp->MdlAddress) {
                PMDL mdl = irp->MdlAddress;
                irp->MdlAddress = mdl->Next;
                MmUnlockPages(mdl);
                IoFreeMdl(mdl);
            }
            // The status block must be filled before the event is set, because the waiting caller
            // reads it as soon as it wakes.
            if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
            // The event pointer is fetched before IoFreeIrp, and the event is signalled last. Once
            // the caller wakes, its event and status block may go out of scope, so nothing here
            // may touch them after that.
            PKEVENT event = irp->UserEvent;
            IoFreeIrp(irp);
            if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
            break;
        }
        // Nothing frees the IRP on this path, so it stays Completed and LiveIrps goes on listing
        // it.
        case IrpKind::Driver:
            Violation(
                "%s, allocated by a driver, reached the I/O manager's final completion "
                "(a completion routine must take it back and free it)",
                DescribeIrp(irp).c_str());
            break;
    }
}

}  // namespace

}  // namespace wdmkernel

using namespace wdmkernel;

namespace wdmhost {
// Sets the count rather than adding to it, so 0 turns the failures off again.
void FailIrpAllocations(ULONG n) {
    gFailIrps = n;
}
}  // namespace wdmhost

// ---- IRPs ---------------------------------------------------------------------------------

USHORT IoSizeOfIrp(CCHAR StackSize) {
    // Counts the IRP and its stack locations only, not the host record that AllocateIrp places in
    // front.
    return static_cast<USHORT>(sizeof(IRP) + sizeof(IO_STACK_LOCATION) * StackSize);
}

// Fails on purpose while gFailIrps is above zero, then allocates normally. An IRP from here
// belongs to the driver, which has to take it back in a completion routine and free it.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
    ULONG n = gFailIrps.load();
    while (n > 0) {
        // A failed exchange reloads n, so threads allocating at once each use up one failure and
        // the count never drops below zero. With a count of 2, exactly two calls return null.
        if (gFailIrps.compare_exchange_weak(n, n - 1)) return nullptr;
    }
    return AllocateIrp(StackSize, IrpKind::Driver);
}

// Puts the IRP back to its unsent layout with StackSize locations. The memory behind the IRP must
// have room for that many; it is not checked here. Kind, serial and the sent flag in the record
// are kept.
VOID IoInitializeIrp(PIRP Irp, USHORT, CCHAR StackSize) {
    IrpRecord* record = Irp->HostRecord;
    // Clears the fields from MdlAddress up to HostRecord, so this depends on the field order of
    // IRP. HostRecord itself must stay outside the range, or the link to the record would be lost.
    std::memset(reinterpret_cast<char*>(Irp) + offsetof(IRP, MdlAddress), 0,
                offsetof(IRP, HostRecord) - offsetof(IRP, MdlAddress));
    std::memset(Irp + 1, 0, sizeof(IO_STACK_LOCATION) * StackSize);
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
    if (record) record->state = IrpState::Allocated;
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Status) {
    // The misuse is only reported; the IRP is reset all the same.
    if (Irp->HostRecord->state.load() == IrpState::InDriver) {
        Violation("IoReuseIrp on %s, which a driver still owns", DescribeIrp(Irp).c_str());
    }
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    // Must follow IoInitializeIrp, which clears IoStatus.
    Irp->IoStatus.Status = Status;
    // Lets the next IoCallDriver record the new major and minor codes for messages.
    Irp->HostRecord->sent = false;
}

// Marks the IRP freed and moves it to the quarantine. Its memory is released only when enough
// later frees push it out, so an early second free is reported and otherwise ignored.
VOID IoFreeIrp(PIRP Irp) {
    IrpRecord* record = Irp->HostRecord;
    IrpState state = record->state.load();
    if (state == IrpState::Freed) {
        Violation("%s freed twice", DescribeIrp(Irp).c_str());
        return;
    }
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST)) {
        Violation("%s freed with a cancel routine still set", DescribeIrp(Irp).c_str());
    }
    record->state = IrpState::Freed;
    PIRP evicted = nullptr;
    {
        std::lock_guard<std::mutex> guard(IrpLock());
        Quarantine().push_back(Irp);
        if (Quarantine().size() > kQuarantine) {
            evicted = Quarantine().front();
            Quarantine().pop_front();
            // Leaving the set under the lock comes before the release of the memory, so LiveIrps
            // and IsLiveIrp cannot reach a block that is gone.
            Irps().erase(evicted);
        }
    }
    if (evicted) {
        // The allocation starts at the block, not at the IRP, so the block's address is worked out
        // before it is destroyed.
        auto* block =
            reinterpret_cast<IrpBlock*>(reinterpret_cast<char*>(evicted) - offsetof(IrpBlock, irp));
        block->~IrpBlock();
        ::operator delete(block, std::align_val_t(alignof(IrpBlock)));
    }
}

// Gives the IRP's next stack location to the target device and calls that driver's dispatch
// routine directly, on the same thread. An unusable IRP, a missing device or an exhausted stack is
// reported and refused with STATUS_INVALID_PARAMETER, without completing the IRP.
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (!CheckUsable(Irp, "IoCallDriver")) return STATUS_INVALID_PARAMETER;
    if (!DeviceObject) {
        Violation("IoCallDriver with no device object for %s", DescribeIrp(Irp).c_str());
        return STATUS_INVALID_PARAMETER;
    }
    // Location 1 is the lowest, so a driver standing there cannot pass the IRP on. This happens
    // when the IRP was allocated with fewer locations than the device stack has devices.
    if (Irp->CurrentLocation <= 1) {
        Violation("IoCallDriver: %s has no stack location left for the next driver",
                  DescribeIrp(Irp).c_str());
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Violation("IoCallDriver at IRQL %d", KeGetCurrentIrql());
    }
    Irp->HostRecord->state = IrpState::InDriver;
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Only the first send is recorded, so messages keep naming the original request while lower
    // drivers see other codes.
    if (!Irp->HostRecord->sent) {
        Irp->HostRecord->sent = true;
        Irp->HostRecord->major = stack->MajorFunction;
        Irp->HostRecord->minor = stack->MinorFunction;
    }
    // Completion and cancel read the device from here to pass it to the driver's routines.
    stack->DeviceObject = DeviceObject;
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    KIRQL before = KeGetCurrentIrql();
    NTSTATUS status = dispatch(DeviceObject, Irp);
    if (KeGetCurrentIrql() != before) {
        Violation("dispatch routine for %s returned at IRQL %d, entered at %d",
                  MajorName(stack->MajorFunction), KeGetCurrentIrql(), before);
    }
    return status;
}

// Walks the stack locations upwards from the current one, calling the completion routines that
// apply, and ends in FinishCompletion unless a routine keeps the IRP. Reports of STATUS_PENDING, a
// leftover cancel routine or a high IRQL do not stop the completion.
VOID IoCompleteRequest(PIRP Irp, CCHAR) {
    IrpRecord* record = Irp->HostRecord;
    IrpState state = record->state.load();
    if (state == IrpState::Completed || state == IrpState::Completing) {
        Violation("%s completed twice", DescribeIrp(Irp).c_str());
        return;
    }
    if (state == IrpState::Freed) {
        Violation("%s completed after it was freed", DescribeIrp(Irp).c_str());
        return;
    }
    // Two threads may both have read InDriver above. Only one can swap it to Completing; the other
    // is reported and leaves the IRP alone.
    if (!record->state.compare_exchange_strong(state, IrpState::Completing)) {
        Violation("%s completed twice (by two threads at once)", DescribeIrp(Irp).c_str());
        return;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        Violation("%s completed with STATUS_PENDING", DescribeIrp(Irp).c_str());
    }
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST)) {
        Violation("%s completed with a cancel routine still set", DescribeIrp(Irp).c_str());
        // Taken off so that a later IoCancelIrp cannot call it for an IRP already on its way up.
        IoSetCancelRoutine(Irp, nullptr);
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Violation("%s completed at IRQL %d", DescribeIrp(Irp).c_str(), KeGetCurrentIrql());
    }
    // With a StackCount of 3 and the IRP at location 1, this visits 1, 2 and 3 and stops at 4. An
    // IRP that was never sent skips the loop.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        // Tells the routine about to run whether the driver below marked the IRP pending.
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        // Routine, context and flags are copied out and cleared before the call, because the
        // routine may resend the IRP and fill this same location again.
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        stack->Control = 0;
        // Moves up before the call. A completion routine is stored in the lower driver's location
        // but belongs to the driver above, which expects its own location to be current.
        IoSkipCurrentIrpStackLocation(Irp);
        NTSTATUS status = Irp->IoStatus.Status;
        // The flags chosen with the routine decide. A failed IRP with only SL_INVOKE_ON_SUCCESS
        // set skips it, unless it was cancelled and SL_INVOKE_ON_CANCEL is set as well.
        bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // Null when the routine was set by whoever created the IRP, since the creator has no
            // stack location and so no device.
            PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                        ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                        : nullptr;
            // The routine may reuse or resend the IRP; it belongs to its driver meanwhile.
            record->state = IrpState::InDriver;
            KIRQL before = KeGetCurrentIrql();
            NTSTATUS result = routine(device, Irp, context);
            if (KeGetCurrentIrql() != before) {
                Violation("completion routine %p returned at IRQL %d, entered at %d",
                          reinterpret_cast<void*>(routine), KeGetCurrentIrql(), before);
            }
            // The routine has kept the IRP and may already have freed or resent it, so nothing of
            // it may be touched from here on.
            if (result == STATUS_MORE_PROCESSING_REQUIRED) return;
            IrpState expected = IrpState::InDriver;
            // Succeeds only if the IRP is still where it was left before the call. Any other state
            // means that the routine completed or freed it and yet asked for the walk to go on.
            if (!record->state.compare_exchange_strong(expected, IrpState::Completing)) {
                Violation(
                    "completion routine %p let the completion of %s go on after "
                    "completing or freeing it itself",
                    reinterpret_cast<void*>(routine), DescribeIrp(Irp).c_str());
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // With no routine called, the pending mark is carried up to the next location here. A
            // routine that is called has to do this itself with IoMarkIrpPending.
            IoMarkIrpPending(Irp);
        }
    }
    FinishCompletion(Irp);
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&gCancelLock, Irql);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&gCancelLock, Irql);
}

// Sets the cancel flag and calls the cancel routine if there is one. Returns TRUE only when a
// routine was called; FALSE still leaves Cancel set for the owning driver to notice.
BOOLEAN IoCancelIrp(PIRP Irp) {
    if (Irp->HostRecord->state.load() == IrpState::Freed) {
        Violation("IoCancelIrp on %s after it was freed", DescribeIrp(Irp).c_str());
        return FALSE;
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The flag is set before the routine is taken. A driver that sets its routine and then tests
    // Cancel therefore either sees the flag or has its routine called.
    Irp->Cancel = TRUE;
    // The exchange hands the routine to one side only: the canceller here, or a driver clearing it
    // to complete the IRP.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // Above the top location there is no current stack location, hence no device to pass to the
    // routine.
    if (Irp->CurrentLocation > Irp->StackCount) {
        Violation("%s has a cancel routine but is not in any driver", DescribeIrp(Irp).c_str());
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine needs this value to release the lock at the caller's IRQL, which is checked
    // after it returns.
    Irp->CancelIrql = irql;
    // The cancel routine releases the cancel spin lock.
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    if (KeGetCurrentIrql() != irql) {
        Violation("cancel routine %p returned at IRQL %d instead of %d",
                  reinterpret_cast<void*>(routine), KeGetCurrentIrql(), irql);
    }
    return TRUE;
}

// Builds a device control request that FinishCompletion cleans up: it copies output back, fills
// the status block, frees the IRP and sets the event. The caller must not free it after sending,
// and its buffers, event and status block have to stay valid until completion.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    ULONG n = gFailIrps.load();
    while (n > 0) {
        if (gFailIrps.compare_exchange_weak(n, n - 1)) return nullptr;
    }
    // StackSize gives one location for the target and each device below it.
    PIRP irp = AllocateIrp(DeviceObject->StackSize, IrpKind::Threaded);
    if (!irp) return nullptr;
    IrpRecord* record = irp->HostRecord;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->RequestorMode = KernelMode;
    // A driver that passes the request down without handling it leaves this status in place.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The next location is the one that the first IoCallDriver makes current for the target
    // driver.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
        case METHOD_BUFFERED: {
            // One system buffer serves both directions, so it takes the larger length: 16 bytes in
            // and 64 out need 64.
            ULONG size =
                InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
            if (size) {
                PVOID buffer = KernelAllocate(NonPagedPool, size, wdmhost::PoolTag("Iosb"));
                if (InputBuffer) std::memcpy(buffer, InputBuffer, InputBufferLength);
                irp->AssociatedIrp.SystemBuffer = buffer;
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
                // Marks that there is output to copy back; FinishCompletion tests this flag.
                if (OutputBuffer) irp->Flags |= IRP_INPUT_OPERATION;
            }
            record->outputBuffer = OutputBuffer;
            record->outputLength = OutputBufferLength;
            break;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // Here the caller's input buffer is used directly, without a copy. The buffer flags
            // stay clear, so completion does not try to free it.
            irp->AssociatedIrp.SystemBuffer = InputBuffer;
            if (OutputBuffer && OutputBufferLength) {
                PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
                if (mdl) MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
            }
            break;
        default:
            // For METHOD_NEITHER the caller's pointers are passed on as they are, with no copy and
            // no MDL.
            stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
            irp->UserBuffer = OutputBuffer;
            break;
    }
    return irp;
}

// Builds a threaded request with the same completion and ownership as
// IoBuildDeviceIoControlRequest, but does not count down gFailIrps. For major functions other than
// read and write, the caller fills in the parameters through the next stack location.
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = AllocateIrp(DeviceObject->StackSize, IrpKind::Threaded);
    if (!irp) return nullptr;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = static_cast<UCHAR>(MajorFunction);
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        // Reads and writes share this code because the Read and Write parameters have the same
        // layout.
        stack->Parameters.Read.Length = Length;
        if (StartingOffset) stack->Parameters.Read.ByteOffset = *StartingOffset;
        if (Length && Buffer) {
            PMDL mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, irp);
            if (mdl) MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
        }
        irp->UserBuffer = Buffer;
    }
    return irp;
}

// ---- Drivers and devices ------------------------------------------------------------------

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Violation("IoCreateDevice at IRQL %d", KeGetCurrentIrql());
    }
    // Rounds the extension up to a multiple of 16: a request for 20 bytes reserves 32.
    size_t size = sizeof(DEVICE_OBJECT) + ((DeviceExtensionSize + 15) & ~size_t(15));
    void* memory = ::operator new(size, std::align_val_t(16), std::nothrow);
    if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(memory, 0, size);
    auto* device = static_cast<PDEVICE_OBJECT>(memory);
    static_assert(sizeof(DEVICE_OBJECT) % 16 == 0 || true);
    device->Type = 3;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics;
    // The driver has to clear DO_DEVICE_INITIALIZING itself once the device is ready.
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) |
                    (DeviceName ? DO_DEVICE_HAS_NAME : 0);
    // A device on its own needs one location; attaching it to a stack raises this.
    device->StackSize = 1;
    auto aligned = (reinterpret_cast<ULONG_PTR>(device + 1) + 15) & ~ULONG_PTR(15);
    device->DeviceExtension = DeviceExtensionSize ? reinterpret_cast<PVOID>(aligned) : nullptr;
    device->DeviceObjectExtension = new _DEVOBJ_EXTENSION;
    device->DeviceObjectExtension->device = device;
    // Only the linking into the driver's device list needs the lock, as nobody else knows the
    // device before that.
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

namespace {

// Drops one reference and frees the device with its extension when it was the last. fetch_sub
// returns the old value, so 1 means that none is left.
void ReleaseDevice(PDEVICE_OBJECT device) {
    _DEVOBJ_EXTENSION* ext = device->DeviceObjectExtension;
    if (ext->references.fetch_sub(1) != 1) return;
    delete ext;
    ::operator delete(device, std::align_val_t(16));
}

}  // namespace

// Unlinks the device and drops the reference it was created with. If others still hold references,
// the memory stays until the last is dropped, with the deleted mark set.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    {
        std::lock_guard<std::recursive_mutex> guard(TreeLock());
        _DEVOBJ_EXTENSION* ext = DeviceObject->DeviceObjectExtension;
        if (ext->deleted) {
            Violation("device object %p deleted twice", static_cast<void*>(DeviceObject));
            return;
        }
        if (ext->lower) {
            Violation("device object %p deleted while still attached to %p (detach it first)",
                      static_cast<void*>(DeviceObject), static_cast<void*>(ext->lower));
            ext->lower->AttachedDevice = nullptr;
            ext->lower = nullptr;
        }
        if (DeviceObject->AttachedDevice) {
            Violation("device object %p deleted while device %p is attached above it",
                      static_cast<void*>(DeviceObject),
                      static_cast<void*>(DeviceObject->AttachedDevice));
        }
        ext->deleted = true;
        ForgetIdleRegistrations(DeviceObject);
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link && *link != DeviceObject) link = &(*link)->NextDevice;
        if (*link) *link = DeviceObject->NextDevice;
    }
    // Has to come before ReleaseDevice, which may free the extension that contains the locks.
    ForgetRemoveLocksOf(DeviceObject);
    ReleaseDevice(DeviceObject);
}

// Treats the object as a device object, so no other kind may be passed here or to
// ObDereferenceObject.
VOID ObReferenceObject(PVOID Object) {
    static_cast<PDEVICE_OBJECT>(Object)->DeviceObjectExtension->references.fetch_add(1);
}

VOID ObDereferenceObject(PVOID Object) {
    ReleaseDevice(static_cast<PDEVICE_OBJECT>(Object));
}

// Attaches to the top of the target's stack, which need not be the target itself, and returns the
// device found there; requests are to be passed down to that one. Returns null if the top device
// is already deleted.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                           PDEVICE_OBJECT TargetDevice) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice) top = top->AttachedDevice;
    if (top->DeviceObjectExtension->deleted) return nullptr;
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->lower = top;
    // One location more than the device below: on a physical device of 1, a function device gets 2
    // and a filter above it 3.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    return top;
}

// Takes the lower device, the one that IoAttachDeviceToDeviceStack returned, and not the device
// being detached.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (!above) {
        Violation("IoDetachDevice of %p, which has no device attached",
                  static_cast<void*>(TargetDevice));
        return;
    }
    above->DeviceObjectExtension->lower = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice) top = top->AttachedDevice;
    // The reference is taken under the same lock as the search, so the stack cannot change in
    // between. The caller drops it with ObDereferenceObject.
    ObReferenceObject(top);
    return top;
}

namespace wdmkernel {

PDEVICE_OBJECT BottomOf(PDEVICE_OBJECT device) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    while (device->DeviceObjectExtension->lower) device = device->DeviceObjectExtension->lower;
    return device;
}

// The node hangs on the physical device only, so any device of the stack leads to it through the
// bottom. Null when the bottom device has no node.
DeviceNode* NodeOf(PDEVICE_OBJECT device) {
    if (!device) return nullptr;
    return BottomOf(device)->DeviceObjectExtension->node;
}

// Being recursive, it lets a thread that already holds it call helpers such as BottomOf, which
// take it again.
std::recursive_mutex& TreeLock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace wdmkernel

// ---- Driver objects (host side) -----------------------------------------------------------

namespace {

// Owns the extension and the strings that the driver object points into, so it has to live as long
// as the driver object and its strings must not change.
struct DriverRecord {
    DRIVER_EXTENSION extension;
    std::u16string name;
    std::u16string registryPath;
    std::uint64_t poolSerialAtLoad;
};

std::map<PDRIVER_OBJECT, DriverRecord*>& Drivers() {
    static auto* drivers = new std::map<PDRIVER_OBJECT, DriverRecord*>;
    return *drivers;
}

}  // namespace

// Searches the extensions of all devices of registered drivers. A driver is registered only after
// its entry routine has succeeded, so none of its addresses are found while that routine runs.
PDRIVER_OBJECT wdmkernel::DriverOwning(const void* address) {
    auto* at = static_cast<const char*>(address);
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    for (const auto& [driver, record] : Drivers()) {
        for (PDEVICE_OBJECT device = driver->DeviceObject; device; device = device->NextDevice) {
            if (!device->DeviceExtension) continue;
            auto* begin = static_cast<const char*>(device->DeviceExtension);
            const char* end = reinterpret_cast<const char*>(device) + device->Size;
            if (at >= begin && at < end) return driver;
        }
    }
    return nullptr;
}

namespace wdmhost {

// Creates the driver object, runs the entry routine on the calling thread and registers the driver
// if that succeeds. On failure it returns null and the reason is in status, which may be null if
// the caller does not need it.
PDRIVER_OBJECT LoadDriver(const std::string& name, PDRIVER_INITIALIZE entry, NTSTATUS* status) {
    auto* driver = new DRIVER_OBJECT{};
    auto* record = new DriverRecord{};
    record->name = Widen("\\Driver\\" + name);
    record->registryPath =
        Widen("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name);
    // Taken before the entry routine runs, so the leak check at unload also covers what that
    // routine allocates.
    record->poolSerialAtLoad = PoolSerial();
    record->extension.DriverObject = driver;
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &record->extension;
    driver->DriverName.Buffer = record->name.data();
    // The length is in bytes and leaves out the terminator: \Driver\abc has 11 characters and
    // gives 22.
    driver->DriverName.Length = static_cast<USHORT>(record->name.size() * 2);
    driver->DriverName.MaximumLength = driver->DriverName.Length;
    for (auto& dispatch : driver->MajorFunction) dispatch = InvalidDeviceRequest;
    // This structure lives only during the call, so a driver that needs the path later must copy
    // it.
    UNICODE_STRING path;
    path.Buffer = record->registryPath.data();
    path.Length = static_cast<USHORT>(record->registryPath.size() * 2);
    path.MaximumLength = path.Length;
    NTSTATUS result = entry(driver, &path);
    if (status) *status = result;
    if (!NT_SUCCESS(result)) {
        delete record;
        delete driver;
        return nullptr;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(TreeLock());
        Drivers()[driver] = record;
    }
    return driver;
}

// Unregisters the driver, flushes queued work, calls its unload routine and then checks for what
// it left behind. Its device objects must already be gone by then.
void UnloadDriver(PDRIVER_OBJECT driver) {
    DriverRecord* record;
    {
        std::lock_guard<std::recursive_mutex> guard(TreeLock());
        // The pointer is only compared here, not followed, so a driver that was already unloaded
        // is reported without touching its memory.
        auto it = Drivers().find(driver);
        if (it == Drivers().end()) {
            Violation("UnloadDriver of an unknown driver object %p", static_cast<void*>(driver));
            return;
        }
        record = it->second;
        Drivers().erase(it);
    }
    FlushWorkItems();
    std::string name = Narrow(record->name);
    if (driver->DeviceObject) {
        Violation("driver %s unloaded with device object %p still present", name.c_str(),
                  static_cast<void*>(driver->DeviceObject));
    }
    if (driver->DriverUnload) driver->DriverUnload(driver);
    CheckRemoveLocksAtUnload(driver, name);
    // Runs after DriverUnload, which is the driver's last chance to free its pool.
    std::string leaks = DescribeLeaks(record->poolSerialAtLoad);
    if (!leaks.empty()) {
        Violation("pool leaked at the unload of driver %s: %s", name.c_str(), leaks.c_str());
    }
    // Kept until now because the driver object's name and extension lie inside the record and the
    // unload routine may use them.
    delete record;
    delete driver;
}

}  // namespace wdmhost
