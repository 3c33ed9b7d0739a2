// Routines of the USB driver interface library: descriptor parsing, configuration requests,
// and the builders that fill a request block.
#pragma once

#include <usb.h>

// The record's sizeof already holds one pipe, so one is taken off again. With the 32-bit sizes (36
// for the record, 20 for a pipe), no endpoints give 16 bytes and three give 76. The cast matches
// the USHORT Length field that receives the result.
#define GET_USBD_INTERFACE_SIZE(numEndpoints)      \
    ((USHORT)(sizeof(USBD_INTERFACE_INFORMATION) + \
              sizeof(USBD_PIPE_INFORMATION) * (numEndpoints) - sizeof(USBD_PIPE_INFORMATION)))
// The base struct holds one interface with one pipe, hence the two subtractions of 1. Further
// interface records also bring a built-in pipe while all pipes are counted separately, so the
// result can exceed the bytes needed: with 32-bit sizes, two interfaces with three pipes give 60 +
// 36 + 40 = 136, where 116 would hold them.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes) \
    ((USHORT)(sizeof(struct _URB_SELECT_CONFIGURATION) +                   \
              ((totalInterfaces)-1) * sizeof(USBD_INTERFACE_INFORMATION) + \
              ((totalPipes)-1) * sizeof(USBD_PIPE_INFORMATION)))

// Finds the first interface descriptor at or after StartPosition that matches every
// argument that is not -1. Never reads outside the configuration's wTotalLength bytes.
WDM_EXTERN_C PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol);
// The numbers are UCHAR here, so the -1 wildcard of the Ex form cannot be passed: it would arrive
// as 255.
WDM_EXTERN_C PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  UCHAR InterfaceNumber, UCHAR AlternateSetting);
// Finds the first descriptor of the given type at or after StartPosition within
// TotalLength bytes of DescriptorBuffer.
WDM_EXTERN_C PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                          PVOID StartPosition, LONG DescriptorType);
// Builds a select-configuration request (from non-paged pool; free with ExFreePool) for the
// interfaces of the NULL-terminated list, and points every entry's Interface at its record.
WDM_EXTERN_C PURB
USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList);
WDM_EXTERN_C VOID USBD_GetUSBDIVersion(PVOID VersionInformation);

// Like the other builders below, it writes only the fields it names. Status, UsbdDeviceHandle,
// UsbdFlags, the reserved fields and hca keep whatever the memory held, so clear a fresh block
// before calling.
inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType,
                                         UCHAR descriptorIndex, USHORT languageId,
                                         PVOID transferBuffer, PMDL transferBufferMDL,
                                         ULONG transferBufferLength, PURB link) {
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbHeader.Length = length;
    urb->UrbControlDescriptorRequest.TransferBufferLength = transferBufferLength;
    urb->UrbControlDescriptorRequest.TransferBufferMDL = transferBufferMDL;
    urb->UrbControlDescriptorRequest.TransferBuffer = transferBuffer;
    urb->UrbControlDescriptorRequest.DescriptorType = descriptorType;
    urb->UrbControlDescriptorRequest.Index = descriptorIndex;
    // Only string descriptors have a language; for the others the USB standard wants 0 here.
    urb->UrbControlDescriptorRequest.LanguageId = languageId;
    urb->UrbControlDescriptorRequest.UrbLink = link;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length,
                                                   USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMDL,
                                                   ULONG transferBufferLength, ULONG transferFlags,
                                                   PURB link) {
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbHeader.Length = length;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = pipeHandle;
    // The field comes back holding the bytes moved, so a block that is used again must have its
    // length set again. Otherwise a short transfer of 10 bytes would limit the next one to 10.
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transferBufferLength;
    urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = transferBufferMDL;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = transferBuffer;
    // The direction travels in these flags; a read passes USBD_TRANSFER_DIRECTION_IN, usually with
    // USBD_SHORT_TRANSFER_OK.
    urb->UrbBulkOrInterruptTransfer.TransferFlags = transferFlags;
    urb->UrbBulkOrInterruptTransfer.UrbLink = link;
}

inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configuration) {
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = length;
    // The interface records behind this field are not touched. The caller fills them in for a real
    // configuration; with a NULL descriptor, which unconfigures the device, length need not cover
    // them.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration;
}

inline void UsbBuildVendorRequest(PURB urb, USHORT cmd, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, PMDL transferBufferMDL,
                                  ULONG transferBufferLength, PURB link) {
    // The caller's function code picks both the kind of request and its recipient. The
    // URB_FUNCTION_CLASS_ codes use the same block, so this builder serves them as well.
    urb->UrbHeader.Function = cmd;
    urb->UrbHeader.Length = length;
    urb->UrbControlVendorClassRequest.TransferBufferLength = transferBufferLength;
    urb->UrbControlVendorClassRequest.TransferBufferMDL = transferBufferMDL;
    urb->UrbControlVendorClassRequest.TransferBuffer = transferBuffer;
    urb->UrbControlVendorClassRequest.RequestTypeReservedBits = reservedBits;
    urb->UrbControlVendorClassRequest.Request = request;
    urb->UrbControlVendorClassRequest.Value = value;
    urb->UrbControlVendorClassRequest.Index = index;
    urb->UrbControlVendorClassRequest.TransferFlags = transferFlags;
    urb->UrbControlVendorClassRequest.UrbLink = link;
}

// op is one of the three URB_FUNCTION_GET_STATUS_ codes, and index names the interface or
// endpoint, or is 0 for the device.
inline void UsbBuildGetStatusRequest(PURB urb, USHORT op, USHORT index, PVOID transferBuffer,
                                     PMDL transferBufferMDL, PURB link) {
    urb->UrbHeader.Function = op;
    urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
    // A status reply is two bytes in the USB standard for all three recipients, so there is no
    // length argument and transferBuffer must have room for a USHORT.
    urb->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);
    urb->UrbControlGetStatusRequest.TransferBufferMDL = transferBufferMDL;
    urb->UrbControlGetStatusRequest.TransferBuffer = transferBuffer;
    urb->UrbControlGetStatusRequest.Index = index;
    urb->UrbControlGetStatusRequest.UrbLink = link;
}
