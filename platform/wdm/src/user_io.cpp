// User-mode I/O through the I/O manager: opening a device interface path, and read, write
// and device control requests with the buffering each device or control code asks for.
#include "internal.h"

#include <cstring>

namespace wdmkernel {

// Plays the part of the user-mode caller and the I/O manager for drivers under test. OpenFile
// resolves a path to a device stack and yields a file object, which later requests use to find the
// top device. Each request is an IRP paired with an IoRequest: NewRequest builds it, the Begin
// functions attach buffers, Send passes it down, RequestFinal copies results and signals, and
// WaitIo frees both. Each request begun must therefore be waited for until it finishes, and
// CloseFile ends the life of the file object.
IO_STATUS_BLOCK SendAndWait(PDEVICE_OBJECT top, PIRP irp);
DeviceNode* FindInterfacePath(const std::string& path, std::string* rest);

}  // namespace wdmkernel

using namespace wdmkernel;

// Created by NewRequest and deleted by the WaitIo call that sees it finished. Until then the
// caller holds the only handle to it.
struct wdmhost::IoRequest {
    PIRP irp = nullptr;
    KEVENT done;
    IO_STATUS_BLOCK status{};
    std::mutex lock;  // serialises Cancel with the freeing in Wait
    PVOID systemBuffer = nullptr;
    PVOID userOutput = nullptr;
    ULONG outputLength = 0;
    bool copyBack = false;
    PDEVICE_OBJECT top = nullptr;
};

namespace {

constexpr ULONG kBufferTag = wdmhost::PoolTag("Iosb");

// Hangs off FILE_OBJECT::FsContext2. It also owns the characters that FileName points to, so it
// must live as long as the file object.
struct FileRecord {
    PDEVICE_OBJECT top;
    std::u16string name;
};

// Installed as the IRP's final step. It copies data back before freeing the system buffer, and
// signals last.
void RequestFinal(PIRP irp) {
    auto* request = static_cast<wdmhost::IoRequest*>(irp->HostRecord->hostContext);
    request->status = irp->IoStatus;
    if (request->copyBack && NT_SUCCESS(irp->IoStatus.Status) && request->userOutput) {
        ULONG_PTR n = irp->IoStatus.Information;
        // Caps the copy at the caller's buffer: with room for 16 bytes and Information 64, 16 are
        // copied, while WaitIo still reports 64.
        if (n > request->outputLength) n = request->outputLength;
        std::memcpy(request->userOutput, request->systemBuffer, n);
    }
    if (request->systemBuffer) {
        ExFreePoolWithTag(request->systemBuffer, kBufferTag);
        request->systemBuffer = nullptr;
    }
    while (irp->MdlAddress) {
        PMDL mdl = irp->MdlAddress;
        irp->MdlAddress = mdl->Next;
        // Each MDL is unlinked, then unlocked, then freed; the next pointer has to be read before
        // the free.
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    // Must stay last: a thread in WaitIo may free the IRP and delete the request as soon as this
    // is set.
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
}

// The file's FsContext2 must already be set, which is why OpenFile fills it in before its create
// request.
wdmhost::IoRequest* NewRequest(PFILE_OBJECT file, UCHAR major) {
    auto* top = static_cast<FileRecord*>(file->FsContext2)->top;
    auto* request = new wdmhost::IoRequest;
    KeInitializeEvent(&request->done, NotificationEvent, FALSE);
    request->top = top;
    PIRP irp = AllocateIrp(top->StackSize, IrpKind::Host);
    irp->HostRecord->final = RequestFinal;
    irp->HostRecord->hostContext = request;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    // The status the caller sees if a driver completes the IRP without setting one.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // IoCallDriver makes this location current for the top driver. Until then, asking for the next
    // location again returns the same one, which is how the Begin functions add parameters.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->FileObject = file;
    request->irp = irp;
    return request;
}

void AttachMdl(wdmhost::IoRequest* request, void* buffer, ULONG length, LOCK_OPERATION op) {
    // A transfer of zero bytes carries no MDL.
    if (!length) return;
    // Passing the IRP links the MDL to it, where RequestFinal finds it for release.
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, request->irp);
    if (mdl) MmProbeAndLockPages(mdl, UserMode, op);
}

wdmhost::IoRequest* Send(wdmhost::IoRequest* request) {
    // The returned status can be dropped, because RequestFinal records the final one. The IRP may
    // already be complete on return, but the request stays valid until WaitIo.
    IoCallDriver(request->top, request->irp);
    return request;
}

wdmhost::IoRequest* BeginTransfer(PFILE_OBJECT file, UCHAR major, void* buffer, ULONG length) {
    wdmhost::IoRequest* request = NewRequest(file, major);
    PIRP irp = request->irp;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    // Read and Write parameters share a layout, so this serves both.
    stack->Parameters.Read.Length = length;
    PDEVICE_OBJECT top = request->top;
    if (top->Flags & DO_DIRECT_IO) {
        // Seen from memory: a read makes the device write into the buffer, so it needs write
        // access. Direct I/O wins if both flags are set.
        AttachMdl(request, buffer, length, major == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
    } else if (top->Flags & DO_BUFFERED_IO) {
        if (length) {
            request->systemBuffer = KernelAllocate(NonPagedPool, length, kBufferTag);
            // A write copies its data now; a read leaves the copying to RequestFinal.
            if (major == IRP_MJ_WRITE) std::memcpy(request->systemBuffer, buffer, length);
            request->userOutput = major == IRP_MJ_READ ? buffer : nullptr;
            request->outputLength = length;
            request->copyBack = major == IRP_MJ_READ;
        }
        irp->AssociatedIrp.SystemBuffer = request->systemBuffer;
    } else {
        // With neither flag the driver gets the caller's pointer itself, so the buffer must stay
        // valid until the request is done.
        irp->UserBuffer = buffer;
    }
    return Send(request);
}

}  // namespace

namespace wdmhost {

NTSTATUS OpenFile(const std::string& path, PFILE_OBJECT* file) {
    *file = nullptr;
    std::string rest;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT top = nullptr;
    {
        // The device may be removed on another thread as soon as the tree is let go. The
        // devices are referenced, and the handle being opened counted, while the interface is
        // known to be enabled: a removal that waits for the last handle waits for this one too,
        // and whatever it deletes meanwhile stays valid for this open.
        std::lock_guard<std::recursive_mutex> guard(TreeLock());
        DeviceNode* node = FindInterfacePath(path, &rest);
        if (!node) return STATUS_OBJECT_NAME_NOT_FOUND;
        pdo = node->pdo;
        top = TopOfStack(pdo);
        ObReferenceObject(pdo);
        ObReferenceObject(top);
        InterlockedIncrement(&top->ReferenceCount);
    }
    auto* record = new FileRecord{top, Widen(rest)};
    auto* fo = new FILE_OBJECT{};
    fo->Type = 5;
    fo->Size = sizeof(FILE_OBJECT);
    fo->DeviceObject = pdo;
    // From here on the record supplies both the top device for NewRequest and the storage for
    // FileName.
    fo->FsContext2 = record;
    fo->FileName.Buffer = record->name.data();
    // Lengths are in bytes: a name of 4 characters gives 8.
    fo->FileName.Length = static_cast<USHORT>(record->name.size() * 2);
    fo->FileName.MaximumLength = fo->FileName.Length;
    IoRequest* request = NewRequest(fo, IRP_MJ_CREATE);
    Send(request);
    ULONG_PTR info;
    NTSTATUS status = WaitIo(request, &info);
    if (!NT_SUCCESS(status)) {
        // Undoes the count and both references. No cleanup or close request is sent, because the
        // file was never opened.
        InterlockedDecrement(&top->ReferenceCount);
        ObDereferenceObject(top);
        ObDereferenceObject(pdo);
        delete record;
        delete fo;
        return status;
    }
    *file = fo;
    return status;
}

// Sends only the cleanup request; the file object and its references stay until CloseFile.
NTSTATUS CleanupFile(PFILE_OBJECT file) {
    ULONG_PTR info;
    return WaitIo(Send(NewRequest(file, IRP_MJ_CLEANUP)), &info);
}

NTSTATUS CloseFile(PFILE_OBJECT file) {
    auto* record = static_cast<FileRecord*>(file->FsContext2);
    ULONG_PTR info;
    // Cleanup goes before close and its status is dropped; only the close status is returned.
    WaitIo(Send(NewRequest(file, IRP_MJ_CLEANUP)), &info);
    NTSTATUS status = WaitIo(Send(NewRequest(file, IRP_MJ_CLOSE)), &info);
    // The count and references are dropped only after the close has finished, so the stack
    // outlives its last request.
    InterlockedDecrement(&record->top->ReferenceCount);
    ObDereferenceObject(record->top);
    ObDereferenceObject(file->DeviceObject);
    delete record;
    delete file;
    return status;
}

IoRequest* BeginRead(PFILE_OBJECT file, void* buffer, ULONG length) {
    return BeginTransfer(file, IRP_MJ_READ, buffer, length);
}

IoRequest* BeginWrite(PFILE_OBJECT file, const void* buffer, ULONG length) {
    return BeginTransfer(file, IRP_MJ_WRITE, const_cast<void*>(buffer), length);
}

IoRequest* BeginDeviceIoControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength,
                                void* output, ULONG outputLength) {
    IoRequest* request = NewRequest(file, IRP_MJ_DEVICE_CONTROL);
    PIRP irp = request->irp;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    // The transfer method is encoded in the control code and decides how each buffer reaches the
    // driver.
    switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED: {
            // Input and output share one buffer, so it takes the larger size: 8 bytes in and 32
            // out give 32 bytes, of which the first 8 are filled.
            ULONG size = inputLength > outputLength ? inputLength : outputLength;
            if (size) {
                request->systemBuffer = KernelAllocate(NonPagedPool, size, kBufferTag);
                if (input && inputLength) std::memcpy(request->systemBuffer, input, inputLength);
            }
            irp->AssociatedIrp.SystemBuffer = request->systemBuffer;
            request->userOutput = output;
            request->outputLength = outputLength;
            request->copyBack = output && outputLength;
            break;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            if (inputLength) {
                request->systemBuffer = KernelAllocate(NonPagedPool, inputLength, kBufferTag);
                std::memcpy(request->systemBuffer, input, inputLength);
            }
            irp->AssociatedIrp.SystemBuffer = request->systemBuffer;
            // Only the input is copied; the output buffer is locked and described by an MDL.
            // METHOD_IN_DIRECT locks it for reading, since the driver takes data from it.
            AttachMdl(
                request, output, outputLength,
                METHOD_FROM_CTL_CODE(code) == METHOD_OUT_DIRECT ? IoWriteAccess : IoReadAccess);
            break;
        default:
            // Both pointers reach the driver unchanged, with no copy or lock.
            stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
            irp->UserBuffer = output;
            break;
    }
    return Send(request);
}

bool CancelIo(IoRequest* request) {
    std::lock_guard<std::mutex> guard(request->lock);
    // WaitIo frees the IRP only after done is set and under this lock, so an unset event means the
    // IRP still exists. RequestFinal must not take the lock, because cancelling may complete the
    // IRP on this very thread.
    if (KeReadStateEvent(&request->done)) return false;
    return IoCancelIrp(request->irp) != FALSE;
}

bool IsDone(IoRequest* request) {
    return KeReadStateEvent(&request->done) != 0;
}

// A negative timeoutMs waits without limit and zero polls. After a time-out nothing is freed, so
// the request can be waited for again or cancelled; after completion the pointer is dead.
NTSTATUS WaitIo(IoRequest* request, ULONG_PTR* information, long timeoutMs) {
    LARGE_INTEGER timeout;
    // Negative means relative, in 100 ns units: 250 ms becomes -2500000.
    timeout.QuadPart = -10000LL * timeoutMs;
    NTSTATUS wait = KeWaitForSingleObject(&request->done, Executive, UserMode, FALSE,
                                          timeoutMs < 0 ? nullptr : &timeout);
    if (wait == STATUS_TIMEOUT) return STATUS_TIMEOUT;
    {
        std::lock_guard<std::mutex> guard(request->lock);
        IoFreeIrp(request->irp);
    }
    // Copied out before the delete; RequestFinal stored the status in the request, so the freed
    // IRP is not needed.
    NTSTATUS status = request->status.Status;
    if (information) *information = request->status.Information;
    delete request;
    return status;
}

NTSTATUS ReadFile(PFILE_OBJECT file, void* buffer, ULONG length, ULONG_PTR* transferred) {
    return WaitIo(BeginRead(file, buffer, length), transferred);
}

NTSTATUS WriteFile(PFILE_OBJECT file, const void* buffer, ULONG length, ULONG_PTR* transferred) {
    return WaitIo(BeginWrite(file, buffer, length), transferred);
}

NTSTATUS DeviceIoControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength,
                         void* output, ULONG outputLength, ULONG_PTR* returned) {
    return WaitIo(BeginDeviceIoControl(file, code, input, inputLength, output, outputLength),
                  returned);
}

}  // namespace wdmhost
