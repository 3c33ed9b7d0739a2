// The verifier's remove-lock rules: each unbalanced use of a remove lock is named with the
// lock, the tag (the IRP where there is one) and the rule; a balanced run reports nothing.
#include "driver_fixture.h"

#include <cstdio>
#include <functional>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace corekit_test {
namespace {

std::string Address(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

NTSTATUS EmptyEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}

class RemoveLockRules : public DriverTest {
  public:
    // Breaks one rule; returns the text the verifier's message must hold. The scenario
    // repairs the lock's count afterwards so that the device can still be removed.
    using Scenario = std::function<std::string(RemoveLockRules&, std::vector<std::string>*)>;

    std::string ReleaseWithoutAcquire(std::vector<std::string>* violations) {
        AddAndStart();
        GenericRemoveLock* lock = &device_->removeLock;
        int held = 0;
        int stranger = 0;
        EXPECT_EQ(GenericAcquireRemoveLock(lock, &held), STATUS_SUCCESS);
        GenericReleaseRemoveLock(lock, &stranger);
        *violations = wdmverifier::TakeViolations();
        InterlockedIncrement(&lock->usage);  // undo the stray release
        GenericReleaseRemoveLock(lock, &held);
        return "remove lock " + Address(lock) + " released for tag " + Address(&stranger) +
               " without a matching acquire";
    }

    std::string HeldAtEndOfTest(std::vector<std::string>* violations) {
        AddAndStart();
        GenericRemoveLock* lock = &device_->removeLock;
        int forgotten = 0;
        EXPECT_EQ(GenericAcquireRemoveLock(lock, &forgotten), STATUS_SUCCESS);
        *violations = wdmverifier::CheckEndOfTest();
        InterlockedDecrement(&lock->usage);  // the hold the holder forgot
        return "remove lock " + Address(lock) + " still held by tag " + Address(&forgotten) +
               " at the end of the test";
    }

    // A device deleted while a hold is outstanding: named when its driver unloads.
    std::string HeldAtUnload(std::vector<std::string>* violations) {
        PDRIVER_OBJECT driver = wdmhost::LoadDriver("removelockleak", EmptyEntry);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, sizeof(GenericRemoveLock), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &device),
                  STATUS_SUCCESS);
        auto* lock = static_cast<PGENERIC_REMOVE_LOCK>(device->DeviceExtension);
        GenericInitializeRemoveLock(lock, 0, 0, 0);
        int leaked = 0;
        EXPECT_EQ(GenericAcquireRemoveLock(lock, &leaked), STATUS_SUCCESS);
        std::string expected = "remove lock " + Address(lock) + " still held by tag " +
                               Address(&leaked) +
                               " at the unload of driver \\Driver\\removelockleak";
        IoDeleteDevice(device);
        wdmhost::UnloadDriver(driver);
        *violations = wdmverifier::TakeViolations();
        return expected;
    }

    // Removal waits for a read that start I/O holds the lock for; past the limit the
    // verifier names the read instead of the removal hanging silently.
    std::string RemovalWaitOutlastsLimit(std::vector<std::string>* violations) {
        AddAndStart();
        wdmverifier::SetRemovalWaitLimit(std::chrono::milliseconds(100));
        PFILE_OBJECT file = Open();
        auto* inProgress = Read(file);
        EXPECT_EQ(StartedCount(), 1u);
        PIRP read = device_->started.at(0);
        GenericRemoveLock* lock = &device_->removeLock;
        std::thread remover([&] { EXPECT_EQ(wdmhost::RemoveDevice(pdo_), STATUS_SUCCESS); });
        EXPECT_TRUE(Eventually([&] {
            std::vector<std::string> taken = wdmverifier::TakeViolations();
            violations->insert(violations->end(), taken.begin(), taken.end());
            return !violations->empty();
        }));
        testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 0);
        remover.join();
        device_ = nullptr;
        EXPECT_EQ(Wait(inProgress), STATUS_SUCCESS);
        Close(file);
        wdmverifier::SetRemovalWaitLimit(std::chrono::seconds(5));
        return "remove lock " + Address(lock) +
               ": the removal wait has lasted over 100 ms with holds outstanding: tag IRP " +
               Address(read);
    }
};

struct RuleCase {
    const char* name;
    RemoveLockRules::Scenario breakRule;
    const char* alsoNamed;  // more of the message: the request behind the tag
};

class RemoveLockRule : public RemoveLockRules, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RemoveLockRule, IsReportedNamingLockTagAndRule) {
    std::vector<std::string> violations;
    std::string expected = GetParam().breakRule(*this, &violations);
    EXPECT_THAT(violations,
                ElementsAre(AllOf(HasSubstr(expected), HasSubstr(GetParam().alsoNamed))));
}

INSTANTIATE_TEST_SUITE_P(
    Verifier, RemoveLockRule,
    ::testing::Values(
        RuleCase{"ReleaseWithoutAcquire", &RemoveLockRules::ReleaseWithoutAcquire, ""},
        RuleCase{"HeldAtEndOfTest", &RemoveLockRules::HeldAtEndOfTest, "(never released)"},
        RuleCase{"HeldAtUnload", &RemoveLockRules::HeldAtUnload, "(never released)"},
        RuleCase{"RemovalWaitOutlastsLimit", &RemoveLockRules::RemovalWaitOutlastsLimit,
                 "IRP_MJ_READ"}),
    [](const ::testing::TestParamInfo<RuleCase>& param) { return std::string(param.param.name); });

// Requests that each take and give back the lock, a held control request, and the removal:
// nothing to report at the end.
TEST_F(DriverTest, BalancedRemoveLockUseReportsNothing) {
    testdriver::gConfig.autoComplete = true;
    testdriver::gConfig.options = GENERIC_OPTION_HELD_REQUESTS;
    AddAndStart();
    PFILE_OBJECT file = Open();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Wait(Read(file)), STATUS_SUCCESS);
    int tag = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(GenericAcquireRemoveLock(&device_->removeLock, &tag), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) GenericReleaseRemoveLock(&device_->removeLock, &tag);
    Remove();
    EXPECT_THAT(wdmverifier::CheckEndOfTest(), IsEmpty());
}

}  // namespace
}  // namespace corekit_test
