// The verifier's record of broken rules and its end-of-test checks.
#include "internal.h"

#include "platform/wdm/verifier.h"

#include <cstdarg>
#include <cstdio>

namespace wdmkernel {
namespace {

// Collects rule violations from all threads and looks for leftovers when a test ends. Violation
// formats a message and Report prints and stores it under a lock, until TakeViolations hands over
// the list.
std::mutex& ViolationLock() {
    static std::mutex lock;
    return lock;
}
std::vector<std::string>& Violations() {
    static std::vector<std::string> violations;
    return violations;
}

}  // namespace

void Violation(const char* format, ...) {
    // Longer messages are cut to 1023 characters.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    wdmverifier::Report(text);
}

}  // namespace wdmkernel

namespace wdmverifier {

void Report(const std::string& message) {
    std::fprintf(stderr, "WDM VERIFIER: %s\n", message.c_str());
    std::lock_guard<std::mutex> guard(wdmkernel::ViolationLock());
    wdmkernel::Violations().push_back(message);
}

std::vector<std::string> TakeViolations() {
    std::lock_guard<std::mutex> guard(wdmkernel::ViolationLock());
    std::vector<std::string> taken;
    // The swap empties the shared list, so each violation is handed out once.
    taken.swap(wdmkernel::Violations());
    return taken;
}

std::vector<std::string> CheckEndOfTest() {
    using namespace wdmkernel;
    // Pending work runs first, as it may still complete IRPs or release locks.
    wdmhost::FlushWorkItems();
    wdmhost::FlushNotifications();
    for (PIRP irp : LiveIrps()) {
        IrpRecord* record = RecordOf(irp);
        // Keeps an IRP that was already reported from being reported again by a later test.
        if (record->reported) continue;
        IrpState state = record->state.load();
        if (state == IrpState::Completed) continue;  // its owner frees it later
        record->reported = true;
        if (record->sent) {
            Violation("%s still uncompleted at the end of the test", DescribeIrp(irp).c_str());
        } else {
            Violation("%s allocated and never freed", DescribeIrp(irp).c_str());
        }
    }
    CheckRemoveLocksAtEndOfTest();
    for (PKSPIN_LOCK lock : AllHeldSpinLocks()) {
        Violation("spin lock %p never released", static_cast<void*>(lock));
    }
    ThreadState& self = CurrentThread();
    if (self.irql != PASSIVE_LEVEL) {
        Violation("the test ended at IRQL %d (PASSIVE_LEVEL expected)", self.irql);
        // Reset so that the next test on this thread starts clean.
        self.irql = PASSIVE_LEVEL;
    }
    // Includes violations recorded earlier and not yet taken, not just those found here.
    return TakeViolations();
}

}  // namespace wdmverifier
