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

}  // namespace wdmverifier
