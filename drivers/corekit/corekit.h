// corekit: the driver support library that WDM function drivers import. It gives a driver
// serialised request queues, a cache of held control requests, a remove lock, Plug and Play
// handling with device interfaces and usage notifications, a power state machine with
// wait-wake and idle detection, the power control requests and the "PowerSettings" value.
//
// A driver reserves GetSizeofGenericExtension() bytes of its device extension for the
// library, describes itself once in a GenericInitBlock passed to InitializeGenericExtension,
// and then hands every Plug and Play IRP to GenericDispatchPnp and every power IRP to
// GenericDispatchPower.
//
// Every operation below is complete: request queues and held control requests, the
// extension and its init block, remove lock, Plug and Play states and interfaces, usage
// notifications, the power state machine, wait-wake, idle detection and power settings.
#pragma once

#include <wdm.h>

#include <cstddef>

#if defined(_WIN32)
#if defined(COREKIT_BUILDING)
#define COREKIT_API extern "C" __declspec(dllexport)
#else
#define COREKIT_API extern "C" __declspec(dllimport)
#endif
#else
#define COREKIT_API extern "C" __attribute__((visibility("default")))
#endif

// ---------------------------------------------------------------------------------------
// Request queue
// ---------------------------------------------------------------------------------------
typedef VOID (*PQNOTIFYFUNC)(PVOID context);

// A serialising queue of IRPs: one request in progress at a time. Owned by the driver,
// usually inside its device extension; every field is the library's.
typedef struct RequestQueue {
    LIST_ENTRY head;          // waiting IRPs, oldest first (Tail.Overlay.ListEntry)
    KSPIN_LOCK lock;          // guards every field
    PDRIVER_STARTIO StartIo;  // called at DISPATCH_LEVEL with the lock released
    LONG stallcount;          // 0 = requests may start
    PIRP CurrentIrp;          // the request in progress
    KEVENT evStop;            // set when the current request finishes
    PQNOTIFYFUNC notify;      // called once when a stalled queue finishes its request
    PVOID notifycontext;
    NTSTATUS abortstatus;  // not 0: every new and waiting request fails with it
} RequestQueue, *PREQUEST_QUEUE;

// ---------------------------------------------------------------------------------------
// Remove lock
// ---------------------------------------------------------------------------------------
typedef struct GenericRemoveLock {
    LONG usage;        // outstanding holds; 1 is the device's own
    BOOLEAN removing;  // removal has begun: new holds fail
    KEVENT evRemove;   // set when usage drops to 0
} GenericRemoveLock, *PGENERIC_REMOVE_LOCK;

// ---------------------------------------------------------------------------------------
// Device extension and init block
// ---------------------------------------------------------------------------------------
// The library's part of a device extension; its layout is private to the library.
struct GenericExtension;
typedef struct GenericExtension* PGENERIC_EXTENSION;

typedef NTSTATUS (*PSTART_DEVICE)(PDEVICE_OBJECT fdo, PCM_PARTIAL_RESOURCE_LIST raw,
                                  PCM_PARTIAL_RESOURCE_LIST translated);
typedef VOID (*PSTOP_DEVICE)(PDEVICE_OBJECT fdo, BOOLEAN wasStarted);
typedef VOID (*PREMOVE_DEVICE)(PDEVICE_OBJECT fdo);
typedef BOOLEAN (*POKAYTOSTOP)(PDEVICE_OBJECT fdo);
typedef BOOLEAN (*POKAYTOREMOVE)(PDEVICE_OBJECT fdo);
typedef BOOLEAN (*PQUERYPOWER)(PDEVICE_OBJECT fdo, DEVICE_POWER_STATE current,
                               DEVICE_POWER_STATE proposed);
// Save or restore hardware context; must end with GenericSaveRestoreComplete(context).
typedef VOID (*PCONTEXTFUNC)(PDEVICE_OBJECT fdo, DEVICE_POWER_STATE from, DEVICE_POWER_STATE to,
                             PVOID context);

typedef struct GenericQueueEntry {
    PREQUEST_QUEUE Queue;
    PDRIVER_STARTIO StartIo;
} GenericQueueEntry;

// Built by the driver, read once by InitializeGenericExtension. Size says which fields are
// present: the thresholds below are the ends of the fields, so the same rule holds for
// 32-bit (48, 52, 60, 72, 76, 80, 112 + 8 x count) and 64-bit layouts.
typedef struct GenericInitBlock {
    ULONG Size;
    PDEVICE_OBJECT DeviceObject;        // required
    PDEVICE_OBJECT Pdo;                 // required
    PDEVICE_OBJECT Ldo;                 // required: the device attached to
    PGENERIC_REMOVE_LOCK RemoveLock;    // optional
    PREQUEST_QUEUE DeviceQueue;         // optional: a single queue
    PDRIVER_STARTIO StartIo;            // required with DeviceQueue
    PSTART_DEVICE StartDevice;          // required
    PSTOP_DEVICE StopDevice;            // required
    PREMOVE_DEVICE RemoveDevice;        // required
    UNICODE_STRING DebugName;           // optional
    ULONG Options;                      // GENERIC_OPTION_*
    POKAYTOSTOP OkayToStop;             // optional
    POKAYTOREMOVE OkayToRemove;         // optional
    PQUERYPOWER QueryPower;             // optional
    PCONTEXTFUNC SaveDeviceContext;     // optional
    PCONTEXTFUNC RestoreDeviceContext;  // optional
    DEVICE_POWER_STATE PerfBoundary;    // 0 means D3 + 1 (no sequence checks)
    ULONG NumberOfQueues;               // 0 = none in Queues
    ULONG Reserved[8];
    GenericQueueEntry Queues[1];  // NumberOfQueues entries
} GenericInitBlock, *PGENERIC_INIT_BLOCK;

#define GENERIC_FIELD_END(field) \
    (offsetof(GenericInitBlock, field) + sizeof(((GenericInitBlock*)0)->field))
#define GENERIC_INIT_MINIMUM_SIZE offsetof(GenericInitBlock, Options)
#define GENERIC_INIT_SIZE_OPTIONS GENERIC_FIELD_END(Options)
#define GENERIC_INIT_SIZE_VETOES GENERIC_FIELD_END(OkayToRemove)
#define GENERIC_INIT_SIZE_POWER GENERIC_FIELD_END(RestoreDeviceContext)
#define GENERIC_INIT_SIZE_BOUNDARY GENERIC_FIELD_END(PerfBoundary)
#define GENERIC_INIT_SIZE_QUEUE_COUNT GENERIC_FIELD_END(NumberOfQueues)
#define GENERIC_INIT_SIZE_WITH_QUEUES(count) \
    (offsetof(GenericInitBlock, Queues) + (count) * sizeof(GenericQueueEntry))

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(GENERIC_INIT_MINIMUM_SIZE == 48);
static_assert(GENERIC_INIT_SIZE_OPTIONS == 52);
static_assert(GENERIC_INIT_SIZE_VETOES == 60);
static_assert(GENERIC_INIT_SIZE_POWER == 72);
static_assert(GENERIC_INIT_SIZE_BOUNDARY == 76);
static_assert(GENERIC_INIT_SIZE_QUEUE_COUNT == 80);
static_assert(GENERIC_INIT_SIZE_WITH_QUEUES(0) == 112);
static_assert(sizeof(GenericInitBlock) == 120);
#endif

// Options (only the low seven bits are kept).
#define GENERIC_OPTION_SECOND_INTERFACE 0x01  // also register GUID_GENERIC_SECOND_INTERFACE
#define GENERIC_OPTION_USAGE_PAGING 0x02      // paging-file usage notifications accepted
#define GENERIC_OPTION_USAGE_DUMP 0x04        // crash-dump usage notifications accepted
#define GENERIC_OPTION_USAGE_HIBERNATE 0x08   // hibernation usage notifications accepted
#define GENERIC_OPTION_HELD_REQUESTS 0x10     // held control requests are used
#define GENERIC_OPTION_SURPRISE_OK 0x20       // capabilities get SurpriseRemovalOK
#define GENERIC_OPTION_IDLE_DETECTION 0x40    // idle detection with the stored settings

// Interfaces the library registers for every device (the second one with option 0x01).
inline constexpr GUID GUID_GENERIC_DEVICE_INTERFACE = {
    0x894A7461, 0xA033, 0x11D2, {0x82, 0x1E, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID GUID_GENERIC_SECOND_INTERFACE = {
    0xBA4EC740, 0xDA8B, 0x11D2, {0x81, 0xB5, 0x00, 0xC0, 0x4F, 0xA3, 0x30, 0xA6}};

// Plug and Play states kept by the library.
enum GenericPnpState : ULONG {
    GENERIC_STOPPED = 0,
    GENERIC_WORKING = 1,
    GENERIC_PENDINGSTOP = 2,
    GENERIC_PENDINGREMOVE = 3,
    GENERIC_SURPRISEREMOVED = 4,
    GENERIC_REMOVED = 5,
};

// ---------------------------------------------------------------------------------------
// Power control requests (device type 0x22, any access) and the settings record
// ---------------------------------------------------------------------------------------
#define IOCTL_GENERIC_GET_POWER_SETTINGS 0x223FC0  // buffered; output PowerSettingsInfo
#define IOCTL_GENERIC_SET_POWER_SETTINGS 0x223FC4  // buffered; input PowerSettingsInfo
#define IOCTL_GENERIC_IDLE_NOW 0x223FCB            // neither; power down to D3 now

#pragma pack(push, 1)
typedef struct PowerSettingsInfo {
    ULONG ConservationIdleTime;  // seconds
    ULONG PerformanceIdleTime;   // seconds
    UCHAR WakeEnabled;           // 0 or 1
    UCHAR CanWake;               // both the system-wake and device-wake capabilities set
    UCHAR IdleDetection;         // option 0x40
    UCHAR PoweredDown;           // device state above D0
} PowerSettingsInfo, *PPOWER_SETTINGS_INFO;
#pragma pack(pop)
static_assert(sizeof(PowerSettingsInfo) == 12);

// Operations of GenericWakeupControl.
enum WAKEFUNCTION : ULONG {
    EnableWakeup = 0,
    DisableWakeup = 1,
    ManageWaitWake = 2,  // arm when enabled, cancel when not
    CancelWaitWake = 3,
};

// ---------------------------------------------------------------------------------------
// Exported operations
// ---------------------------------------------------------------------------------------

// Request queue
COREKIT_API VOID InitializeQueue(PREQUEST_QUEUE pdq, PDRIVER_STARTIO StartIo);
COREKIT_API VOID StartPacket(PREQUEST_QUEUE pdq, PDEVICE_OBJECT fdo, PIRP Irp,
                             PDRIVER_CANCEL cancel);
COREKIT_API PIRP StartNextPacket(PREQUEST_QUEUE pdq, PDEVICE_OBJECT fdo);
COREKIT_API PIRP GetCurrentIrp(PREQUEST_QUEUE pdq);
COREKIT_API LONG StallRequests(PREQUEST_QUEUE pdq);
COREKIT_API LONG StallAllRequests(PREQUEST_QUEUE* pqlist, ULONG nq);
COREKIT_API VOID RestartRequests(PREQUEST_QUEUE pdq, PDEVICE_OBJECT fdo);
COREKIT_API VOID RestartAllRequests(PREQUEST_QUEUE* pqlist, ULONG nq, PDEVICE_OBJECT fdo);
COREKIT_API NTSTATUS StallRequestsAndNotify(PREQUEST_QUEUE pdq, PQNOTIFYFUNC notify, PVOID context);
COREKIT_API NTSTATUS StallAllRequestsAndNotify(PREQUEST_QUEUE* pqlist, ULONG nq,
                                               PQNOTIFYFUNC notify, PVOID context);
COREKIT_API BOOLEAN CheckBusyAndStall(PREQUEST_QUEUE pdq);
COREKIT_API BOOLEAN CheckAnyBusyAndStall(PREQUEST_QUEUE* pqlist, ULONG nq, PDEVICE_OBJECT fdo);
COREKIT_API VOID WaitForCurrentIrp(PREQUEST_QUEUE pdq);
COREKIT_API VOID WaitForCurrentIrps(PREQUEST_QUEUE* pqlist, ULONG nq);
COREKIT_API VOID AbortRequests(PREQUEST_QUEUE pdq, NTSTATUS status);
COREKIT_API VOID AbortAllRequests(PREQUEST_QUEUE* pqlist, ULONG nq, NTSTATUS status);
COREKIT_API VOID AllowRequests(PREQUEST_QUEUE pdq);
COREKIT_API VOID AllowAllRequests(PREQUEST_QUEUE* pqlist, ULONG nq);
COREKIT_API NTSTATUS AreRequestsBeingAborted(PREQUEST_QUEUE pdq);
COREKIT_API VOID CleanupRequests(PREQUEST_QUEUE pdq, PFILE_OBJECT fop, NTSTATUS status);
COREKIT_API VOID CleanupAllRequests(PREQUEST_QUEUE* pqlist, ULONG nq, PFILE_OBJECT fop,
                                    NTSTATUS status);
// The body of a driver's cancel routine for a waiting request (releases the cancel lock).
COREKIT_API VOID CancelRequest(PREQUEST_QUEUE pdq, PIRP Irp);

// Held control requests (option 0x10)
COREKIT_API NTSTATUS GenericCacheControlRequest(PGENERIC_EXTENSION pdx, PIRP Irp, PIRP* pIrp);
COREKIT_API PIRP GenericUncacheControlRequest(PGENERIC_EXTENSION pdx, PIRP* pIrp);
COREKIT_API VOID GenericCleanupControlRequests(PGENERIC_EXTENSION pdx, NTSTATUS status,
                                               PFILE_OBJECT fop);

// Device extension, remove lock, Plug and Play, interfaces
COREKIT_API ULONG GetSizeofGenericExtension(VOID);
COREKIT_API NTSTATUS InitializeGenericExtension(PGENERIC_EXTENSION pdx, PGENERIC_INIT_BLOCK isp);
COREKIT_API VOID CleanupGenericExtension(PGENERIC_EXTENSION pdx);
COREKIT_API ULONG GenericGetVersion(VOID);
COREKIT_API BOOLEAN IsWin98(VOID);
COREKIT_API VOID GenericInitializeRemoveLock(PGENERIC_REMOVE_LOCK lock, ULONG tag, ULONG minutes,
                                             ULONG maxcount);
COREKIT_API NTSTATUS GenericAcquireRemoveLock(PGENERIC_REMOVE_LOCK lock, PVOID tag);
COREKIT_API VOID GenericReleaseRemoveLock(PGENERIC_REMOVE_LOCK lock, PVOID tag);
COREKIT_API VOID GenericReleaseRemoveLockAndWait(PGENERIC_REMOVE_LOCK lock, PVOID tag);
COREKIT_API NTSTATUS GenericDispatchPnp(PGENERIC_EXTENSION pdx, PIRP Irp);
COREKIT_API NTSTATUS GenericRegisterInterface(PGENERIC_EXTENSION pdx, const GUID* guid);
COREKIT_API NTSTATUS GenericEnableInterface(PGENERIC_EXTENSION pdx, const GUID* guid,
                                            BOOLEAN enable);
COREKIT_API NTSTATUS GenericDeregisterInterface(PGENERIC_EXTENSION pdx, const GUID* guid);
COREKIT_API VOID GenericSetDeviceState(PGENERIC_EXTENSION pdx, PNP_DEVICE_STATE pnpstate);
COREKIT_API VOID GenericCleanupAllRequests(PGENERIC_EXTENSION pdx, PFILE_OBJECT fop,
                                           NTSTATUS status);

// Power management, idle detection and wake-up
COREKIT_API NTSTATUS GenericDispatchPower(PGENERIC_EXTENSION pdx, PIRP Irp);
COREKIT_API VOID GenericSaveRestoreComplete(PVOID context);
COREKIT_API PULONG GenericRegisterForIdleDetection(PGENERIC_EXTENSION pdx,
                                                   ULONG ConservationTimeout,
                                                   ULONG PerformanceTimeout,
                                                   DEVICE_POWER_STATE state);
COREKIT_API VOID GenericMarkDeviceBusy(PGENERIC_EXTENSION pdx);
COREKIT_API NTSTATUS GenericIdleDevice(PGENERIC_EXTENSION pdx, DEVICE_POWER_STATE state,
                                       BOOLEAN wait);
COREKIT_API NTSTATUS GenericWakeupFromIdle(PGENERIC_EXTENSION pdx, BOOLEAN wait);
COREKIT_API NTSTATUS GenericWakeupControl(PGENERIC_EXTENSION pdx, enum WAKEFUNCTION wf);
COREKIT_API NTSTATUS GenericHandlePowerIoctl(PGENERIC_EXTENSION pdx, PIRP Irp);
