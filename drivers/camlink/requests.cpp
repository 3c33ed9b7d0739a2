// Create, close, reads and writes, and internal device control passed down.
// Reads and writes are queued and moved in bulk transfers of at most the
// maximum transfer size, one after another, through one reused partial MDL.
#include "camlink.h"

namespace {

// StartPacket is given this as the cancel routine, so a cancelled read or write goes back to the
// same queue that holds it.
VOID OnCancelReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    CancelRequest(&pdx->Queue, Irp);
}

// Points the next stack location at the context's transfer block and sends it down.
void SendSegment(PDEVICE_EXTENSION pdx, PIRP Irp, PRW_CONTEXT ctx,
                 PIO_COMPLETION_ROUTINE completion) {
    // The next stack location is filled again for every segment, because completing the previous
    // one clears it.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(Irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.Others.Argument1 = &ctx->Urb;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    // The three TRUE values run the routine on success, error and cancel alike, so the context and
    // the remove lock are given back in each case.
    IoSetCompletionRoutine(Irp, completion, ctx, TRUE, TRUE, TRUE);
    IoCallDriver(pdx->LowerDeviceObject, Irp);
}

// Maps the partial MDL for the current segment, letting the mapping fail
// instead of stopping the system; the MDL's flag is restored afterwards.
PVOID MapSegment(PMDL mdl) {
    const SHORT before = mdl->MdlFlags & MDL_MAPPING_CAN_FAIL;
    mdl->MdlFlags |= MDL_MAPPING_CAN_FAIL;
    PVOID address = MmGetSystemAddressForMdlSafe(mdl, HighPagePriority);
    mdl->MdlFlags = static_cast<SHORT>((mdl->MdlFlags & ~MDL_MAPPING_CAN_FAIL) | before);
    return address;
}

// Gives back what StartIo acquired for a transfer. It does not complete the IRP; the caller does
// that by its return value. The remove lock goes last, because starting the next packet still uses
// the device extension.
void EndRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRW_CONTEXT ctx) {
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    if (ctx->PartialMdl) IoFreeMdl(ctx->PartialMdl);
    ExFreePoolWithTag(ctx, CAMLINK_POOL_TAG);
    StartNextPacket(&pdx->Queue, DeviceObject);
    GenericReleaseRemoveLock(&pdx->RemoveLock, Irp);
}

// Runs once per segment and either sends the next one with the same IRP, URB and partial MDL, or
// ends the request. A failed segment ends it even if bytes remain.
NTSTATUS OnSegmentComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    auto* ctx = static_cast<PRW_CONTEXT>(Context);
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);

    // The bus driver has replaced the requested length with the count actually moved. Add it
    // before the field is set for the next segment.
    ctx->Transferred += ctx->Urb.TransferBufferLength;
    NTSTATUS status = Irp->IoStatus.Status;
    if (NT_SUCCESS(status) && ctx->Remaining != 0) {
        const ULONG segment = ctx->Remaining < pdx->MaxTransfer ? ctx->Remaining : pdx->MaxTransfer;
        // Drops the previous segment's mapping; without this the MDL would be rebuilt while still
        // mapped to the old pages.
        MmPrepareMdlForReuse(ctx->PartialMdl);
        IoBuildPartialMdl(Irp->MdlAddress, ctx->PartialMdl,
                          reinterpret_cast<PVOID>(ctx->NextVirtualAddress), segment);
        if (MapSegment(ctx->PartialMdl) != nullptr) {
            ctx->Urb.TransferBufferLength = segment;
            ctx->NextVirtualAddress += segment;
            ctx->Remaining -= segment;
            // The segment may finish and free ctx before this call returns, so ctx must not be
            // touched afterwards.
            SendSegment(pdx, Irp, ctx, OnSegmentComplete);
            // Stops the IRP's completion here, which keeps it owned by this driver until the last
            // segment.
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // The request ends: it reports every byte the finished segments moved.
    Irp->IoStatus.Information = ctx->Transferred;
    EndRequest(DeviceObject, Irp, ctx);
    return Irp->IoStatus.Status;
}

}  // namespace

// Returns the status it was given, so callers can pass it on without reading an IRP that may
// already be freed.
NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The name after the interface path is not looked at: every name opens the camera.
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    // Interlocked, because opens and closes can run at the same time on different processors.
    InterlockedIncrement(&pdx->OpenCount);
    return CompleteRequest(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    InterlockedDecrement(&pdx->OpenCount);
    return CompleteRequest(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    // Must come before StartPacket, since the IRP may be started and completed before that call
    // returns. From here STATUS_PENDING is the only valid return, and the real result travels in
    // the IRP.
    IoMarkIrpPending(Irp);
    StartPacket(&pdx->Queue, DeviceObject, Irp, OnCancelReadWrite);
    return STATUS_PENDING;
}

NTSTATUS DispatchInternalControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    NTSTATUS status = GenericAcquireRemoveLock(&pdx->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(Irp, status, 0);
    // The lower driver sees this same stack location, so no completion routine can be set for the
    // request here.
    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(pdx->LowerDeviceObject, Irp);
    GenericReleaseRemoveLock(&pdx->RemoveLock, Irp);
    return status;
}

// Starts one queued request. Each path that ends early must call StartNextPacket, or the queue
// would stall behind this request.
VOID StartIo(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    NTSTATUS status = GenericAcquireRemoveLock(&pdx->RemoveLock, Irp);
    // The lock was not acquired, so this path must not release it.
    if (!NT_SUCCESS(status)) {
        CompleteRequest(Irp, status, 0);
        StartNextPacket(&pdx->Queue, DeviceObject);
        return;
    }

    const bool read = IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_READ;
    USBD_PIPE_HANDLE pipe = read ? pdx->BulkInPipe : pdx->BulkOutPipe;

    auto* ctx = static_cast<PRW_CONTEXT>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(RW_CONTEXT), CAMLINK_POOL_TAG));
    if (ctx == nullptr) {
        StartNextPacket(&pdx->Queue, DeviceObject);
        CompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        GenericReleaseRemoveLock(&pdx->RemoveLock, Irp);
        return;
    }
    RtlZeroMemory(ctx, sizeof(RW_CONTEXT));

    const ULONG length = Irp->MdlAddress ? MmGetMdlByteCount(Irp->MdlAddress) : 0;
    // An empty transfer succeeds without any USB traffic.
    if (length == 0) {
        ExFreePoolWithTag(ctx, CAMLINK_POOL_TAG);
        StartNextPacket(&pdx->Queue, DeviceObject);
        CompleteRequest(Irp, STATUS_SUCCESS, 0);
        GenericReleaseRemoveLock(&pdx->RemoveLock, Irp);
        return;
    }

    // With a maximum of 4096, a 10000-byte request moves as 4096, 4096 and 1808 bytes. After the
    // first segment Remaining is 5904, and the completion routine brings it to 1808 and then 0.
    const ULONG segment = length < pdx->MaxTransfer ? length : pdx->MaxTransfer;
    const auto start = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(Irp->MdlAddress));
    // Sized for a full transfer, not for this segment, because later segments reuse the same MDL.
    ctx->PartialMdl =
        IoAllocateMdl(reinterpret_cast<PVOID>(start), pdx->MaxTransfer, FALSE, FALSE, nullptr);
    if (ctx->PartialMdl != nullptr) {
        IoBuildPartialMdl(Irp->MdlAddress, ctx->PartialMdl, reinterpret_cast<PVOID>(start),
                          segment);
    }
    if (ctx->PartialMdl == nullptr || MapSegment(ctx->PartialMdl) == nullptr) {
        if (ctx->PartialMdl) IoFreeMdl(ctx->PartialMdl);
        ExFreePoolWithTag(ctx, CAMLINK_POOL_TAG);
        StartNextPacket(&pdx->Queue, DeviceObject);
        CompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        GenericReleaseRemoveLock(&pdx->RemoveLock, Irp);
        return;
    }

    // The completion routine later changes only the length in this URB; pipe, flags and MDL
    // pointer serve all segments.
    UsbBuildInterruptOrBulkTransferRequest(
        reinterpret_cast<PURB>(&ctx->Urb), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
        nullptr, ctx->PartialMdl, segment,
        read ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_SHORT_TRANSFER_OK,
        nullptr);
    // Progress must be stored before sending, because the completion routine may run at once on
    // another processor.
    ctx->NextVirtualAddress = start + segment;
    ctx->Remaining = length - segment;
    ctx->Transferred = 0;
    SendSegment(pdx, Irp, ctx, OnSegmentComplete);
}
