// Kernel services for drivers that run inside the host process: the types, constants and
// routines a WDM function driver calls, under the kernel's own names, so that driver sources
// read as ordinary kernel code. The host side (device nodes, Plug and Play and power requests
// sent from outside, user-mode I/O, verifier) is in platform/wdm/host.h.
#pragma once

#include <guiddef.h>

#include <cstddef>
#include <cstdint>

#ifdef __cplusplus
// Gives the routines unmangled C names, so that C and C++ sources link to the same symbols.
#define WDM_EXTERN_C extern "C"
#else
#define WDM_EXTERN_C
#endif

#define NTAPI
#define NTKERNELAPI WDM_EXTERN_C
#define DDKAPI
#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// ---------------------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------------------
typedef void VOID;
typedef void* PVOID;
typedef PVOID* PPVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef const CHAR* PCSTR;
typedef CHAR* PSTR;
// Signed whatever the platform does with plain char, which CHAR above follows.
typedef signed char CCHAR;
typedef std::uint8_t UCHAR;
typedef UCHAR* PUCHAR;
typedef std::int16_t SHORT;
typedef std::uint16_t USHORT;
typedef USHORT* PUSHORT;
// Fixed at 32 bits rather than the compiler's long, which is 64 bits wide on many 64-bit systems
// and would change structure layouts and status tests.
typedef std::int32_t LONG;
typedef LONG* PLONG;
typedef std::uint32_t ULONG;
typedef ULONG* PULONG;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
// As wide as a pointer, unlike ULONG, which stays at 32 bits. Keep addresses and pool sizes in the
// _PTR types or SIZE_T; a ULONG would cut them on a 64-bit host.
typedef ULONG_PTR SIZE_T;
typedef SIZE_T* PSIZE_T;
// One byte wide, so a flag test stored in it directly can lose its bit: 0x100 becomes 0. Compare
// with zero first.
typedef std::uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
// Always two bytes. Where wchar_t has four, L"..." literals do not fit and strings must be written
// as u"...".
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef ULONG DEVICE_TYPE;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef ULONG LOGICAL;
typedef ULONG PFN_NUMBER;
typedef PFN_NUMBER* PPFN_NUMBER;

// The halves overlay QuadPart on a little-endian machine, and the sign lives in HighPart: -1 reads
// as LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

// True for anything that is not negative, which includes STATUS_TIMEOUT (0x102) and STATUS_PENDING
// (0x103). Callers that care about those must compare with them by name.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// Matches only codes whose top two bits are both set: 0xC0000001 gives 3. A warning such as
// STATUS_BUFFER_OVERFLOW (0x80000005) gives 2, so it fails this test and NT_SUCCESS alike.
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

// ---------------------------------------------------------------------------------------
// Status codes
// ---------------------------------------------------------------------------------------
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#define STATUS_IO_DEVICE_ERROR ((NTSTATUS)0xC0000185L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#define STATUS_DEVICE_DATA_ERROR ((NTSTATUS)0xC000009CL)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)

// ---------------------------------------------------------------------------------------
// Lists and strings
// ---------------------------------------------------------------------------------------
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// The list is a ring and an empty one is a head that points to itself. It must be set up this way
// before the first insertion, because the insert routines follow the head's links without a NULL
// check.
inline void InitializeListHead(PLIST_ENTRY head) {
    head->Flink = head->Blink = head;
}
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) {
    return head->Flink == head;
}
// Returns TRUE when the list is empty afterwards: with a single entry both neighbours are the
// head. The removed entry keeps its old links, so removing it a second time would write into
// neighbours that may have moved on.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY flink = entry->Flink;
    PLIST_ENTRY blink = entry->Blink;
    blink->Flink = flink;
    flink->Blink = blink;
    return flink == blink;
}
// On an empty list this returns the head itself, not NULL, so call IsListEmpty first. Otherwise
// CONTAINING_RECORD would turn the head into a record that does not exist.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
// Takes the newest entry of a list filled with InsertTailList; an empty list yields the head here
// too.
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
// Together with RemoveHeadList this makes a first-in, first-out queue. It also works on an empty
// list: blink is then the head, so both of the head's links end up at the entry.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY blink = head->Blink;
    entry->Flink = head;
    entry->Blink = blink;
    blink->Flink = entry;
    head->Blink = entry;
}
// Puts the entry in front, so RemoveHeadList returns it next, for example to put back a request
// that could not be handled yet.
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY flink = head->Flink;
    entry->Flink = flink;
    entry->Blink = head;
    flink->Blink = entry;
    head->Flink = entry;
}

// Through an integer: the record is as aligned as its type, which a cast from a character
// pointer would not let the compiler know.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((ULONG_PTR)(address) - (ULONG_PTR) __builtin_offsetof(type, field)))
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))

typedef struct _UNICODE_STRING {
    USHORT Length;  // bytes, without a terminator
    // Capacity of Buffer, also in bytes: ten characters take 20.
    USHORT MaximumLength;
    // Need not end in a zero character, so go by Length and do not pass it to code that expects a
    // terminator.
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} ANSI_STRING, *PANSI_STRING;

// Only points the descriptor at the source, without copying it, so the source string must live as
// long as the descriptor is in use. Such a descriptor must not go to RtlFreeUnicodeString.
NTKERNELAPI VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTKERNELAPI VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
// With AllocateDestinationString TRUE the buffer is allocated for the caller, who releases it with
// RtlFreeAnsiString. With FALSE the destination must already have a buffer and its MaximumLength.
NTKERNELAPI NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                                  PCUNICODE_STRING SourceString,
                                                  BOOLEAN AllocateDestinationString);
NTKERNELAPI VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTKERNELAPI VOID RtlFreeAnsiString(PANSI_STRING AnsiString);
// Copies no more than the destination's MaximumLength and reports nothing when it cuts the string
// short; compare the lengths to find out.
NTKERNELAPI VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                      PCUNICODE_STRING SourceString);
NTKERNELAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                         BOOLEAN CaseInSensitive);

#define RtlZeroMemory(Destination, Length) __builtin_memset((Destination), 0, (Length))
// Length comes before Fill, the reverse of memset; the macro swaps them.
#define RtlFillMemory(Destination, Length, Fill) __builtin_memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) \
    __builtin_memcpy((Destination), (Source), (Length))
// The ranges may overlap. RtlCopyMemory becomes memcpy, which requires that they do not.
#define RtlMoveMemory(Destination, Source, Length) \
    __builtin_memmove((Destination), (Source), (Length))
#define RtlEqualMemory(Destination, Source, Length) \
    (!__builtin_memcmp((Destination), (Source), (Length)))
// Returns how many bytes match from the start, not an ordering: the blocks are equal when the
// result is Length, and 0 means that the first byte differs.
NTKERNELAPI SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// ---------------------------------------------------------------------------------------
// IRQL, interlocked operations, spin locks
// ---------------------------------------------------------------------------------------
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
// From this level up a thread must not block or touch paged memory. Holding a spin lock puts the
// caller here.
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

NTKERNELAPI KIRQL KeGetCurrentIrql(void);
// Stores the previous level in OldIrql, and that value has to go back to KeLowerIrql. NewIrql must
// not be below the current level.
NTKERNELAPI VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
NTKERNELAPI VOID KeLowerIrql(KIRQL NewIrql);
NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(void);

NTKERNELAPI VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL and saves the caller's level. Keep OldIrql in a local variable: in
// shared memory, another thread waiting for the lock could overwrite it. The lock is not
// recursive.
NTKERNELAPI VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
NTKERNELAPI VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// Leaves the IRQL alone, so the caller must already be at DISPATCH_LEVEL. Pair it with
// KeReleaseSpinLockFromDpcLevel; KeReleaseSpinLock would lower to a level that was never saved.
NTKERNELAPI VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// Interlocked operations are sequentially consistent, as the kernel's are full barriers.
inline LONG InterlockedIncrement(volatile LONG* Addend) {
    // Returns the new value, as the decrement does. With a reference count, exactly one caller
    // therefore sees it reach 0.
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value from before the addition, unlike InterlockedIncrement: adding 3 to 5 returns 5
// and leaves 8.
inline LONG InterlockedExchangeAdd(volatile LONG* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* Destination, LONG Exchange, LONG Comparand) {
    // On a mismatch the builtin writes the value it found into Comparand; on a match Comparand
    // already equals it. Either way Comparand ends up as the previous value. With 7 stored and 5
    // expected, nothing changes and 7 is returned. The false asks for the strong form, because a
    // spurious failure would return the expected value and look like success.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
// Returns the bits from before the change, so a caller can tell whether it was the one that set a
// flag.
inline LONG InterlockedOr(volatile LONG* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
// The mask names the bits to keep: pass ~flag to clear a flag. The result is the old value.
inline LONG InterlockedAnd(volatile LONG* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                               PVOID Comparand) {
    // Works as in InterlockedCompareExchange: the caller's exchange took place if the returned
    // pointer equals the one it passed as Comparand.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}

// A byte that several threads read and write without a common lock (the IRP's cancel
// flag, for example); every access is atomic so that such readers see a whole value.
struct KERNEL_SHARED_BOOLEAN {
    BOOLEAN value_;
    // The implicit conversion lets driver code read the flag as a plain BOOLEAN, as in if
    // (Irp->Cancel), and still get an atomic load.
    operator BOOLEAN() const { return __atomic_load_n(&value_, __ATOMIC_SEQ_CST); }
    // The store is atomic by itself, but a read followed by a write is two operations. Code that
    // needs them as one step must hold a lock or use an interlocked routine.
    KERNEL_SHARED_BOOLEAN& operator=(BOOLEAN v) {
        __atomic_store_n(&value_, v, __ATOMIC_SEQ_CST);
        return *this;
    }
};

// ---------------------------------------------------------------------------------------
// Dispatcher objects: events, fast mutexes, waits
// ---------------------------------------------------------------------------------------
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _KWAIT_REASON { Executive, UserRequest, WrExecutive = 7 } KWAIT_REASON;
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;  // EVENT_TYPE
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
} DISPATCHER_HEADER;

// An event is nothing but its header, so the untyped Object pointer given to KeWaitForSingleObject
// leads straight to Type and SignalState.
typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef LONG KPRIORITY;
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1

// The type decides what a wait does to the event. A NotificationEvent stays signalled and lets all
// waiters through until it is cleared; a SynchronizationEvent releases one waiter and resets
// itself.
NTKERNELAPI VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state, non-zero if the event was already signalled. Once it is set, a
// waiter may run and release the event's memory, so do not touch the event afterwards unless its
// lifetime is assured.
NTKERNELAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI VOID KeClearEvent(PRKEVENT Event);
// Does what KeClearEvent does and also returns the state before the reset.
NTKERNELAPI LONG KeResetEvent(PRKEVENT Event);
NTKERNELAPI LONG KeReadStateEvent(PRKEVENT Event);
// A NULL Timeout waits without limit, and a value of zero only polls. Negative values are relative
// in units of 100 ns, so -10000000 is one second; positive ones are absolute times. An expired
// wait returns STATUS_TIMEOUT, which NT_SUCCESS accepts.
NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                           KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                           PLARGE_INTEGER Timeout);
// Interval uses the units and sign rule of the wait timeout: -10000 sleeps for one millisecond.
NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                            PLARGE_INTEGER Interval);

typedef struct _FAST_MUTEX {
    LONG Count;  // 1 = free
    PVOID Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

NTKERNELAPI VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex);
// Runs the holder at APC_LEVEL until the release and may block, so do not call it at
// DISPATCH_LEVEL. A thread that acquires the mutex twice waits for itself.
NTKERNELAPI VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex);

// ---------------------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------------------
typedef enum _POOL_TYPE {
    NonPagedPool,
    PagedPool,
    NonPagedPoolMustSucceed,
    DontUseThisType,
    NonPagedPoolCacheAligned,
    PagedPoolCacheAligned,
} POOL_TYPE;

// Returns NULL when there is no memory, and the contents of the block are undefined. Memory used
// at DISPATCH_LEVEL must come from a non-paged type.
NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID ExFreePool(PVOID P);

// ---------------------------------------------------------------------------------------
// Work items
// ---------------------------------------------------------------------------------------
typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue
} WORK_QUEUE_TYPE;

typedef VOID (*PWORKER_THREAD_ROUTINE)(PVOID Parameter);

typedef struct _WORK_QUEUE_ITEM {
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;

inline void ExInitializeWorkItem(PWORK_QUEUE_ITEM Item, PWORKER_THREAD_ROUTINE Routine,
                                 PVOID Context) {
    Item->WorkerRoutine = Routine;
    Item->Parameter = Context;
    // NULL links mark an item that is in no queue yet. Run this only on an item that is not
    // queued, or the queue's chain is cut.
    Item->List.Flink = nullptr;
    Item->List.Blink = nullptr;
}
// The caller owns the item's memory and keeps it valid until the worker routine is called. From
// then on the queue no longer uses it, so the routine may free it.
NTKERNELAPI VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);

struct _DEVICE_OBJECT;
typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef VOID (*PIO_WORKITEM_ROUTINE)(struct _DEVICE_OBJECT* DeviceObject, PVOID Context);
NTKERNELAPI PIO_WORKITEM IoAllocateWorkItem(struct _DEVICE_OBJECT* DeviceObject);
NTKERNELAPI VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
// An item must not be queued again while it is still waiting to run, and IoFreeWorkItem must not
// be called on it in that time. The routine receives the device object given to
// IoAllocateWorkItem.
NTKERNELAPI VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                 WORK_QUEUE_TYPE QueueType, PVOID Context);

// ---------------------------------------------------------------------------------------
// Memory descriptor lists
// ---------------------------------------------------------------------------------------
#define PAGE_SIZE 0x1000
// Must stay the base-2 logarithm of PAGE_SIZE (1 << 12 is 0x1000), since the page count below adds
// with one and shifts by the other.
#define PAGE_SHIFT 12
#define BYTE_OFFSET(Va) ((ULONG)((ULONG_PTR)(Va) & (PAGE_SIZE - 1)))
// The mask is widened before it is inverted, so the upper half of a 64-bit address survives.
// 0x12345678 gives 0x12345000, and BYTE_OFFSET gives the remaining 0x678.
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
// Counts the pages touched, not just the size in pages. 0x20 bytes at page offset 0xFF0 give (0x20
// + 0xFF0 + 0xFFF) >> 12 = 2, because the buffer crosses a page boundary.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) \
    ((ULONG)((((ULONG_PTR)(Size)) + BYTE_OFFSET(Va) + PAGE_SIZE - 1) >> PAGE_SHIFT))

typedef struct _MDL {
    // Links further MDLs of the same transfer. ByteCount covers this one alone, so the length of a
    // chain is the sum over its members.
    struct _MDL* Next;
    SHORT Size;  // bytes of this MDL including its page array
    SHORT MdlFlags;
    PVOID Process;
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_MAPPING_CAN_FAIL 0x2000

typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;
typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;
typedef enum _MEMORY_CACHING_TYPE { MmNonCached, MmCached, MmWriteCombined } MEMORY_CACHING_TYPE;

// Rebuilds the address the buffer was described with: StartVa 0x5000 and ByteOffset 0x123 give
// 0x5123. For access from system space use MmGetSystemAddressForMdl instead, because this one may
// belong to a user process.
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
// The page array starts directly behind the structure. Mdl + 1 steps over a whole MDL, not one
// byte, so an MDL must be allocated with room for its pages.
#define MmGetMdlPfnArray(Mdl) ((PPFN_NUMBER)((Mdl) + 1))

struct _IRP;
// The MDL only describes the buffer; nothing is locked yet. With an Irp it is hung on that
// request, as its MdlAddress or, for a secondary buffer, at the end of the chain.
NTKERNELAPI PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                               BOOLEAN ChargeQuota, struct _IRP* Irp);
NTKERNELAPI VOID IoFreeMdl(PMDL Mdl);
// The target describes part of the source's range, so it must have been allocated with enough room
// for the pages of that part. It borrows the source's pages and must not outlive their lock.
NTKERNELAPI VOID IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress,
                                   ULONG Length);
// For pool that cannot be paged out, this takes the place of probing and locking. The MDL is then
// marked MDL_SOURCE_IS_NONPAGED_POOL, and MmUnlockPages must not be called on it.
NTKERNELAPI VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Pages locked here stay locked until MmUnlockPages, which has to run before IoFreeMdl.
// IoWriteAccess means that the memory will be written, which is the case for a device read.
NTKERNELAPI VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                     LOCK_OPERATION Operation);
NTKERNELAPI VOID MmUnlockPages(PMDL MemoryDescriptorList);
NTKERNELAPI PVOID MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode);
NTKERNELAPI PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList,
                                               KPROCESSOR_MODE AccessMode,
                                               MEMORY_CACHING_TYPE CacheType, PVOID BaseAddress,
                                               ULONG BugCheckOnFailure, ULONG Priority);
NTKERNELAPI VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
NTKERNELAPI VOID MmPrepareMdlForReuse(PMDL Mdl);
NTKERNELAPI SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length);

// The system-space address of the pages an MDL describes, mapping them on first use. With
// MDL_MAPPING_CAN_FAIL set, a mapping that cannot be made returns NULL.
inline PVOID MmGetSystemAddressForMdl(PMDL Mdl) {
    // Either flag means that MappedSystemVa already holds a usable address. Returning it avoids a
    // second mapping of the same pages, for which only one unmap would follow.
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return Mdl->MappedSystemVa;
    }
    return MmMapLockedPages(Mdl, KernelMode);
}
inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return Mdl->MappedSystemVa;
    }
    // FALSE for BugCheckOnFailure makes a failed mapping come back as NULL instead of stopping the
    // system, so callers of this form must check the result.
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}

// ---------------------------------------------------------------------------------------
// Power states
// ---------------------------------------------------------------------------------------
typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;

// The numbers run one ahead of the names: D0 is 1 and D3 is 4. A larger value means less power, so
// comparing two states tells which is deeper.
typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;

// The union does not record which member is valid; the POWER_STATE_TYPE passed with it does. Read
// through the wrong one, PowerDeviceD3 (4) would appear as PowerSystemSleeping3 (4).
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject
} POWER_ACTION;

typedef struct _POWER_SEQUENCE {
    ULONG SequenceD1;
    ULONG SequenceD2;
    ULONG SequenceD3;
} POWER_SEQUENCE, *PPOWER_SEQUENCE;

// ---------------------------------------------------------------------------------------
// Device capabilities and Plug and Play
// ---------------------------------------------------------------------------------------
typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    // Fills the 18 one-bit flags above up to 32 bits. A new flag has to be taken out of this
    // count, or the fields after it move.
    ULONG Reserved : 14;
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE: an entry holds the highest-powered device state possible in
    // that system state. Entry 0 belongs to PowerSystemUnspecified, so the useful ones start at 1.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile
} DEVICE_USAGE_NOTIFICATION_TYPE;

typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020

// Resource lists as the start request carries them (only the header is used here).
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    ULONG Data[3];
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    // Really has Count elements; the declared one is a placeholder.
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    PNPBus = 15
} INTERFACE_TYPE;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    // Plain indexing reaches only the first element reliably. A descriptor ends with its own
    // variable-length array, so the next one starts after the last partial descriptor of the one
    // before.
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;

// ---------------------------------------------------------------------------------------
// Objects of the I/O manager
// ---------------------------------------------------------------------------------------
struct _IRP;
struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;
struct _FILE_OBJECT;

typedef NTSTATUS (*PDRIVER_DISPATCH)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
// Called with the cancel spin lock held. The routine must release it with
// IoReleaseCancelSpinLock(Irp->CancelIrql) before it completes the request.
typedef VOID (*PDRIVER_CANCEL)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef VOID (*PDRIVER_STARTIO)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef VOID (*PDRIVER_UNLOAD)(struct _DRIVER_OBJECT* DriverObject);
typedef NTSTATUS (*PDRIVER_ADD_DEVICE)(struct _DRIVER_OBJECT* DriverObject,
                                       struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef NTSTATUS (*PDRIVER_INITIALIZE)(struct _DRIVER_OBJECT* DriverObject,
                                       PUNICODE_STRING RegistryPath);
// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion here and hands the IRP back to
// the driver, which must complete or free it later. Another status lets completion go on to the
// driver above.
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp,
                                           PVOID Context);
// These are function types, not pointers, so a driver can declare its routines with them, as in
// DRIVER_DISPATCH MyRead;, and have the signatures checked.
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef VOID DRIVER_CANCEL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef VOID DRIVER_STARTIO(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef VOID DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject,
                                   struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject,
                                   PUNICODE_STRING RegistryPath);
typedef NTSTATUS IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp,
                                       PVOID Context);

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17

// Minor codes have a meaning only together with the major one: 0x02 is IRP_MN_SET_POWER under
// IRP_MJ_POWER but IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

#define DO_VERIFY_VOLUME 0x00000002
// Decides where reads and writes find their data: in AssociatedIrp.SystemBuffer with this flag,
// behind MdlAddress with DO_DIRECT_IO, in UserBuffer with neither. Control requests go by the
// METHOD_ bits of their code instead.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_HAS_NAME 0x00000040
// Set on a new device object. The AddDevice routine clears it as its last step, because until then
// other devices cannot attach and the device cannot be opened.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN 0x00000100

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
// Packs the device type from bit 16, access in bits 14 and 15, the function from bit 2 and the
// method in bits 0 and 1. CTL_CODE(0x22, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) is 0x222000. A
// function above 0xFFF would run into the access bits.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode)&3))

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // Meaning depends on the request: the bytes transferred for reads, writes and control
    // requests, or a pointer for some Plug and Play queries. For buffered input it also sets how
    // much is copied back to the caller.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    struct _DEVICE_OBJECT* DeviceObject;  // devices this driver created, newest first
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PVOID DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // IRP_MJ_MAXIMUM_FUNCTION is the highest code, not a count, hence the + 1: codes 0x00 to 0x1b
    // need 28 entries.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

struct _DEVOBJ_EXTENSION;  // the host's record of a device object

typedef struct _DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount;  // open handles
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;
    // The device directly above this one in its stack, or NULL at the top. NextDevice is an
    // unrelated chain that joins the devices of one driver.
    struct _DEVICE_OBJECT* AttachedDevice;
    struct _IRP* CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    // The driver's own data for this device, with the size it passed to IoCreateDevice. It goes
    // away with the device object.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // Number of stack locations an IRP needs when sent to this device: one for it and one for each
    // device below. Use it as the StackSize for IoAllocateIrp.
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    struct _DEVOBJ_EXTENSION* DeviceObjectExtension;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _FILE_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
} FILE_OBJECT, *PFILE_OBJECT;

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // Only the member that belongs to MajorFunction and MinorFunction is valid; the others show
    // the same bytes under a different meaning.
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        // Same layout as Read, so a transfer routine serving both directions can take Length from
        // either.
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            PPOWER_SEQUENCE PowerSequence;
        } PowerSequence;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            // Type, just above, tells whether SystemState or DeviceState is to be read.
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // Must remain the first of the fields that are not handed down, since
    // IoCopyCurrentIrpStackLocationToNext copies everything in front of it. The routine and
    // Context stored here belong to the driver above, which set them before passing the IRP on.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

struct _IRP_HOST_RECORD;  // the I/O manager's and verifier's private record of an IRP

typedef struct _IRP {
    SHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        // Which member applies depends on the request; in a buffered transfer SystemBuffer holds
        // the input and, for control requests, later the output as well.
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // Tells a completion routine that a lower driver marked the IRP pending. A routine that lets
    // completion continue passes this on by calling IoMarkIrpPending when it is set.
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Counts down as the IRP travels to lower drivers and has to move in step with
    // CurrentStackLocation.
    CHAR CurrentLocation;
    KERNEL_SHARED_BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PDRIVER_CANCEL CancelRoutine;  // changed only through IoSetCancelRoutine
    PVOID UserBuffer;
    union {
        struct {
            union {
                // Free for the driver that currently holds the IRP, and not kept once the IRP is
                // passed on. It shares its bytes with WorkItem, so only one of the two can be in
                // use.
                PVOID DriverContext[4];
                WORK_QUEUE_ITEM WorkItem;  // room for a work item kept in the IRP
            };
            PVOID Thread;
            PCHAR AuxiliaryBuffer;
            // Lets the driver holding the IRP keep it in a queue of its own. Get back from the
            // link with CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry).
            LIST_ENTRY ListEntry;
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
    struct _IRP_HOST_RECORD* HostRecord;
} IRP, *PIRP;

// Two list links, the routine and its parameter are four pointers, an exact fit. A larger item
// would stretch the union and move the fields after it.
static_assert(sizeof(WORK_QUEUE_ITEM) <= 4 * sizeof(PVOID),
              "a work item must fit in the IRP's driver context");

#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040

// Stack locations: the current one belongs to the driver the IRP was sent to; the next one
// (one lower in memory) is filled in for the driver below.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
inline void IoSetNextIrpStackLocation(PIRP Irp) {
    // The number and the pointer describe the same position and must change together.
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
inline void IoSkipCurrentIrpStackLocation(PIRP Irp) {
    // Moves up one location to cancel the step down that IoCallDriver makes, so the lower driver
    // sees this driver's own location: from 3 up to 4, then back to 3. Do not set a completion
    // routine after this call, because the next location is then this driver's own and still holds
    // the routine of the driver above.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // The copy stops before CompletionRoutine and Context. Copied along, they would make the
    // routine of the driver above run twice.
    __builtin_memcpy(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    // Drops the copied pending and invoke flags, so no completion routine runs for this location
    // until IoSetCompletionRoutine sets one.
    next->Control = 0;
}
inline void IoMarkIrpPending(PIRP Irp) {
    // Goes into this driver's own location, so call it before the IRP is queued or passed to
    // another thread, which could complete it at once. The dispatch routine must then return
    // STATUS_PENDING.
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}
inline void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                   PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                   BOOLEAN InvokeOnCancel) {
    // The routine is kept in the lower driver's location, so the order is: copy the stack
    // location, set the routine, call the driver. Copying afterwards would clear the flags set
    // here.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    // The three flags are independent bits; with all of them TRUE, Control is 0xE0 and the routine
    // runs whatever the outcome.
    if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// Atomic exchange of the cancel routine: whoever takes a non-NULL routine away owns the IRP.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL NewCancelRoutine) {
    // When completion and cancellation race, both exchange in NULL and just one gets the routine
    // back. The one that receives NULL must leave the IRP alone.
    return (PDRIVER_CANCEL)__atomic_exchange_n(&Irp->CancelRoutine, NewCancelRoutine,
                                               __ATOMIC_SEQ_CST);
}

// The IRP passes to the lower driver and may be completed and freed before this returns. Use only
// the returned status afterwards, unless a completion routine has kept the IRP.
NTKERNELAPI NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Fill in IoStatus before the call and remove the cancel routine first. Afterwards the IRP is no
// longer the caller's and must not be read, so copy a status to be returned into a local variable.
NTKERNELAPI VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
NTKERNELAPI PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
NTKERNELAPI VOID IoFreeIrp(PIRP Irp);
NTKERNELAPI VOID IoReuseIrp(PIRP Irp, NTSTATUS Status);
NTKERNELAPI VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
NTKERNELAPI USHORT IoSizeOfIrp(CCHAR StackSize);
// Sets Irp->Cancel and calls the cancel routine if there is one; the result is TRUE only in that
// case. A driver that installs a routine should check Cancel afterwards, since the request may
// have been cancelled just before.
NTKERNELAPI BOOLEAN IoCancelIrp(PIRP Irp);
NTKERNELAPI VOID IoAcquireCancelSpinLock(PKIRQL Irql);
NTKERNELAPI VOID IoReleaseCancelSpinLock(KIRQL Irql);
// The I/O manager frees this IRP when it completes, so do not call IoFreeIrp on it. Event and
// IoStatusBlock must stay valid until then: after STATUS_PENDING, wait on the event before leaving
// the function that holds them.
NTKERNELAPI PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                               PVOID InputBuffer, ULONG InputBufferLength,
                                               PVOID OutputBuffer, ULONG OutputBufferLength,
                                               BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                               PIO_STATUS_BLOCK IoStatusBlock);
NTKERNELAPI PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                              PVOID Buffer, ULONG Length,
                                              PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock);

// The extension comes zeroed. DeviceName may be NULL for an unnamed device.
NTKERNELAPI NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                    PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                    ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                    PDEVICE_OBJECT* DeviceObject);
NTKERNELAPI VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Returns the device that was on top of the stack before, which need not be TargetDevice, or NULL
// on failure. Keep the result: it is where this driver sends its IRPs.
NTKERNELAPI PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                       PDEVICE_OBJECT TargetDevice);
// Takes the lower device that the attach call returned, not the driver's own. Detach before
// deleting the device object.
NTKERNELAPI VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// The returned device at the top of the stack carries a reference, which the caller gives back
// with ObDereferenceObject.
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI VOID ObDereferenceObject(PVOID Object);
NTKERNELAPI VOID ObReferenceObject(PVOID Object);

// Device interfaces
NTKERNELAPI NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                               const GUID* InterfaceClassGuid,
                                               PUNICODE_STRING ReferenceString,
                                               PUNICODE_STRING SymbolicLinkName);
// Takes the link name that IoRegisterDeviceInterface produced. Disable the interface when the
// device goes away, and release the name with RtlFreeUnicodeString when it is no longer needed.
NTKERNELAPI NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

// Plug and Play manager requests a driver may make
NTKERNELAPI VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject);

// WDM version: 1.00 Windows 98, 1.10 Windows 2000, 1.20 Windows XP.
NTKERNELAPI BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);

// ---------------------------------------------------------------------------------------
// Registry (the device's hardware key)
// ---------------------------------------------------------------------------------------
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define STANDARD_RIGHTS_ALL 0x001F0000

#define REG_NONE 0
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation,
    KeyValueFullInformation,
    KeyValuePartialInformation
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    // The first of DataLength bytes. Size the query buffer as the offset of Data plus the value's
    // length: 12 + 4 = 16 bytes for a REG_DWORD.
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

// On success the caller owns the handle and closes it with ZwClose.
NTKERNELAPI NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                             ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);
// If Length is too small the call fails, and ResultLength receives the size needed for a second
// try.
NTKERNELAPI NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                     KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                     PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                                   ULONG Type, PVOID Data, ULONG DataSize);
NTKERNELAPI NTSTATUS ZwClose(HANDLE Handle);

// ---------------------------------------------------------------------------------------
// Power manager
// ---------------------------------------------------------------------------------------
typedef VOID (*PREQUEST_POWER_COMPLETE)(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                        POWER_STATE PowerState, PVOID Context,
                                        PIO_STATUS_BLOCK IoStatus);

// Sends power IRPs in place of IoCallDriver. PoStartNextPowerIrp comes first, while the driver's
// stack location is still current, or later power requests to the device are held back.
NTKERNELAPI NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI VOID PoStartNextPowerIrp(PIRP Irp);
// Allocates and sends the IRP itself and returns STATUS_PENDING when that worked, so the outcome
// arrives through CompletionFunction. The power manager frees the IRP.
NTKERNELAPI NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                       POWER_STATE PowerState,
                                       PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context,
                                       PIRP* Irp);
// Returns the previous state, read through the union member that Type selects.
NTKERNELAPI POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                        POWER_STATE State);
// Returns the idle counter to hand to PoSetDeviceBusy, or NULL if it could not be set up.
NTKERNELAPI PULONG PoRegisterDeviceForIdleDetection(PDEVICE_OBJECT DeviceObject,
                                                    ULONG ConservationIdleTime,
                                                    ULONG PerformanceIdleTime,
                                                    DEVICE_POWER_STATE State);
inline void PoSetDeviceBusy(PULONG IdlePointer) {
    // Zero starts the idle time anew. The store is atomic because the counter may be advanced from
    // another thread. The pointer is not checked, so a caller whose registration returned NULL
    // must skip this call.
    __atomic_store_n(IdlePointer, 0u, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------------------
// Debug output and checks
// ---------------------------------------------------------------------------------------
// Understands the printf conversions and the kernel's %ws (wide string) and %wZ
// (PUNICODE_STRING).
NTKERNELAPI ULONG DbgPrint(PCSTR Format, ...);
NTKERNELAPI VOID RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR Message);
// The argument list needs its own parentheses, as in KdPrint(("count %d\n", n)), because the macro
// pastes it straight after DbgPrint.
#define KdPrint(args) DbgPrint args
// Evaluates exp once and is itself an expression: 1 if it holds, 0 after RtlAssert has been
// called. No build switch removes it here.
#define ASSERT(exp) ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), 0) : 1)

// Expands to nothing that checks the IRQL; it only marks routines that must run below
// DISPATCH_LEVEL.
#define PAGED_CODE() ((void)0)
