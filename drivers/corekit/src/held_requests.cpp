// Held control requests: a driver parks one control request per slot and completes it
// later; the library cancels, cleans up and aborts them. One spin lock guards the held
// requests of every device.
#include "extension.h"

namespace {

// Guards the slot pointers and the PendingIoctlList of each device. An IRP found in a slot under
// this lock has not been freed yet, because OnHeldRequestComplete must take the same lock to clear
// the slot before completion can go on.
KSPIN_LOCK gCacheLock;
BOOLEAN gCacheLockReady = FALSE;

VOID OnCancelHeldRequest(PDEVICE_OBJECT, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KIRQL oldirql;
    KeAcquireSpinLock(&gCacheLock, &oldirql);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    // Completing the IRP runs OnHeldRequestComplete, which takes this lock again. Spin locks are
    // not recursive, so it has to be released first.
    KeReleaseSpinLock(&gCacheLock, oldirql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Runs whenever a held IRP completes: forget it in its slot if the slot still holds it.
NTSTATUS OnHeldRequestComplete(PDEVICE_OBJECT, PIRP Irp, PVOID) {
    KIRQL oldirql;
    KeAcquireSpinLock(&gCacheLock, &oldirql);
    auto** slot =
        static_cast<PIRP*>(IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1);
    // Clears the slot only if it still names this IRP. Once GenericUncacheControlRequest has
    // emptied the slot, a newer request may be parked there and must stay.
    InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(slot), nullptr, Irp);
    KeReleaseSpinLock(&gCacheLock, oldirql);
    return STATUS_SUCCESS;
}

}  // namespace

// Creates the shared lock the first time a device uses held requests.
VOID InitializeHeldRequests(PGENERIC_EXTENSION pdx) {
    InitializeListHead(&pdx->PendingIoctlList);
    pdx->IoctlAbortStatus = 0;
    KIRQL oldirql;
    IoAcquireCancelSpinLock(&oldirql);
    // Tested under the cancel spin lock so that two devices initialising at once cannot both set
    // up the shared lock. A second set-up would wipe a lock that may be held.
    if (!gCacheLockReady) {
        KeInitializeSpinLock(&gCacheLock);
        gCacheLockReady = TRUE;
    }
    IoReleaseCancelSpinLock(oldirql);
}

NTSTATUS GenericCacheControlRequest(PGENERIC_EXTENSION pdx, PIRP Irp, PIRP* pIrp) {
    if (!(pdx->Options & GENERIC_OPTION_HELD_REQUESTS)) return STATUS_INVALID_DEVICE_REQUEST;
    // Holding needs a spare stack location for the completion routine. Locations count down, so an
    // IRP at 2 can move to 1, while one already at 1 is refused.
    if (Irp->CurrentLocation <= 1) return STATUS_INVALID_PARAMETER;

    NTSTATUS status;
    KIRQL oldirql;
    KeAcquireSpinLock(&gCacheLock, &oldirql);
    NTSTATUS abortstatus = ReadShared(&pdx->IoctlAbortStatus);
    if (ReadSharedPointer(reinterpret_cast<PVOID volatile*>(pIrp))) {
        status = STATUS_UNSUCCESSFUL;
    } else if (abortstatus) {
        status = abortstatus;
    } else {
        IoSetCancelRoutine(Irp, OnCancelHeldRequest);
        // If the IRP was cancelled already and the routine can be taken back, the caller keeps the
        // IRP. If it cannot, OnCancelHeldRequest is running and waits for gCacheLock, so the IRP
        // must still be listed below for it to unlink and complete.
        if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr)) {
            status = STATUS_CANCELLED;
        } else {
            IoMarkIrpPending(Irp);
            status = STATUS_PENDING;
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
            stack->Parameters.Others.Argument1 = pIrp;
            PFILE_OBJECT fop = stack->FileObject;
            IoSetCompletionRoutine(Irp, OnHeldRequestComplete, pdx, TRUE, TRUE, TRUE);
            IoSetNextIrpStackLocation(Irp);
            stack = IoGetCurrentIrpStackLocation(Irp);
            stack->DeviceObject = pdx->DeviceObject;
            // GenericCleanupControlRequests matches the file object in the current location, which
            // is now this new one.
            stack->FileObject = fop;
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(pIrp), Irp);
            InsertTailList(&pdx->PendingIoctlList, &Irp->Tail.Overlay.ListEntry);
        }
    }
    KeReleaseSpinLock(&gCacheLock, oldirql);
    return status;
}

PIRP GenericUncacheControlRequest(PGENERIC_EXTENSION pdx, PIRP* pIrp) {
    if (!(pdx->Options & GENERIC_OPTION_HELD_REQUESTS)) return nullptr;
    KIRQL oldirql;
    KeAcquireSpinLock(&gCacheLock, &oldirql);
    auto Irp = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(pIrp), nullptr));
    if (Irp) {
        // Whoever removes the cancel routine owns the IRP, so a non-null result here means that
        // the caller must complete it.
        if (IoSetCancelRoutine(Irp, nullptr)) {
            RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        } else {
            Irp = nullptr;  // being cancelled: its cancel routine completes it
        }
    }
    KeReleaseSpinLock(&gCacheLock, oldirql);
    return Irp;
}

VOID GenericCleanupControlRequests(PGENERIC_EXTENSION pdx, NTSTATUS, PFILE_OBJECT fop) {
    if (!(pdx->Options & GENERIC_OPTION_HELD_REQUESTS)) return;
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    KIRQL oldirql;
    KeAcquireSpinLock(&gCacheLock, &oldirql);
    PLIST_ENTRY next;
    for (PLIST_ENTRY entry = pdx->PendingIoctlList.Flink; entry != &pdx->PendingIoctlList;
         entry = next) {
        next = entry->Flink;
        PIRP Irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (fop && IoGetCurrentIrpStackLocation(Irp)->FileObject != fop) continue;
        // Already being cancelled: the entry stays listed because OnCancelHeldRequest will unlink
        // it.
        if (!IoSetCancelRoutine(Irp, nullptr)) continue;
        RemoveEntryList(entry);
        InsertTailList(&cancelled, entry);
    }
    KeReleaseSpinLock(&gCacheLock, oldirql);
    while (!IsListEmpty(&cancelled)) {
        PIRP Irp = CONTAINING_RECORD(RemoveHeadList(&cancelled), IRP, Tail.Overlay.ListEntry);
        Irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
}

// The status is stored before the sweep. A request parked earlier is found by the sweep and
// completed with STATUS_CANCELLED, and one that comes later sees the status and is refused with
// it.
VOID AbortPendingIoctls(PGENERIC_EXTENSION pdx, NTSTATUS status) {
    InterlockedExchange(&pdx->IoctlAbortStatus, status);
    GenericCleanupControlRequests(pdx, status, nullptr);
}
