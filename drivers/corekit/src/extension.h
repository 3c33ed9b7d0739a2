// The library's private layout of a device's GenericExtension and the helpers its units
// share.
#pragma once

#include "drivers/corekit/corekit.h"

// Pool tag "Wdm " as it reads in memory.
#define COREKIT_POOL_TAG ((ULONG)('W' | ('d' << 8) | ('m' << 16) | (' ' << 24)))

struct GenericExtension {
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT Pdo;
    PGENERIC_REMOVE_LOCK RemoveLock;
    ULONG state;      // GenericPnpState
    ULONG prevstate;  // saved by a removal query
    DEVICE_POWER_STATE devpower;
    SYSTEM_POWER_STATE syspower;
    PULONG idlecount;  // the system's idle counter, or NULL
    ULONG cto;         // conservation idle time, seconds
    ULONG pto;         // performance idle time, seconds
    DEVICE_POWER_STATE idlestate;
    DEVICE_CAPABILITIES devcaps;
    ULONG nqueues;
    PREQUEST_QUEUE* queues;
    PSTART_DEVICE StartDevice;
    PSTOP_DEVICE StopDevice;
    PREMOVE_DEVICE RemoveDevice;
    POKAYTOSTOP OkayToStop;
    POKAYTOREMOVE OkayToRemove;
    char DebugName[64];
    ULONG Options;
    LONG npagefiles;
    LONG ndumpfiles;
    LONG nhibernatefiles;
    LIST_ENTRY PendingIoctlList;  // held control requests
    NTSTATUS IoctlAbortStatus;
    PQUERYPOWER QueryPower;
    PCONTEXTFUNC SaveDeviceContext;
    PCONTEXTFUNC RestoreDeviceContext;
    PNP_DEVICE_STATE pnpstate;
    PNP_DEVICE_STATE pnpstatemask;  // bits changed since the last device-state query
    DEVICE_POWER_STATE PerfBoundary;
    PIRP WaitWakeIrp;    // the wait-wake IRP this device requested
    LONG wwcancelled;    // cancel handshake flag
    LONG wwoutstanding;  // armed flag
    POWER_SEQUENCE oldseq;
    FAST_MUTEX iflock;
    LIST_ENTRY iflist;
    KEVENT evPagingPath;
    BOOLEAN started;
    BOOLEAN WakeupEnabled;
    BOOLEAN StalledForPower;
};

// Atomic reads of fields that other threads change with interlocked operations.
inline LONG ReadShared(volatile LONG* p) {
    return InterlockedCompareExchange(p, 0, 0);
}
inline PVOID ReadSharedPointer(PVOID volatile* p) {
    return InterlockedCompareExchangePointer(p, nullptr, nullptr);
}

// Set while the system is Windows 98 (no WDM 1.10).
extern BOOLEAN gCorekitWin98;

// Aborting the held control requests of a device (removal, stop, surprise removal).
VOID AbortPendingIoctls(PGENERIC_EXTENSION pdx, NTSTATUS status);
// Power helpers used by Plug and Play.
NTSTATUS GetPowerInfoFromRegistry(PGENERIC_EXTENSION pdx, PowerSettingsInfo* info);
NTSTATUS ImplementPowerPolicy(PGENERIC_EXTENSION pdx, const PowerSettingsInfo* info);
VOID CancelWaitWakeRequest(PGENERIC_EXTENSION pdx);
VOID InitializeHeldRequests(PGENERIC_EXTENSION pdx);
// Completes an IRP with a status, keeping its Information.
NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS status);
