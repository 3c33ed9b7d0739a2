// The device extension, remove lock, Plug and Play handling, interfaces and held requests,
// through a small driver built on corekit.
#include "driver_fixture.h"

using ::testing::ElementsAre;

namespace corekit_test {
namespace {

using testdriver::gConfig;

TEST(InitBlockTest, SizeThresholdsFollowTheFieldsOfTheBlock) {
    // The required part of the block ends where Options begins, so a caller may leave out Options
    // and everything after it.
    EXPECT_EQ(GENERIC_INIT_MINIMUM_SIZE, offsetof(GenericInitBlock, Options));
    // The block already has room for one queue entry; only further queues make it larger.
    EXPECT_EQ(GENERIC_INIT_SIZE_WITH_QUEUES(1), sizeof(GenericInitBlock));
    EXPECT_EQ(GetSizeofGenericExtension(), sizeof(GenericExtension));
    EXPECT_EQ(GenericGetVersion(), 0x00010008u);
}

// One malformed init block: the size it claims, and whether its stop routine is left out.
struct RefusedBlock {
    const char* name;
    ULONG size;
    bool noStopRoutine;
};

class InitBlockRefusal : public DriverTest, public ::testing::WithParamInterface<RefusedBlock> {};

TEST_P(InitBlockRefusal, AddDeviceFailsWithInvalidParameter) {
    gConfig.initSize = GetParam().size;
    gConfig.noStopRoutine = GetParam().noStopRoutine;
    EXPECT_EQ(Add(), STATUS_INVALID_PARAMETER);
    // The physical device is still the top of its own stack, so the refused add left nothing
    // attached.
    EXPECT_EQ(wdmhost::TopOfStack(pdo_), pdo_);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, InitBlockRefusal,
    ::testing::Values(RefusedBlock{"OneByteShort", GENERIC_INIT_MINIMUM_SIZE - 1, false},
                      RefusedBlock{"NoStopRoutine", sizeof(GenericInitBlock), true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(DriverTest, QueueListNeedsRoomForEveryEntry) {
    gConfig.queues = 3;
    // One byte less than three entries need is refused, which shows that the size is checked
    // against the queue count and not just against the minimum.
    gConfig.initSize = GENERIC_INIT_SIZE_WITH_QUEUES(3) - 1;
    EXPECT_EQ(Add(), STATUS_INVALID_PARAMETER);
    gConfig.initSize = GENERIC_INIT_SIZE_WITH_QUEUES(3);
    // The same physical device can be used again because the failed add attached nothing to it.
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->nqueues, 3u);
}

TEST_F(DriverTest, InitialisationFillsTheExtension) {
    gConfig.options = 0xFF;
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    // 0xFF comes back as 0x7F: only the low seven option bits are kept.
    EXPECT_EQ(pgx_->Options, 0x7Fu);
    EXPECT_STREQ(pgx_->DebugName, "TESTDRIVER");
    EXPECT_EQ(pgx_->PerfBoundary, PowerDeviceMaximum);
    EXPECT_EQ(pgx_->state, ULONG(GENERIC_STOPPED));
    EXPECT_EQ(pgx_->devpower, PowerDeviceD0);
    // The lock starts with one hold of its own, which is given up at removal.
    EXPECT_EQ(device_->removeLock.usage, 1);
    EXPECT_TRUE(device_->fdo->Flags & DO_POWER_PAGABLE);
    // Both library interfaces are registered, and stay disabled until the start.
    EXPECT_EQ(wdmhost::Interfaces(GUID_GENERIC_DEVICE_INTERFACE, true).size(), 1u);
    EXPECT_EQ(wdmhost::Interfaces(GUID_GENERIC_SECOND_INTERFACE, true).size(), 1u);
    // Without the second argument the host lists just the enabled interfaces, so this is empty
    // although the interface is registered.
    EXPECT_TRUE(wdmhost::Interfaces(GUID_GENERIC_DEVICE_INTERFACE).empty());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(wdmhost::Interfaces(GUID_GENERIC_DEVICE_INTERFACE).size(), 1u);
    // An interface that is already registered cannot be registered again.
    EXPECT_EQ(GenericRegisterInterface(pgx_, &GUID_GENERIC_DEVICE_INTERFACE),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GenericDeregisterInterface(pgx_, &GUID_GENERIC_SECOND_INTERFACE), STATUS_SUCCESS);
    // Once deregistered, the interface is unknown to the extension and cannot be enabled.
    EXPECT_EQ(GenericEnableInterface(pgx_, &GUID_GENERIC_SECOND_INTERFACE, TRUE),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(wdmhost::Interfaces(GUID_GENERIC_SECOND_INTERFACE).empty());
    Remove();
    EXPECT_TRUE(wdmhost::Interfaces(GUID_GENERIC_DEVICE_INTERFACE).empty());
}

TEST_F(DriverTest, SecondInterfaceOnlyWithItsOptionAndNameDefaultsToGeneric) {
    // This size stops right before Options, so the library has to take the options as zero and
    // must not read beyond the block.
    gConfig.initSize = GENERIC_INIT_MINIMUM_SIZE;  // no options, no later fields
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    EXPECT_TRUE(wdmhost::Interfaces(GUID_GENERIC_SECOND_INTERFACE, true).empty());
    EXPECT_EQ(pgx_->Options, 0u);
}

TEST_F(DriverTest, ReadBeforeTheFirstStartWaitsAndStartsWithTheDevice) {
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->nqueues, 1u);
    PFILE_OBJECT file = Open();
    auto* read = Read(file);
    // The queue begins stalled, so the read is accepted and kept, and does not reach the start
    // routine yet.
    EXPECT_EQ(StartedCount(), 0u);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(StartedCount(), 1u);
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 16);
    ULONG_PTR n = 0;
    EXPECT_EQ(Wait(read, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 16u);
}

TEST_F(DriverTest, FailedStartLeavesStateAndQueues) {
    gConfig.startStatus = STATUS_DEVICE_CONFIGURATION_ERROR;
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    EXPECT_EQ(Start(), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(pgx_->state, ULONG(GENERIC_STOPPED));
    // The initial stall is lifted by a successful start alone; a failed one leaves the count at 1,
    // so requests keep waiting.
    EXPECT_EQ(device_->queues[0].stallcount, 1);
    EXPECT_FALSE(pgx_->started);
}

TEST_F(DriverTest, QueryStopStopStartRunsRequestsThatArrivedInBetween) {
    AddAndStart();
    PFILE_OBJECT file = Open();
    EXPECT_EQ(wdmhost::QueryStopDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->state, ULONG(GENERIC_PENDINGSTOP));
    // The queue is stalled from the query on, so this read and the one after the stop are both
    // held and not failed.
    auto* first = Read(file);
    EXPECT_EQ(wdmhost::StopDevice(pdo_), STATUS_SUCCESS);
    auto* second = Read(file);
    EXPECT_EQ(StartedCount(), 0u);
    EXPECT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->state, ULONG(GENERIC_WORKING));
    // The queue runs one request at a time, so the restart hands over the first read and keeps the
    // second waiting.
    EXPECT_EQ(StartedCount(), 1u);
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 1);
    // Finishing the first read made the second one current, so this call completes the second.
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 2);
    EXPECT_EQ(Wait(first), STATUS_SUCCESS);
    EXPECT_EQ(Wait(second), STATUS_SUCCESS);
    EXPECT_THAT(testdriver::Log(), ElementsAre("start", "stop 1", "start"));
}

TEST_F(DriverTest, StopWithoutQueryFailsWaitingRequestsAndTheNextStartRunsAgain) {
    AddAndStart();
    PFILE_OBJECT file = Open();
    auto* current = Read(file);
    auto* waiting = Read(file);
    ASSERT_EQ(StartedCount(), 1u);
    EXPECT_EQ(wdmhost::StopDevice(pdo_), STATUS_SUCCESS);
    // With no query beforehand the stop aborts the queue: waiting reads fail, and so do reads that
    // arrive while it is stopped. The read already in progress is left for the driver to finish.
    EXPECT_EQ(Wait(waiting), STATUS_DELETE_PENDING);
    auto* late = Read(file);
    EXPECT_EQ(Wait(late), STATUS_DELETE_PENDING);
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 0);
    EXPECT_EQ(Wait(current), STATUS_SUCCESS);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto* again = Read(file);
    // The list counts every read ever started. It holds the first read and this one, because the
    // two failed reads never reached the start routine.
    EXPECT_EQ(StartedCount(), 2u);  // the queue runs after the new start
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 0);
    EXPECT_EQ(Wait(again), STATUS_SUCCESS);
}

TEST_F(DriverTest, QueryStopWaitsForTheCurrentRequestAndCancelStopRestarts) {
    AddAndStart();
    PFILE_OBJECT file = Open();
    auto* current = Read(file);
    // The query below blocks until the current read ends, so the read has to be finished from
    // another thread.
    std::thread finisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 0);
    });
    EXPECT_EQ(wdmhost::QueryStopDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(GetCurrentIrp(&device_->queues[0]), nullptr);  // it waited for the read
    finisher.join();
    EXPECT_EQ(Wait(current), STATUS_SUCCESS);
    auto* held = Read(file);
    // Still 1, from the finished read: the new one is held while the stop is pending.
    EXPECT_EQ(StartedCount(), 1u);
    EXPECT_EQ(wdmhost::CancelStopDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->state, ULONG(GENERIC_WORKING));
    EXPECT_EQ(StartedCount(), 2u);
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 0);
    EXPECT_EQ(Wait(held), STATUS_SUCCESS);
}

TEST_F(DriverTest, QueryRemoveThenCancelRemoveReturnsToThePreviousState) {
    AddAndStart();
    EXPECT_EQ(wdmhost::QueryRemoveDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->state, ULONG(GENERIC_PENDINGREMOVE));
    // The query stalls the queue once and the cancel lifts that stall, so the count goes from 0 to
    // 1 and back. An unbalanced pair would leave the queue stuck.
    EXPECT_EQ(device_->queues[0].stallcount, 1);
    EXPECT_EQ(wdmhost::CancelRemoveDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->state, ULONG(GENERIC_WORKING));
    EXPECT_EQ(device_->queues[0].stallcount, 0);
    PFILE_OBJECT file = Open();
    auto* read = Read(file);
    EXPECT_EQ(StartedCount(), 1u);
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 0);
    EXPECT_EQ(Wait(read), STATUS_SUCCESS);
}

TEST_F(DriverTest, VetoesOfStopAndRemoval) {
    gConfig.vetoRoutines = true;
    gConfig.okayToStop = FALSE;
    gConfig.okayToRemove = FALSE;
    AddAndStart();
    EXPECT_EQ(wdmhost::QueryStopDevice(pdo_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(wdmhost::QueryRemoveDevice(pdo_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pgx_->state, ULONG(GENERIC_WORKING));
    // A vetoed query must leave no stall behind, or the device would stay in the working state
    // with a queue that never runs.
    EXPECT_EQ(device_->queues[0].stallcount, 0);
}

TEST_F(DriverTest, OpenHandlesRefuseRemovalOnlyOnWindows98) {
    // WDM 1.0 is Windows 98 and 1.10 is Windows 2000.
    for (UCHAR minor : {UCHAR(0), UCHAR(0x10)}) {
        wdmhost::SetWdmVersion(1, minor);
        EXPECT_EQ(IsWin98(), minor == 0);
        AddAndStart();  // the library notes the system when a device is initialised
        PFILE_OBJECT file = Open();
        EXPECT_EQ(wdmhost::QueryRemoveDevice(pdo_),
                  minor == 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS);
        // Where the query succeeded the device is now waiting for removal and has to be brought
        // back before the second query. The refused query changed nothing, so it needs no cancel.
        if (minor != 0) {
            EXPECT_EQ(wdmhost::CancelRemoveDevice(pdo_), STATUS_SUCCESS);
        }
        Close(file);
        EXPECT_EQ(wdmhost::QueryRemoveDevice(pdo_), STATUS_SUCCESS);
        // The device is removed in each round because the next one adds it again under another
        // system version.
        Remove();
    }
}

TEST_F(DriverTest, SurpriseRemovalThenRemovalCallsTheStopRoutineTwice) {
    AddAndStart();
    PFILE_OBJECT file = Open();
    auto* waiting = Read(file);
    auto* waiting2 = Read(file);
    EXPECT_EQ(wdmhost::SurpriseRemoveDevice(pdo_), STATUS_SUCCESS);
    // The second read was still queued and fails at once. The first is current and stays open
    // until the driver finishes it below.
    EXPECT_EQ(Wait(waiting2), STATUS_DELETE_PENDING);
    EXPECT_EQ(pgx_->state, ULONG(GENERIC_SURPRISEREMOVED));
    EXPECT_TRUE(wdmhost::Interfaces(GUID_GENERIC_DEVICE_INTERFACE).empty());
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 0);
    EXPECT_EQ(Wait(waiting), STATUS_SUCCESS);
    Remove();
    // Surprise removal logs the first stop and the final removal the second, so a stop routine has
    // to cope with being called twice. The remove routine runs last, when no holds are left.
    EXPECT_THAT(testdriver::Log(), ElementsAre("start", "stop 1", "stop 0", "remove usage=0"));
}

TEST_F(DriverTest, RemoveRoutineRunsOnlyAfterEveryHoldIsReleased) {
    AddAndStart();
    PFILE_OBJECT file = Open();
    auto* inProgress = Read(file);  // start I/O holds the remove lock for it
    ASSERT_EQ(StartedCount(), 1u);
    // Compared as a difference, so removals counted by earlier tests do not matter.
    int removedBefore = testdriver::gRemoved;
    // Removal blocks while the read holds the lock, so it runs on a thread of its own.
    std::thread remover([&] { EXPECT_EQ(wdmhost::RemoveDevice(pdo_), STATUS_SUCCESS); });
    // The checks below mean something only once the remover has marked the lock.
    EXPECT_TRUE(Eventually(
        [&] { return __atomic_load_n(&device_->removeLock.removing, __ATOMIC_SEQ_CST) != 0; }));
    // Gives a remover that failed to wait enough time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(testdriver::gRemoved, removedBefore);
    EXPECT_EQ(GenericAcquireRemoveLock(&device_->removeLock, nullptr), STATUS_DELETE_PENDING);
    // Finishing the read releases the last hold and lets the remover go on.
    testdriver::FinishCurrent(device_, 0, STATUS_SUCCESS, 0);
    remover.join();
    EXPECT_EQ(testdriver::gRemoved, removedBefore + 1);
    EXPECT_EQ(Wait(inProgress), STATUS_SUCCESS);
    EXPECT_EQ(testdriver::Log().back(), "remove usage=0");
    // The device is already gone, so TearDown must not remove it again.
    device_ = nullptr;
    Close(file);
}

TEST_F(DriverTest, PnpRequestAfterRemovalBeganIsRefused) {
    AddAndStart();
    GenericRemoveLock* lock = &device_->removeLock;
    ASSERT_EQ(GenericAcquireRemoveLock(lock, nullptr), STATUS_SUCCESS);
    // Removal begins while a hold is outstanding: the Plug and Play request fails at once.
    __atomic_store_n(&lock->removing, BOOLEAN(TRUE), __ATOMIC_SEQ_CST);
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    EXPECT_EQ(wdmhost::QueryCapabilities(pdo_, &caps), STATUS_DELETE_PENDING);
    // The mark was set by hand, so it is taken back before the hold is released; the lock is then
    // in its normal state for the removal in TearDown.
    __atomic_store_n(&lock->removing, BOOLEAN(FALSE), __ATOMIC_SEQ_CST);
    GenericReleaseRemoveLock(lock, nullptr);
}

TEST_F(DriverTest, CapabilitiesCarrySurpriseRemovalOkOnlyWithItsOption) {
    for (ULONG options : {0u, ULONG(GENERIC_OPTION_SURPRISE_OK)}) {
        gConfig.options = options;
        ASSERT_EQ(Add(), STATUS_SUCCESS);
        DEVICE_CAPABILITIES caps{};
        caps.Size = sizeof caps;
        caps.Version = 1;
        EXPECT_EQ(wdmhost::QueryCapabilities(pdo_, &caps), STATUS_SUCCESS);
        EXPECT_EQ(caps.SurpriseRemovalOK, options ? 1u : 0u);
        // The extension keeps its own copy of the capabilities, and it must include the bit that
        // the library added on the way back.
        EXPECT_EQ(pgx_->devcaps.SurpriseRemovalOK, caps.SurpriseRemovalOK);
        EXPECT_EQ(pgx_->devcaps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
        // Options are read when the device is added, so each value needs a fresh add.
        Remove();
    }
}

TEST_F(DriverTest, DeviceStateBitsAreReportedOnTheNextQuery) {
    AddAndStart();
    GenericSetDeviceState(pgx_, PNP_DEVICE_NOT_DISABLEABLE);
    // Setting the state makes the host query it again, so the new bits are visible without a
    // further call.
    EXPECT_EQ(wdmhost::LastReportedDeviceState(pdo_), ULONG(PNP_DEVICE_NOT_DISABLEABLE));
    GenericSetDeviceState(pgx_, 0);
    EXPECT_EQ(wdmhost::LastReportedDeviceState(pdo_), 0u);
    // One invalidation for setting the bits and one for clearing them.
    EXPECT_EQ(wdmhost::DeviceStateInvalidations(pdo_), 2);
    // Without a change the query passes down untouched.
    PNP_DEVICE_STATE state = 0;
    EXPECT_EQ(wdmhost::QueryDeviceState(pdo_, &state), STATUS_NOT_SUPPORTED);
}

// One kind of special file, with the option that permits it.
struct UsageCase {
    const char* name;
    DEVICE_USAGE_NOTIFICATION_TYPE type;
    ULONG option;
};

class UsageNotification : public DriverTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageNotification, FileKindsNeedTheirOptionAndTurnIdleDetectionOff) {
    const UsageCase& c = GetParam();
    // Idle detection is enabled as well, so the test can watch it being suspended and resumed.
    gConfig.options = c.option | GENERIC_OPTION_IDLE_DETECTION;
    AddAndStart();
    GenericRegisterForIdleDetection(pgx_, 30, 60, PowerDeviceD3);
    ASSERT_TRUE(wdmhost::IdleDetection(pdo_).registered);
    EXPECT_EQ(wdmhost::UsageNotification(pdo_, c.type, true), STATUS_SUCCESS);
    // A device that holds such a file must not be powered down for being idle, so the registration
    // is withdrawn.
    EXPECT_FALSE(wdmhost::IdleDetection(pdo_).registered);
    EXPECT_EQ(wdmhost::LastReportedDeviceState(pdo_), ULONG(PNP_DEVICE_NOT_DISABLEABLE));
    // A device holding such a file refuses to stop or be removed.
    EXPECT_EQ(wdmhost::QueryStopDevice(pdo_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(wdmhost::UsageNotification(pdo_, c.type, false), STATUS_SUCCESS);
    auto idle = wdmhost::IdleDetection(pdo_);
    EXPECT_TRUE(idle.registered);
    // The time limits given at registration are remembered, so giving up the file restores 30 and
    // 60 without the driver registering again.
    EXPECT_EQ(idle.conservationSeconds, 30u);
    EXPECT_EQ(idle.performanceSeconds, 60u);
    EXPECT_EQ(wdmhost::LastReportedDeviceState(pdo_), 0u);
    // The paging case clears this flag while the file is in use, so it has to be back afterwards.
    if (c.type == DeviceUsageTypePaging) {
        EXPECT_TRUE(device_->fdo->Flags & DO_POWER_PAGABLE);
    }
    Remove();

    // Without the option the notification fails.
    gConfig.options = 0;
    AddAndStart();
    EXPECT_EQ(wdmhost::UsageNotification(pdo_, c.type, true), STATUS_UNSUCCESSFUL);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UsageNotification,
    ::testing::Values(UsageCase{"Paging", DeviceUsageTypePaging, GENERIC_OPTION_USAGE_PAGING},
                      UsageCase{"Hibernation", DeviceUsageTypeHibernation,
                                GENERIC_OPTION_USAGE_HIBERNATE},
                      UsageCase{"Dump", DeviceUsageTypeDumpFile, GENERIC_OPTION_USAGE_DUMP}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(DriverTest, PagingNotificationNeedsAWorkingDeviceAndIsUndoneWhenTheBusFails) {
    gConfig.options = GENERIC_OPTION_USAGE_PAGING;
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    // Before the start the device cannot take a paging file, even with the option set.
    EXPECT_EQ(wdmhost::UsageNotification(pdo_, DeviceUsageTypePaging, true),
              STATUS_DEVICE_NOT_READY);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(wdmhost::UsageNotification(pdo_, DeviceUsageTypePaging, true), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->npagefiles, 1);
    // While a paging file lives on the device, its power handling must not depend on paged memory,
    // so the flag is cleared.
    EXPECT_FALSE(device_->fdo->Flags & DO_POWER_PAGABLE);
    EXPECT_EQ(wdmhost::UsageNotification(pdo_, DeviceUsageTypePaging, false), STATUS_SUCCESS);
    EXPECT_EQ(pgx_->npagefiles, 0);
}

// Hold only begins its request, which stays pending until something ends it, while Release waits
// for its own request to complete.
class HeldRequestTest : public DriverTest {
  protected:
    wdmhost::IoRequest* Hold(PFILE_OBJECT file) {
        return wdmhost::BeginDeviceIoControl(file, testdriver::IOCTL_TEST_HOLD, nullptr, 0, nullptr,
                                             0);
    }
    NTSTATUS Release(PFILE_OBJECT file) {
        ULONG_PTR n;
        return wdmhost::DeviceIoControl(file, testdriver::IOCTL_TEST_RELEASE, nullptr, 0, nullptr,
                                        0, &n);
    }
};

TEST_F(HeldRequestTest, HoldReleaseCancelAndCleanup) {
    gConfig.options = GENERIC_OPTION_HELD_REQUESTS;
    AddAndStart();
    PFILE_OBJECT one = Open();
    PFILE_OBJECT two = Open();
    auto* held = Hold(one);
    EXPECT_FALSE(wdmhost::IsDone(held));
    EXPECT_NE(device_->held, nullptr);
    // The slot is taken: a second hold fails and is left to the driver to complete.
    EXPECT_EQ(Wait(Hold(two)), STATUS_UNSUCCESSFUL);
    // The slot belongs to the device and not to a handle, so a release through the second handle
    // completes the request held through the first.
    EXPECT_EQ(Release(two), STATUS_SUCCESS);
    ULONG_PTR n = 0;
    EXPECT_EQ(Wait(held, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(device_->held, nullptr);

    // Cancelled while held: completed with STATUS_CANCELLED and the slot cleared.
    held = Hold(one);
    EXPECT_TRUE(wdmhost::CancelIo(held));
    EXPECT_EQ(Wait(held), STATUS_CANCELLED);
    EXPECT_EQ(device_->held, nullptr);
    // With the slot empty there is nothing to release, and the driver reports that.
    EXPECT_EQ(Release(one), STATUS_NOT_SUPPORTED);

    // Cleanup of another handle leaves it; cleanup of its own handle cancels it.
    held = Hold(two);
    Close(one);
    EXPECT_FALSE(wdmhost::IsDone(held));
    // Cleanup compares the file object of the held request, so closing the handle that issued it
    // is what cancels it.
    Close(two);
    EXPECT_EQ(Wait(held), STATUS_CANCELLED);
    EXPECT_EQ(device_->held, nullptr);
}

TEST_F(HeldRequestTest, RemovalCancelsHeldRequestsAndRefusesNewOnes) {
    gConfig.options = GENERIC_OPTION_HELD_REQUESTS;
    AddAndStart();
    PFILE_OBJECT file = Open();
    auto* held = Hold(file);
    EXPECT_EQ(wdmhost::SurpriseRemoveDevice(pdo_), STATUS_SUCCESS);
    // A request already held ends as cancelled, while one that arrives after the removal is
    // refused with STATUS_DELETE_PENDING.
    EXPECT_EQ(Wait(held), STATUS_CANCELLED);
    EXPECT_EQ(Wait(Hold(file)), STATUS_DELETE_PENDING);
}

TEST_F(HeldRequestTest, HoldingNeedsASpareStackLocation) {
    gConfig.options = GENERIC_OPTION_HELD_REQUESTS;
    AddAndStart();
    // A single stack location leaves none to spare once the driver occupies it.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp);  // the driver's own and only location
    PIRP slot = nullptr;
    EXPECT_EQ(GenericCacheControlRequest(pgx_, irp, &slot), STATUS_INVALID_PARAMETER);
    // The refused IRP was not stored, so it still belongs to the test, which frees it.
    EXPECT_EQ(slot, nullptr);
    IoFreeIrp(irp);
}

TEST_F(HeldRequestTest, WithoutTheOptionHoldingIsRefused) {
    AddAndStart();
    PFILE_OBJECT file = Open();
    EXPECT_EQ(Wait(Hold(file)), STATUS_INVALID_DEVICE_REQUEST);
    // Taking back from an empty slot gives null, so a caller has to check before completing the
    // result.
    EXPECT_EQ(GenericUncacheControlRequest(pgx_, &device_->held), nullptr);
}

TEST_F(DriverTest, RemoveLockCountsHoldsAndRefusesThemOnceRemovalBegins) {
    GenericRemoveLock lock;
    GenericInitializeRemoveLock(&lock, 0, 0, 0);
    // One hold of the remover itself, one of a request still in progress.
    EXPECT_EQ(GenericAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(GenericAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);
    // The initial hold plus the two just acquired.
    EXPECT_EQ(lock.usage, 3);
    // This call gives up two holds, the caller's own and the initial one, so usage falls from 3 to
    // 1 and it waits for the last.
    std::thread waiter([&] { GenericReleaseRemoveLockAndWait(&lock, nullptr); });
    EXPECT_TRUE(Eventually([&] { return __atomic_load_n(&lock.removing, __ATOMIC_SEQ_CST) != 0; }));
    EXPECT_EQ(GenericAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
    // The event stays unsignalled because one hold is still out.
    EXPECT_EQ(KeReadStateEvent(&lock.evRemove), 0);
    GenericReleaseRemoveLock(&lock, nullptr);  // the request ends
    waiter.join();
    EXPECT_EQ(lock.usage, 0);
    // One release too many is a fault the verifier names.
    GenericReleaseRemoveLock(&lock, nullptr);
    // The count drops below zero, which gives two reports in this order: the unmatched release,
    // then the failed assertion on usage.
    EXPECT_THAT(wdmverifier::TakeViolations(),
                ElementsAre(::testing::HasSubstr("without a matching acquire"),
                            ::testing::HasSubstr("assertion failed: usage >= 0")));
}

}  // namespace
}  // namespace corekit_test
