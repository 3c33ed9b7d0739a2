// Tagged pool with leak accounting and fault injection, and memory descriptor lists over
// the process's own memory (system space and user space are the same here).
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <map>

namespace wdmkernel {
namespace {

// Serves pool blocks from the C heap, each behind a header that records tag, size and serial
// number, and keeps the live ones in a ring guarded by PoolLock for leak reports. Freeing checks
// the header and reports misuse as a violation. Memory descriptor lists are pool blocks too, and
// mapping one just returns the buffer's own address and sets flags. Allocations and mappings can
// be made to fail a set number of times. A driver locks an MDL or builds it for nonpaged pool,
// maps it, then unmaps, unlocks and frees it.
constexpr std::uint64_t kLiveMagic = 0x4c4f4f50454d4457ull;  // block in use
constexpr std::uint64_t kDeadMagic = 0x44414544454d4457ull;  // block freed

// The alignment makes the size a multiple of 16, 48 bytes on a 64-bit build, so the memory right
// after the header is as well aligned as the header itself.
struct alignas(16) PoolHeader {
    std::uint64_t magic;
    std::uint64_t serial;
    PoolHeader* prev;
    PoolHeader* next;
    SIZE_T size;
    ULONG tag;
    POOL_TYPE type;
};

std::mutex& PoolLock() {
    static std::mutex lock;
    return lock;
}
// Head of the ring and not a real block. It points to itself when the pool is empty, so linking
// and unlinking need no special case for the first or last block.
PoolHeader gPoolHead{0, 0, &gPoolHead, &gPoolHead, 0, 0, NonPagedPool};
// Grows by one with each block and is guarded by PoolLock, which makes it usable as a mark in time
// for DescribeLeaks.
std::uint64_t gPoolSerial = 0;
std::atomic<ULONG> gFailPool{0};
std::atomic<ULONG> gFailPoolTag{0};
std::atomic<ULONG> gFailMappings{0};

// Takes one failure from the counter if one is left. A failed exchange reloads n, so threads
// racing for the last one cannot both get it or push the counter below zero. A counter of 2 gives
// true, true and then false.
bool TakeFailure(std::atomic<ULONG>& counter) {
    ULONG n = counter.load();
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

PoolHeader* HeaderOf(PVOID p) {
    return reinterpret_cast<PoolHeader*>(static_cast<char*>(p) - sizeof(PoolHeader));
}

constexpr ULONG kMdlTag = wdmhost::PoolTag("Mdl ");

}  // namespace

PVOID KernelAllocate(POOL_TYPE type, SIZE_T size, ULONG tag) {
    // A request for 0 bytes still reserves one byte after the header. The injected failures are
    // not applied here but in the callers, so each request is counted once.
    auto* header = static_cast<PoolHeader*>(std::malloc(sizeof(PoolHeader) + (size ? size : 1)));
    if (!header) return nullptr;
    header->magic = kLiveMagic;
    header->size = size;
    header->tag = tag;
    header->type = type;
    {
        // Number and link are set under one lock, so the ring stays sorted by serial number.
        std::lock_guard<std::mutex> guard(PoolLock());
        header->serial = ++gPoolSerial;
        header->next = &gPoolHead;
        header->prev = gPoolHead.prev;
        gPoolHead.prev->next = header;
        gPoolHead.prev = header;
    }
    // Fresh pool holds no zeros a driver could rely on.
    std::memset(header + 1, 0xA5, size);
    return header + 1;
}

std::uint64_t PoolSerial() {
    std::lock_guard<std::mutex> guard(PoolLock());
    return gPoolSerial;
}

// Lists the blocks still live that were allocated after the given mark, summed by tag, or an empty
// string if there are none. With a mark of 10 from PoolSerial, block 10 is left out and block 11
// is listed.
std::string DescribeLeaks(std::uint64_t sinceSerial) {
    std::map<ULONG, std::pair<std::uint64_t, std::uint64_t>> byTag;
    {
        std::lock_guard<std::mutex> guard(PoolLock());
        for (PoolHeader* h = gPoolHead.next; h != &gPoolHead; h = h->next) {
            if (h->serial <= sinceSerial) continue;
            auto& entry = byTag[h->tag];
            entry.first += 1;
            entry.second += h->size;
        }
    }
    std::string text;
    for (const auto& [tag, usage] : byTag) {
        if (!text.empty()) text += ", ";
        text += "tag '" + TagText(tag) + "' " + std::to_string(usage.first) + " block(s) of " +
                std::to_string(usage.second) + " bytes";
    }
    return text;
}

}  // namespace wdmkernel

using namespace wdmkernel;

namespace wdmhost {

void FailPoolAllocations(ULONG n, ULONG tag) {
    // The tag is stored before the count, so an allocation on another thread cannot use up the new
    // count under the old tag. Tag 0 matches every tag.
    gFailPoolTag = tag;
    gFailPool = n;
}
void FailMdlMappings(ULONG n) {
    gFailMappings = n;
}

PoolUsage PoolInUse(ULONG tag) {
    PoolUsage usage{0, 0};
    std::lock_guard<std::mutex> guard(PoolLock());
    for (PoolHeader* h = gPoolHead.next; h != &gPoolHead; h = h->next) {
        // Matches the tag exactly; unlike in FailPoolAllocations, 0 does not stand for every tag.
        if (h->tag != tag) continue;
        usage.blocks += 1;
        usage.bytes += h->size;
    }
    return usage;
}

}  // namespace wdmhost

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    // Paged memory may have to be read in from disk, which cannot happen at DISPATCH_LEVEL or
    // above.
    if ((PoolType == PagedPool || PoolType == PagedPoolCacheAligned) &&
        KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        Violation("paged pool (tag '%s') allocated at IRQL %d", TagText(Tag).c_str(),
                  KeGetCurrentIrql());
    }
    ULONG failTag = gFailPoolTag.load();
    // The tag is tested first, so allocations with other tags do not use up the failures.
    if ((failTag == 0 || failTag == Tag) && TakeFailure(gFailPool)) return nullptr;
    return KernelAllocate(PoolType, NumberOfBytes, Tag);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, wdmhost::PoolTag("None"));
}

namespace {

// A null expectedTag means that the caller gave no tag, and the tag check is skipped.
void FreePool(PVOID P, const ULONG* expectedTag) {
    if (!P) {
        Violation("ExFreePool of a NULL pointer");
        return;
    }
    PoolHeader* header = HeaderOf(P);
    if (header->magic == kDeadMagic) {
        Violation("pool block %p (tag '%s') freed twice", P, TagText(header->tag).c_str());
        return;
    }
    if (header->magic != kLiveMagic) {
        Violation("ExFreePool of %p, which is not a pool block", P);
        return;
    }
    if (expectedTag && *expectedTag != header->tag) {
        Violation("pool block %p freed with tag '%s' but allocated with tag '%s'", P,
                  TagText(*expectedTag).c_str(), TagText(header->tag).c_str());
    }
    if ((header->type == PagedPool || header->type == PagedPoolCacheAligned) &&
        KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        Violation("paged pool block %p (tag '%s') freed at IRQL %d", P,
                  TagText(header->tag).c_str(), KeGetCurrentIrql());
    }
    {
        std::lock_guard<std::mutex> guard(PoolLock());
        header->prev->next = header->next;
        header->next->prev = header->prev;
    }
    header->magic = kDeadMagic;
    // Overwrites the old contents, so a driver that keeps using the block is more likely to be
    // noticed than if its data were still there.
    std::memset(header + 1, 0xDD, header->size);
    std::free(header);
}

}  // namespace

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    FreePool(P, &Tag);
}

VOID ExFreePool(PVOID P) {
    FreePool(P, nullptr);
}

// Returns how many leading bytes are equal, not an ordering: 1 2 3 against 1 2 4 gives 2, and
// equal blocks give Length.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}

// ---- MDLs ---------------------------------------------------------------------------------

SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) {
    // One page frame number follows the MDL for each page touched, so the offset counts as well.
    // With 4 KB pages, 0x2000 bytes starting at offset 0x10 touch three pages, not two.
    return sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length);
}

namespace {

// Sets everything but Size and MdlFlags, which are left to the callers. With 4 KB pages, the
// address 0x12345 gives StartVa 0x12000, ByteOffset 0x345 and a first frame number of 0x12.
void FillMdl(PMDL mdl, PVOID va, ULONG length) {
    mdl->StartVa = PAGE_ALIGN(va);
    mdl->ByteOffset = BYTE_OFFSET(va);
    mdl->ByteCount = length;
    mdl->MappedSystemVa = nullptr;
    mdl->Process = nullptr;
    mdl->Next = nullptr;
    // Page frame numbers stand for the pages of the buffer.
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, length);
    PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
    for (ULONG i = 0; i < pages; ++i) {
        pfn[i] =
            static_cast<PFN_NUMBER>((reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT) + i);
    }
}

// Reverses MmSizeOfMdl: the number of page entries that fit in the MDL as it was allocated,
// whatever it describes now.
ULONG MdlCapacityPages(PMDL mdl) {
    return static_cast<ULONG>((mdl->Size - sizeof(MDL)) / sizeof(PFN_NUMBER));
}

}  // namespace

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
    SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
    // Size is kept in a SHORT, whose largest value is 0x7FFF.
    if (size > 0x7FFF) return nullptr;  // an MDL describes at most a few megabytes
    ULONG failTag = gFailPoolTag.load();
    // MDLs draw on the same failure counter as pool blocks, under their own tag. KernelAllocate
    // does not look at the counter, so one MDL uses up one failure at most.
    if ((failTag == 0 || failTag == kMdlTag) && TakeFailure(gFailPool)) return nullptr;
    auto* mdl = static_cast<PMDL>(KernelAllocate(NonPagedPool, size, kMdlTag));
    if (!mdl) return nullptr;
    std::memset(mdl, 0, size);
    mdl->Size = static_cast<SHORT>(size);
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    FillMdl(mdl, VirtualAddress, Length);
    if (Irp) {
        // A secondary buffer goes to the end of the IRP's chain. Otherwise, or if the chain is
        // empty, the new MDL becomes its head, and an MDL that was there before is not freed.
        if (!SecondaryBuffer || !Irp->MdlAddress) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next) last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

// Undoes only a mapping made through a partial MDL, then drops the partial flags so that the MDL
// can describe another range.
VOID MmPrepareMdlForReuse(PMDL Mdl) {
    if (Mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
        MmUnmapLockedPages(Mdl->MappedSystemVa, Mdl);
    }
    Mdl->MdlFlags &= ~(MDL_PARTIAL | MDL_PARTIAL_HAS_BEEN_MAPPED);
}

VOID IoFreeMdl(PMDL Mdl) {
    // A partial MDL is exempt because the lock on the pages belongs to its source MDL.
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED && !(Mdl->MdlFlags & MDL_PARTIAL)) {
        Violation("MDL %p freed while its pages are still locked", static_cast<void*>(Mdl));
    }
    MmPrepareMdlForReuse(Mdl);
    ExFreePoolWithTag(Mdl, kMdlTag);
}

VOID IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
    auto* sourceStart = static_cast<char*>(MmGetMdlVirtualAddress(SourceMdl));
    auto* sourceEnd = sourceStart + SourceMdl->ByteCount;
    auto* start = static_cast<char*>(VirtualAddress);
    // A length of 0 means up to the end of the source: starting 0x400 bytes into a source of
    // 0x1000 bytes gives 0xC00.
    if (Length == 0) Length = static_cast<ULONG>(sourceEnd - start);
    if (start < sourceStart || start + Length > sourceEnd) {
        Violation("IoBuildPartialMdl: %u bytes at %p lie outside the source MDL %p", Length,
                  VirtualAddress, static_cast<void*>(SourceMdl));
        return;
    }
    // FillMdl writes one entry per page behind the MDL, so too small a target would be written
    // past its end.
    if (ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length) > MdlCapacityPages(TargetMdl)) {
        Violation("IoBuildPartialMdl: target MDL %p is too small for %u bytes at %p",
                  static_cast<void*>(TargetMdl), Length, VirtualAddress);
        return;
    }
    if (TargetMdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
        Violation(
            "IoBuildPartialMdl: target MDL %p is still mapped (unmap or prepare it for "
            "reuse first)",
            static_cast<void*>(TargetMdl));
        MmPrepareMdlForReuse(TargetMdl);
    }
    // Only the flags about the target's allocation and its mapping policy survive; those of its
    // former use are dropped.
    SHORT keep = TargetMdl->MdlFlags & (MDL_ALLOCATED_FIXED_SIZE | MDL_MAPPING_CAN_FAIL);
    FillMdl(TargetMdl, VirtualAddress, Length);
    TargetMdl->MdlFlags = keep | MDL_PARTIAL;
    // Nonpaged pool is already addressable, so the target gets its system address here and needs
    // no mapping call.
    if (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) {
        TargetMdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
        TargetMdl->MappedSystemVa = VirtualAddress;
    }
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

// Sets flags only; no page is probed or pinned. With IoReadAccess the memory is only read from, so
// the write flag is set for the other operations.
VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE, LOCK_OPERATION Operation) {
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    if (Operation != IoReadAccess) MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) {
    // A mapping must not outlive the lock on its pages, so it is removed first.
    if (MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        MmUnmapLockedPages(MemoryDescriptorList->MappedSystemVa, MemoryDescriptorList);
    }
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
}

namespace {

PVOID MapMdl(PMDL mdl, bool mayFail) {
    if (TakeFailure(gFailMappings)) {
        if (!mayFail) {
            Violation(
                "mapping MDL %p failed and the caller did not allow it to fail (the "
                "system would stop)",
                static_cast<void*>(mdl));
        }
        return nullptr;
    }
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    // Lets MmPrepareMdlForReuse and IoFreeMdl know that this mapping has to be undone.
    if (mdl->MdlFlags & MDL_PARTIAL) mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
    return mdl->MappedSystemVa;
}

}  // namespace

PVOID MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE) {
    // This call has no argument for it, so the MDL flag decides whether a failed mapping returns
    // null quietly or is a violation.
    return MapMdl(MemoryDescriptorList, MemoryDescriptorList->MdlFlags & MDL_MAPPING_CAN_FAIL);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE, MEMORY_CACHING_TYPE,
                                   PVOID, ULONG BugCheckOnFailure, ULONG) {
    return MapMdl(MemoryDescriptorList, !BugCheckOnFailure);
}

VOID MmUnmapLockedPages(PVOID, PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
    // For nonpaged pool the address was valid before any mapping and stays so. For other memory it
    // is cleared, so a driver that uses it after unmapping gets null.
    if (!(MemoryDescriptorList->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) {
        MemoryDescriptorList->MappedSystemVa = nullptr;
    }
}
