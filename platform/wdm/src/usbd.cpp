// The USB driver interface library: walking descriptor sets safely and building
// select-configuration requests.
#include <usbdlib.h>

#include <cstring>

#include "internal.h"

namespace {

// Finds descriptors inside a USB configuration descriptor set and turns chosen interfaces into a
// select-configuration URB. The interface searches are built on USBD_ParseDescriptors, which does
// the bounds checks and steps from one descriptor to the next by bLength. A caller puts the
// interfaces found into a list ended by a null InterfaceDescriptor, and
// USBD_CreateConfigurationRequestEx sizes, allocates and fills one URB for them. Nothing here
// keeps state between calls.
constexpr ULONG kUsbdTag = wdmhost::PoolTag("USBD");

// Bounds of a configuration descriptor set: never past wTotalLength.
const UCHAR* SetEnd(PUSB_CONFIGURATION_DESCRIPTOR config) {
    return reinterpret_cast<const UCHAR*>(config) + config->wTotalLength;
}

}  // namespace

// Returns the first descriptor of the type at or after StartPosition, or null. In a 32-byte set
// with lengths 9, 9, 7 and 7, a search for the interface type from the start steps from offset 0
// to 9 and returns that one. StartPosition must lie on a descriptor boundary, or the bytes there
// are misread as a header.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                             PVOID StartPosition, LONG DescriptorType) {
    auto* begin = static_cast<const UCHAR*>(DescriptorBuffer);
    auto* end = begin + TotalLength;
    auto* p = static_cast<const UCHAR*>(StartPosition);
    // A start before the buffer, null included, means the beginning.
    if (p < begin) p = begin;
    while (p + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
        auto* d = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(p);
        // A zero length would never advance; a length past the end is cut off.
        if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || p + d->bLength > end) return nullptr;
        if (d->bDescriptorType == DescriptorType) return const_cast<PUSB_COMMON_DESCRIPTOR>(d);
        p += d->bLength;
    }
    return nullptr;
}

// A criterion of -1 matches any value. Null means that no interface matched or that the set is
// malformed.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
    auto* p = static_cast<UCHAR*>(StartPosition);
    auto* end = SetEnd(ConfigurationDescriptor);
    for (;;) {
        auto* d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(
            USBD_ParseDescriptors(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength, p,
                                  USB_INTERFACE_DESCRIPTOR_TYPE));
        if (!d) return nullptr;
        // USBD_ParseDescriptors vouches only for the common header and for bLength staying inside
        // the set. A descriptor too short for the interface fields ends the search instead of
        // being skipped.
        if (reinterpret_cast<UCHAR*>(d) + sizeof(USB_INTERFACE_DESCRIPTOR) > end ||
            d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            return nullptr;
        }
        bool match = (InterfaceNumber == -1 || d->bInterfaceNumber == InterfaceNumber) &&
                     (AlternateSetting == -1 || d->bAlternateSetting == AlternateSetting) &&
                     (InterfaceClass == -1 || d->bInterfaceClass == InterfaceClass) &&
                     (InterfaceSubClass == -1 || d->bInterfaceSubClass == InterfaceSubClass) &&
                     (InterfaceProtocol == -1 || d->bInterfaceProtocol == InterfaceProtocol);
        if (match) return d;
        // Steps past the rejected interface; its endpoint descriptors are then skipped by type.
        p = reinterpret_cast<UCHAR*>(d) + d->bLength;
    }
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, UCHAR InterfaceNumber,
    UCHAR AlternateSetting) {
    // Starting at the configuration descriptor itself is fine, as its type is not the interface
    // type.
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                               InterfaceNumber, AlternateSetting, -1, -1, -1);
}

// Returns null for an empty list or a failed allocation. The caller owns the URB, and each list
// entry's Interface points into it, so those pointers die with it.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    ULONG size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    ULONG count = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e, ++count) {
        ULONG pipes = e->InterfaceDescriptor->bNumEndpoints;
        // An interface without endpoints still gets room for one pipe. The filling loop must
        // advance by this same size, or it would write past the allocation.
        size += GET_USBD_INTERFACE_SIZE(pipes ? pipes : 1);
    }
    if (count == 0) return nullptr;
    // The whole fixed structure must fit, even when the interfaces need less.
    if (size < sizeof(struct _URB_SELECT_CONFIGURATION))
        size = sizeof(struct _URB_SELECT_CONFIGURATION);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
    if (!urb) return nullptr;
    std::memset(urb, 0, size);
    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e) {
        PUSB_INTERFACE_DESCRIPTOR d = e->InterfaceDescriptor;
        ULONG pipes = d->bNumEndpoints;
        info->Length = GET_USBD_INTERFACE_SIZE(pipes);
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = pipes;
        for (ULONG i = 0; i < pipes; ++i) {
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[i].PipeFlags = 0;
        }
        e->Interface = info;
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(
            reinterpret_cast<UCHAR*>(info) + GET_USBD_INTERFACE_SIZE(pipes ? pipes : 1));
    }
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);
    return urb;
}

// VersionInformation must have room for two ULONGs; both are always written.
VOID USBD_GetUSBDIVersion(PVOID VersionInformation) {
    auto* words = static_cast<ULONG*>(VersionInformation);
    words[0] = 0x200;  // interface version
    words[1] = 0x110;  // USB 1.1
}
