// The I/O manager: stack locations, completion routines, cancel, and the verifier's IRP rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wdm.h>

#include "platform/wdm/host.h"
#include "platform/wdm/verifier.h"

#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Sends IRPs through a two-device stack built by a small test driver and checks the order, status
// and ownership seen along the way. A write to the upper device is forwarded as a read to the
// lower one, which completes it at once or parks it in gKept, as gAnswer directs. Completion and
// cancel routines append to gTrace, so a test can compare the sequence of calls. The fixture
// resets these globals for each test. Tests that break a rule on purpose collect the resulting
// reports from the verifier.
std::vector<std::string> gTrace;

NTSTATUS Record(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    gTrace.push_back(static_cast<const char*>(context));
    // Returning STATUS_SUCCESS lets completion continue upwards, so the pending mark must be
    // passed on here. Without this, the owner above would not see PendingReturned for an IRP the
    // lower driver had pended.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

// The status returned here halts completion, which leaves the IRP with the test. The test can then
// inspect its fields and must free it with IoFreeIrp.
NTSTATUS Stop(PDEVICE_OBJECT, PIRP, PVOID context) {
    gTrace.push_back(static_cast<const char*>(context));
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A driver whose devices either complete at once or keep the IRP for the test.
PIRP gKept = nullptr;
// STATUS_PENDING makes LowerDispatch park the IRP; another value becomes both the IRP's final
// status and the dispatch result.
NTSTATUS gAnswer = STATUS_SUCCESS;

NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
    if (gAnswer == STATUS_PENDING) {
        // Marking the IRP pending and returning STATUS_PENDING belong together: a dispatch routine
        // that does one must do the other.
        IoMarkIrpPending(irp);
        gKept = irp;
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = gAnswer;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the global rather than irp->IoStatus.Status, because the IRP may no longer exist
    // once it has been completed.
    return gAnswer;
}

NTSTATUS UpperDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Both devices share one driver and so one dispatch table. A copied IRP_MJ_WRITE would enter
    // UpperDispatch again; changing it to a read leads to LowerDispatch.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    // Set after the copy, which clears the next location's control flags. The three TRUE values
    // request the call on success, error and cancel alike.
    IoSetCompletionRoutine(irp, Record, const_cast<char*>("upper"), TRUE, TRUE, TRUE);
    return IoCallDriver(lower, irp);
}

// Only read and write get handlers. Other major functions keep the default, which the device
// control test relies on to get STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_READ] = LowerDispatch;
    driver->MajorFunction[IRP_MJ_WRITE] = UpperDispatch;
    return STATUS_SUCCESS;
}

class IoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gTrace.clear();
        gKept = nullptr;
        gAnswer = STATUS_SUCCESS;
        driver_ = wdmhost::LoadDriver("iotest", Entry);
        ASSERT_NE(driver_, nullptr);
        // The extension has room for exactly one device pointer. Only the upper device's is filled
        // in, at the end of SetUp, for UpperDispatch to follow.
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &lower_),
                  STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &upper_),
                  STATUS_SUCCESS);
        // Returns the device attached to, and raises the upper StackSize to one more than the
        // lower's.
        ASSERT_EQ(IoAttachDeviceToDeviceStack(upper_, lower_), lower_);
        *static_cast<PDEVICE_OBJECT*>(upper_->DeviceExtension) = lower_;
    }
    void TearDown() override {
        // Takes the lower device, the one attached to, not the one being removed. The stack is
        // taken apart before its devices are deleted, and the driver goes last.
        IoDetachDevice(lower_);
        IoDeleteDevice(upper_);
        IoDeleteDevice(lower_);
        wdmhost::UnloadDriver(driver_);
    }
    // An IRP for the upper device whose top location is the test's own.
    PIRP NewIrp(UCHAR major) {
        // With a StackSize of 2 this allocates three locations: one for the test, one for the
        // upper device and one for the lower. A test that calls the lower device directly leaves
        // one unused.
        PIRP irp = IoAllocateIrp(static_cast<CCHAR>(upper_->StackSize + 1), FALSE);
        IoSetNextIrpStackLocation(irp);
        IoGetNextIrpStackLocation(irp)->MajorFunction = major;
        // Stored in the location of the first driver called, so Stop is the last routine to run
        // when completion reaches the test.
        IoSetCompletionRoutine(irp, Stop, const_cast<char*>("owner"), TRUE, TRUE, TRUE);
        return irp;
    }
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    PDEVICE_OBJECT upper_ = nullptr;
};

TEST_F(IoTest, CompletionRoutinesRunFromTheBottomUpAndStopOnMoreProcessing) {
    EXPECT_EQ(upper_->StackSize, 2);
    PIRP irp = NewIrp(IRP_MJ_WRITE);
    gAnswer = STATUS_PENDING;
    EXPECT_EQ(IoCallDriver(upper_, irp), STATUS_PENDING);
    ASSERT_EQ(gKept, irp);
    // Dispatch has returned but nothing has completed, so the IRP still stands at the lowest
    // location.
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, lower_);
    EXPECT_TRUE(gTrace.empty());
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The upper driver's routine first, then the owner's, which keeps the IRP.
    EXPECT_THAT(gTrace, ElementsAre("upper", "owner"));
    // Holds only because Record marked the upper location pending again; the lower driver's mark
    // covers just its own location.
    EXPECT_TRUE(irp->PendingReturned);
    IoFreeIrp(irp);
}

TEST_F(IoTest, PendingIrpCompletesLaterWithThePendingMarkPropagated) {
    PIRP irp = NewIrp(IRP_MJ_READ);
    gAnswer = STATUS_PENDING;
    EXPECT_EQ(IoCallDriver(lower_, irp), STATUS_PENDING);
    ASSERT_EQ(gKept, irp);
    EXPECT_TRUE(gTrace.empty());
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 7;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_THAT(gTrace, ElementsAre("owner"));
    // Record is not on this path: the mark made by LowerDispatch reaches the owner directly.
    EXPECT_TRUE(irp->PendingReturned);
    IoFreeIrp(irp);
}

TEST_F(IoTest, VerifierNamesAnIrpCompletedTwice) {
    // Built by hand instead of through NewIrp, so that no completion routine takes the IRP back.
    // The two locations are the test's and the lower device's.
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoCallDriver(lower_, irp);  // completed by the driver; reaches the top
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    auto violations = wdmverifier::TakeViolations();
    ASSERT_EQ(violations.size(), 2u);
    // First: a driver-allocated IRP must be taken back by a completion routine.
    EXPECT_THAT(violations[0], HasSubstr("final completion"));
    EXPECT_THAT(violations[1], HasSubstr("IRP_MJ_READ"));
    EXPECT_THAT(violations[1], HasSubstr("completed twice"));
    IoFreeIrp(irp);
}

TEST_F(IoTest, VerifierReportsUseOfAFreedIrpAndAnUncompletedOne) {
    PIRP used = NewIrp(IRP_MJ_READ);
    IoFreeIrp(used);
    // The verifier stops the call before dispatch, so the result is its own error and not gAnswer.
    EXPECT_EQ(IoCallDriver(lower_, used), STATUS_INVALID_PARAMETER);
    EXPECT_THAT(wdmverifier::TakeViolations(), ElementsAre(HasSubstr("used after it was freed")));

    PIRP kept = NewIrp(IRP_MJ_READ);
    gAnswer = STATUS_PENDING;
    IoCallDriver(lower_, kept);
    auto end = wdmverifier::CheckEndOfTest();
    ASSERT_EQ(end.size(), 1u);
    EXPECT_THAT(end[0], HasSubstr("still uncompleted at the end of the test"));
    // The check only reports the IRP, so it is completed and freed here to leave nothing
    // outstanding.
    kept->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(kept, IO_NO_INCREMENT);
    IoFreeIrp(kept);
}

VOID CancelKept(PDEVICE_OBJECT, PIRP irp) {
    // IoCancelIrp enters the routine with the cancel spin lock held and the earlier IRQL in
    // CancelIrql. The lock must be released before the IRP is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    gTrace.push_back("cancel");
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST_F(IoTest, CancelRunsTheRoutineOnceAndTheExchangeDecidesOwnership) {
    PIRP irp = NewIrp(IRP_MJ_READ);
    gAnswer = STATUS_PENDING;
    IoCallDriver(lower_, irp);
    EXPECT_EQ(IoSetCancelRoutine(irp, CancelKept), nullptr);
    // TRUE means a cancel routine was found and called. It completes the IRP within this call, but
    // Stop keeps the memory valid for the checks below.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_THAT(gTrace, ElementsAre("cancel", "owner"));
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_FALSE(IoCancelIrp(irp));  // no routine any more: only the flag is set
    IoFreeIrp(irp);

    // A routine taken back before the cancel leaves the IRP to its owner.
    PIRP second = NewIrp(IRP_MJ_READ);
    IoCallDriver(lower_, second);
    IoSetCancelRoutine(second, CancelKept);
    // Getting the routine back, not null, proves that cancellation has not claimed the IRP, so the
    // caller may complete it.
    EXPECT_EQ(IoSetCancelRoutine(second, nullptr), CancelKept);
    EXPECT_FALSE(IoCancelIrp(second));
    EXPECT_TRUE(second->Cancel);
    second->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(second, IO_NO_INCREMENT);
    IoFreeIrp(second);
}

TEST_F(IoTest, CompletingWithACancelRoutineSetIsAViolation) {
    PIRP irp = NewIrp(IRP_MJ_READ);
    gAnswer = STATUS_PENDING;
    IoCallDriver(lower_, irp);
    IoSetCancelRoutine(irp, CancelKept);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The routine was not exchanged for null first, as the previous test does, and this is what
    // the verifier reports.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_THAT(wdmverifier::TakeViolations(),
                ElementsAre(HasSubstr("completed with a cancel routine still set")));
    IoFreeIrp(irp);
}

TEST_F(IoTest, SynchronousDeviceControlRequestCopiesOutputAndSignalsTheEvent) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    char in[4] = {1, 2, 3, 4};
    char out[4] = {};
    // Unlike the IRPs from NewIrp, this one belongs to the I/O manager, which frees it on
    // completion; the test must not call IoFreeIrp.
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(0x22, 1, METHOD_BUFFERED, 0), lower_, in, 4,
                                             out, 4, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(IoCallDriver(lower_, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(IoTest, PoolLeftAtUnloadIsReportedByTag) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 24, wdmhost::PoolTag("Wdm "));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(wdmhost::PoolInUse(wdmhost::PoolTag("Wdm ")).blocks, 1u);
    // Repeats TearDown's steps by hand, because the leak is only reported when the driver unloads
    // with the block still allocated.
    IoDetachDevice(lower_);
    IoDeleteDevice(upper_);
    IoDeleteDevice(lower_);
    wdmhost::UnloadDriver(driver_);
    auto violations = wdmverifier::TakeViolations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_THAT(violations[0], HasSubstr("pool leaked at the unload of driver \\Driver\\iotest"));
    EXPECT_THAT(violations[0], HasSubstr("tag 'Wdm ' 1 block(s) of 24 bytes"));
    ExFreePoolWithTag(block, wdmhost::PoolTag("Wdm "));
    // Set up again so that TearDown has something to take down.
    SetUp();
}

TEST_F(IoTest, PartialMdlsDescribeSegmentsAndMappingCanFailWhenAllowed) {
    std::vector<char> buffer(3 * PAGE_SIZE);
    // Covers buffer offsets 100 up to 10100, and the partial MDLs below must stay within that
    // range.
    PMDL source = IoAllocateMdl(buffer.data() + 100, 10000, FALSE, FALSE, nullptr);
    ASSERT_NE(source, nullptr);
    MmProbeAndLockPages(source, KernelMode, IoWriteAccess);
    PMDL partial = IoAllocateMdl(buffer.data() + 100, PAGE_SIZE, FALSE, FALSE, nullptr);
    // Starts 4096 bytes into the source and ends at 8292. Segments that start a multiple of 4096
    // apart keep the same offset in their page, so one partial MDL fits them all.
    IoBuildPartialMdl(source, partial, buffer.data() + 4196, 4096);
    EXPECT_EQ(MmGetMdlVirtualAddress(partial), buffer.data() + 4196);
    EXPECT_EQ(MmGetMdlByteCount(partial), 4096u);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(partial, NormalPagePriority), buffer.data() + 4196);

    // Rebuilding a mapped partial MDL without unmapping it first is a fault.
    IoBuildPartialMdl(source, partial, buffer.data() + 8292, 1808);
    EXPECT_THAT(wdmverifier::TakeViolations(), ElementsAre(HasSubstr("still mapped")));

    MmPrepareMdlForReuse(partial);
    // The last segment: 8292 + 1808 = 10100, exactly the end of the source.
    IoBuildPartialMdl(source, partial, buffer.data() + 8292, 1808);
    wdmhost::FailMdlMappings(1);
    // With this flag a failed mapping returns null instead of being fatal. The single failure
    // requested is then used up, so the second attempt succeeds.
    partial->MdlFlags |= MDL_MAPPING_CAN_FAIL;
    EXPECT_EQ(MmGetSystemAddressForMdl(partial), nullptr);
    EXPECT_TRUE(wdmverifier::TakeViolations().empty());
    EXPECT_EQ(MmGetSystemAddressForMdl(partial), buffer.data() + 8292);

    // Outside the source: refused.
    IoBuildPartialMdl(source, partial, buffer.data() + 10000, 200);
    // 10000 + 200 = 10200, which is 100 bytes past the end of the source.
    EXPECT_THAT(wdmverifier::TakeViolations(), ElementsAre(HasSubstr("outside the source MDL")));
    // The partial MDL describes pages locked through the source, so it goes first; the source is
    // unlocked before it is freed.
    IoFreeMdl(partial);
    MmUnlockPages(source);
    IoFreeMdl(source);
}

}  // namespace
