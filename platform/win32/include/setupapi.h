// SetupAPI device-interface enumeration as the camera transport uses it.
#pragma once

#include <windows.h>

// The same pointer type as HANDLE, so device sets share the handle table with files and
// notifications.
typedef PVOID HDEVINFO;

// SetupDiGetClassDevsA tests only DIGCF_DEVICEINTERFACE, which it requires, and DIGCF_ALLCLASSES,
// which it refuses.
#define DIGCF_DEFAULT 0x00000001u
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u
#define DIGCF_PROFILE 0x00000008u
#define DIGCF_DEVICEINTERFACE 0x00000010u

#define SPINT_ACTIVE 0x00000001u
#define SPINT_DEFAULT 0x00000002u
#define SPINT_REMOVED 0x00000004u

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

// The caller sets cbSize before enumerating and passes the filled structure on unchanged, because
// Reserved tells the detail call which interface is meant.
typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// Laid out as the system packs it, so cbSize is 5 on 32-bit and 8 on 64-bit builds.
#if defined(__i386__) || defined(_M_IX86)
#pragma pack(push, 1)
#endif
// cbSize holds the size of this declared structure, not of the larger buffer that receives the
// path. DevicePath starts at offset 4 in both layouts.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;
#if defined(__i386__) || defined(_M_IX86)
#pragma pack(pop)
#endif

// Fails with INVALID_HANDLE_VALUE, not null. A set that was returned must be given to
// SetupDiDestroyDeviceInfoList, even when it is empty.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                                     DWORD Flags);
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
