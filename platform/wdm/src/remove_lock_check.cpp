// The verifier's account of remove-lock holds: every hold by lock and by tag, so that an
// unbalanced lock is named with its holders instead of showing up as a hang at removal.
#include "internal.h"

#include "platform/wdm/verifier.h"

#include <cstdio>
#include <unordered_map>

namespace wdmkernel {
namespace {

// The holds taken on one lock under one tag. The holder text is empty for a moment after the first
// acquire, until RemoveLockAcquired has described the tag.
struct Hold {
    int count = 0;
    std::string holder;  // the tag as it was when first acquired (an IRP may be gone since)
};

// What is known about one lock. Its entry in lockOfEvent must be dropped whenever the record is
// erased or reset, or the event would still lead to a dead lock.
struct LockRecord {
    const void* removedEvent = nullptr;
    PDRIVER_OBJECT driver = nullptr;  // whose device extension holds the lock, if any
    // The hold a lock starts with on behalf of its device. It has no tag and is given up once,
    // through RemoveLockReleasedOwnHold.
    bool ownHold = true;
    std::map<const void*, Hold> holds;
};

// Holds still outstanding on a lock whose device was deleted: reported at the unload of its
// driver or at the end of the test, whichever comes first.
struct OrphanHold {
    const void* lock;
    PDRIVER_OBJECT driver;
    Hold hold;
};

// The state shared by the functions here, guarded by its one non-recursive mutex. Violations are
// raised after the mutex is released.
struct Ledger {
    std::mutex lock;
    std::unordered_map<const void*, LockRecord> locks;
    std::unordered_map<const void*, const void*> lockOfEvent;
    std::vector<OrphanHold> orphans;
};

Ledger& TheLedger() {
    static Ledger* ledger = new Ledger;  // lives as long as the process
    return *ledger;
}

// In milliseconds; atomic because it is read and set without the ledger's mutex.
std::atomic<long long> gRemovalWaitLimitMs{5000};

// Asks IsLiveIrp before treating the tag as an IRP, since a tag may be any pointer and must not be
// dereferenced blindly. Other tags are shown by address.
std::string DescribeTag(const void* tag) {
    if (tag == nullptr) return "tag NULL";
    if (IsLiveIrp(tag)) return "tag " + DescribeIrp(static_cast<PIRP>(const_cast<void*>(tag)));
    char text[48];
    std::snprintf(text, sizeof text, "tag %p", tag);
    return text;
}

// A count of 1 gives the bare holder text; a count of 3 adds " (3 holds)".
std::string DescribeHold(const Hold& hold) {
    if (hold.count == 1) return hold.holder;
    return hold.holder + " (" + std::to_string(hold.count) + " holds)";
}

}  // namespace

// Leads from a removal event back to its lock; null means the event belongs to no recorded lock.
const void* RemoveLockOfEvent(const void* event) {
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> guard(ledger.lock);
    auto it = ledger.lockOfEvent.find(event);
    return it == ledger.lockOfEvent.end() ? nullptr : it->second;
}

long long RemovalWaitLimitMs() {
    return gRemovalWaitLimitMs.load();
}

// Lists the tagged holds first and the device's own hold last, separated by commas. The text is
// built under the mutex, because the map may change as soon as it is released.
void ReportLongRemovalWait(const void* lock, long long waitedMs) {
    std::string holders;
    {
        Ledger& ledger = TheLedger();
        std::lock_guard<std::mutex> guard(ledger.lock);
        auto it = ledger.locks.find(lock);
        if (it != ledger.locks.end()) {
            for (const auto& [tag, hold] : it->second.holds) {
                holders += (holders.empty() ? "" : ", ") + DescribeHold(hold);
            }
            if (it->second.ownHold)
                holders += (holders.empty() ? "" : ", ") + std::string("its device's own hold");
        }
    }
    if (holders.empty()) holders = "none recorded (a hold was taken past the remove lock's calls)";
    Violation("remove lock %p: the removal wait has lasted over %lld ms with holds outstanding: %s",
              lock, waitedMs, holders.c_str());
}

// Moves the holds of locks inside the device's extension to the orphans and drops their records.
// It reads the device's fields, so it must run before the device's memory is freed.
void ForgetRemoveLocksOf(PDEVICE_OBJECT device) {
    if (!device->DeviceExtension) return;
    auto* begin = static_cast<const char*>(device->DeviceExtension);
    const char* end = reinterpret_cast<const char*>(device) + device->Size;
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> guard(ledger.lock);
    for (auto it = ledger.locks.begin(); it != ledger.locks.end();) {
        auto* at = static_cast<const char*>(it->first);
        // The range is half open. For a device at 0x1000 with Size 0x300 and its extension at
        // 0x1100, a lock at 0x1180 is taken and one at 0x1300 is not.
        if (at < begin || at >= end) {
            ++it;
            continue;
        }
        for (auto& [tag, hold] : it->second.holds) {
            // The driver is copied along, because the record that names it is erased below and the
            // unload check still has to match on it.
            ledger.orphans.push_back(OrphanHold{it->first, it->second.driver, std::move(hold)});
        }
        ledger.lockOfEvent.erase(it->second.removedEvent);
        it = ledger.locks.erase(it);
    }
}

// Gathers the driver's leftover holds from live locks and from orphans, then reports them. A
// device's own hold is not counted as a leak here.
void CheckRemoveLocksAtUnload(PDRIVER_OBJECT driver, const std::string& name) {
    std::vector<std::pair<const void*, Hold>> outstanding;
    {
        Ledger& ledger = TheLedger();
        std::lock_guard<std::mutex> guard(ledger.lock);
        for (auto& [lock, record] : ledger.locks) {
            if (record.driver != driver) continue;
            for (auto& [tag, hold] : record.holds) outstanding.emplace_back(lock, std::move(hold));
            // Emptied so that the end-of-test check does not report the same holds again. The
            // record itself stays.
            record.holds.clear();
        }
        for (auto it = ledger.orphans.begin(); it != ledger.orphans.end();) {
            if (it->driver != driver) {
                ++it;
                continue;
            }
            outstanding.emplace_back(it->lock, std::move(it->hold));
            it = ledger.orphans.erase(it);
        }
    }
    for (const auto& [lock, hold] : outstanding) {
        Violation("remove lock %p still held by %s at the unload of driver %s (never released)",
                  lock, DescribeHold(hold).c_str(), name.c_str());
    }
}

// Takes what is left whatever the driver, including locks with no known driver, and clears it so
// that one test's holds do not show up in the next.
void CheckRemoveLocksAtEndOfTest() {
    std::vector<std::pair<const void*, Hold>> outstanding;
    {
        Ledger& ledger = TheLedger();
        std::lock_guard<std::mutex> guard(ledger.lock);
        for (auto& [lock, record] : ledger.locks) {
            for (auto& [tag, hold] : record.holds) outstanding.emplace_back(lock, std::move(hold));
            record.holds.clear();
        }
        for (OrphanHold& orphan : ledger.orphans) {
            outstanding.emplace_back(orphan.lock, std::move(orphan.hold));
        }
        ledger.orphans.clear();
    }
    for (const auto& [lock, hold] : outstanding) {
        Violation("remove lock %p still held by %s at the end of the test (never released)", lock,
                  DescribeHold(hold).c_str());
    }
}

}  // namespace wdmkernel

using namespace wdmkernel;

namespace wdmverifier {

void RemoveLockInitialized(const void* lock, const void* removedEvent) {
    PDRIVER_OBJECT driver = DriverOwning(lock);
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> guard(ledger.lock);
    LockRecord& record = ledger.locks[lock];  // a new lock may reuse a dead one's memory
    // Must come before the reset below, which clears removedEvent and with it the key needed to
    // find the old entry.
    if (record.removedEvent) ledger.lockOfEvent.erase(record.removedEvent);
    record = LockRecord{};
    record.removedEvent = removedEvent;
    record.driver = driver;
    if (removedEvent) ledger.lockOfEvent[removedEvent] = lock;
}

void RemoveLockAcquired(const void* lock, const void* tag) {
    Ledger& ledger = TheLedger();
    {
        std::lock_guard<std::mutex> guard(ledger.lock);
        // Indexing creates the record and the hold when they are missing, so an acquire on a lock
        // that was never announced is counted too.
        Hold& hold = ledger.locks[lock].holds[tag];
        // Repeated acquires under one tag just raise the count: the second finds 1, leaves 2 and
        // keeps the holder text of the first.
        if (hold.count++ > 0) return;
    }
    // First hold under this tag: note who it is while the tag is surely alive.
    std::string holder = DescribeTag(tag);
    // The mutex was released while the tag was described, so the lock or the hold may be gone by
    // now. Both are looked up again instead of using the earlier reference.
    std::lock_guard<std::mutex> guard(ledger.lock);
    auto record = ledger.locks.find(lock);
    if (record == ledger.locks.end()) return;
    auto hold = record->second.holds.find(tag);
    if (hold != record->second.holds.end() && hold->second.holder.empty()) {
        hold->second.holder = std::move(holder);
    }
}

// Lowers the count for the tag. At zero the hold is erased, so a later acquire with the same
// pointer describes its tag afresh. An unknown lock and an unknown tag both end in the violation.
void RemoveLockReleased(const void* lock, const void* tag) {
    Ledger& ledger = TheLedger();
    {
        std::lock_guard<std::mutex> guard(ledger.lock);
        auto record = ledger.locks.find(lock);
        if (record != ledger.locks.end()) {
            auto hold = record->second.holds.find(tag);
            if (hold != record->second.holds.end()) {
                if (--hold->second.count == 0) record->second.holds.erase(hold);
                return;
            }
        }
    }
    Violation("remove lock %p released for %s without a matching acquire", lock,
              DescribeTag(tag).c_str());
}

// A lock without a record gets one here with ownHold set, so its first release is accepted and a
// second one is reported.
void RemoveLockReleasedOwnHold(const void* lock) {
    {
        Ledger& ledger = TheLedger();
        std::lock_guard<std::mutex> guard(ledger.lock);
        LockRecord& record = ledger.locks[lock];
        if (record.ownHold) {
            record.ownHold = false;
            return;
        }
    }
    Violation(
        "remove lock %p: its device's own hold released without a matching acquire "
        "(removal began twice)",
        lock);
}

void SetRemovalWaitLimit(std::chrono::milliseconds limit) {
    gRemovalWaitLimitMs = limit.count();
}

}  // namespace wdmverifier
