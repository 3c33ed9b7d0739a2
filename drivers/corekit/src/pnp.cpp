// The device extension, the remove lock, Plug and Play handling and device interfaces.
#include "extension.h"

#include "platform/wdm/verifier.h"

// Set at the end of InitializeGenericExtension. HandleQueryRemove reads it to decide whether it
// must check for open handles itself.
BOOLEAN gCorekitWin98 = FALSE;

namespace {

// One registered interface, allocated by GenericRegisterInterface and owned by the extension's
// iflist. The buffer of linkname comes from IoRegisterDeviceInterface, so FreeInterface must
// release it separately from the record.
struct InterfaceRecord {
    LIST_ENTRY list;
    GUID guid;
    UNICODE_STRING linkname;
    BOOLEAN enabled;
};

// Wakes ForwardAndWait and stops completion at this driver. Without
// STATUS_MORE_PROCESSING_REQUIRED the IRP could be freed while the waiting handler still reads its
// status and stack location.
NTSTATUS OnRequestComplete(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP to the lower driver and waits; the IRP comes back to this driver.
NTSTATUS ForwardAndWait(PGENERIC_EXTENSION pdx, PIRP Irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, OnRequestComplete, &event, TRUE, TRUE, TRUE);
    IoCallDriver(pdx->LowerDeviceObject, Irp);
    // Waits whatever IoCallDriver returned, because the completion routine is set for success,
    // error and cancel alike. The event lives on this stack, so returning earlier would leave the
    // routine a dangling pointer. The caller must complete the IRP afterwards.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return Irp->IoStatus.Status;
}

// Passes the IRP down without a completion routine. The lower driver may finish and free it during
// the call, so handlers must not touch the IRP afterwards.
NTSTATUS DefaultPnpHandler(PGENERIC_EXTENSION pdx, PIRP Irp) {
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(pdx->LowerDeviceObject, Irp);
}

BOOLEAN HoldsSpecialFiles(PGENERIC_EXTENSION pdx) {
    return pdx->npagefiles + pdx->ndumpfiles + pdx->nhibernatefiles > 0;
}

// Returns null for an unregistered GUID. Callers hold iflock across the search and their use of
// the record, so that it cannot be unlinked and freed by a deregistration in between.
InterfaceRecord* FindInterface(PGENERIC_EXTENSION pdx, const GUID* guid) {
    for (PLIST_ENTRY entry = pdx->iflist.Flink; entry != &pdx->iflist; entry = entry->Flink) {
        auto* ifp = CONTAINING_RECORD(entry, InterfaceRecord, list);
        if (IsEqualGUID(ifp->guid, *guid)) return ifp;
    }
    return nullptr;
}

VOID EnableAllInterfaces(PGENERIC_EXTENSION pdx, BOOLEAN enable) {
    for (PLIST_ENTRY entry = pdx->iflist.Flink; entry != &pdx->iflist; entry = entry->Flink) {
        auto* ifp = CONTAINING_RECORD(entry, InterfaceRecord, list);
        IoSetDeviceInterfaceState(&ifp->linkname, enable);
        // Remembered so that FreeInterface knows whether the link still has to be disabled before
        // it is freed.
        ifp->enabled = enable;
    }
}

// The caller must have unlinked the record from iflist. Disabling comes first because it needs the
// link name that the next step frees.
VOID FreeInterface(InterfaceRecord* ifp) {
    if (ifp->enabled) IoSetDeviceInterfaceState(&ifp->linkname, FALSE);
    RtlFreeUnicodeString(&ifp->linkname);
    ExFreePoolWithTag(ifp, COREKIT_POOL_TAG);
}

VOID DeregisterAllInterfaces(PGENERIC_EXTENSION pdx) {
    ExAcquireFastMutex(&pdx->iflock);
    while (!IsListEmpty(&pdx->iflist)) {
        FreeInterface(CONTAINING_RECORD(RemoveHeadList(&pdx->iflist), InterfaceRecord, list));
    }
    ExReleaseFastMutex(&pdx->iflock);
}

// Cancels wait-wake and calls the driver's stop routine, telling it whether the device was
// started (only the first stop after a start may touch the hardware).
VOID CallStopDevice(PGENERIC_EXTENSION pdx) {
    CancelWaitWakeRequest(pdx);
    // Read and cleared before the callback, so a surprise removal passes TRUE and the removal that
    // follows it passes FALSE.
    BOOLEAN wasStarted = pdx->started;
    pdx->started = FALSE;
    (*pdx->StopDevice)(pdx->DeviceObject, wasStarted);
}

// A device without resources gets a null list, so StartDevice callbacks must accept null.
PCM_PARTIAL_RESOURCE_LIST FirstPartialList(PCM_RESOURCE_LIST list) {
    return list ? &list->List[0].PartialResourceList : nullptr;
}

NTSTATUS HandleStartDevice(PGENERIC_EXTENSION pdx, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    // The drivers below must start the device before StartDevice may use its hardware, so the IRP
    // goes down first and a failure there ends the start.
    NTSTATUS status = ForwardAndWait(pdx, Irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(Irp, status);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    status = (*pdx->StartDevice)(
        pdx->DeviceObject, FirstPartialList(stack->Parameters.StartDevice.AllocatedResources),
        FirstPartialList(stack->Parameters.StartDevice.AllocatedResourcesTranslated));
    if (NT_SUCCESS(status)) {
        pdx->started = TRUE;
        PowerSettingsInfo info;
        // Stored power settings are optional: if they cannot be read, the start still succeeds and
        // no policy is applied.
        if (NT_SUCCESS(GetPowerInfoFromRegistry(pdx, &info))) ImplementPowerPolicy(pdx, &info);
        EnableAllInterfaces(pdx, TRUE);
        pdx->state = GENERIC_WORKING;
        // A start accepts requests again, held control requests included.
        InterlockedExchange(&pdx->IoctlAbortStatus, 0);
        // The abort status is lifted before the queues restart, since a queue that still carries
        // one fails its new and waiting requests.
        AllowAllRequests(pdx->queues, pdx->nqueues);
        RestartAllRequests(pdx->queues, pdx->nqueues, pdx->DeviceObject);
        GenericWakeupControl(pdx, ManageWaitWake);
    }
    return CompleteRequest(Irp, status);
}

NTSTATUS HandleQueryRemove(PGENERIC_EXTENSION pdx, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (pdx->state == GENERIC_WORKING) {
        // On Windows 98 the handler itself refuses removal while the device object still has
        // references.
        if (gCorekitWin98 && ReadShared(&pdx->DeviceObject->ReferenceCount) != 0) {
            return CompleteRequest(Irp, STATUS_DEVICE_BUSY);
        }
        if (HoldsSpecialFiles(pdx) ||
            (pdx->OkayToRemove && !(*pdx->OkayToRemove)(pdx->DeviceObject))) {
            return CompleteRequest(Irp, STATUS_UNSUCCESSFUL);
        }
        // Stalling comes first so that no new request can start while the current ones finish. In
        // the other order a request could begin right after the wait.
        StallAllRequests(pdx->queues, pdx->nqueues);
        WaitForCurrentIrps(pdx->queues, pdx->nqueues);
    }
    // HandleCancelRemove returns to this state. A stopped device is saved as GENERIC_STOPPED and
    // its queues were not stalled here, so a cancel will not restart them.
    pdx->prevstate = pdx->state;
    pdx->state = GENERIC_PENDINGREMOVE;
    return DefaultPnpHandler(pdx, Irp);
}

// Requests are aborted and interfaces withdrawn before the driver's stop routine runs, and the IRP
// goes down only after that. The extension must stay valid until the remove-lock wait is over,
// because other holders may still use it.
NTSTATUS HandleRemoveDevice(PGENERIC_EXTENSION pdx, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    AbortAllRequests(pdx->queues, pdx->nqueues, STATUS_DELETE_PENDING);
    AbortPendingIoctls(pdx, STATUS_DELETE_PENDING);
    DeregisterAllInterfaces(pdx);
    CallStopDevice(pdx);
    pdx->state = GENERIC_REMOVED;
    // The IRP may be gone once this returns. The next step uses its pointer only as the tag under
    // which GenericDispatchPnp took its hold.
    NTSTATUS status = DefaultPnpHandler(pdx, Irp);
    if (pdx->RemoveLock) GenericReleaseRemoveLockAndWait(pdx->RemoveLock, Irp);
    // The remove routine deletes the device object and with it this extension: everything
    // of the extension is released first.
    PREMOVE_DEVICE remove = pdx->RemoveDevice;
    PDEVICE_OBJECT fdo = pdx->DeviceObject;
    CleanupGenericExtension(pdx);
    (*remove)(fdo);
    return status;
}

NTSTATUS HandleCancelRemove(PGENERIC_EXTENSION pdx, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (pdx->state != GENERIC_PENDINGREMOVE) return DefaultPnpHandler(pdx, Irp);
    // The lower drivers must be back in service before waiting requests start again, so the
    // restart comes after their success.
    NTSTATUS status = ForwardAndWait(pdx, Irp);
    if (NT_SUCCESS(status)) {
        pdx->state = pdx->prevstate;
        // Only a query that found the device working stalled the queues. Restarting in another
        // case would undo a stall that this query never made.
        if (pdx->state == GENERIC_WORKING) {
            RestartAllRequests(pdx->queues, pdx->nqueues, pdx->DeviceObject);
        }
    }
    return CompleteRequest(Irp, status);
}

// After an agreed stop query the queues are already stalled and idle, so waiting requests are kept
// for the next start. Without a query they are aborted along with the held control requests.
NTSTATUS HandleStopDevice(PGENERIC_EXTENSION pdx, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (pdx->state != GENERIC_PENDINGSTOP) {
        // A stop without a query: running queues are stalled too, so that the next start's
        // restart leaves them running rather than one restart short.
        if (pdx->state == GENERIC_WORKING) StallAllRequests(pdx->queues, pdx->nqueues);
        AbortAllRequests(pdx->queues, pdx->nqueues, STATUS_DELETE_PENDING);
        AbortPendingIoctls(pdx, STATUS_DELETE_PENDING);
    }
    CallStopDevice(pdx);
    pdx->state = GENERIC_STOPPED;
    return DefaultPnpHandler(pdx, Irp);
}

NTSTATUS HandleQueryStop(PGENERIC_EXTENSION pdx, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (pdx->state == GENERIC_WORKING) {
        // A device that carries a paging, dump or hibernation file cannot be stopped, whatever the
        // driver's own OkayToStop says. The refusal completes the IRP here and leaves the state
        // and queues unchanged.
        if (HoldsSpecialFiles(pdx) || (pdx->OkayToStop && !(*pdx->OkayToStop)(pdx->DeviceObject))) {
            return CompleteRequest(Irp, STATUS_UNSUCCESSFUL);
        }
        StallAllRequests(pdx->queues, pdx->nqueues);
        WaitForCurrentIrps(pdx->queues, pdx->nqueues);
        pdx->state = GENERIC_PENDINGSTOP;
    }
    return DefaultPnpHandler(pdx, Irp);
}

NTSTATUS HandleCancelStop(PGENERIC_EXTENSION pdx, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    // Without a matching stall from HandleQueryStop there is nothing to restart, so the IRP is
    // only passed down.
    if (pdx->state != GENERIC_PENDINGSTOP) return DefaultPnpHandler(pdx, Irp);
    NTSTATUS status = ForwardAndWait(pdx, Irp);
    if (NT_SUCCESS(status)) {
        pdx->state = GENERIC_WORKING;
        RestartAllRequests(pdx->queues, pdx->nqueues, pdx->DeviceObject);
    }
    return CompleteRequest(Irp, status);
}

NTSTATUS HandleQueryCapabilities(PGENERIC_EXTENSION pdx, PIRP Irp) {
    PDEVICE_CAPABILITIES pdc =
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (pdc->Version < 1) return DefaultPnpHandler(pdx, Irp);
    // The lower drivers fill in the structure first. Setting SurpriseRemovalOK before the call
    // could be overwritten by them, and the saved devcaps would miss their answers.
    NTSTATUS status = ForwardAndWait(pdx, Irp);
    if (NT_SUCCESS(status)) {
        pdc = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
        if (pdx->Options & GENERIC_OPTION_SURPRISE_OK) pdc->SurpriseRemovalOK = TRUE;
        pdx->devcaps = *pdc;
    }
    return CompleteRequest(Irp, status);
}

NTSTATUS HandleQueryState(PGENERIC_EXTENSION pdx, PIRP Irp) {
    // Taking the mask and clearing it is one atomic step, so a change is reported once and a mask
    // stored afterwards is left for the next query.
    auto mask = static_cast<PNP_DEVICE_STATE>(
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&pdx->pnpstatemask), 0));
    if (mask) {
        auto bits = static_cast<PNP_DEVICE_STATE>(
            ReadShared(reinterpret_cast<volatile LONG*>(&pdx->pnpstate)));
        Irp->IoStatus.Status = STATUS_SUCCESS;
        // Replaces only the masked bits and keeps what other drivers reported. With Information
        // 0x04, mask 0x20 and bits 0x20 the result is 0x24; with bits 0 it stays 0x04.
        Irp->IoStatus.Information = (Irp->IoStatus.Information & ~ULONG_PTR(mask)) | (bits & mask);
    }
    return DefaultPnpHandler(pdx, Irp);
}

// A usage count changes; the first special file turns idle detection off and makes the
// device not disableable, the last one restores both.
VOID AdjustSpecialFileCounter(PGENERIC_EXTENSION pdx, BOOLEAN inpath, PLONG counter) {
    LONG total_before = pdx->npagefiles + pdx->ndumpfiles + pdx->nhibernatefiles;
    if (inpath) {
        InterlockedIncrement(counter);
    } else {
        InterlockedDecrement(counter);
    }
    LONG total = pdx->npagefiles + pdx->ndumpfiles + pdx->nhibernatefiles;
    // Tests the direction as well as the total: going from two files to one also gives a total of
    // 1, but idle detection is already off then and nothing should change.
    if (inpath && total == 1 && total_before == 0) {
        // The stored idle times stay: they come back with the last special file.
        pdx->idlecount = PoRegisterDeviceForIdleDetection(pdx->Pdo, 0, 0, PowerDeviceD3);
        GenericSetDeviceState(pdx, PNP_DEVICE_NOT_DISABLEABLE);
    } else if (total == 0) {
        // Idle detection comes back only if both stored times are set.
        if (pdx->cto && pdx->pto) {
            GenericRegisterForIdleDetection(pdx, pdx->cto, pdx->pto, pdx->idlestate);
        }
        GenericSetDeviceState(pdx, 0);
    }
}

NTSTATUS OnNotificationComplete(PDEVICE_OBJECT fdo, PIRP Irp, PVOID context) {
    auto pdx = static_cast<PGENERIC_EXTENSION>(context);
    // HandleUsageNotification returns the result of IoCallDriver, so a pending mark from below
    // must be carried up to this driver's stack location.
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    DEVICE_USAGE_NOTIFICATION_TYPE type = stack->Parameters.UsageNotification.Type;
    BOOLEAN inpath = stack->Parameters.UsageNotification.InPath;
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        // The pageable flag is cleared only once the lower drivers have accepted the paging file.
        // Setting it is done on the way down instead.
        if (pdx->npagefiles) fdo->Flags &= ~DO_POWER_PAGABLE;
        if (type == DeviceUsageTypePaging) KeSetEvent(&pdx->evPagingPath, IO_NO_INCREMENT, FALSE);
        return STATUS_SUCCESS;
    }
    // The lower drivers refused, so the count changed before forwarding is reversed by passing the
    // opposite direction. An added page file that took npagefiles from 0 to 1 brings it back to 0
    // here.
    switch (type) {
        case DeviceUsageTypePaging:
            AdjustSpecialFileCounter(pdx, !inpath, &pdx->npagefiles);
            if (pdx->npagefiles == 0 && !(fdo->Flags & DO_POWER_INRUSH)) {
                fdo->Flags |= DO_POWER_PAGABLE;
            } else {
                fdo->Flags &= ~DO_POWER_PAGABLE;
            }
            // Paging notifications signal the event on failure as well as on success. Otherwise
            // the next one would wait forever in HandleUsageNotification.
            KeSetEvent(&pdx->evPagingPath, IO_NO_INCREMENT, FALSE);
            break;
        case DeviceUsageTypeHibernation:
            AdjustSpecialFileCounter(pdx, !inpath, &pdx->nhibernatefiles);
            break;
        case DeviceUsageTypeDumpFile:
            AdjustSpecialFileCounter(pdx, !inpath, &pdx->ndumpfiles);
            break;
        default:
            break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS HandleUsageNotification(PGENERIC_EXTENSION pdx, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    DEVICE_USAGE_NOTIFICATION_TYPE type = stack->Parameters.UsageNotification.Type;
    BOOLEAN inpath = stack->Parameters.UsageNotification.InPath;
    PDEVICE_OBJECT fdo = pdx->DeviceObject;
    switch (type) {
        case DeviceUsageTypePaging:
            if (!(pdx->Options & GENERIC_OPTION_USAGE_PAGING)) {
                return CompleteRequest(Irp, STATUS_UNSUCCESSFUL);
            }
            if (inpath && pdx->state != GENERIC_WORKING) {
                return CompleteRequest(Irp, STATUS_DEVICE_NOT_READY);
            }
            // Lets one paging notification through at a time. The event resets itself when the
            // wait ends, and OnNotificationComplete signals it again once the drivers below have
            // answered.
            KeWaitForSingleObject(&pdx->evPagingPath, Executive, KernelMode, FALSE, nullptr);
            AdjustSpecialFileCounter(pdx, inpath, &pdx->npagefiles);
            // With the last paging file gone the device may be powered pageably again, unless it
            // needs inrush current, which excludes the pageable flag.
            if (pdx->npagefiles == 0 && !(fdo->Flags & DO_POWER_INRUSH)) {
                fdo->Flags |= DO_POWER_PAGABLE;
            }
            Irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case DeviceUsageTypeHibernation:
            if (!(pdx->Options & GENERIC_OPTION_USAGE_HIBERNATE)) {
                return CompleteRequest(Irp, STATUS_UNSUCCESSFUL);
            }
            AdjustSpecialFileCounter(pdx, inpath, &pdx->nhibernatefiles);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case DeviceUsageTypeDumpFile:
            if (!(pdx->Options & GENERIC_OPTION_USAGE_DUMP)) {
                return CompleteRequest(Irp, STATUS_UNSUCCESSFUL);
            }
            AdjustSpecialFileCounter(pdx, inpath, &pdx->ndumpfiles);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, OnNotificationComplete, pdx, TRUE, TRUE, TRUE);
    return IoCallDriver(pdx->LowerDeviceObject, Irp);
}

NTSTATUS HandleSurpriseRemoval(PGENERIC_EXTENSION pdx, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    AbortAllRequests(pdx->queues, pdx->nqueues, STATUS_DELETE_PENDING);
    AbortPendingIoctls(pdx, STATUS_DELETE_PENDING);
    pdx->state = GENERIC_SURPRISEREMOVED;
    // The links are only disabled here. Their records stay in iflist until HandleRemoveDevice
    // deregisters them.
    EnableAllInterfaces(pdx, FALSE);
    CallStopDevice(pdx);
    return DefaultPnpHandler(pdx, Irp);
}

}  // namespace

// The IRP must not be used after this call. The status is returned so that a handler can complete
// the IRP and return the same value in one statement.
NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS status) {
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// ---- Version and extension ----------------------------------------------------------------

ULONG GetSizeofGenericExtension(VOID) {
    return sizeof(GenericExtension);
}

ULONG GenericGetVersion(VOID) {
    return 0x00010008;
}

BOOLEAN IsWin98(VOID) {
    // The minor version is written in hexadecimal, so 0x10 stands for WDM 1.10. TRUE means that
    // this version is not supported.
    return !IoIsWdmVersionAvailable(1, 0x10);
}

NTSTATUS InitializeGenericExtension(PGENERIC_EXTENSION pdx, PGENERIC_INIT_BLOCK isp) {
    // Every check comes first, so that a refused block changes nothing.
    if (isp->Size < GENERIC_INIT_MINIMUM_SIZE || !isp->DeviceObject || !isp->Pdo || !isp->Ldo ||
        !isp->StartDevice || !isp->StopDevice || !isp->RemoveDevice ||
        (isp->DeviceQueue && !isp->StartIo)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A shorter block ends before NumberOfQueues, so the field is read only when Size covers it. A
    // block describes its queues either in the array or through DeviceQueue and StartIo, not both.
    ULONG nqueues = isp->Size >= GENERIC_INIT_SIZE_QUEUE_COUNT ? isp->NumberOfQueues : 0;
    if (nqueues) {
        if (isp->DeviceQueue || isp->StartIo) return STATUS_INVALID_PARAMETER;
        // On a 32-bit system two queues need a Size of at least 112 + 2 × 8 = 128.
        if (isp->Size < GENERIC_INIT_SIZE_WITH_QUEUES(nqueues)) return STATUS_INVALID_PARAMETER;
        for (ULONG i = 0; i < nqueues; ++i) {
            if (!isp->Queues[i].Queue || !isp->Queues[i].StartIo) return STATUS_INVALID_PARAMETER;
        }
    }

    // Zeroing gives fields that a short block lacks their defaults: null callbacks, which the
    // handlers skip, and no options.
    RtlZeroMemory(pdx, sizeof(GenericExtension));
    pdx->DeviceObject = isp->DeviceObject;
    pdx->Pdo = isp->Pdo;
    pdx->LowerDeviceObject = isp->Ldo;
    pdx->StartDevice = isp->StartDevice;
    pdx->StopDevice = isp->StopDevice;
    pdx->RemoveDevice = isp->RemoveDevice;
    if (isp->Size >= GENERIC_INIT_SIZE_VETOES) {
        pdx->OkayToStop = isp->OkayToStop;
        pdx->OkayToRemove = isp->OkayToRemove;
    }
    if (isp->RemoveLock) {
        pdx->RemoveLock = isp->RemoveLock;
        GenericInitializeRemoveLock(pdx->RemoveLock, 0, 0, 0);
    }

    pdx->state = GENERIC_STOPPED;
    pdx->devpower = PowerDeviceD0;
    pdx->syspower = PowerSystemWorking;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    PoSetPowerState(pdx->DeviceObject, DevicePowerState, state);

    if (nqueues) {
        pdx->queues = static_cast<PREQUEST_QUEUE*>(ExAllocatePoolWithTag(
            NonPagedPool, nqueues * sizeof(PREQUEST_QUEUE), COREKIT_POOL_TAG));
        if (!pdx->queues) return STATUS_INSUFFICIENT_RESOURCES;
        for (ULONG i = 0; i < nqueues; ++i) {
            pdx->queues[i] = isp->Queues[i].Queue;
            InitializeQueue(pdx->queues[i], isp->Queues[i].StartIo);
        }
        pdx->nqueues = nqueues;
    } else if (isp->DeviceQueue) {
        pdx->queues = static_cast<PREQUEST_QUEUE*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(PREQUEST_QUEUE), COREKIT_POOL_TAG));
        if (!pdx->queues) return STATUS_INSUFFICIENT_RESOURCES;
        pdx->queues[0] = isp->DeviceQueue;
        InitializeQueue(isp->DeviceQueue, isp->StartIo);
        pdx->nqueues = 1;
    }

    ULONG n = 0;
    if (isp->DebugName.Buffer) {
        // Length counts bytes, so 10 means 5 characters. At most 63 are kept to leave room for the
        // terminator, and characters outside ASCII become question marks.
        ULONG chars = isp->DebugName.Length / 2;
        for (; n < chars && n < sizeof(pdx->DebugName) - 1; ++n) {
            WCHAR c = isp->DebugName.Buffer[n];
            pdx->DebugName[n] = c < 0x80 ? static_cast<char>(c) : '?';
        }
        pdx->DebugName[n] = 0;
    } else {
        const char name[] = "GENERIC";
        RtlCopyMemory(pdx->DebugName, name, sizeof name);
    }

    if (isp->Size >= GENERIC_INIT_SIZE_OPTIONS) pdx->Options = isp->Options & 0x7F;
    if (isp->Size >= GENERIC_INIT_SIZE_POWER) {
        pdx->QueryPower = isp->QueryPower;
        pdx->SaveDeviceContext = isp->SaveDeviceContext;
        pdx->RestoreDeviceContext = isp->RestoreDeviceContext;
    }
    pdx->PerfBoundary =
        isp->Size >= GENERIC_INIT_SIZE_BOUNDARY ? isp->PerfBoundary : PowerDeviceUnspecified;
    // D0 to D3 have the values 1 to 4, so PowerDeviceMaximum, 5, lies beyond each real device
    // state.
    if (pdx->PerfBoundary == PowerDeviceUnspecified) pdx->PerfBoundary = PowerDeviceMaximum;

    if (pdx->Options & GENERIC_OPTION_HELD_REQUESTS) InitializeHeldRequests(pdx);

    // The mutex and list must be ready before the registrations below, which lock the one and
    // search the other.
    ExInitializeFastMutex(&pdx->iflock);
    InitializeListHead(&pdx->iflist);
    pdx->DeviceObject->Flags |= DO_POWER_PAGABLE;
    if (pdx->Options & GENERIC_OPTION_USAGE_PAGING) {
        // Starts signalled so that the first paging notification passes without waiting.
        KeInitializeEvent(&pdx->evPagingPath, SynchronizationEvent, TRUE);
    }

    if (pdx->Options & GENERIC_OPTION_SECOND_INTERFACE) {
        GenericRegisterInterface(pdx, &GUID_GENERIC_SECOND_INTERFACE);
    }
    // A registration that fails does not fail the initialisation. The interface is then absent
    // from iflist, and GenericEnableInterface answers STATUS_INVALID_PARAMETER for it.
    GenericRegisterInterface(pdx, &GUID_GENERIC_DEVICE_INTERFACE);

    gCorekitWin98 = IsWin98();
    return STATUS_SUCCESS;
}

// Frees only the array of pointers, since the queues themselves belong to the driver. Resetting
// the fields makes a second call harmless.
VOID CleanupGenericExtension(PGENERIC_EXTENSION pdx) {
    if (pdx->queues) ExFreePoolWithTag(pdx->queues, COREKIT_POOL_TAG);
    pdx->queues = nullptr;
    pdx->nqueues = 0;
}

// ---- Remove lock ------------------------------------------------------------------------

VOID GenericInitializeRemoveLock(PGENERIC_REMOVE_LOCK lock, ULONG, ULONG, ULONG) {
    // The device's own hold keeps the count above zero until GenericReleaseRemoveLockAndWait drops
    // it.
    lock->usage = 1;
    lock->removing = FALSE;
    KeInitializeEvent(&lock->evRemove, NotificationEvent, FALSE);
    wdmverifier::RemoveLockInitialized(lock, &lock->evRemove);
}

NTSTATUS GenericAcquireRemoveLock(PGENERIC_REMOVE_LOCK lock, PVOID tag) {
    // The hold is counted before the flag is tested. Testing first would let a removal set the
    // flag and finish its wait between the test and the increment.
    InterlockedIncrement(&lock->usage);
    if (__atomic_load_n(&lock->removing, __ATOMIC_SEQ_CST)) {
        // The removal may have dropped its holds meanwhile. With usage raised from 2 to 3 and then
        // cut to 1 by the removal and its own hold, this decrement is the one that reaches 0 and
        // must wake the waiter.
        if (InterlockedDecrement(&lock->usage) == 0) {
            KeSetEvent(&lock->evRemove, IO_NO_INCREMENT, FALSE);
        }
        return STATUS_DELETE_PENDING;
    }
    wdmverifier::RemoveLockAcquired(lock, tag);
    return STATUS_SUCCESS;
}

namespace {

VOID DropHold(PGENERIC_REMOVE_LOCK lock) {
    LONG usage = InterlockedDecrement(&lock->usage);
    ASSERT(usage >= 0);  // released more often than acquired
    if (usage == 0) KeSetEvent(&lock->evRemove, IO_NO_INCREMENT, FALSE);
}

}  // namespace

// The verifier hears of each release before the count drops, so that its record never
// shows a hold that the removal no longer waits for.
VOID GenericReleaseRemoveLock(PGENERIC_REMOVE_LOCK lock, PVOID tag) {
    wdmverifier::RemoveLockReleased(lock, tag);
    DropHold(lock);
}

VOID GenericReleaseRemoveLockAndWait(PGENERIC_REMOVE_LOCK lock, PVOID tag) {
    // New holds must fail before the count drops, or a steady flow of them could keep it from
    // reaching 0. With the device's hold, the caller's and one more, usage goes 3, 2, 1, and the
    // last holder's release ends the wait.
    __atomic_store_n(&lock->removing, BOOLEAN(TRUE), __ATOMIC_SEQ_CST);
    GenericReleaseRemoveLock(lock, tag);
    wdmverifier::RemoveLockReleasedOwnHold(lock);
    DropHold(lock);
    KeWaitForSingleObject(&lock->evRemove, Executive, KernelMode, FALSE, nullptr);
}

// ---- Plug and Play dispatch ----------------------------------------------------------------

NTSTATUS GenericDispatchPnp(PGENERIC_EXTENSION pdx, PIRP Irp) {
    PGENERIC_REMOVE_LOCK lock = pdx->RemoveLock;
    if (lock) {
        NTSTATUS status = GenericAcquireRemoveLock(lock, Irp);
        // Once removal has begun, a late IRP is completed here and does not reach the drivers
        // below.
        if (!NT_SUCCESS(status)) return CompleteRequest(Irp, status);
    }
    // Read before a handler runs, because the IRP may be completed and freed by the time it
    // returns.
    UCHAR fcn = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    NTSTATUS status;
    switch (fcn) {
        case IRP_MN_START_DEVICE:
            status = HandleStartDevice(pdx, Irp);
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
            status = HandleQueryRemove(pdx, Irp);
            break;
        case IRP_MN_REMOVE_DEVICE:
            // The handler has released the lock, and the extension is gone.
            return HandleRemoveDevice(pdx, Irp);
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            status = HandleCancelRemove(pdx, Irp);
            break;
        case IRP_MN_STOP_DEVICE:
            status = HandleStopDevice(pdx, Irp);
            break;
        case IRP_MN_QUERY_STOP_DEVICE:
            status = HandleQueryStop(pdx, Irp);
            break;
        case IRP_MN_CANCEL_STOP_DEVICE:
            status = HandleCancelStop(pdx, Irp);
            break;
        case IRP_MN_QUERY_CAPABILITIES:
            status = HandleQueryCapabilities(pdx, Irp);
            break;
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            status = HandleQueryState(pdx, Irp);
            break;
        case IRP_MN_DEVICE_USAGE_NOTIFICATION:
            status = HandleUsageNotification(pdx, Irp);
            break;
        case IRP_MN_SURPRISE_REMOVAL:
            status = HandleSurpriseRemoval(pdx, Irp);
            break;
        default:
            // Minor functions not handled here go down with their status unchanged, so that the
            // drivers below can answer them.
            status = DefaultPnpHandler(pdx, Irp);
            break;
    }
    if (lock) GenericReleaseRemoveLock(lock, Irp);
    return status;
}

VOID GenericSetDeviceState(PGENERIC_EXTENSION pdx, PNP_DEVICE_STATE pnpstate) {
    // The new state is stored before the mask, so HandleQueryState, which takes the mask first,
    // finds the matching bits. The mask is the difference: from 0x20 to 0 gives 0x20, which makes
    // the query clear that bit.
    auto old = static_cast<PNP_DEVICE_STATE>(InterlockedExchange(
        reinterpret_cast<volatile LONG*>(&pdx->pnpstate), static_cast<LONG>(pnpstate)));
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&pdx->pnpstatemask),
                        static_cast<LONG>(old ^ pnpstate));
    // Makes the Plug and Play manager send a new device-state query, which HandleQueryState
    // answers.
    IoInvalidateDeviceState(pdx->Pdo);
}

VOID GenericCleanupAllRequests(PGENERIC_EXTENSION pdx, PFILE_OBJECT fop, NTSTATUS status) {
    CleanupAllRequests(pdx->queues, pdx->nqueues, fop, status);
    // A null file object selects all held requests of the device. They complete with
    // STATUS_CANCELLED, whatever status is passed for the queues.
    GenericCleanupControlRequests(pdx, status, fop);
}

// ---- Interfaces -------------------------------------------------------------------------

NTSTATUS GenericRegisterInterface(PGENERIC_EXTENSION pdx, const GUID* guid) {
    NTSTATUS status;
    ExAcquireFastMutex(&pdx->iflock);
    // A GUID can be registered once per device. A duplicate is refused, since FindInterface would
    // return only one of the two records.
    if (FindInterface(pdx, guid)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        auto* ifp = static_cast<InterfaceRecord*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(InterfaceRecord), COREKIT_POOL_TAG));
        if (!ifp) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(ifp, sizeof(InterfaceRecord));
            status = IoRegisterDeviceInterface(pdx->Pdo, guid, nullptr, &ifp->linkname);
            if (!NT_SUCCESS(status)) {
                ExFreePoolWithTag(ifp, COREKIT_POOL_TAG);
            } else {
                ifp->guid = *guid;
                // Registering does not make the interface visible. HandleStartDevice enables what
                // is registered by then; one added to a running device needs
                // GenericEnableInterface.
                ifp->enabled = FALSE;
                InsertHeadList(&pdx->iflist, &ifp->list);
            }
        }
    }
    ExReleaseFastMutex(&pdx->iflock);
    return status;
}

// Works only on an interface registered before; an unknown GUID gives STATUS_INVALID_PARAMETER and
// is not registered on the way.
NTSTATUS GenericEnableInterface(PGENERIC_EXTENSION pdx, const GUID* guid, BOOLEAN enable) {
    NTSTATUS status = STATUS_SUCCESS;
    ExAcquireFastMutex(&pdx->iflock);
    InterfaceRecord* ifp = FindInterface(pdx, guid);
    if (!ifp) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        IoSetDeviceInterfaceState(&ifp->linkname, enable);
        ifp->enabled = enable;
    }
    ExReleaseFastMutex(&pdx->iflock);
    return status;
}

NTSTATUS GenericDeregisterInterface(PGENERIC_EXTENSION pdx, const GUID* guid) {
    NTSTATUS status = STATUS_SUCCESS;
    ExAcquireFastMutex(&pdx->iflock);
    InterfaceRecord* ifp = FindInterface(pdx, guid);
    if (!ifp) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        // Unlinked before it is freed, so that the list never points at released memory. An
        // interface that is still enabled is disabled by FreeInterface.
        RemoveEntryList(&ifp->list);
        FreeInterface(ifp);
    }
    ExReleaseFastMutex(&pdx->iflock);
    return status;
}
