// Request queues: start, stall and restart, notification, abort, cleanup and cancel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "irp_fixture.h"
#include "platform/wdm/verifier.h"

#include <mutex>
#include <thread>

using ::testing::ElementsAre;

namespace corekit_test {
namespace {

// Exercises request queues directly, without a whole driver: requests go in through StartPacket,
// RecordStart notes which ones the queue started, and Finish ends the current one, which may start
// the next. Starting is tied to a stall count: the queue starts requests at 0 and holds them above
// it. The tests check the order of starts, the count, notifications of a stall, and that each
// request is completed exactly once. RecordStart and CountNotify report through globals that SetUp
// resets, and cancel tests name their queue in gCancelQueue.
std::mutex gStartedLock;
std::vector<PIRP> gStarted;
int gNotified = 0;

// Leaves the request unfinished, so the queue stays busy until the test calls Finish. Start
// routines expect DISPATCH_LEVEL, and this is checked on every start.
VOID RecordStart(PDEVICE_OBJECT, PIRP irp) {
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    std::lock_guard<std::mutex> guard(gStartedLock);
    gStarted.push_back(irp);
}

VOID CountNotify(PVOID context) {
    ++*static_cast<int*>(context);
}

// Returns a copy, so a test can compare it without holding the lock.
std::vector<PIRP> Started() {
    std::lock_guard<std::mutex> guard(gStartedLock);
    return gStarted;
}

class QueueTest : public QueueFixture {
  protected:
    void SetUp() override {
        QueueFixture::SetUp();
        gStarted.clear();
        gNotified = 0;
        // A new queue begins with a stall count of 1, which is why most tests call RestartRequests
        // first.
        for (RequestQueue& q : queues_) InitializeQueue(&q, RecordStart);
        for (int i = 0; i < 3; ++i) list_[i] = &queues_[i];
    }
    // The record shared by a stall of several queues comes from this pool tag; one that is left
    // over after a test fails here.
    void TearDown() override {
        EXPECT_EQ(wdmhost::PoolInUse(wdmhost::PoolTag("Wdm ")).blocks, 0u);
        QueueFixture::TearDown();
    }
    // Ends the queue's current request as a driver does.
    void Finish(RequestQueue* q, NTSTATUS status = STATUS_SUCCESS) {
        // The order matters: StartNextPacket takes the request off the queue as its current one,
        // starts a waiting one if the queue is not stalled, and returns the old one. After that
        // the old request belongs to the test and can be completed.
        PIRP irp = StartNextPacket(q, fdo_);
        ASSERT_NE(irp, nullptr);
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    VOID static Cancel(PDEVICE_OBJECT device, PIRP irp);
    RequestQueue queues_[3];
    PREQUEST_QUEUE list_[3];
};

// A cancel routine receives just the device and the IRP, so the queue has to reach it through this
// global.
RequestQueue* gCancelQueue = nullptr;
VOID QueueTest::Cancel(PDEVICE_OBJECT, PIRP irp) {
    CancelRequest(gCancelQueue, irp);
}

TEST_F(QueueTest, NewQueueHoldsRequestsUntilTheFirstRestart) {
    RequestQueue* q = &queues_[0];
    TestIrp* a = NewIrp();
    TestIrp* b = NewIrp();
    StartPacket(q, fdo_, a->irp, Cancel);
    StartPacket(q, fdo_, b->irp, Cancel);
    EXPECT_TRUE(Started().empty());
    EXPECT_EQ(GetCurrentIrp(q), nullptr);
    // Takes the stall count from 1 to 0 and starts the oldest request. The second one stays
    // waiting, because a queue has one current request at a time.
    RestartRequests(q, fdo_);
    EXPECT_THAT(Started(), ElementsAre(a->irp));
    EXPECT_EQ(GetCurrentIrp(q), a->irp);
    // The next one starts from StartNextPacket, oldest first.
    gCancelQueue = q;
    Finish(q);
    EXPECT_THAT(Started(), ElementsAre(a->irp, b->irp));
    Finish(q);
    EXPECT_EQ(a->completions, 1);
    EXPECT_EQ(b->completions, 1);
    EXPECT_EQ(GetCurrentIrp(q), nullptr);
}

// Stalls are counted, so independent callers can stall the same queue: 2 goes to 1 on the first
// restart and nothing starts, then to 0 on the second and the request runs.
TEST_F(QueueTest, TwoStallsNeedTwoRestarts) {
    RequestQueue* q = &queues_[0];
    RestartRequests(q, fdo_);
    EXPECT_EQ(StallRequests(q), 1);
    EXPECT_EQ(StallRequests(q), 2);
    TestIrp* a = NewIrp();
    gCancelQueue = q;
    StartPacket(q, fdo_, a->irp, Cancel);
    RestartRequests(q, fdo_);
    EXPECT_TRUE(Started().empty());
    RestartRequests(q, fdo_);
    EXPECT_THAT(Started(), ElementsAre(a->irp));
    Finish(q);
}

TEST_F(QueueTest, StallAndNotifyOnIdleAndBusyQueues) {
    RequestQueue* q = &queues_[0];
    RestartRequests(q, fdo_);
    // Idle: success at once and never a notification.
    EXPECT_EQ(StallRequestsAndNotify(q, CountNotify, &gNotified), STATUS_SUCCESS);
    // Success still means that the queue was stalled, so it needs this restart before it takes
    // requests again.
    RestartRequests(q, fdo_);
    TestIrp* a = NewIrp();
    StartPacket(q, fdo_, a->irp, Cancel);
    EXPECT_EQ(gNotified, 0);
    // Busy: pending, and the notification comes from the current request's end, once.
    EXPECT_EQ(StallRequestsAndNotify(q, CountNotify, &gNotified), STATUS_PENDING);
    // A queue keeps one notification at a time. The refused call adds no stall either: the single
    // restart below is enough to start the waiting request.
    EXPECT_EQ(StallRequestsAndNotify(q, CountNotify, &gNotified), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(gNotified, 0);
    TestIrp* b = NewIrp();
    gCancelQueue = q;
    StartPacket(q, fdo_, b->irp, Cancel);  // waits: the queue is stalled
    // Ends the current request of a stalled queue: the notification is called, and the waiting
    // request is not started.
    Finish(q);
    EXPECT_EQ(gNotified, 1);
    EXPECT_THAT(Started(), ElementsAre(a->irp));
    RestartRequests(q, fdo_);
    EXPECT_THAT(Started(), ElementsAre(a->irp, b->irp));
    Finish(q);
    // The notification was cleared when it was called, so the end of the second request does not
    // repeat it.
    EXPECT_EQ(gNotified, 1);
}

TEST_F(QueueTest, StallAllAndNotifyCallsOnceAfterTheLastBusyQueueFinishes) {
    for (int i = 0; i < 3; ++i) RestartRequests(list_[i], fdo_);
    TestIrp* a = NewIrp();
    TestIrp* c = NewIrp();
    StartPacket(list_[0], fdo_, a->irp, Cancel);
    StartPacket(list_[2], fdo_, c->irp, Cancel);
    // Queues 0 and 2 are busy and queue 1 is idle, so two ends are needed: the first leaves the
    // counter at 0, the second makes the one call.
    EXPECT_EQ(StallAllRequestsAndNotify(list_, 3, CountNotify, &gNotified), STATUS_PENDING);
    EXPECT_EQ(wdmhost::PoolInUse(wdmhost::PoolTag("Wdm ")).blocks, 1u);  // the shared record
    Finish(list_[2]);
    EXPECT_EQ(gNotified, 0);
    Finish(list_[0]);
    EXPECT_EQ(gNotified, 1);
    RestartAllRequests(list_, 3, fdo_);

    // A queue that already has a notification refuses, and every stall is undone.
    TestIrp* d = NewIrp();
    StartPacket(list_[1], fdo_, d->irp, Cancel);
    EXPECT_EQ(StallRequestsAndNotify(list_[1], CountNotify, &gNotified), STATUS_PENDING);
    EXPECT_EQ(StallAllRequestsAndNotify(list_, 3, CountNotify, &gNotified),
              STATUS_INVALID_DEVICE_REQUEST);
    // The failed call gave back its own stalls and nothing else: queue 1 keeps the 1 from the
    // earlier StallRequestsAndNotify.
    EXPECT_EQ(queues_[0].stallcount, 0);
    EXPECT_EQ(queues_[1].stallcount, 1);
    Finish(list_[1]);
    // From 1 to 2: the notification registered for queue 1 alone survived the refused call.
    EXPECT_EQ(gNotified, 2);
    RestartRequests(list_[1], fdo_);

    // No memory for the shared record: refused, stalls undone.
    TestIrp* e = NewIrp();
    TestIrp* f = NewIrp();
    StartPacket(list_[0], fdo_, e->irp, Cancel);
    StartPacket(list_[1], fdo_, f->irp, Cancel);
    wdmhost::FailPoolAllocations(1);
    EXPECT_EQ(StallAllRequestsAndNotify(list_, 3, CountNotify, &gNotified),
              STATUS_INSUFFICIENT_RESOURCES);
    for (auto& q : queues_) EXPECT_EQ(q.stallcount, 0);
    Finish(list_[0]);
    Finish(list_[1]);
}

// All or nothing: with one queue busy the answer is TRUE and no stall remains, and with none busy
// it is FALSE and each queue has a stall of 1. The caller owes a restart only after FALSE.
TEST_F(QueueTest, CheckAnyBusyAndStall) {
    for (int i = 0; i < 3; ++i) RestartRequests(list_[i], fdo_);
    TestIrp* b = NewIrp();
    StartPacket(list_[1], fdo_, b->irp, Cancel);
    EXPECT_TRUE(CheckAnyBusyAndStall(list_, 3, fdo_));
    for (auto& q : queues_) EXPECT_EQ(q.stallcount, 0);
    Finish(list_[1]);
    EXPECT_FALSE(CheckAnyBusyAndStall(list_, 3, fdo_));
    for (auto& q : queues_) EXPECT_EQ(q.stallcount, 1);
    RestartAllRequests(list_, 3, fdo_);
}

// Aborting rejects requests but does not stall: after AllowRequests a new one starts at once,
// without a restart.
TEST_F(QueueTest, AbortFailsWaitingAndNewRequestsUntilAllowed) {
    RequestQueue* q = &queues_[0];
    gCancelQueue = q;
    RestartRequests(q, fdo_);
    TestIrp* current = NewIrp();
    TestIrp* waiting = NewIrp();
    StartPacket(q, fdo_, current->irp, Cancel);
    StartPacket(q, fdo_, waiting->irp, Cancel);
    AbortRequests(q, STATUS_DELETE_PENDING);
    EXPECT_EQ(AreRequestsBeingAborted(q), STATUS_DELETE_PENDING);
    EXPECT_EQ(waiting->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(current->completions, 0);  // the current request is not touched
    TestIrp* late = NewIrp();
    // While aborting, a new request is completed with the abort status instead of being queued.
    StartPacket(q, fdo_, late->irp, Cancel);
    EXPECT_EQ(late->status, STATUS_DELETE_PENDING);
    Finish(q);
    AllowRequests(q);
    EXPECT_EQ(AreRequestsBeingAborted(q), 0);
    TestIrp* again = NewIrp();
    StartPacket(q, fdo_, again->irp, Cancel);
    EXPECT_EQ(GetCurrentIrp(q), again->irp);
    Finish(q);
}

TEST_F(QueueTest, CleanupFailsOnlyTheWaitingRequestsOfOneFile) {
    RequestQueue* q = &queues_[0];
    gCancelQueue = q;
    RestartRequests(q, fdo_);
    FILE_OBJECT one{}, two{};
    TestIrp* current = NewIrp(&one);
    TestIrp* a = NewIrp(&one);
    TestIrp* b = NewIrp(&two);
    TestIrp* c = NewIrp(&one);
    // The first request starts at once and the other three wait, so the cleanup has two requests
    // of the first file to remove around one of the second.
    for (TestIrp* t : {current, a, b, c}) StartPacket(q, fdo_, t->irp, Cancel);
    CleanupRequests(q, &one, STATUS_CANCELLED);
    EXPECT_EQ(a->status, STATUS_CANCELLED);
    EXPECT_EQ(c->status, STATUS_CANCELLED);
    EXPECT_EQ(b->completions, 0);
    EXPECT_EQ(current->completions, 0);
    Finish(q);
    // The request of the other file kept its place in the queue and is the next to start.
    EXPECT_EQ(GetCurrentIrp(q), b->irp);
    Finish(q);
}

TEST_F(QueueTest, CancelWhileWaitingAndAlreadyCancelledRequests) {
    RequestQueue* q = &queues_[0];
    gCancelQueue = q;
    RestartRequests(q, fdo_);
    TestIrp* current = NewIrp();
    TestIrp* waiting = NewIrp();
    StartPacket(q, fdo_, current->irp, Cancel);
    StartPacket(q, fdo_, waiting->irp, Cancel);
    EXPECT_TRUE(IoCancelIrp(waiting->irp));
    EXPECT_EQ(waiting->status, STATUS_CANCELLED);
    EXPECT_FALSE(IoCancelIrp(current->irp));  // started: no longer cancellable by the queue
    TestIrp* cancelled = NewIrp();
    // Marked as cancelled before the queue has seen it, so no cancel routine will run for it;
    // StartPacket itself has to notice the flag and complete it.
    cancelled->irp->Cancel = TRUE;
    StartPacket(q, fdo_, cancelled->irp, Cancel);
    EXPECT_EQ(cancelled->status, STATUS_CANCELLED);
    Finish(q);
    EXPECT_EQ(current->completions, 1);
}

// The waiting request can be taken by the cancel or by StartNextPacket. Whichever removes it from
// the queue owns it, and the other must leave it alone, so one completion is expected in either
// case.
TEST_F(QueueTest, CancelRacingStartNextPacketCompletesEachRequestOnce) {
    RequestQueue* q = &queues_[0];
    gCancelQueue = q;
    RestartRequests(q, fdo_);
    for (int round = 0; round < 300; ++round) {
        TestIrp* current = NewIrp();
        TestIrp* waiting = NewIrp();
        StartPacket(q, fdo_, current->irp, Cancel);
        StartPacket(q, fdo_, waiting->irp, Cancel);
        std::thread canceller([&] { IoCancelIrp(waiting->irp); });
        PIRP previous = StartNextPacket(q, fdo_);
        previous->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(previous, IO_NO_INCREMENT);
        canceller.join();
        // Decided after join, when the race is over. If the request was started, the late cancel
        // has no effect on it and it ends with the status given by Finish.
        if (GetCurrentIrp(q) == waiting->irp) {
            // Started before the cancel could take it: the driver finishes it.
            Finish(q);
            EXPECT_EQ(waiting->status, STATUS_SUCCESS);
        } else {
            EXPECT_EQ(waiting->status, STATUS_CANCELLED);
        }
        ASSERT_EQ(waiting->completions, 1);
        ASSERT_EQ(current->completions, 1);
        // Frees the two requests of the round, so that 300 rounds do not pile up 600 IRPs until
        // the end of the test.
        for (auto& irp : irps_) IoFreeIrp(irp->irp);
        irps_.clear();
    }
}

}  // namespace
}  // namespace corekit_test
