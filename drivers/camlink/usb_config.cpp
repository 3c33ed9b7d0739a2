// Start, stop and removal of the camera, and the USB requests that are sent
// down and waited for: descriptors, strings, configuration, pipe and port reset.
#include "camlink.h"

#include "camera_contract.h"

namespace {

// Sends an internal device control request to the device below and waits.
NTSTATUS SendAwaitInternal(PDEVICE_OBJECT DeviceObject, ULONG Code, PURB Urb) {
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iostatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(Code, pdx->LowerDeviceObject, nullptr, 0, nullptr, 0,
                                             TRUE, &event, &iostatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Urb;
    NTSTATUS status = IoCallDriver(pdx->LowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iostatus.Status;
    }
    return status;
}

NTSTATUS GetDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR Type, UCHAR Index, USHORT Language,
                       PVOID Buffer, ULONG Length, PULONG Returned) {
    URB urb;
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Type, Index,
                                 Language, Buffer, nullptr, Length, nullptr);
    NTSTATUS status = SendAwaitUrb(DeviceObject, &urb);
    if (Returned)
        *Returned = NT_SUCCESS(status) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0;
    return status;
}

// Writes one "TAVRINUSB - " line naming a string descriptor, when it can be read.
void ReportString(PDEVICE_OBJECT DeviceObject, UCHAR Index, PCSTR Format) {
    if (Index == 0) return;
    UNICODE_STRING text{};
    if (!NT_SUCCESS(GetStringDescriptor(DeviceObject, Index, &text))) return;
    DbgPrint(Format, text.Buffer);
    ExFreePoolWithTag(text.Buffer, CAMLINK_POOL_TAG);
}

// The endpoint pair the camera must have: bulk IN 0x81, then bulk OUT 0x01,
// back to back after the interface descriptor, inside the descriptor set.
bool EndpointsAreTheCameras(PUSB_CONFIGURATION_DESCRIPTOR cd, ULONG totalLength,
                            PUSB_INTERFACE_DESCRIPTOR pid) {
    if (pid->bNumEndpoints != 2) return false;
    auto* first = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
        USBD_ParseDescriptors(cd, totalLength, pid, USB_ENDPOINT_DESCRIPTOR_TYPE));
    if (first == nullptr) return false;
    const PUCHAR end = reinterpret_cast<PUCHAR>(cd) + totalLength;
    auto* second = first + 1;
    if (reinterpret_cast<PUCHAR>(second + 1) > end) return false;
    if (first->bEndpointAddress != CAMERA_ENDPOINT_IN ||
        first->bmAttributes != USB_ENDPOINT_TYPE_BULK)
        return false;
    return second->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
           second->bEndpointAddress == CAMERA_ENDPOINT_OUT &&
           second->bmAttributes == USB_ENDPOINT_TYPE_BULK;
}

}  // namespace

NTSTATUS SendAwaitUrb(PDEVICE_OBJECT DeviceObject, PURB Urb) {
    return SendAwaitInternal(DeviceObject, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb);
}

VOID ResetDevice(PDEVICE_OBJECT DeviceObject) {
    SendAwaitInternal(DeviceObject, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
}

NTSTATUS ResetPipe(PDEVICE_OBJECT DeviceObject, USBD_PIPE_HANDLE Pipe) {
    URB urb;
    RtlZeroMemory(&urb, sizeof(struct _URB_PIPE_REQUEST));
    urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_RESET_PIPE;
    urb.UrbPipeRequest.PipeHandle = Pipe;
    return SendAwaitUrb(DeviceObject, &urb);
}

NTSTATUS GetStringDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR Index, PUNICODE_STRING String) {
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    auto* sd = static_cast<PUSB_STRING_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, 256, CAMLINK_POOL_TAG));
    if (sd == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG returned = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (pdx->LanguageId == 0) {
        RtlZeroMemory(sd, 256);
        status = GetDescriptor(DeviceObject, USB_STRING_DESCRIPTOR_TYPE, 0, 0, sd, 256, &returned);
        // The first language id follows the two header bytes.
        if (NT_SUCCESS(status) && (sd->bLength < 4 || returned < 4))
            status = STATUS_DEVICE_DATA_ERROR;
        if (NT_SUCCESS(status)) pdx->LanguageId = static_cast<USHORT>(sd->bString[0]);
    }
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(sd, 256);
        status = GetDescriptor(DeviceObject, USB_STRING_DESCRIPTOR_TYPE, Index, pdx->LanguageId, sd,
                               256, &returned);
    }
    if (NT_SUCCESS(status)) {
        // A descriptor shorter than its header, or claiming more than arrived,
        // is not a string: never size the copy from it.
        ULONG length = sd->bLength;
        if (length > returned) length = returned;
        if (length < 2) {
            status = STATUS_DEVICE_DATA_ERROR;
        } else {
            const ULONG characters = (length - 2) / 2;
            auto* text = static_cast<PWSTR>(
                ExAllocatePoolWithTag(PagedPool, characters * 2 + 2, CAMLINK_POOL_TAG));
            if (text == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                RtlCopyMemory(text, reinterpret_cast<PUCHAR>(sd) + 2, characters * 2);
                text[characters] = 0;
                String->Buffer = text;
                String->Length = static_cast<USHORT>(characters * 2);
                String->MaximumLength = static_cast<USHORT>(characters * 2 + 2);
            }
        }
    }
    ExFreePoolWithTag(sd, CAMLINK_POOL_TAG);
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PCM_PARTIAL_RESOURCE_LIST /*raw*/,
                     PCM_PARTIAL_RESOURCE_LIST /*translated*/) {
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);

    NTSTATUS status = GetDescriptor(DeviceObject, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                    &pdx->DeviceDescriptor, sizeof(USB_DEVICE_DESCRIPTOR), nullptr);
    if (!NT_SUCCESS(status)) return status;

    ReportString(DeviceObject, pdx->DeviceDescriptor.iManufacturer,
                 "TAVRINUSB - Configuring device from %ws\n");
    ReportString(DeviceObject, pdx->DeviceDescriptor.iProduct, "TAVRINUSB - Product is %ws\n");
    ReportString(DeviceObject, pdx->DeviceDescriptor.iSerialNumber,
                 "TAVRINUSB - Serial number is %ws\n");

    USB_CONFIGURATION_DESCRIPTOR header{};
    status = GetDescriptor(DeviceObject, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &header,
                           sizeof header, nullptr);
    if (!NT_SUCCESS(status)) return status;
    const ULONG totalLength = header.wTotalLength;
    if (totalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return STATUS_DEVICE_CONFIGURATION_ERROR;

    auto* cd = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, totalLength, CAMLINK_POOL_TAG));
    if (cd == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Cleared first: whatever the device does not send is never read as descriptors.
    RtlZeroMemory(cd, totalLength);
    PURB selurb = nullptr;
    do {
        ULONG returned = 0;
        status = GetDescriptor(DeviceObject, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, cd,
                               totalLength, &returned);
        if (!NT_SUCCESS(status)) break;
        // The set was sized by the first answer; everything below walks it by the
        // wTotalLength inside it. A camera that now names another length, or sends less,
        // would have the walk leave the buffer (or read what never came).
        if (cd->wTotalLength != totalLength || returned < totalLength) {
            status = STATUS_DEVICE_CONFIGURATION_ERROR;
            break;
        }

        if (cd->iConfiguration)
            ReportString(DeviceObject, cd->iConfiguration,
                         "TAVRINUSB - Selecting configuration named %ws\n");

        PUSB_INTERFACE_DESCRIPTOR pid =
            USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, -1, -1, -1);
        if (pid == nullptr) {
            status = STATUS_DEVICE_CONFIGURATION_ERROR;
            break;
        }
        ReportString(DeviceObject, pid->iInterface, "TAVRINUSB - Selecting interface named %ws\n");

        USBD_INTERFACE_LIST_ENTRY interfaces[2] = {{pid, nullptr}, {nullptr, nullptr}};
        selurb = USBD_CreateConfigurationRequestEx(cd, interfaces);
        if (selurb == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        ReportString(DeviceObject, pid->iInterface, "TAVRINUSB - not sure that I get this. %ws\n");

        if (!EndpointsAreTheCameras(cd, totalLength, pid)) {
            status = STATUS_DEVICE_CONFIGURATION_ERROR;
            break;
        }

        PUSBD_INTERFACE_INFORMATION pii = interfaces[0].Interface;
        pii->Pipes[0].MaximumTransferSize = CAMLINK_MAX_TRANSFER;
        pii->Pipes[1].MaximumTransferSize = CAMLINK_MAX_TRANSFER;
        pdx->MaxTransfer = CAMLINK_MAX_TRANSFER;

        status = SendAwaitUrb(DeviceObject, selurb);
        if (!NT_SUCCESS(status)) break;

        pdx->ConfigurationHandle = selurb->UrbSelectConfiguration.ConfigurationHandle;
        pdx->BulkInPipe = pii->Pipes[0].PipeHandle;
        pdx->BulkOutPipe = pii->Pipes[1].PipeHandle;
        KIRQL irql;
        KeAcquireSpinLock(&pdx->DescriptorLock, &irql);
        pdx->ConfigurationDescriptor = cd;
        pdx->ConfigurationLength = totalLength;
        KeReleaseSpinLock(&pdx->DescriptorLock, irql);
        ExFreePool(selurb);
        // A stop disabled the interface; a later start publishes it again.
        if (pdx->InterfaceDisabled) {
            IoSetDeviceInterfaceState(&pdx->InterfaceName, TRUE);
            pdx->InterfaceDisabled = FALSE;
        }
        return STATUS_SUCCESS;
    } while (false);

    if (selurb) ExFreePool(selurb);
    ExFreePoolWithTag(cd, CAMLINK_POOL_TAG);
    return status;
}

VOID StopDevice(PDEVICE_OBJECT DeviceObject, BOOLEAN WasStarted) {
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    if (WasStarted) {
        // Unconfigure; on a camera that is already gone this fails, which is fine.
        URB urb;
        UsbBuildSelectConfigurationRequest(&urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
        SendAwaitUrb(DeviceObject, &urb);
        IoSetDeviceInterfaceState(&pdx->InterfaceName, FALSE);
        pdx->InterfaceDisabled = TRUE;
    }
    // Control requests do not wait for a stop: the set is taken away under the lock they
    // copy under, and freed once no copy can be reading it.
    KIRQL irql;
    KeAcquireSpinLock(&pdx->DescriptorLock, &irql);
    PUSB_CONFIGURATION_DESCRIPTOR cd = pdx->ConfigurationDescriptor;
    pdx->ConfigurationDescriptor = nullptr;
    pdx->ConfigurationLength = 0;
    KeReleaseSpinLock(&pdx->DescriptorLock, irql);
    if (cd) ExFreePoolWithTag(cd, CAMLINK_POOL_TAG);
}

VOID RemoveDevice(PDEVICE_OBJECT DeviceObject) {
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    // A device removed without ever starting still has its interface enabled
    // from add device; a removed device must not stay findable.
    if (!pdx->InterfaceDisabled && pdx->InterfaceName.Buffer)
        IoSetDeviceInterfaceState(&pdx->InterfaceName, FALSE);
    if (pdx->InterfaceName.Buffer) {
        ExFreePoolWithTag(pdx->InterfaceName.Buffer, CAMLINK_POOL_TAG);
        pdx->InterfaceName.Buffer = nullptr;
    }
    if (pdx->LowerDeviceObject) IoDetachDevice(pdx->LowerDeviceObject);
    IoDeleteDevice(DeviceObject);
}
