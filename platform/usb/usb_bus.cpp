/*
 * Carries out URBs from a function driver as calls on a UsbDevice, and takes that driver through
 * add, start and removal as devices come and go. Each device gets a Port, whose Dispatch refuses
 * unusable requests on the spot and queues the others to one of two worker threads. There Execute
 * decodes the URB, calls the device and writes the result into the URB before the IRP is
 * completed. Bulk requests need a pipe handle, which a select-configuration request must have
 * handed out first. The bus mutex guards the port map and the last start status, and is not held
 * across Plug and Play calls.
 */
#include "platform/usb/usb_bus.h"

#include "platform/wdm/host.h"

#include <usb.h>
#include <usbioctl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

namespace lumacrest::usb {

namespace {

// The same result in two forms: `status` goes into the IRP, `usbd` into the URB header. A stall
// and a timeout share STATUS_UNSUCCESSFUL and differ only in `usbd`.
struct UrbOutcome {
    NTSTATUS status;
    USBD_STATUS usbd;
};

// Error leaves the switch and ends with the same pair as Timeout, so the driver above cannot tell
// these two apart.
UrbOutcome OutcomeOf(UsbStatus status) {
    switch (status) {
        case UsbStatus::Success:
            return {STATUS_SUCCESS, USBD_STATUS_SUCCESS};
        case UsbStatus::Stall:
            return {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID};
        case UsbStatus::NoDevice:
            return {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE};
        case UsbStatus::Timeout:
            return {STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING};
        case UsbStatus::Error:
            break;
    }
    return {STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING};
}

// Runs requests of one kind (default pipe, bulk pipes) one after another on
// its own thread, as the host controller works through a pipe's transfers.
class Worker {
  public:
    using Job = std::function<void()>;
    // thread_ is the last member, so the mutex, the condition variable, the queue and stopping_
    // exist before Run first touches them. Declared earlier, it could start on members not yet
    // built.
    Worker() : thread_([this] { Run(); }) {}
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void Post(Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_all();
    }

  private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Stopping ends the loop only once the queue is empty, so the join in the destructor
            // waits until every posted job has run. A port's jobs each hold a pending IRP; a
            // dropped job would leave its sender waiting for a completion that never comes.
            if (jobs_.empty()) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            // Jobs run unlocked. A job completes an IRP, and a completion routine may send the
            // next URB from this same thread, which leads back into Post; with the mutex still
            // held, the thread would block on itself.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

class UsbBus::Port {
  public:
    explicit Port(std::shared_ptr<UsbDevice> device) : device_(std::move(device)) {
        for (std::size_t i = 0; i < pipes_.size(); ++i) pipes_[i].endpoint = 0;
    }

    UsbDevice* Device() const { return device_.get(); }
    void MarkGone() { gone_ = true; }

    // Set by DeviceArrived after construction: the physical device's dispatch callback captures
    // the port, so the port has to exist first.
    PDEVICE_OBJECT pdo = nullptr;

    // Internal device control reaching the physical device object.
    NTSTATUS Dispatch(PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        if (code != IOCTL_INTERNAL_USB_SUBMIT_URB && code != IOCTL_INTERNAL_USB_RESET_PORT)
            return Complete(irp, STATUS_NOT_SUPPORTED);
        auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        // A port reset needs no URB, so a null pointer is refused for submit requests only.
        if (code == IOCTL_INTERNAL_USB_SUBMIT_URB && urb == nullptr)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        // Tested only on entry. Requests queued before MarkGone still reach the device and end
        // with whatever it returns.
        if (gone_) {
            if (urb && code == IOCTL_INTERNAL_USB_SUBMIT_URB)
                urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
            return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
        }
        // Must come before Post: the worker can complete the IRP before Post has even returned,
        // and from then on this thread may not touch it. The fixed STATUS_PENDING below follows
        // from the same rule.
        IoMarkIrpPending(irp);
        // Bulk transfers have a worker of their own, so a bulk read waiting for data does not hold
        // up control requests. Order of arrival is kept within each worker, not between the two.
        const bool bulk = code == IOCTL_INTERNAL_USB_SUBMIT_URB &&
                          urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        (bulk ? bulkPipes_ : defaultPipe_).Post([this, irp, code, urb] {
            NTSTATUS status = code == IOCTL_INTERNAL_USB_RESET_PORT
                                  ? OutcomeOf(device_->ResetPort()).status
                                  : Execute(urb);
            // The host controller completes transfers at DISPATCH_LEVEL.
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            irp->IoStatus.Status = status;
            // Byte counts do not travel in the IRP: Execute has already stored them in the URB's
            // TransferBufferLength.
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            KeLowerIrql(old);
        });
        return STATUS_PENDING;
    }

  private:
    struct Pipe {
        // 0 marks an entry not in use. Endpoint 0 is the default pipe, so no endpoint descriptor
        // has a reason to name it.
        std::uint8_t endpoint;
    };

    static NTSTATUS Complete(PIRP irp, NTSTATUS status) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    // Records the result in the URB only. The returned status is put into the IRP by the worker
    // job, which also completes it.
    NTSTATUS Finish(PURB urb, UrbOutcome outcome) {
        urb->UrbHeader.Status = outcome.usbd;
        return outcome.status;
    }

    NTSTATUS Invalid(PURB urb) {
        return Finish(urb, {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER});
    }

    // The buffer of a transfer: its own pointer, or its MDL mapped into system space.
    static std::uint8_t* BufferOf(PVOID buffer, PMDL mdl, ULONG length, bool& ok) {
        // A zero length is valid and yields a null pointer, so callers must test `ok` and not the
        // pointer. A direct buffer wins over an MDL; an MDL that is missing, shorter than `length`
        // or cannot be mapped clears `ok`.
        ok = true;
        if (length == 0) return nullptr;
        if (buffer) return static_cast<std::uint8_t*>(buffer);
        if (mdl == nullptr || MmGetMdlByteCount(mdl) < length) {
            ok = false;
            return nullptr;
        }
        auto* mapped =
            static_cast<std::uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        ok = mapped != nullptr;
        return mapped;
    }

    Pipe* PipeOf(USBD_PIPE_HANDLE handle) {
        // The handle is compared with the address of each entry and never dereferenced, so a stale
        // or foreign value ends as null. Entries cleared by unconfiguring are refused too, through
        // their endpoint 0.
        for (auto& pipe : pipes_)
            if (static_cast<void*>(&pipe) == handle && pipe.endpoint != 0) return &pipe;
        return nullptr;
    }

    NTSTATUS ControlTransfer(PURB urb, SetupPacket setup, PVOID buffer, PMDL mdl, ULONG* length) {
        bool ok = false;
        std::uint8_t* data = BufferOf(buffer, mdl, *length, ok);
        // wLength has 16 bits, so a longer buffer is refused instead of being cut. Callers leave
        // wLength at 0 because it is filled in here, and `*length` then returns the bytes actually
        // moved.
        if (!ok || *length > 0xFFFF) return Invalid(urb);
        setup.wLength = static_cast<std::uint16_t>(*length);
        const TransferResult result = device_->Control(setup, data);
        *length = result.transferred;
        return Finish(urb, OutcomeOf(result.status));
    }

    NTSTATUS SelectConfiguration(PURB urb) {
        auto& sc = urb->UrbSelectConfiguration;
        if (urb->UrbHeader.Length < offsetof(struct _URB_SELECT_CONFIGURATION, Interface))
            return Invalid(urb);
        PUSB_CONFIGURATION_DESCRIPTOR cd = sc.ConfigurationDescriptor;
        // A null descriptor is the request to unconfigure: clearing the endpoints makes PipeOf
        // refuse the handles given out earlier.
        if (cd == nullptr) {
            for (auto& pipe : pipes_) pipe.endpoint = 0;
            return Finish(urb, OutcomeOf(device_->SetConfiguration(0)));
        }
        // Bounds every walk through the descriptors below, so the caller's buffer must really hold
        // wTotalLength bytes.
        const ULONG total = cd->wTotalLength;
        if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return Invalid(urb);
        const UrbOutcome outcome = OutcomeOf(device_->SetConfiguration(cd->bConfigurationValue));
        if (!NT_SUCCESS(outcome.status)) return Finish(urb, outcome);

        // Fill every interface record the request carries, within its length.
        auto* cursor = reinterpret_cast<PUCHAR>(&sc.Interface);
        const PUCHAR end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
        // Counts on across interfaces, so that pipes of different interfaces get different table
        // entries.
        std::size_t nextPipe = 0;
        for (UCHAR i = 0; i < cd->bNumInterfaces; ++i) {
            auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
            // A record that does not fit in the URB, or has Length 0 and so could not move the
            // cursor, ends the filling. Records before it keep their pipes and the request still
            // succeeds.
            if (cursor + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > end || info->Length == 0 ||
                cursor + info->Length > end)
                break;
            PUSB_INTERFACE_DESCRIPTOR id =
                FindInterface(cd, total, info->InterfaceNumber, info->AlternateSetting);
            if (id == nullptr) return Invalid(urb);
            info->Class = id->bInterfaceClass;
            info->SubClass = id->bInterfaceSubClass;
            info->Protocol = id->bInterfaceProtocol;
            info->InterfaceHandle = info;
            const ULONG room = (info->Length - offsetof(USBD_INTERFACE_INFORMATION, Pipes)) /
                               sizeof(USBD_PIPE_INFORMATION);
            if (id->bNumEndpoints > room) return Invalid(urb);
            info->NumberOfPipes = id->bNumEndpoints;
            auto* ep = reinterpret_cast<PUCHAR>(id);
            const PUCHAR descriptorsEnd = reinterpret_cast<PUCHAR>(cd) + total;
            for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
                // The next endpoint descriptor after the interface (or the last endpoint).
                do {
                    // Descriptors of other types in between are stepped over. A zero length byte
                    // would loop forever, so it jumps to the end and fails the check below. With a
                    // 32-byte set and the interface at offset 9, the steps land on 18 and 25, and
                    // 25 + 7 = 32 still fits.
                    ep += ep[0] ? ep[0] : descriptorsEnd - ep;
                } while (ep + 7 <= descriptorsEnd && ep[1] != USB_ENDPOINT_DESCRIPTOR_TYPE);
                if (ep + 7 > descriptorsEnd || nextPipe >= pipes_.size()) return Invalid(urb);
                auto* e = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(ep);
                USBD_PIPE_INFORMATION& pipe = info->Pipes[p];
                pipe.EndpointAddress = e->bEndpointAddress;
                pipe.MaximumPacketSize = e->wMaxPacketSize;
                pipe.Interval = e->bInterval;
                pipe.PipeType =
                    static_cast<USBD_PIPE_TYPE>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
                pipes_[nextPipe].endpoint = e->bEndpointAddress;
                // The handle is the address of the table entry, which PipeOf later looks for. The
                // endpoint is stored before the handle is given out.
                pipe.PipeHandle = &pipes_[nextPipe++];
            }
            cursor += info->Length;
        }
        // An opaque value for the driver; nothing in the port reads it back.
        sc.ConfigurationHandle = &pipes_;
        return Finish(urb, outcome);
    }

    static PUSB_INTERFACE_DESCRIPTOR FindInterface(PUSB_CONFIGURATION_DESCRIPTOR cd, ULONG total,
                                                   UCHAR number, UCHAR alternate) {
        auto* p = reinterpret_cast<PUCHAR>(cd);
        const PUCHAR end = p + total;
        // A length byte below 2 stops the walk, since it could not cover its own header and 0
        // would never advance. Both the interface number and the alternate setting must match;
        // otherwise the result is null.
        while (p + 2 <= end && p[0] >= 2) {
            if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
                p + sizeof(USB_INTERFACE_DESCRIPTOR) <= end) {
                auto* id = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(p);
                if (id->bInterfaceNumber == number && id->bAlternateSetting == alternate) return id;
            }
            p += p[0];
        }
        return nullptr;
    }

    NTSTATUS Execute(PURB urb) {
        switch (urb->UrbHeader.Function) {
            case URB_FUNCTION_SELECT_CONFIGURATION:
                return SelectConfiguration(urb);
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
                auto& r = urb->UrbControlDescriptorRequest;
                // wValue carries the type in the high byte and the index in the low one: string
                // descriptor (3) with index 2 gives 0x0302.
                SetupPacket setup{kDirectionIn, kRequestGetDescriptor,
                                  static_cast<std::uint16_t>(r.DescriptorType << 8 | r.Index),
                                  r.LanguageId, 0};
                return ControlTransfer(urb, setup, r.TransferBuffer, r.TransferBufferMDL,
                                       &r.TransferBufferLength);
            }
            case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
            case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
            case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: {
                auto& r = urb->UrbControlGetStatusRequest;
                // The three function codes are consecutive, so the difference is the recipient: 0
                // device, 1 interface, 2 endpoint. The request types become 0x80, 0x81 and 0x82.
                const auto recipient = static_cast<std::uint8_t>(
                    urb->UrbHeader.Function - URB_FUNCTION_GET_STATUS_FROM_DEVICE);
                SetupPacket setup{static_cast<std::uint8_t>(kDirectionIn | recipient),
                                  kRequestGetStatus, 0, r.Index, 0};
                if (r.TransferBufferLength < 2) return Invalid(urb);
                return ControlTransfer(urb, setup, r.TransferBuffer, r.TransferBufferMDL,
                                       &r.TransferBufferLength);
            }
            case URB_FUNCTION_VENDOR_DEVICE:
            case URB_FUNCTION_VENDOR_INTERFACE:
            case URB_FUNCTION_VENDOR_ENDPOINT:
            case URB_FUNCTION_CLASS_DEVICE:
            case URB_FUNCTION_CLASS_INTERFACE:
            case URB_FUNCTION_CLASS_ENDPOINT: {
                auto& r = urb->UrbControlVendorClassRequest;
                const USHORT f = urb->UrbHeader.Function;
                const bool vendor = f <= URB_FUNCTION_VENDOR_ENDPOINT;
                const auto recipient = static_cast<std::uint8_t>(
                    f - (vendor ? URB_FUNCTION_VENDOR_DEVICE : URB_FUNCTION_CLASS_DEVICE));
                // A vendor request to the device with IN direction gives 0x80 | 0x40 | 0 = 0xC0; a
                // class request to an interface with OUT direction gives 0x20 | 1 = 0x21. The mask
                // keeps the reserved bits out of the type and direction bits.
                const auto type = static_cast<std::uint8_t>(
                    (USBD_TRANSFER_DIRECTION(r.TransferFlags) ? kDirectionIn : 0) |
                    (vendor ? 0x40 : 0x20) | recipient | (r.RequestTypeReservedBits & 0x1F));
                SetupPacket setup{type, r.Request, r.Value, r.Index, 0};
                return ControlTransfer(urb, setup, r.TransferBuffer, r.TransferBufferMDL,
                                       &r.TransferBufferLength);
            }
            case URB_FUNCTION_CONTROL_TRANSFER: {
                auto& r = urb->UrbControlTransfer;
                // The raw packet is little-endian: bytes 2 and 3 of 00 03 make wValue 0x0300. Its
                // own length bytes are not used; ControlTransfer takes the length from the buffer.
                SetupPacket setup{
                    r.SetupPacket[0], r.SetupPacket[1],
                    static_cast<std::uint16_t>(r.SetupPacket[2] | r.SetupPacket[3] << 8),
                    static_cast<std::uint16_t>(r.SetupPacket[4] | r.SetupPacket[5] << 8), 0};
                return ControlTransfer(urb, setup, r.TransferBuffer, r.TransferBufferMDL,
                                       &r.TransferBufferLength);
            }
            case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
                auto& r = urb->UrbBulkOrInterruptTransfer;
                Pipe* pipe = PipeOf(r.PipeHandle);
                if (pipe == nullptr)
                    return Finish(urb, {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE});
                bool ok = false;
                // Kept aside because TransferBufferLength is overwritten with the moved count
                // before the short-transfer check needs the requested one.
                const ULONG asked = r.TransferBufferLength;
                std::uint8_t* data = BufferOf(r.TransferBuffer, r.TransferBufferMDL, asked, ok);
                if (!ok) return Invalid(urb);
                const TransferResult result = device_->Bulk(pipe->endpoint, data, asked);
                r.TransferBufferLength = result.transferred;
                UrbOutcome outcome = OutcomeOf(result.status);
                const bool in = (pipe->endpoint & kDirectionIn) != 0;
                // A short read counts as an error unless the driver allowed it. Asked for 512 and
                // given 100, the URB reports length 100 with a data underrun, and the 100 bytes
                // are in the buffer all the same.
                if (NT_SUCCESS(outcome.status) && in && result.transferred < asked &&
                    !(r.TransferFlags & USBD_SHORT_TRANSFER_OK))
                    outcome = {STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_UNDERRUN};
                return Finish(urb, outcome);
            }
            case URB_FUNCTION_RESET_PIPE: {
                Pipe* pipe = PipeOf(urb->UrbPipeRequest.PipeHandle);
                if (pipe == nullptr)
                    return Finish(urb, {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE});
                return Finish(urb, OutcomeOf(device_->ClearHalt(pipe->endpoint)));
            }
            case URB_FUNCTION_ABORT_PIPE:
                // Transfers run one at a time on the worker: nothing is left to abort.
                return Finish(urb, {STATUS_SUCCESS, USBD_STATUS_SUCCESS});
            default:
                return Finish(urb, {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION});
        }
    }

    std::shared_ptr<UsbDevice> device_;
    // Atomic because the removing thread sets it while Dispatch may read it on another.
    std::atomic<bool> gone_{false};
    // Pipe handles point into this array, so it must not move or be reallocated. A configuration
    // that needs a 33rd entry fails to select.
    std::array<Pipe, 32> pipes_{};
    // Declared last: their threads stop before the rest of the port goes away.
    Worker defaultPipe_;
    Worker bulkPipes_;
};

UsbBus::UsbBus(PDRIVER_OBJECT functionDriver) : driver_(functionDriver) {}

// Removal still sends requests through the function driver, so the driver must stay loaded until
// the bus is gone.
UsbBus::~UsbBus() {
    RemoveAll();
}

void UsbBus::DeviceArrived(std::shared_ptr<UsbDevice> device) {
    auto port = std::make_shared<Port>(device);
    wdmhost::PhysicalDeviceConfig config;
    config.instanceId = device->InstanceId();
    config.capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    config.capabilities.Version = 1;
    config.capabilities.Removable = 1;
    config.capabilities.SurpriseRemovalOK = 1;
    config.capabilities.UniqueID = 1;
    config.capabilities.Address = 0xFFFFFFFF;
    config.capabilities.UINumber = 0xFFFFFFFF;
    // The callback holds its own reference, which keeps the port alive for as long as the host
    // keeps the callback, even after the map entry is gone.
    config.internalDeviceControl = [port](PDEVICE_OBJECT, PIRP irp) { return port->Dispatch(irp); };
    port->pdo = wdmhost::CreatePhysicalDevice(config);

    NTSTATUS status = wdmhost::AddDevice(driver_, port->pdo);
    if (!NT_SUCCESS(status)) {
        wdmhost::DeletePhysicalDevice(port->pdo);
    } else {
        status = wdmhost::StartDevice(port->pdo);
        if (!NT_SUCCESS(status)) {
            // A device that cannot start is taken off the bus again.
            wdmhost::RemoveDevice(port->pdo);
            wdmhost::DeletePhysicalDevice(port->pdo);
        }
    }
    // Locked only now: adding and starting run driver code, which may take long and would deadlock
    // if it called back into the bus. The port enters the map only after a successful start.
    std::lock_guard lock(mutex_);
    lastStartStatus_ = status;
    // The raw pointer stays valid as a key because the port holds a shared reference to the
    // device.
    if (NT_SUCCESS(status)) ports_[device.get()] = port;
}

void UsbBus::DeviceLeft(const std::shared_ptr<UsbDevice>& device) {
    std::shared_ptr<Port> port;
    {
        std::lock_guard lock(mutex_);
        auto it = ports_.find(device.get());
        // A device that never started, or was already taken out by RemoveAll, has no entry and
        // needs no removal.
        if (it == ports_.end()) return;
        port = it->second;
        ports_.erase(it);
    }
    Remove(port, true);
}

void UsbBus::Remove(std::shared_ptr<Port> port, bool surprise) {
    PDEVICE_OBJECT top = wdmhost::TopOfStack(port->pdo);
    if (surprise) {
        // Set before the driver hears of the removal, so that requests it sends while cleaning up
        // fail at once. In an orderly removal the device keeps answering until RemoveDevice has
        // returned.
        port->MarkGone();
        wdmhost::SurpriseRemoveDevice(port->pdo);
    } else {
        wdmhost::QueryRemoveDevice(port->pdo);
    }
    // As Plug and Play does, the removal itself waits for the last open handle.
    using namespace std::chrono;
    // The wait is bounded: after ten seconds the removal goes ahead even if the count is still
    // above zero.
    const auto deadline = steady_clock::now() + seconds(10);
    // The count changes under interlocked operations on the threads that close handles.
    while (__atomic_load_n(&top->ReferenceCount, __ATOMIC_ACQUIRE) > 0 &&
           steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(2));
    wdmhost::RemoveDevice(port->pdo);
    port->MarkGone();
    wdmhost::DeletePhysicalDevice(port->pdo);
}

void UsbBus::RemoveAll() {
    std::map<UsbDevice*, std::shared_ptr<Port>> ports;
    {
        std::lock_guard lock(mutex_);
        // Emptying the map in one step means a DeviceLeft running at the same time finds nothing,
        // so no port is removed twice. The removals then run unlocked, as each may wait for open
        // handles.
        ports.swap(ports_);
    }
    for (auto& [device, port] : ports) Remove(port, false);
}

PDEVICE_OBJECT UsbBus::PhysicalDevice(const std::string& instanceId) {
    std::lock_guard lock(mutex_);
    // The result is a plain pointer, valid only until the device is removed.
    for (auto& [device, port] : ports_)
        if (device->InstanceId() == instanceId) return port->pdo;
    return nullptr;
}

NTSTATUS UsbBus::LastStartStatus() const {
    std::lock_guard lock(mutex_);
    return lastStartStatus_;
}

}  // namespace lumacrest::usb
