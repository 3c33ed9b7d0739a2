// Request queues: one request in progress at a time, stall/restart, abort, cleanup and
// notification when a stalled queue becomes idle.
#include "extension.h"

namespace {

// The read takes no lock, so the answer stays true only while the caller holds the queue lock,
// under which each SetCurrent call is made.
PIRP CurrentOf(PREQUEST_QUEUE pdq) {
    return static_cast<PIRP>(
        ReadSharedPointer(reinterpret_cast<PVOID volatile*>(&pdq->CurrentIrp)));
}

PIRP SetCurrent(PREQUEST_QUEUE pdq, PIRP Irp) {
    return static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pdq->CurrentIrp), Irp));
}

// Starts the oldest waiting request whose cancel routine can still be taken away, while the
// queue may run. Called with the queue lock held; when it starts one it releases the lock,
// calls the start routine at DISPATCH_LEVEL, returns to oldirql and answers TRUE.
BOOLEAN StartWaiting(PREQUEST_QUEUE pdq, PDEVICE_OBJECT fdo, KIRQL oldirql, BOOLEAN needIdle) {
    // With needIdle FALSE the caller vouches that no request is current. The conditions are tested
    // again on each pass, because a popped request may turn out to be cancelled and the next one
    // must be tried.
    while (ReadShared(&pdq->stallcount) == 0 && (!needIdle || !CurrentOf(pdq)) &&
           ReadShared(&pdq->abortstatus) == 0 && !IsListEmpty(&pdq->head)) {
        PLIST_ENTRY next = RemoveHeadList(&pdq->head);
        PIRP Irp = CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
        // A null result means the cancel routine has already been claimed and will run
        // CancelRequest, which unlinks the entry once it gets the queue lock. That request must
        // not be started or completed here.
        if (!IoSetCancelRoutine(Irp, nullptr)) {
            // Being cancelled: its cancel routine unlinks it, harmlessly, from itself.
            InitializeListHead(&Irp->Tail.Overlay.ListEntry);
            continue;
        }
        // Recorded before the lock is dropped, so a StartPacket on another processor sees the
        // queue busy and queues its request.
        SetCurrent(pdq, Irp);
        KeReleaseSpinLockFromDpcLevel(&pdq->lock);
        (*pdq->StartIo)(fdo, Irp);
        KeLowerIrql(oldirql);
        return TRUE;
    }
    return FALSE;
}

// One record is shared by all the busy queues of a StallAllRequestsAndNotify call; count is the
// number that have yet to go idle.
struct NotifyRecord {
    PQNOTIFYFUNC notify;
    PVOID context;
    LONG count;
};

// With three busy queues count goes 3, 2, 1, 0: the first two calls return, and the third calls
// the real callback and frees the record. The interlocked decrement lets queues finish on
// different processors and still picks one last caller.
VOID CountingNotify(PVOID context) {
    auto* record = static_cast<NotifyRecord*>(context);
    if (InterlockedDecrement(&record->count) > 0) return;
    (*record->notify)(record->context);
    ExFreePoolWithTag(record, COREKIT_POOL_TAG);
}

}  // namespace

VOID InitializeQueue(PREQUEST_QUEUE pdq, PDRIVER_STARTIO StartIo) {
    InitializeListHead(&pdq->head);
    KeInitializeSpinLock(&pdq->lock);
    pdq->StartIo = StartIo;
    // The queue begins stalled, so requests only pile up until a matching RestartRequests brings
    // the count to 0.
    pdq->stallcount = 1;
    pdq->CurrentIrp = nullptr;
    // A notification event stays signalled until cleared, which is why WaitForCurrentIrp resets it
    // before each use.
    KeInitializeEvent(&pdq->evStop, NotificationEvent, FALSE);
    pdq->notify = nullptr;
    pdq->notifycontext = nullptr;
    pdq->abortstatus = 0;
}

// Rejects, queues or starts the request, deciding under the lock. By the time this returns the
// request may already be completed, so the caller must not touch it afterwards.
VOID StartPacket(PREQUEST_QUEUE pdq, PDEVICE_OBJECT fdo, PIRP Irp, PDRIVER_CANCEL cancel) {
    KIRQL oldirql;
    KeAcquireSpinLock(&pdq->lock, &oldirql);
    NTSTATUS abortstatus = ReadShared(&pdq->abortstatus);
    if (abortstatus) {
        KeReleaseSpinLock(&pdq->lock, oldirql);
        Irp->IoStatus.Status = abortstatus;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    } else if (CurrentOf(pdq) || ReadShared(&pdq->stallcount)) {
        // The cancel routine goes in before Cancel is tested, so a cancellation at any moment is
        // noticed either by the routine or by the test.
        IoSetCancelRoutine(Irp, cancel);
        // If Cancel is set and the routine can be taken back, it will not run, so the request is
        // completed here. If it can't, CancelRequest is already on its way and waits for the lock;
        // the request is still inserted so that there is a valid entry to unlink.
        if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr)) {
            KeReleaseSpinLock(&pdq->lock, oldirql);
            Irp->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
        } else {
            InsertTailList(&pdq->head, &Irp->Tail.Overlay.ListEntry);
            KeReleaseSpinLock(&pdq->lock, oldirql);
        }
    } else {
        SetCurrent(pdq, Irp);
        KeReleaseSpinLockFromDpcLevel(&pdq->lock);
        (*pdq->StartIo)(fdo, Irp);
        KeLowerIrql(oldirql);
    }
}

// Retires the current request and starts the next if allowed. It returns the retired one, or null
// if there was none, and that pointer may differ from what is current by then.
PIRP StartNextPacket(PREQUEST_QUEUE pdq, PDEVICE_OBJECT fdo) {
    KIRQL oldirql;
    KeAcquireSpinLock(&pdq->lock, &oldirql);
    PIRP CurrentIrp = SetCurrent(pdq, nullptr);
    if (CurrentIrp) KeSetEvent(&pdq->evStop, IO_NO_INCREMENT, FALSE);
    PQNOTIFYFUNC notify = pdq->notify;
    PVOID notifycontext = pdq->notifycontext;
    // Cleared under the lock so the callback is used once and a later stall can register another.
    pdq->notify = nullptr;
    if (StartWaiting(pdq, fdo, oldirql, FALSE)) return CurrentIrp;
    KeReleaseSpinLock(&pdq->lock, oldirql);
    // Called after the lock is released, so the callback can use this queue without deadlocking on
    // it.
    if (notify) (*notify)(notifycontext);
    return CurrentIrp;
}

PIRP GetCurrentIrp(PREQUEST_QUEUE pdq) {
    return CurrentOf(pdq);
}

// Stalls nest: each needs its own restart. A request already in progress carries on.
LONG StallRequests(PREQUEST_QUEUE pdq) {
    return InterlockedIncrement(&pdq->stallcount);
}

// The result is the last queue's new count, or 0 for an empty list.
LONG StallAllRequests(PREQUEST_QUEUE* pqlist, ULONG nq) {
    LONG result = 0;
    for (ULONG i = 0; i < nq; ++i) result = StallRequests(pqlist[i]);
    return result;
}

VOID RestartRequests(PREQUEST_QUEUE pdq, PDEVICE_OBJECT fdo) {
    KIRQL oldirql;
    KeAcquireSpinLock(&pdq->lock, &oldirql);
    LONG count = InterlockedDecrement(&pdq->stallcount);
    ASSERT(count >= 0);
    if (count > 0) {
        KeReleaseSpinLock(&pdq->lock, oldirql);
        return;
    }
    // The queue may have been stalled and restarted while one request kept running, so idleness
    // must be checked; otherwise a second request would start beside it.
    if (StartWaiting(pdq, fdo, oldirql, TRUE)) return;
    KeReleaseSpinLock(&pdq->lock, oldirql);
}

VOID RestartAllRequests(PREQUEST_QUEUE* pqlist, ULONG nq, PDEVICE_OBJECT fdo) {
    for (ULONG i = 0; i < nq; ++i) RestartRequests(pqlist[i], fdo);
}

// STATUS_PENDING means the callback will come from StartNextPacket; STATUS_SUCCESS means the queue
// was idle and the callback is not called. In both cases the stall count was raised, but not when
// a callback was already registered.
NTSTATUS StallRequestsAndNotify(PREQUEST_QUEUE pdq, PQNOTIFYFUNC notify, PVOID context) {
    NTSTATUS status;
    KIRQL oldirql;
    KeAcquireSpinLock(&pdq->lock, &oldirql);
    if (pdq->notify) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        InterlockedIncrement(&pdq->stallcount);
        if (CurrentOf(pdq)) {
            pdq->notify = notify;
            pdq->notifycontext = context;
            status = STATUS_PENDING;
        } else {
            status = STATUS_SUCCESS;
        }
    }
    KeReleaseSpinLock(&pdq->lock, oldirql);
    return status;
}

NTSTATUS StallAllRequestsAndNotify(PREQUEST_QUEUE* pqlist, ULONG nq, PQNOTIFYFUNC notify,
                                   PVOID context) {
    NTSTATUS status;
    KIRQL oldirql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldirql);
    // Holding every lock makes the busy count and the registrations one atomic step. Callers with
    // overlapping lists must pass them in the same order, and no queue may appear twice, or the
    // locks deadlock.
    for (ULONG i = 0; i < nq; ++i) KeAcquireSpinLockAtDpcLevel(&pqlist[i]->lock);

    ULONG stalled = 0;
    ULONG nbusy = 0;
    ULONG ibusy = 0;
    BOOLEAN conflict = FALSE;
    for (; stalled < nq; ++stalled) {
        PREQUEST_QUEUE pdq = pqlist[stalled];
        if (pdq->notify) {
            conflict = TRUE;
            break;
        }
        InterlockedIncrement(&pdq->stallcount);
        if (CurrentOf(pdq)) {
            ++nbusy;
            ibusy = stalled;
        }
    }

    if (conflict) {
        // Only queues before the conflict were stalled: with a conflict at index 2, queues 0 and 1
        // are undone. A plain decrement is enough, since no request could be queued while the
        // locks were held.
        for (ULONG i = 0; i < stalled; ++i) InterlockedDecrement(&pqlist[i]->stallcount);
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (nbusy == 0) {
        status = STATUS_SUCCESS;
    } else if (nbusy == 1) {
        // A single busy queue can call the caller's callback directly, without a counting record.
        pqlist[ibusy]->notify = notify;
        pqlist[ibusy]->notifycontext = context;
        status = STATUS_PENDING;
    } else {
        auto* record = static_cast<NotifyRecord*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(NotifyRecord), COREKIT_POOL_TAG));
        if (!record) {
            for (ULONG i = 0; i < nq; ++i) InterlockedDecrement(&pqlist[i]->stallcount);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            record->notify = notify;
            record->context = context;
            record->count = static_cast<LONG>(nbusy);
            for (ULONG i = 0; i < nq; ++i) {
                // The locks are still held, so this finds the same queues counted in nbusy and the
                // count will reach exactly 0.
                if (CurrentOf(pqlist[i])) {
                    pqlist[i]->notify = CountingNotify;
                    pqlist[i]->notifycontext = record;
                }
            }
            status = STATUS_PENDING;
        }
    }

    for (ULONG i = nq; i > 0; --i) KeReleaseSpinLockFromDpcLevel(&pqlist[i - 1]->lock);
    KeLowerIrql(oldirql);
    return status;
}

// The test and the stall share one lock hold, so no request can start between them. A busy queue
// is left unstalled.
BOOLEAN CheckBusyAndStall(PREQUEST_QUEUE pdq) {
    KIRQL oldirql;
    KeAcquireSpinLock(&pdq->lock, &oldirql);
    BOOLEAN busy = CurrentOf(pdq) != nullptr;
    if (!busy) InterlockedIncrement(&pdq->stallcount);
    KeReleaseSpinLock(&pdq->lock, oldirql);
    return busy;
}

BOOLEAN CheckAnyBusyAndStall(PREQUEST_QUEUE* pqlist, ULONG nq, PDEVICE_OBJECT fdo) {
    for (ULONG i = 0; i < nq; ++i) {
        if (CheckBusyAndStall(pqlist[i])) {
            // Queue i was busy and so not stalled; only those before it are restarted. For i = 2
            // that is queue 1, then queue 0.
            for (ULONG j = i; j > 0; --j) RestartRequests(pqlist[j - 1], fdo);
            return TRUE;
        }
    }
    return FALSE;
}

VOID WaitForCurrentIrp(PREQUEST_QUEUE pdq) {
    ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    // Clearing must precede the check. If the request ends before the lock is taken, no wait
    // happens; if it ends later, the signal is kept. Clearing after the check could erase that
    // signal and wait forever.
    KeClearEvent(&pdq->evStop);
    KIRQL oldirql;
    KeAcquireSpinLock(&pdq->lock, &oldirql);
    BOOLEAN mustwait = CurrentOf(pdq) != nullptr;
    KeReleaseSpinLock(&pdq->lock, oldirql);
    if (mustwait) KeWaitForSingleObject(&pdq->evStop, Executive, KernelMode, FALSE, nullptr);
}

VOID WaitForCurrentIrps(PREQUEST_QUEUE* pqlist, ULONG nq) {
    for (ULONG i = 0; i < nq; ++i) WaitForCurrentIrp(pqlist[i]);
}

VOID AbortRequests(PREQUEST_QUEUE pdq, NTSTATUS status) {
    // Set before the sweep, so a request arriving later is refused by StartPacket and one queued
    // earlier is caught by CleanupRequests. The current request is not touched.
    InterlockedExchange(&pdq->abortstatus, status);
    CleanupRequests(pdq, nullptr, status);
}

VOID AbortAllRequests(PREQUEST_QUEUE* pqlist, ULONG nq, NTSTATUS status) {
    for (ULONG i = 0; i < nq; ++i) AbortRequests(pqlist[i], status);
}

VOID AllowRequests(PREQUEST_QUEUE pdq) {
    InterlockedExchange(&pdq->abortstatus, 0);
}

VOID AllowAllRequests(PREQUEST_QUEUE* pqlist, ULONG nq) {
    for (ULONG i = 0; i < nq; ++i) AllowRequests(pqlist[i]);
}

NTSTATUS AreRequestsBeingAborted(PREQUEST_QUEUE pdq) {
    return ReadShared(&pdq->abortstatus);
}

// A null fop matches every waiting request. Matches move to a private list and are completed after
// the lock is released, since completion can run code that comes back to this queue.
VOID CleanupRequests(PREQUEST_QUEUE pdq, PFILE_OBJECT fop, NTSTATUS status) {
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    KIRQL oldirql;
    KeAcquireSpinLock(&pdq->lock, &oldirql);
    PLIST_ENTRY next;
    for (PLIST_ENTRY entry = pdq->head.Flink; entry != &pdq->head; entry = next) {
        // Saved first because moving the entry to the other list overwrites its links.
        next = entry->Flink;
        PIRP Irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        if (fop && stack->FileObject != fop) continue;
        if (!IoSetCancelRoutine(Irp, nullptr)) continue;  // its cancel routine ends it
        RemoveEntryList(entry);
        InsertTailList(&cancelled, entry);
    }
    KeReleaseSpinLock(&pdq->lock, oldirql);
    while (!IsListEmpty(&cancelled)) {
        PIRP Irp = CONTAINING_RECORD(RemoveHeadList(&cancelled), IRP, Tail.Overlay.ListEntry);
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
}

VOID CleanupAllRequests(PREQUEST_QUEUE* pqlist, ULONG nq, PFILE_OBJECT fop, NTSTATUS status) {
    for (ULONG i = 0; i < nq; ++i) CleanupRequests(pqlist[i], fop, status);
}

VOID CancelRequest(PREQUEST_QUEUE pdq, PIRP Irp) {
    KIRQL oldirql = Irp->CancelIrql;
    // Releasing to DISPATCH_LEVEL keeps the IRQL raised for the queue lock taken next; the IRQL
    // from before the cancel is restored when that lock is released.
    IoReleaseCancelSpinLock(DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(&pdq->lock);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&pdq->lock, oldirql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}
