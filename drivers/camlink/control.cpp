// Control requests of the application: served at once in the caller's thread,
// never queued, from the stored descriptors or with one USB request each, under
// the remove lock.
#include "camlink.h"

#include "camera_contract.h"

namespace {

NTSTATUS VendorRequestToDevice(PDEVICE_OBJECT DeviceObject, PUCHAR buffer, ULONG outLength,
                               PULONG_PTR info) {
    URB urb;
    const VendorRequest* request = reinterpret_cast<const VendorRequest*>(buffer);
    const UCHAR reservedBits = request->requestTypeBits;
    const UCHAR code = request->request;
    const USHORT value = static_cast<USHORT>(buffer[2] | (buffer[3] << 8));
    const USHORT index = static_cast<USHORT>(buffer[4] | (buffer[5] << 8));
    const ULONG flags = request->direction ? USBD_TRANSFER_DIRECTION_IN : 0;
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE,
                          sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, reservedBits,
                          code, value, index, buffer, nullptr, outLength, nullptr);
    NTSTATUS status = SendAwaitUrb(DeviceObject, &urb);
    *info = NT_SUCCESS(status) ? urb.UrbControlVendorClassRequest.TransferBufferLength : outLength;
    return status;
}

NTSTATUS EndpointStatus(PDEVICE_OBJECT DeviceObject, PUCHAR buffer) {
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(
        NonPagedPool, sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST), CAMLINK_POOL_TAG));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const USHORT endpoint = static_cast<USHORT>(buffer[0] | (buffer[1] << 8));
    UsbBuildGetStatusRequest(urb, URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, endpoint, buffer, nullptr,
                             nullptr);
    NTSTATUS status = SendAwaitUrb(DeviceObject, urb);
    ExFreePoolWithTag(urb, CAMLINK_POOL_TAG);
    return status;
}

}  // namespace

NTSTATUS DispatchControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* pdx = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    ULONG_PTR info = 0;
    // Most codes send a USB request to the bus driver's device, which is deleted once
    // removal is done, even while an application still holds its handle. Holding the
    // remove lock for the request, as reads and writes do, makes removal wait for it
    // and refuses the requests that come after.
    NTSTATUS status = GenericAcquireRemoveLock(&pdx->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(Irp, status, 0);

    switch (code) {
        case IOCTL_CAMERA_GET_CONFIG_DESCRIPTOR: {
            // A stop may free the set at any time: look and copy under its lock.
            KIRQL irql;
            KeAcquireSpinLock(&pdx->DescriptorLock, &irql);
            PUSB_CONFIGURATION_DESCRIPTOR cd = pdx->ConfigurationDescriptor;
            // bLength is the camera's word: never copy past the stored set.
            const ULONG length = cd == nullptr ? 0
                                 : cd->bLength < pdx->ConfigurationLength
                                     ? cd->bLength
                                     : pdx->ConfigurationLength;
            if (cd == nullptr) {
                status = STATUS_DEVICE_DATA_ERROR;
            } else if (outLength < length) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                RtlCopyMemory(buffer, cd, length);
                info = length;
            }
            KeReleaseSpinLock(&pdx->DescriptorLock, irql);
            break;
        }
        case IOCTL_CAMERA_RESET_PORT:
            ResetDevice(DeviceObject);
            break;
        case IOCTL_CAMERA_RESET_PIPE:
            if (inLength < 1 || outLength < 1) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                status = ResetPipe(DeviceObject, buffer[0] ? pdx->BulkInPipe : pdx->BulkOutPipe);
                info = outLength;
            }
            break;
        case IOCTL_CAMERA_VENDOR_REQUEST:
            if (inLength < sizeof(VendorRequest)) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                status = VendorRequestToDevice(DeviceObject, buffer, outLength, &info);
            }
            break;
        case IOCTL_CAMERA_SET_DOWNLOAD_ACTIVE:
        case IOCTL_CAMERA_RESERVED:
            status = STATUS_NOT_SUPPORTED;
            break;
        case IOCTL_CAMERA_GET_DRIVER_VERSION:
            if (inLength < sizeof(DriverVersionInfo) || outLength < sizeof(DriverVersionInfo)) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                const ULONG words[4] = {CAMERA_DRIVER_VERSION.major, CAMERA_DRIVER_VERSION.minor,
                                        CAMERA_DRIVER_VERSION.build, CAMERA_DRIVER_VERSION.stage};
                for (int i = 0; i < 4; ++i) {
                    for (int b = 0; b < 4; ++b)
                        buffer[4 * i + b] = static_cast<UCHAR>(words[i] >> (8 * b));
                }
                info = outLength;
            }
            break;
        case IOCTL_CAMERA_GET_ENDPOINT_STATUS:
            if (inLength < 2 || outLength < 2) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                status = EndpointStatus(DeviceObject, buffer);
                info = outLength;
            }
            break;
        case IOCTL_CAMERA_GET_DEVICE_DESCRIPTOR: {
            // All zero before the first start: the copy is then 0 bytes long.
            ULONG length = pdx->DeviceDescriptor.bLength;
            if (length > sizeof(USB_DEVICE_DESCRIPTOR)) length = sizeof(USB_DEVICE_DESCRIPTOR);
            if (outLength < length) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                RtlCopyMemory(buffer, &pdx->DeviceDescriptor, length);
                info = length;
            }
            break;
        }
        default:
            status = STATUS_INVALID_PARAMETER;
            break;
    }
    status = CompleteRequest(Irp, status, info);
    GenericReleaseRemoveLock(&pdx->RemoveLock, Irp);
    return status;
}
