// Power management through a small driver built on corekit: the device and system paths of
// the state machine, wake-up, context save and restore, idle detection and the power
// control requests.
#include "driver_fixture.h"

#include <cstring>

using ::testing::ElementsAre;

namespace corekit_test {
namespace {

using testdriver::gConfig;

// Drives a small driver through device and system power changes and checks what the library did at
// three points: its own state (devpower, syspower, StalledForPower), the stall count of queue 0,
// and the log of power requests that reached the bus. A typical test starts the device with
// AddAndStart, sends a power request through wdmhost, and then looks at these together, since a
// correct power state with a queue left stalled would still hang later reads. Driver options go
// into gConfig before AddAndStart. Where a request has to wait for a read, it runs on its own
// thread and the test finishes the read. Parameterized classes repeat the checks for cancelled
// sleeps and for devices with wake capabilities.
class PowerTest : public DriverTest {
  protected:
    // The returned argument receives the byte count of the reply: 12 after a successful read of
    // the settings, 0 after setting them.
    NTSTATUS Control(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out,
                     ULONG outLength, ULONG_PTR* returned) {
        return wdmhost::DeviceIoControl(file, code, in, inLength, out, outLength, returned);
    }
};

// Going down, the request stalls the queue, waits for the running read, and only then goes to the
// bus. Going up, the queue restarts after the device is back in D0, so the held read starts by
// itself.
TEST_F(PowerTest, PowerDownWaitsForTheReadInProgressAndHoldsNewReadsUntilD0) {
    AddAndStart();
    PFILE_OBJECT file = Open();
    auto* first = Read(file);
    ASSERT_EQ(StartedCount(), 1u);
    // Written by the power thread and read after join, so it needs no lock.
    NTSTATUS status = STATUS_PENDING;
    // Needs its own thread: the call does not come back until the read below is finished, and the
    // test has to finish it.
    std::thread power([&] { status = wdmhost::SetDevicePower(pdo_, PowerDeviceD3); });
    EXPECT_TRUE(Eventually([&] {
        // the power request stalled the queue and waits for the read
        return __atomic_load_n(&device_->queues[0].stallcount, __ATOMIC_SEQ_CST) == 1;
    }));
    // The stall count shows that the request has arrived, not that it is waiting. The pause gives
    // a request that fails to wait enough time to show up in the bus log.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Still waiting for the read (queues draining): nothing has reached the bus.
    EXPECT_TRUE(wdmhost::BusPowerLog(pdo_).empty());
    // Ending the read is what lets the power request continue; joining before this would block for
    // good.
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 16);
    power.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Wait(first), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD3);
    EXPECT_EQ(wdmhost::ReportedDevicePower(pdo_), PowerDeviceD3);

    // The device is in D3 with the queue stalled, so this read is accepted but the started count
    // stays at 1 until D0.
    auto* second = Read(file);
    EXPECT_EQ(StartedCount(), 1u);
    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(StartedCount(), 2u);
    EXPECT_FALSE(pgx_->StalledForPower);
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 16);
    EXPECT_EQ(Wait(second), STATUS_SUCCESS);
    // The number in a log entry is the value of the power state enumeration, where PowerDeviceD0
    // is 1 and PowerDeviceD3 is 4.
    EXPECT_THAT(wdmhost::BusPowerLog(pdo_), ElementsAre("D set 4", "D set 1"));
}

// A D0 request without a change of state still takes the full path, so the stall it makes has to
// be matched by a restart: the count ends at 0.
TEST_F(PowerTest, D0WhileInD0StallsPassesDownAndRestarts) {
    AddAndStart();
    // Taken after the start, so that the comparison at the end covers just what the power request
    // allocated and freed.
    auto pool = wdmhost::PoolInUse(wdmhost::PoolTag("Wdm ")).blocks;
    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_THAT(wdmhost::BusPowerLog(pdo_), ElementsAre("D set 1"));
    EXPECT_EQ(device_->queues[0].stallcount, 0);
    EXPECT_FALSE(pgx_->StalledForPower);
    EXPECT_EQ(wdmhost::PoolInUse(wdmhost::PoolTag("Wdm ")).blocks, pool);  // context freed
}

// One system request leads to a device request as well, and their order on the bus differs between
// going to sleep and waking. PowerSystemSleeping2 has the value 3 and PowerSystemWorking the value
// 1, which gives "S set 3" and "S set 1".
TEST_F(PowerTest, SystemSleepPowersTheDeviceDownFirstAndWakePowersItUpAfter) {
    AddAndStart();
    EXPECT_EQ(wdmhost::SetSystemPower(pdo_, PowerSystemSleeping2), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->syspower, PowerSystemSleeping2);
    // Sleeping 2 maps to D2, but without wake the floor is D3: the less powered wins.
    EXPECT_EQ(pgx_->devpower, PowerDeviceD3);
    EXPECT_EQ(wdmhost::SetSystemPower(pdo_, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->syspower, PowerSystemWorking);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD0);
    // Down: the device request before the system request; up: the other way round, and
    // the system request completed only after the device request.
    EXPECT_THAT(wdmhost::BusPowerLog(pdo_),
                ElementsAre("D set 4", "S set 3", "S set 1", "D set 1"));
    // The stall made for the sleep was undone exactly once by the wake-up.
    EXPECT_EQ(device_->queues[0].stallcount, 0);
}

TEST_F(PowerTest, SleepingState3WithWakeDisabledRequestsD3) {
    AddAndStart();
    PFILE_OBJECT file = Open();
    EXPECT_EQ(wdmhost::SetSystemPower(pdo_, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->syspower, PowerSystemSleeping3);
    EXPECT_THAT(wdmhost::BusPowerLog(pdo_), ElementsAre("D set 4", "S set 4"));
    // Sent while the system sleeps: the read waits in the stalled queue and is started by the
    // return to the working state, with no further call from the test.
    auto* read = Read(file);
    EXPECT_EQ(StartedCount(), 0u);
    EXPECT_EQ(wdmhost::SetSystemPower(pdo_, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(StartedCount(), 1u);
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 0);
    EXPECT_EQ(Wait(read), STATUS_SUCCESS);
}

// Covers both answers of the driver's query routine. A refusal must leave no trace in the queue,
// while a grant promises that the device can go down, so the queue stays closed until the
// announced request has come and the device is up again.
TEST_F(PowerTest, QueryPowerRoutineVetoesAndAGrantedQueryKeepsTheQueuesStalled) {
    gConfig.queryPowerRoutine = true;
    gConfig.queryPowerAnswer = FALSE;
    AddAndStart();
    // The routine's FALSE becomes STATUS_UNSUCCESSFUL for the sender of the query.
    EXPECT_EQ(wdmhost::QueryDevicePower(pdo_, PowerDeviceD3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(device_->queues[0].stallcount, 0);
    EXPECT_FALSE(pgx_->StalledForPower);
    gConfig.queryPowerAnswer = TRUE;
    EXPECT_EQ(wdmhost::QueryDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(device_->queues[0].stallcount, 1);
    EXPECT_TRUE(pgx_->StalledForPower);
    // The set request follows a query that already stalled the queue. The count goes from 1 back
    // to 0 over the D3 and D0 pair, so the stall of the query and the power-down do not add up to
    // one that remains.
    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(device_->queues[0].stallcount, 0);
    // Both queries reached the routine, as D0 (1) to D3 (4); the set requests did not call it.
    EXPECT_THAT(device_->powerCalls, ElementsAre("query 1->4", "query 1->4"));
}

// A sleep that is granted and then cancelled: the granted query stalls the queues for the
// power-down, the D0 that cancels it (the device never left D0) must start them again.
struct CancelledSleep {
    // Becomes part of the test name, so it may hold only characters that googletest accepts there.
    const char* name;
    UCHAR wdmMinor;  // 0: Windows 98, where a device already in its target gets no request
    // Plain function pointers are enough, because the lambdas in the rows capture nothing.
    NTSTATUS (*query)(PDEVICE_OBJECT);
    NTSTATUS (*cancel)(PDEVICE_OBJECT);
};

class CancelledSleepTest : public PowerTest,
                           public ::testing::WithParamInterface<CancelledSleep> {};

// After the query the queue is stalled for a power-down that never comes. The cancelling request
// finds the device in D0 already, so the restart cannot depend on a real change of device state.
TEST_P(CancelledSleepTest, RestartsTheQueuesSoANewReadStarts) {
    // Set before the device is added, so that the start and the later power requests run under the
    // same version.
    wdmhost::SetWdmVersion(1, GetParam().wdmMinor);
    AddAndStart();
    PFILE_OBJECT file = Open();
    EXPECT_EQ(GetParam().query(pdo_), STATUS_SUCCESS);
    EXPECT_TRUE(pgx_->StalledForPower);  // held for the announced power-down
    EXPECT_EQ(GetParam().cancel(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD0);
    EXPECT_EQ(device_->queues[0].stallcount, 0);
    EXPECT_FALSE(pgx_->StalledForPower);
    // The counters above could be right while the queue is still stuck, so a real read is the
    // final proof.
    auto* read = Read(file);
    EXPECT_EQ(StartedCount(), 1u);
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 16);
    EXPECT_EQ(Wait(read), STATUS_SUCCESS);
}

// The rows reach the same stalled state in different ways: by a device query, by a system query,
// and by a system query under the version where, with the device still in D0, the cancel leads to
// no device request that could restart the queue.
INSTANTIATE_TEST_SUITE_P(
    Power, CancelledSleepTest,
    ::testing::Values(
        CancelledSleep{
            "DeviceQueryD3ThenD0", 0x20,
            [](PDEVICE_OBJECT pdo) { return wdmhost::QueryDevicePower(pdo, PowerDeviceD3); },
            [](PDEVICE_OBJECT pdo) { return wdmhost::SetDevicePower(pdo, PowerDeviceD0); }},
        CancelledSleep{
            "SystemQueryS3ThenWorking", 0x20,
            [](PDEVICE_OBJECT pdo) { return wdmhost::QuerySystemPower(pdo, PowerSystemSleeping3); },
            [](PDEVICE_OBJECT pdo) { return wdmhost::SetSystemPower(pdo, PowerSystemWorking); }},
        CancelledSleep{
            "SystemQueryS3ThenWorkingOnWindows98", 0,
            [](PDEVICE_OBJECT pdo) { return wdmhost::QuerySystemPower(pdo, PowerSystemSleeping3); },
            [](PDEVICE_OBJECT pdo) { return wdmhost::SetSystemPower(pdo, PowerSystemWorking); }}),
    [](const auto& row) { return std::string(row.param.name); });

// The power sequence counts how often the device really entered a state. The library records it on
// the way down and compares it on the way up: with 5 and 5 the context survived and no restore is
// needed, with 5 and 6 it was lost and the restore routine runs.
TEST_F(PowerTest, ContextIsRestoredOnlyWhenThePowerSequenceShowsItWasLost) {
    gConfig.contextRoutines = true;
    gConfig.perfBoundary = PowerDeviceD3;
    AddAndStart();
    // The three numbers are the counts for D1, D2 and D3; the test uses the last.
    wdmhost::SetPowerSequence(pdo_, {0, 0, 5});
    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->oldseq.SequenceD3, 5u);
    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_THAT(device_->powerCalls, ElementsAre("save 1->4"));  // counter unchanged
    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
    // Must come between the two requests: after the old count was recorded at power-down and
    // before it is compared at power-up.
    wdmhost::SetPowerSequence(pdo_, {0, 0, 6});
    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_THAT(device_->powerCalls, ElementsAre("save 1->4", "save 1->4", "restore 4->1"));
    EXPECT_EQ(device_->queues[0].stallcount, 0);
}

// No boundary is configured and no sequence is set up, so nothing can show that the context
// survived, and it is restored after D3.
TEST_F(PowerTest, WithoutABoundaryEveryPowerUpFromD3Restores) {
    gConfig.contextRoutines = true;
    AddAndStart();
    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_THAT(device_->powerCalls, ElementsAre("save 1->4", "restore 4->1"));
}

// Follows the settings through their whole path: from the request to the registry value, to the
// idle detection registered with the system, and back out through the read request.
TEST_F(PowerTest, PowerSettingsRequests) {
    gConfig.options = GENERIC_OPTION_IDLE_DETECTION;
    AddAndStart();
    PFILE_OBJECT file = Open();
    PowerSettingsInfo info;
    // Fills the structure with a nonzero pattern, so that the zeros expected below must have been
    // written by the request.
    std::memset(&info, 0xEE, sizeof info);
    ULONG_PTR n = 0;
    // No stored settings: zeros for the times, success.
    EXPECT_EQ(Control(file, IOCTL_GENERIC_GET_POWER_SETTINGS, nullptr, 0, &info, 12, &n),
              STATUS_SUCCESS);
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(info.ConservationIdleTime, 0u);
    EXPECT_EQ(info.PerformanceIdleTime, 0u);
    EXPECT_EQ(info.WakeEnabled, 0);
    EXPECT_EQ(info.CanWake, 0);
    EXPECT_EQ(info.IdleDetection, 1);
    EXPECT_EQ(info.PoweredDown, 0);
    // The structure is 12 bytes, two 32-bit times and four one-byte flags; a buffer one byte short
    // is refused.
    EXPECT_EQ(Control(file, IOCTL_GENERIC_GET_POWER_SETTINGS, nullptr, 0, &info, 11, &n),
              STATUS_INVALID_PARAMETER);

    PowerSettingsInfo set{30, 90, 0, 0, 0, 0};
    EXPECT_EQ(Control(file, IOCTL_GENERIC_SET_POWER_SETTINGS, &set, 12, nullptr, 0, &n),
              STATUS_SUCCESS);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Control(file, IOCTL_GENERIC_SET_POWER_SETTINGS, &set, 11, nullptr, 0, &n),
              STATUS_INVALID_PARAMETER);
    ULONG type = 0;
    std::vector<std::uint8_t> stored;
    ASSERT_TRUE(wdmhost::GetDeviceRegistryValue(pdo_, u"PowerSettings", &type, &stored));
    EXPECT_EQ(type, ULONG(REG_BINARY));
    // Only the two times are stored, as little-endian 32-bit numbers: 30 and then 90, eight bytes
    // together. The flags of the structure are not part of the value.
    EXPECT_THAT(stored, ElementsAre(30, 0, 0, 0, 90, 0, 0, 0));
    auto idle = wdmhost::IdleDetection(pdo_);
    EXPECT_TRUE(idle.registered);
    EXPECT_EQ(idle.conservationSeconds, 30u);
    EXPECT_EQ(idle.state, PowerDeviceD3);
    EXPECT_EQ(Control(file, IOCTL_GENERIC_GET_POWER_SETTINGS, nullptr, 0, &info, 12, &n),
              STATUS_SUCCESS);
    EXPECT_EQ(info.ConservationIdleTime, 30u);
    EXPECT_EQ(info.PerformanceIdleTime, 90u);

    // Powers the device down without waiting for the idle time. The handle stays usable, and the
    // next read of the settings reports the device as powered down.
    EXPECT_EQ(Control(file, IOCTL_GENERIC_IDLE_NOW, nullptr, 0, nullptr, 0, &n), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD3);
    EXPECT_EQ(Control(file, IOCTL_GENERIC_GET_POWER_SETTINGS, nullptr, 0, &info, 12, &n),
              STATUS_SUCCESS);
    EXPECT_EQ(info.PoweredDown, 1);
    // Setting the values wakes the device first.
    EXPECT_EQ(Control(file, IOCTL_GENERIC_SET_POWER_SETTINGS, &set, 12, nullptr, 0, &n),
              STATUS_SUCCESS);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD0);
    // A control code that is not one of the power requests is refused.
    EXPECT_EQ(Control(file, CTL_CODE(0x22, 0xFF3, METHOD_BUFFERED, 0), nullptr, 0, nullptr, 0, &n),
              STATUS_INVALID_DEVICE_REQUEST);
}

// The stored value holds 10 and 20 seconds, and the first of them is the one registered at the
// start.
TEST_F(PowerTest, StoredSettingsApplyAtStartAndIdleTimePowersTheDeviceDown) {
    gConfig.options = GENERIC_OPTION_IDLE_DETECTION;
    wdmhost::SetDeviceRegistryValue(pdo_, u"PowerSettings", REG_BINARY, {10, 0, 0, 0, 20, 0, 0, 0});
    AddAndStart();
    EXPECT_EQ(wdmhost::IdleDetection(pdo_).conservationSeconds, 10u);
    wdmhost::AdvanceIdleTime(6);
    // Restarts the idle count. Without it the device would have been idle for 6 + 6 = 12 seconds
    // after the next step, more than the limit of 10; with it the count is 6 there, and 12 one
    // step later, when the device goes down.
    GenericMarkDeviceBusy(pgx_);
    wdmhost::AdvanceIdleTime(6);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD0);
    wdmhost::AdvanceIdleTime(6);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD3);
    // The state is checked right after the call, so with TRUE the power-up must be complete when
    // it returns.
    EXPECT_EQ(GenericWakeupFromIdle(pgx_, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD0);
}

// Seven bytes cannot hold two 32-bit times. The value is ignored as a whole, although its first
// four bytes are complete, and no idle detection is registered.
TEST_F(PowerTest, ShortStoredSettingsAreNotApplied) {
    gConfig.options = GENERIC_OPTION_IDLE_DETECTION;
    wdmhost::SetDeviceRegistryValue(pdo_, u"PowerSettings", REG_BINARY, {10, 0, 0, 0, 20, 0, 0});
    AddAndStart();
    EXPECT_FALSE(wdmhost::IdleDetection(pdo_).registered);
}

// After a granted stop query the device is neither working nor stopped, so the idle request is
// refused. Cancelling the stop returns it to the working state, and the same request succeeds.
TEST_F(PowerTest, IdleRequestsOnlyInTheWorkingOrStoppedState) {
    AddAndStart();
    EXPECT_EQ(wdmhost::QueryStopDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(GenericIdleDevice(pgx_, PowerDeviceD3, TRUE), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(wdmhost::CancelStopDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(GenericIdleDevice(pgx_, PowerDeviceD3, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD3);
}

// A device that can wake the system from sleeping state `systemWake` out of D2.
class WakeTest : public PowerTest, public ::testing::WithParamInterface<SYSTEM_POWER_STATE> {
  protected:
    // The capabilities are changed in the constructor because they have to be in place before the
    // test body adds the device.
    WakeTest() {
        capabilities_.SystemWake = GetParam();
        capabilities_.DeviceWake = PowerDeviceD2;
    }
    // Returns with the wait-wake IRP pending at the bus, which the tests rely on as their starting
    // point. It returns void because the ASSERT macros require that.
    void EnableWake() {
        ASSERT_EQ(GenericWakeupControl(pgx_, EnableWakeup), STATUS_SUCCESS);
        ASSERT_TRUE(wdmhost::WaitWakePending(pdo_));
    }
};

// With SystemWake at sleeping state 2, a query for state 3 is already too deep for the system.
// With SystemWake at state 3 it passes that check, but state 3 maps to D3, and the device can wake
// only from D2. Both rows therefore refuse it.
TEST_P(WakeTest, QueriesDeeperThanTheWakeCapabilitiesAreRefused) {
    AddAndStart();
    EnableWake();
    // Sleeping state 4 maps to D3, deeper than the device can wake from.
    EXPECT_EQ(wdmhost::QuerySystemPower(pdo_, PowerSystemSleeping3), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(wdmhost::QueryDevicePower(pdo_, PowerDeviceD3), STATUS_INVALID_DEVICE_STATE);
    // The refused queries left no stall behind.
    EXPECT_EQ(device_->queues[0].stallcount, 0);
    if (GetParam() >= PowerSystemSleeping3) {
        // Allowed at the system level: the device goes to the less powered of D3 and D2.
        EXPECT_EQ(wdmhost::SetSystemPower(pdo_, PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(pgx_->devpower, PowerDeviceD3);
        EXPECT_EQ(wdmhost::SetSystemPower(pdo_, PowerSystemWorking), STATUS_SUCCESS);
    }
    // Sleeping state 2 maps to D2, which the device can wake from.
    EXPECT_EQ(wdmhost::QuerySystemPower(pdo_, PowerSystemSleeping1), STATUS_SUCCESS);
    EXPECT_EQ(wdmhost::SetSystemPower(pdo_, PowerSystemSleeping1), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD2);
    EXPECT_EQ(wdmhost::SetSystemPower(pdo_, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD0);
    EXPECT_EQ(device_->queues[0].stallcount, 0);
}

TEST_P(WakeTest, WakeSignalPowersUpAndArmsAgain) {
    AddAndStart();
    EnableWake();
    // D2 is the deepest state that this device can wake from, so a wake signal can still arrive.
    EXPECT_EQ(GenericIdleDevice(pgx_, PowerDeviceD2, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(wdmhost::SignalWake(pdo_));
    // The power-up runs on after SignalWake has returned, so the state is polled.
    EXPECT_TRUE(Eventually([&] { return pgx_->devpower == PowerDeviceD0; }));
    EXPECT_TRUE(wdmhost::WaitWakePending(pdo_));
    // The wake signal used up the first IRP and the library sent a second one; disabling wake-up
    // has to end that one too and leave none outstanding.
    EXPECT_EQ(GenericWakeupControl(pgx_, DisableWakeup), STATUS_SUCCESS);
    EXPECT_FALSE(wdmhost::WaitWakePending(pdo_));
    EXPECT_EQ(pgx_->wwoutstanding, 0);
}

// The bus thread and the cancel both try to end the same IRP. Many rounds give either side a
// chance to win; the result must be the same in both cases.
TEST_P(WakeTest, CancelRacingTheBusCompletionEndsTheWaitWakeIrpOnce) {
    AddAndStart();
    EnableWake();
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(wdmhost::WaitWakePending(pdo_));
        std::uint64_t before = wdmhost::PowerIrpsStarted();
        // A failure status ends the IRP without a wake-up, which would power the device up and arm
        // again.
        std::thread bus([&] { wdmhost::SignalWake(pdo_, STATUS_UNSUCCESSFUL); });
        GenericWakeupControl(pgx_, CancelWaitWake);
        bus.join();
        ASSERT_TRUE(Eventually(
            [&] { return __atomic_load_n(&pgx_->wwoutstanding, __ATOMIC_SEQ_CST) == 0; }));
        // Whoever ended the IRP started the next power IRP, exactly once.
        ASSERT_EQ(wdmhost::PowerIrpsStarted() - before, 1u);
        ASSERT_EQ(pgx_->WaitWakeIrp, nullptr);
        // Sends a new wait-wake IRP, which the next round requires to be pending.
        ASSERT_EQ(GenericWakeupControl(pgx_, ManageWaitWake), STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(SystemWake, WakeTest,
                         ::testing::Values(PowerSystemSleeping2, PowerSystemSleeping3),
                         [](const auto& param) {
                             // The enumeration value is one above the number in the name:
                             // PowerSystemSleeping2 is 3, which gives "FromSleeping2".
                             return std::string("FromSleeping") + std::to_string(param.param - 1);
                         });

// The plain fixture leaves the wake capabilities unset, so enabling is refused and no wait-wake
// IRP is sent.
TEST_F(PowerTest, WakeControlNeedsWakeCapabilities) {
    AddAndStart();
    EXPECT_EQ(GenericWakeupControl(pgx_, EnableWakeup), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_FALSE(wdmhost::WaitWakePending(pdo_));
}

}  // namespace
}  // namespace corekit_test

namespace corekit_test {
namespace {

TEST_F(PowerTest, OnWindows98PowerCallsAbovePassiveGoThroughAWorkItem) {
    wdmhost::SetWdmVersion(1, 0);
    AddAndStart();
    PFILE_OBJECT file = Open();
    auto* read = Read(file);
    NTSTATUS status = STATUS_PENDING;
    std::thread power([&] { status = wdmhost::SetDevicePower(pdo_, PowerDeviceD3); });
    EXPECT_TRUE(Eventually([&] {
        // the power request stalled the queue and waits for the read
        return __atomic_load_n(&device_->queues[0].stallcount, __ATOMIC_SEQ_CST) == 1;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The read ends at DISPATCH_LEVEL, as in a completion routine: the power request goes on
    // from there and must reach the bus at PASSIVE_LEVEL.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 0);
    // Back to the old level before join, because a thread must not block at DISPATCH_LEVEL.
    KeLowerIrql(old);
    power.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Wait(read), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD3);
    // A system sleep whose device state the device is already in sends no device request.
    EXPECT_EQ(wdmhost::SetSystemPower(pdo_, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_THAT(wdmhost::BusPowerLog(pdo_), ElementsAre("D set 4", "S set 4"));
    EXPECT_EQ(wdmhost::SetSystemPower(pdo_, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD0);
}

// Even a refused power IRP has to let the system start the next one; otherwise later power
// requests to the device would be held back.
TEST_F(PowerTest, PowerRequestAfterRemovalBeganIsRefusedAndTheNextOneStarted) {
    AddAndStart();
    GenericRemoveLock* lock = &device_->removeLock;
    // The test holds its own reference while the flag is set, and gives it back after the flag is
    // cleared.
    ASSERT_EQ(GenericAcquireRemoveLock(lock, nullptr), STATUS_SUCCESS);
    // Setting the flag by hand puts the lock into the state of a removal in progress without
    // removing the device.
    __atomic_store_n(&lock->removing, BOOLEAN(TRUE), __ATOMIC_SEQ_CST);
    std::uint64_t before = wdmhost::PowerIrpsStarted();
    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD3), STATUS_DELETE_PENDING);
    EXPECT_EQ(wdmhost::PowerIrpsStarted() - before, 1u);
    __atomic_store_n(&lock->removing, BOOLEAN(FALSE), __ATOMIC_SEQ_CST);
    GenericReleaseRemoveLock(lock, nullptr);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD0);
}

}  // namespace
}  // namespace corekit_test

namespace corekit_test {
namespace {

TEST_F(PowerTest, NoMemoryForAPowerContextFailsTheRequest) {
    AddAndStart();
    // Armed after the start, so the failure hits the context of the power request and not an
    // allocation made earlier.
    wdmhost::FailPoolAllocations(1, wdmhost::PoolTag("Wdm "));
    std::uint64_t before = wdmhost::PowerIrpsStarted();
    EXPECT_EQ(wdmhost::SetDevicePower(pdo_, PowerDeviceD3), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(wdmhost::PowerIrpsStarted() - before, 1u);
    EXPECT_EQ(pgx_->devpower, PowerDeviceD0);
    EXPECT_EQ(device_->queues[0].stallcount, 0);
    // The request failed before anything was sent down, and the next power IRP was still started,
    // as the count above shows.
    EXPECT_TRUE(wdmhost::BusPowerLog(pdo_).empty());
}

}  // namespace
}  // namespace corekit_test
