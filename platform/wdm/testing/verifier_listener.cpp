// Fails every test during which the kernel verifier recorded a violation, and checks at the
// end of each test that no IRP is left uncompleted and no spin lock held.
#include <gtest/gtest.h>

#include "platform/wdm/verifier.h"

namespace {

class VerifierListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        // Anything left over from before the test is not this test's fault.
        wdmverifier::CheckEndOfTest();
    }
    // End events reach this listener before the result printer, so the failures added here
    // are part of the test's reported result.
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (const std::string& violation : wdmverifier::CheckEndOfTest()) {
            ADD_FAILURE() << "kernel verifier: " << violation;
        }
    }
};

const bool kInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new VerifierListener);
    return true;
}();

}  // namespace
