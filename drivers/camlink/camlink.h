// camlink: the camera's USB function driver. One device object per camera; the
// camera interface is published for the application, reads and writes become
// bulk transfers of at most 4096 bytes, control requests are served at once.
#pragma once

#include <wdm.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include "drivers/corekit/corekit.h"

// The entry point is what the system (or the host) calls by name.
#if defined(_WIN32)
#define CAMLINK_ENTRY extern "C"
#else
#define CAMLINK_ENTRY extern "C" __attribute__((visibility("default")))
#endif

CAMLINK_ENTRY NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Pool tag "Wdm " as the kernel's pool tools show it.
#define CAMLINK_POOL_TAG ((ULONG)('W' | ('d' << 8) | ('m' << 16) | (' ' << 24)))

// The largest single bulk transfer.
#define CAMLINK_MAX_TRANSFER 4096

// The driver's part of the device extension; the library's GenericExtension
// follows it directly.
typedef struct _DEVICE_EXTENSION {
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT Pdo;
    GenericRemoveLock RemoveLock;
    UNICODE_STRING InterfaceName;
    RequestQueue Queue;
    PGENERIC_EXTENSION Pgx;
    LONG OpenCount;
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USHORT LanguageId;
    USBD_PIPE_HANDLE BulkInPipe;
    USBD_PIPE_HANDLE BulkOutPipe;
    ULONG MaxTransfer;
    // Bytes of the stored configuration descriptor set.
    ULONG ConfigurationLength;
    // Guards ConfigurationDescriptor and ConfigurationLength: a control request copies from
    // the set while a stop or a surprise removal may free it.
    KSPIN_LOCK DescriptorLock;
    // The interface was disabled by a stop; the next start enables it again.
    BOOLEAN InterfaceDisabled;
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

// One read or write in progress.
typedef struct _RW_CONTEXT {
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Urb;
    ULONG_PTR NextVirtualAddress;
    ULONG Remaining;
    PMDL PartialMdl;
    ULONG Transferred;
} RW_CONTEXT, *PRW_CONTEXT;

// Driver entry and Plug and Play (driver_entry.cpp, usb_config.cpp)
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PCM_PARTIAL_RESOURCE_LIST RawResources,
                     PCM_PARTIAL_RESOURCE_LIST TranslatedResources);
VOID StopDevice(PDEVICE_OBJECT DeviceObject, BOOLEAN WasStarted);
VOID RemoveDevice(PDEVICE_OBJECT DeviceObject);

// USB requests sent down and waited for (usb_config.cpp)
NTSTATUS SendAwaitUrb(PDEVICE_OBJECT DeviceObject, PURB Urb);
VOID ResetDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS ResetPipe(PDEVICE_OBJECT DeviceObject, USBD_PIPE_HANDLE Pipe);
NTSTATUS GetStringDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR Index, PUNICODE_STRING String);

// Request handling (requests.cpp, control.cpp)
NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchInternalControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID StartIo(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Completes an IRP with a status and byte count, without a priority boost.
NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
