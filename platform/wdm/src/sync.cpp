// IRQL per thread, spin locks, events and waits, fast mutexes, and the system worker
// thread that runs work items at PASSIVE_LEVEL.
#include "internal.h"

#include "platform/wdm/verifier.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <set>
#include <thread>

namespace wdmkernel {
namespace {

// Emulates kernel scheduling primitives on ordinary Linux threads and reports calls that break
// their rules. Each thread that enters gets a ThreadState holding its IRQL and the spin locks it
// holds; IRQL is just a number here and does not stop preemption. Events keep their state in one
// futex word, KeWaitForSingleObject sleeps on that word, and fast mutexes are built on such an
// event. Queued work goes to detached worker threads that take one function at a time. Most broken
// rules are only reported and the call goes on, but taking a spin lock or fast mutex twice aborts.
std::mutex& ThreadsLock() {
    static std::mutex lock;
    return lock;
}
// Guarded by ThreadsLock(). Being function-local, the set exists by the time the first ThreadState
// registers itself, whatever the order of static initialisation.
std::set<ThreadState*>& Threads() {
    static std::set<ThreadState*> threads;
    return threads;
}

// In milliseconds. Waits without a time-out load it again on each turn of their loop, so a change
// also reaches waits already in progress.
std::atomic<long long> gHangLimitMs{60000};

// The kernel sleeps only if the word still equals expected, checked atomically with going to
// sleep. A KeSetEvent that lands between a failed TrySatisfy and this call is therefore not lost.
// The timeout is relative.
long FutexWait(LONG* address, LONG expected, const timespec* timeout) {
    return syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}
// Wakes every sleeper even for a synchronisation event; those that lose the race in TrySatisfy go
// back to sleep.
void FutexWakeAll(LONG* address) {
    syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// One worker thread running queued functions in order.
class Worker {
  public:
    void Queue(std::function<void()> work) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!started_) {
            started_ = true;
            // The new thread blocks on lock_ until this call has pushed its item. Because it is
            // detached and keeps using this object, a Worker must never be destroyed.
            std::thread([this] { Run(); }).detach();
        }
        queue_.push_back(std::move(work));
        wake_.notify_all();
    }
    // Returns once nothing is queued or running, which includes items added while it waits. A
    // worker that was never started counts as idle.
    void Flush() {
        // Waiting here would never end, since busy_ stays true while the item runs. self_ is
        // atomic because it is read before lock_ is taken.
        if (std::this_thread::get_id() == self_) return;  // called from a queued item
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return queue_.empty() && !busy_; });
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> guard(lock_);
        self_ = std::this_thread::get_id();
        for (;;) {
            wake_.wait(guard, [this] { return !queue_.empty(); });
            auto work = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same hold of the lock as the pop, so Flush cannot see an empty queue
            // while the item has yet to run.
            busy_ = true;
            // The item runs unlocked so that it can queue more work itself.
            guard.unlock();
            work();
            ThreadState& self = CurrentThread();
            if (self.irql != PASSIVE_LEVEL) {
                Violation("a work item returned at IRQL %d (it must return at PASSIVE_LEVEL)",
                          self.irql);
                // The thread is reused, so a leaked IRQL would otherwise be blamed on the next
                // item too.
                self.irql = PASSIVE_LEVEL;
            }
            guard.lock();
            busy_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool started_ = false;
    std::atomic<std::thread::id> self_{};
};

Worker& SystemWorker() {
    static Worker* worker = new Worker;  // lives as long as the process
    return *worker;
}
// A thread of its own, so a work item that blocks does not hold up notifications.
Worker& NotificationWorker() {
    static Worker* worker = new Worker;
    return *worker;
}

// The address of the thread's state marks a spin lock as held. It is never zero, which is the
// value of a free lock, and it differs between live threads.
ULONG_PTR ThreadToken() {
    return reinterpret_cast<ULONG_PTR>(&CurrentThread());
}

}  // namespace

ThreadState::ThreadState() {
    std::lock_guard<std::mutex> guard(ThreadsLock());
    Threads().insert(this);
}
// Blocks while AllHeldSpinLocks walks the set, so heldLocks is not destroyed under that loop.
ThreadState::~ThreadState() {
    std::lock_guard<std::mutex> guard(ThreadsLock());
    Threads().erase(this);
}

// The state is created, and so registered, at a thread's first call here. The reference dies with
// the thread.
ThreadState& CurrentThread() {
    thread_local ThreadState state;
    return state;
}

std::vector<PKSPIN_LOCK> AllHeldSpinLocks() {
    std::lock_guard<std::mutex> guard(ThreadsLock());
    std::vector<PKSPIN_LOCK> held;
    for (ThreadState* thread : Threads()) {
        held.insert(held.end(), thread->heldLocks.begin(), thread->heldLocks.end());
    }
    return held;
}

void QueueWork(std::function<void()> work) {
    SystemWorker().Queue(std::move(work));
}
void QueueNotification(std::function<void()> notification) {
    NotificationWorker().Queue(std::move(notification));
}

}  // namespace wdmkernel

using namespace wdmkernel;

namespace wdmverifier {
void SetHangLimit(std::chrono::milliseconds limit) {
    gHangLimitMs = limit.count();
}
}  // namespace wdmverifier

namespace wdmhost {
void FlushWorkItems() {
    SystemWorker().Flush();
}
void FlushNotifications() {
    NotificationWorker().Flush();
}
}  // namespace wdmhost

// ---- IRQL ---------------------------------------------------------------------------------

KIRQL KeGetCurrentIrql(void) {
    return CurrentThread().irql;
}

// An IRQL equal to the current one is accepted. A lower one is reported but still set: at
// DISPATCH_LEVEL (2), raising to APC_LEVEL (1) leaves the thread at 1.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    ThreadState& self = CurrentThread();
    if (NewIrql < self.irql) {
        Violation("KeRaiseIrql to %d from the higher IRQL %d", NewIrql, self.irql);
    }
    *OldIrql = self.irql;
    self.irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    ThreadState& self = CurrentThread();
    if (NewIrql > self.irql) {
        Violation("KeLowerIrql to %d from the lower IRQL %d", NewIrql, self.irql);
    }
    self.irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ---- Spin locks ---------------------------------------------------------------------------

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    // Nobody may hold the lock at this point: the holder's heldLocks entry is not removed.
    __atomic_store_n(SpinLock, ULONG_PTR(0), __ATOMIC_RELEASE);
}

// Spins on a compare-and-swap from zero to the thread's token. The acquire order makes the
// previous holder's writes visible.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    ThreadState& self = CurrentThread();
    if (self.irql < DISPATCH_LEVEL) {
        Violation("spin lock %p acquired at IRQL %d (DISPATCH_LEVEL is required)",
                  static_cast<void*>(SpinLock), self.irql);
    }
    ULONG_PTR token = ThreadToken();
    // A relaxed load is enough, because only this thread ever stores its own token.
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == token) {
        Violation("spin lock %p acquired again by the thread that holds it (deadlock)",
                  static_cast<void*>(SpinLock));
        std::abort();
    }
    for (unsigned spins = 0;; ++spins) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(SpinLock, &expected, token, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            break;
        }
        // After 65 failed tries the thread yields, so that a holder that was scheduled out can run
        // and release the lock.
        if (spins > 64) sched_yield();
    }
    self.heldLocks.push_back(SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    ThreadState& self = CurrentThread();
    if (self.irql != DISPATCH_LEVEL) {
        Violation("spin lock %p released at IRQL %d (it must be released at DISPATCH_LEVEL)",
                  static_cast<void*>(SpinLock), self.irql);
    }
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) != ThreadToken()) {
        Violation("spin lock %p released by a thread that does not hold it",
                  static_cast<void*>(SpinLock));
        // The lock is left alone, since clearing it would take it away from its real holder.
        return;
    }
    // Searches from the newest entry but allows any order of release: with A and B held, releasing
    // A leaves B listed.
    for (auto it = self.heldLocks.end(); it != self.heldLocks.begin();) {
        --it;
        if (*it == SpinLock) {
            self.heldLocks.erase(it);
            break;
        }
    }
    __atomic_store_n(SpinLock, ULONG_PTR(0), __ATOMIC_RELEASE);
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    ThreadState& self = CurrentThread();
    if (self.irql > DISPATCH_LEVEL) {
        Violation("spin lock %p acquired above DISPATCH_LEVEL (IRQL %d)",
                  static_cast<void*>(SpinLock), self.irql);
    }
    *OldIrql = self.irql;
    // Raised before the lock is taken, because KeAcquireSpinLockAtDpcLevel checks for
    // DISPATCH_LEVEL.
    self.irql = DISPATCH_LEVEL;
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    // Released before the IRQL drops, as the release expects DISPATCH_LEVEL.
    KeReleaseSpinLockFromDpcLevel(SpinLock);
    KeLowerIrql(NewIrql);
}

// ---- Events and waits ---------------------------------------------------------------------

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Event->Header.Type = static_cast<UCHAR>(Type);
    Event->Header.Absolute = 0;
    Event->Header.Size = sizeof(KEVENT);
    Event->Header.Inserted = 0;
    __atomic_store_n(&Event->Header.SignalState, State ? 1 : 0, __ATOMIC_RELEASE);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    LONG previous = __atomic_exchange_n(&Event->Header.SignalState, 1, __ATOMIC_SEQ_CST);
    // A waiter sleeps only while the word is 0, so just the change from 0 to 1 needs a wake-up.
    // Two sets before a wait count as one.
    if (!previous) FutexWakeAll(&Event->Header.SignalState);
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
    __atomic_store_n(&Event->Header.SignalState, 0, __ATOMIC_SEQ_CST);
}

LONG KeResetEvent(PRKEVENT Event) {
    return __atomic_exchange_n(&Event->Header.SignalState, 0, __ATOMIC_SEQ_CST);
}

LONG KeReadStateEvent(PRKEVENT Event) {
    return __atomic_load_n(&Event->Header.SignalState, __ATOMIC_SEQ_CST);
}

namespace {

// Takes the signal when it is there: a synchronisation event resets as it releases one
// waiter; a notification event stays set.
bool TrySatisfy(PRKEVENT event) {
    // The swap from 1 to 0 lets exactly one of several racing waiters take a signal.
    if (event->Header.Type == SynchronizationEvent) {
        LONG expected = 1;
        return __atomic_compare_exchange_n(&event->Header.SignalState, &expected, 0, false,
                                           __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
    }
    return __atomic_load_n(&event->Header.SignalState, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace

// Treats Object as a KEVENT and ignores the wait reason, mode and alertable flag. It alternates
// between trying to take the signal and sleeping for a short slice until the signal or the
// deadline comes.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER Timeout) {
    auto* event = static_cast<PRKEVENT>(Object);
    bool bounded = Timeout != nullptr;
    // A zero time-out only polls, so it is allowed at DISPATCH_LEVEL.
    if (CurrentThread().irql >= DISPATCH_LEVEL && !(bounded && Timeout->QuadPart == 0)) {
        Violation("wait on object %p at IRQL %d (waits must run below DISPATCH_LEVEL)", Object,
                  CurrentThread().irql);
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    Clock::time_point deadline = Clock::time_point::max();
    if (bounded) {
        // Negative: relative, in 100 ns units. Positive (absolute) is taken as relative too.
        long long units = Timeout->QuadPart < 0 ? -Timeout->QuadPart : Timeout->QuadPart;
        // For example, -10000000 units become 1000000000 ns, a deadline one second after start.
        deadline = start + std::chrono::nanoseconds(units * 100);
    }
    bool hangReported = false;
    bool looked = false;
    const void* removeLock = nullptr;  // set when this is a removal waiting for its holds
    for (;;) {
        // Tried before the deadline check, so a zero time-out still succeeds on an event that is
        // already set.
        if (TrySatisfy(event)) return STATUS_WAIT_0;
        if (!bounded && !looked) {
            looked = true;
            // Looked up once, and only after the first try has failed, so waits that succeed at
            // once skip it.
            removeLock = RemoveLockOfEvent(Object);
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) return STATUS_TIMEOUT;
        long long limit = removeLock ? RemovalWaitLimitMs() : gHangLimitMs.load();
        if (!bounded && !hangReported && now - start > std::chrono::milliseconds(limit)) {
            // Reported once per wait; the wait itself continues.
            hangReported = true;
            if (removeLock) {
                ReportLongRemovalWait(removeLock, limit);
            } else {
                Violation("wait on object %p without time-out has lasted over %lld ms (hang)",
                          Object, limit);
            }
        }
        // Short slices bring the loop back to check the hang limit even if nobody sets the event.
        // A 350 ms time-out sleeps for about 200 ms, then for the remainder.
        auto slice = std::min<Clock::duration>(deadline - now,
                                               std::chrono::milliseconds(removeLock ? 20 : 200));
        timespec ts{};
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
        ts.tv_sec = ns / 1000000000;
        ts.tv_nsec = ns % 1000000000;
        // The result does not matter: after a wake-up, a signal, a changed word or a time-out, the
        // loop checks everything again.
        FutexWait(&event->Header.SignalState, 0, &ts);
    }
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    if (CurrentThread().irql >= DISPATCH_LEVEL) {
        Violation("KeDelayExecutionThread at IRQL %d", CurrentThread().irql);
    }
    // Only the magnitude counts: -50000 sleeps for 5 ms.
    long long units = Interval->QuadPart < 0 ? -Interval->QuadPart : Interval->QuadPart;
    std::this_thread::sleep_for(std::chrono::nanoseconds(units * 100));
    return STATUS_SUCCESS;
}

// ---- Fast mutexes -------------------------------------------------------------------------

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = PASSIVE_LEVEL;
    // The event starts set, and set means the mutex is free. Acquiring consumes the signal and
    // releasing sets it again.
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, TRUE);
}

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    ThreadState& self = CurrentThread();
    if (self.irql > APC_LEVEL) {
        Violation("fast mutex %p acquired at IRQL %d (at most APC_LEVEL)",
                  static_cast<void*>(FastMutex), self.irql);
    }
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) == &self) {
        Violation("fast mutex %p acquired again by its owner (deadlock)",
                  static_cast<void*>(FastMutex));
        std::abort();
    }
    // Kept in a local until the wait succeeds, because OldIrql belongs to the current owner until
    // then.
    KIRQL old = self.irql;
    KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
    self.irql = APC_LEVEL;
    FastMutex->OldIrql = old;
    __atomic_store_n(&FastMutex->Owner, static_cast<PVOID>(&self), __ATOMIC_RELAXED);
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    ThreadState& self = CurrentThread();
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) != &self) {
        Violation("fast mutex %p released by a thread that does not own it",
                  static_cast<void*>(FastMutex));
        return;
    }
    // Read, and Owner cleared, before the event is set. From then on the next owner may write both
    // fields, and a late access would mix up the two owners.
    KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    __atomic_store_n(&FastMutex->Owner, static_cast<PVOID>(nullptr), __ATOMIC_RELAXED);
    KeSetEvent(&FastMutex->Event, IO_NO_INCREMENT, FALSE);
    self.irql = old;
}

// ---- Work items ---------------------------------------------------------------------------

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE) {
    // Copied out now, so the queued function never touches WorkItem and the routine may free or
    // reuse it. The queue type is ignored: all items share one thread.
    PWORKER_THREAD_ROUTINE routine = WorkItem->WorkerRoutine;
    PVOID parameter = WorkItem->Parameter;
    QueueWork([routine, parameter] { routine(parameter); });
}

struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
    // True from IoQueueWorkItem until just before the routine runs.
    std::atomic<bool> queued{false};
};

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    auto* item = new (std::nothrow) _IO_WORKITEM;
    if (item) item->device = DeviceObject;
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    if (IoWorkItem->queued.load()) {
        Violation("work item %p freed while it is still queued", static_cast<void*>(IoWorkItem));
    }
    delete IoWorkItem;
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE,
                     PVOID Context) {
    if (IoWorkItem->queued.exchange(true)) {
        Violation("work item %p queued twice", static_cast<void*>(IoWorkItem));
        return;
    }
    // Keeps the device object alive until the routine has returned.
    ObReferenceObject(IoWorkItem->device);
    QueueWork([IoWorkItem, WorkerRoutine, Context] {
        PDEVICE_OBJECT device = IoWorkItem->device;
        // Cleared before the call so that the routine can free the item or queue it again. Hence
        // device is read first, and IoWorkItem is not touched afterwards.
        IoWorkItem->queued.store(false);
        WorkerRoutine(device, Context);
        ObDereferenceObject(device);
    });
}
