// Checks of the kernel's rules, on in every run: each broken rule is recorded as a violation
// naming the object (IRP, spin lock, pool tag, ...) and the rule. Test programs that link
// platform_wdm_gtest fail the running test with these messages.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace wdmverifier {

// Records one violation (also written to stderr at once).
void Report(const std::string& message);
// Violations recorded so far; they are forgotten.
std::vector<std::string> TakeViolations();
// End of a test: records IRPs still uncompleted or never freed, spin locks still held and a
// raised IRQL on the calling thread, then returns and forgets every violation.
std::vector<std::string> CheckEndOfTest();
// A wait without time-out that lasts longer than this is reported as a hang (default 60 s).
void SetHangLimit(std::chrono::milliseconds limit);

// ---- Remove locks ----
// A driver's remove lock reports each change here so that every hold is accounted for, by
// lock and by tag (usually the IRP). Reported: a release without a matching acquire, a hold
// still outstanding at the end of a test or at the unload of the driver whose device held
// the lock, and a removal wait that outlasts the removal limit while holds are outstanding.
//
// A new lock carries its device's own hold; `removedEvent` is the event set when the last
// hold goes, on which the removal waits.
void RemoveLockInitialized(const void* lock, const void* removedEvent);
// A successful acquisition (a refused one changes nothing).
void RemoveLockAcquired(const void* lock, const void* tag);
// A release by a holder; reported when the lock has no hold under this tag.
void RemoveLockReleased(const void* lock, const void* tag);
// Removal begins: the device's own hold is released.
void RemoveLockReleasedOwnHold(const void* lock);
// A removal wait that lasts longer than this with holds outstanding is reported, naming the
// holds (default 5 s); the wait itself goes on.
void SetRemovalWaitLimit(std::chrono::milliseconds limit);

}  // namespace wdmverifier
