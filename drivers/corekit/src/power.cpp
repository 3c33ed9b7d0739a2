// Power management: one event-driven state machine per set-power or query-power IRP,
// wait-wake with its cancel handshake, idle detection, explicit power requests, the power
// control requests and the "PowerSettings" registry value. Nothing here blocks except the
// explicit waits that ask for it.
#include "extension.h"

namespace {

// States of a power context (the numbers are stored).
enum PowerState : ULONG {
    // Zero matters here: GenericDispatchPower zero-fills a new context, so it starts in this state
    // without an explicit assignment, and FirstAction accepts NewIrp in no other state.
    InitialState = 0,
    SysPowerUpPending = 1,
    SubPowerUpPending = 2,
    SubPowerDownPending = 3,
    SysPowerDownPending = 4,
    DevPowerUpPending = 5,
    DevPowerDownPending = 6,
    ContextSavePending = 7,
    ContextRestorePending = 8,
    DevQueryUpPending = 9,
    DevQueryDownPending = 10,
    QueueStallPending = 11,
    SaveSeqPending = 12,
    RestoreSeqPending = 13,
    FinalState = 14,
};

// NewIrp comes from the dispatch routine, MainIrpComplete from the completion routine of the
// forwarded IRP, and AsyncNotify from anything else the machine waited for. CompleteMainIrp also
// uses the event to decide who finishes the IRP.
enum PowerEvent { NewIrp = 0, MainIrpComplete = 1, AsyncNotify = 2 };

// Steps of the state machine. A state says what the context is waiting for between runs, while an
// action lives only within one run of HandlePowerEvent: FirstAction picks the first one and each
// step names the next.
enum Action {
    TriageNewIrp,
    QueueStallComplete,  // DeviceRequest
    ForwardMainIrp,
    SysPowerUpComplete,
    SysPowerDownComplete,
    SelectDState,
    SendDeviceIrp,
    CompleteMainIrp,
    DestroyContext,
    SubPowerUpComplete,
    SubPowerDownComplete,
    DevPowerUpComplete,
    SaveContext,
    ContextSaveComplete,
    ContextRestoreComplete,
    DevQueryUpComplete,
    DevQueryDown,
    DevQueryDownComplete,
    SendPowerSequence,
    SaveSequenceComplete,
    ForwardDevPowerDown,
    RestoreSequenceComplete,
    RestoreContext,
    InvalidEvent,
};

// Everything one set-power or query-power IRP needs between events. It is allocated in
// GenericDispatchPower and freed by the DestroyContext action, so no pointer to it may be used
// after a run that could have reached that action.
struct PowerContext {
    LONG id;
    LONG reserved;
    PGENERIC_EXTENSION pdx;
    PIRP irp;
    ULONG state;
    // Result so far. Completion callbacks overwrite it, and CompleteMainIrp copies it into the
    // main IRP, so a step that tolerates a failure must set it back to success.
    NTSTATUS status;
    // Device state chosen by SelectDState for a system request. A device request leaves it zero
    // and uses the state in its own stack location instead.
    DEVICE_POWER_STATE devstate;
    // Filled in by the lower driver through the pointer that SendPowerSequence passes down, so the
    // context has to outlive that IRP.
    POWER_SEQUENCE sequence;
    DEVICE_POWER_STATE oldpower;
    UCHAR MinorFunction;
    // TRUE when CompleteMainIrp must restart the queues. It belongs to this request, whereas
    // StalledForPower in the extension records a stall that can last from one request to the next.
    BOOLEAN UnstallQueue;
    // Records whether the acquire in TriageNewIrp succeeded, so that the release is done only for
    // a hold that was really taken.
    BOOLEAN holdsRemoveLock;
};

// Source of the id field only. It is incremented for each new context and not decremented, so it
// is a running number rather than a count of live contexts.
LONG gContextCount = 0;

const WCHAR kPowerSettings[] = {'P', 'o', 'w', 'e', 'r', 'S', 'e', 't', 't', 'i', 'n', 'g', 's', 0};

NTSTATUS HandlePowerEvent(PowerContext* ctx, PowerEvent event);

// Work item half of SafePoCallDriver. The target device is read back from the next stack location,
// where the queuing side left it, because a work item carries just one pointer.
VOID PassivePowerCall(PVOID context) {
    auto Irp = static_cast<PIRP>(context);
    PoCallDriver(IoGetNextIrpStackLocation(Irp)->DeviceObject, Irp);
}

// Passes a power IRP down; on Windows 98 a call above PASSIVE_LEVEL is made from a work item
// kept in the IRP itself.
NTSTATUS SafePoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (!gCorekitWin98 || KeGetCurrentIrql() == PASSIVE_LEVEL) {
        return PoCallDriver(DeviceObject, Irp);
    }
    // An IRP this driver allocated itself has no current stack location: after IoAllocateIrp,
    // CurrentLocation is StackCount + 1. With StackCount 3 that is 4, the test fails, and no mark
    // is written beyond the stack array. A received IRP passes the test and is marked to match the
    // STATUS_PENDING returned below.
    if (Irp->CurrentLocation <= Irp->StackCount) IoMarkIrpPending(Irp);
    IoGetNextIrpStackLocation(Irp)->DeviceObject = DeviceObject;
    // DriverContext is four pointers long, and a work item is a list entry of two pointers plus a
    // routine and its parameter, so it just fits. Using the IRP's own storage means there is no
    // allocation that could fail.
    auto item = reinterpret_cast<PWORK_QUEUE_ITEM>(Irp->Tail.Overlay.DriverContext);
    ExInitializeWorkItem(item, PassivePowerCall, Irp);
    ExQueueWorkItem(item, DelayedWorkQueue);
    return STATUS_PENDING;
}

// Runs when the lower drivers have finished the forwarded IRP. The value returned by the state
// machine decides its fate: STATUS_MORE_PROCESSING_REQUIRED keeps it here for further work, and
// anything else lets it complete upward.
NTSTATUS MainCompletionRoutine(PDEVICE_OBJECT, PIRP Irp, PVOID context) {
    auto ctx = static_cast<PowerContext*>(context);
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    ctx->status = Irp->IoStatus.Status;
    return HandlePowerEvent(ctx, MainIrpComplete);
}

// Runs when the device IRP requested by SendDeviceIrp has ended. Its status becomes the context's
// status, and so the result of the system IRP unless a later step replaces it.
VOID PoCompletionRoutine(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                         PIO_STATUS_BLOCK ioStatus) {
    auto ctx = static_cast<PowerContext*>(context);
    ctx->status = ioStatus->Status;
    HandlePowerEvent(ctx, AsyncNotify);
}

// The sequence IRP was allocated by this driver, so it is freed here, and
// STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager from touching it afterwards. The status is
// saved first because the IRP is gone after the free.
NTSTATUS SequenceCompletionRoutine(PDEVICE_OBJECT, PIRP Irp, PVOID context) {
    auto ctx = static_cast<PowerContext*>(context);
    ctx->status = Irp->IoStatus.Status;
    IoFreeIrp(Irp);
    HandlePowerEvent(ctx, AsyncNotify);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Turns the stored state and the arriving event into the first action of a run. For example,
// QueueStallPending with AsyncNotify resumes at QueueStallComplete, while QueueStallPending with
// MainIrpComplete is an InvalidEvent because no main IRP was forwarded in that state.
Action FirstAction(ULONG state, PowerEvent event) {
    switch (event) {
        case NewIrp:
            return state == InitialState ? TriageNewIrp : InvalidEvent;
        case MainIrpComplete:
            switch (state) {
                case SysPowerUpPending:
                    return SysPowerUpComplete;
                case SysPowerDownPending:
                    return SysPowerDownComplete;
                case DevPowerUpPending:
                    return DevPowerUpComplete;
                case DevPowerDownPending:
                    return CompleteMainIrp;
                case DevQueryUpPending:
                    return DevQueryUpComplete;
                case DevQueryDownPending:
                    return DevQueryDownComplete;
                default:
                    return InvalidEvent;
            }
        case AsyncNotify:
            switch (state) {
                case SubPowerUpPending:
                    return SubPowerUpComplete;
                case SubPowerDownPending:
                    return SubPowerDownComplete;
                case ContextSavePending:
                    return ContextSaveComplete;
                case ContextRestorePending:
                    return ContextRestoreComplete;
                case QueueStallPending:
                    return QueueStallComplete;
                case SaveSeqPending:
                    return SaveSequenceComplete;
                case RestoreSeqPending:
                    return RestoreSequenceComplete;
                default:
                    return InvalidEvent;
            }
    }
    return InvalidEvent;
}

// A granted query for a lower state keeps the queues stalled for the power-down it
// announces. When that power-down is cancelled, the system sends D0 to a device that never
// left D0: nothing else would restart the queues, so this request does when it ends.
void UnstallIfSleepCancelled(PowerContext* ctx) {
    PGENERIC_EXTENSION pdx = ctx->pdx;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(ctx->irp);
    // A system request must have passed SelectDState before this point, since that is what fills
    // in devstate.
    const bool toD0 = stack->Parameters.Power.Type == SystemPowerState
                          ? ctx->devstate == PowerDeviceD0
                          : stack->Parameters.Power.State.DeviceState == PowerDeviceD0;
    // Requiring devpower to be D0 already leaves out a real power-up, whose queues are restarted
    // through ContextRestoreComplete once the context is back.
    if (toD0 && pdx->devpower == PowerDeviceD0 && pdx->StalledForPower && pdx->nqueues) {
        ctx->UnstallQueue = TRUE;
    }
}

// Runs actions until one returns. After an action has started something asynchronous (a
// forwarded IRP, a requested device IRP, a queue notification, the driver's save or restore
// work) the context may already be gone: the run returns at once without touching it.
NTSTATUS HandlePowerEvent(PowerContext* ctx, PowerEvent event) {
    // Minus one means that no step has chosen a return value yet. Steps that can be reached from
    // several events test for it so they don't overwrite a STATUS_PENDING or
    // STATUS_MORE_PROCESSING_REQUIRED chosen earlier in the same run.
    NTSTATUS status = -1;
    PGENERIC_EXTENSION pdx = ctx->pdx;
    PIRP Irp = ctx->irp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Action action = FirstAction(ctx->state, event);

    for (;;) {
        switch (action) {
            case TriageNewIrp: {
                // Marked before anything else because every way out of a NewIrp run returns
                // STATUS_PENDING, even when the IRP has been completed within the run.
                IoMarkIrpPending(Irp);
                status = STATUS_PENDING;
                if (pdx->RemoveLock) {
                    // This second hold is separate from the one in GenericDispatchPower, which
                    // ends when dispatch returns. It covers the asynchronous part of the request
                    // and is released in CompleteMainIrp.
                    ctx->holdsRemoveLock =
                        NT_SUCCESS(GenericAcquireRemoveLock(pdx->RemoveLock, Irp));
                }
                if (stack->Parameters.Power.Type == SystemPowerState) {
                    // Smaller numbers mean more awake. Going from PowerSystemSleeping3 (4) to
                    // PowerSystemWorking (1) gives 1 < 4, so the IRP goes down first and the
                    // device follows. An equal or deeper state takes the other branch, where the
                    // device IRP is finished before the system IRP is forwarded.
                    if (stack->Parameters.Power.State.SystemState < pdx->syspower) {
                        ctx->state = SysPowerUpPending;
                        action = ForwardMainIrp;
                    } else {
                        if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
                            // Brings the wait-wake request into line with WakeupEnabled before the
                            // system sleeps: it is armed if wakeup is enabled and not yet
                            // outstanding, and cancelled if wakeup is disabled.
                            GenericWakeupControl(pdx, ManageWaitWake);
                        }
                        ctx->state = SubPowerDownPending;
                        action = SelectDState;
                    }
                    break;
                }
                // The state is set before the stall call because the notification may arrive
                // before that call returns.
                ctx->state = QueueStallPending;
                // If an earlier granted query or power-down already stalled the queues, they are
                // not stalled twice and UnstallQueue stays FALSE, so this request does not restart
                // them unless a later step decides so.
                if (pdx->nqueues && !pdx->StalledForPower) {
                    // Both flags are set ahead of the call. Once it returns STATUS_PENDING, the
                    // notification may already have run this request to its end and freed the
                    // context.
                    ctx->UnstallQueue = TRUE;
                    pdx->StalledForPower = TRUE;
                    NTSTATUS qstatus = StallAllRequestsAndNotify(pdx->queues, pdx->nqueues,
                                                                 GenericSaveRestoreComplete, ctx);
                    if (!NT_SUCCESS(qstatus)) {
                        ctx->UnstallQueue = FALSE;
                        pdx->StalledForPower = FALSE;
                        ctx->status = qstatus;
                        action = CompleteMainIrp;
                        break;
                    }
                    // The notification resumes the machine at QueueStallComplete. Any other
                    // success means the queues are already idle, and the same action is run
                    // directly below.
                    if (qstatus == STATUS_PENDING) return status;
                }
                action = QueueStallComplete;
                break;
            }

            // The queues are idle here. Device states also grow with depth, from D0 = 1 to D3 = 4,
            // so a smaller requested value is a power-up. A power-up is forwarded first, and a
            // power-down first saves context while the device still has power.
            case QueueStallComplete: {
                DEVICE_POWER_STATE devstate = stack->Parameters.Power.State.DeviceState;
                if (stack->MinorFunction == IRP_MN_SET_POWER) {
                    if (devstate < pdx->devpower) {
                        ctx->state = DevPowerUpPending;
                        action = ForwardMainIrp;
                    } else {
                        action = SaveContext;
                    }
                } else {
                    if (devstate < pdx->devpower) {
                        ctx->state = DevQueryUpPending;
                        action = ForwardMainIrp;
                    } else {
                        action = DevQueryDown;
                    }
                }
                break;
            }

            case ForwardMainIrp:
                IoCopyCurrentIrpStackLocationToNext(Irp);
                IoSetCompletionRoutine(Irp, MainCompletionRoutine, ctx, TRUE, TRUE, TRUE);
                // The completion routine can run inside this call and free the context, which is
                // why the return value is a local variable. The result of the call is dropped
                // because the IRP was marked pending in TriageNewIrp and its outcome arrives
                // through MainCompletionRoutine.
                SafePoCallDriver(pdx->LowerDeviceObject, Irp);
                return status;

            case SysPowerUpComplete:
                if (!NT_SUCCESS(ctx->status)) {
                    action = CompleteMainIrp;
                    break;
                }
                if (stack->MinorFunction == IRP_MN_SET_POWER) {
                    pdx->syspower = stack->Parameters.Power.State.SystemState;
                }
                ctx->state = SubPowerUpPending;
                // Holds the system IRP in its completion routine until the device IRP has
                // finished. The later AsyncNotify run then completes it with IoCompleteRequest.
                status = STATUS_MORE_PROCESSING_REQUIRED;
                action = SelectDState;
                break;

            case SysPowerDownComplete:
                if (stack->MinorFunction == IRP_MN_SET_POWER) {
                    pdx->syspower = stack->Parameters.Power.State.SystemState;
                }
                action = CompleteMainIrp;
                break;

            // Maps the system state to a device state. The deeper of the capability table's entry
            // and the floor wins. If the table gives D2 (3) for the sleep state and wakeup is off,
            // the floor is D3 (4) and D3 is chosen; with wakeup on and DeviceWake equal to D2, the
            // result is D2.
            case SelectDState: {
                SYSTEM_POWER_STATE sysstate = stack->Parameters.Power.State.SystemState;
                if (sysstate == PowerSystemWorking) {
                    ctx->devstate = PowerDeviceD0;
                } else {
                    DEVICE_POWER_STATE mapped = PowerDeviceUnspecified;
                    // The range check keeps a system state outside the table from indexing past
                    // it. Such a state stays at PowerDeviceUnspecified, which is 0, so the floor
                    // decides.
                    if (sysstate > PowerSystemUnspecified && sysstate < PowerSystemMaximum) {
                        mapped = pdx->devcaps.DeviceState[sysstate];
                    }
                    DEVICE_POWER_STATE floor =
                        pdx->WakeupEnabled ? pdx->devcaps.DeviceWake : PowerDeviceD3;
                    ctx->devstate = mapped > floor ? mapped : floor;
                }
                ctx->MinorFunction = stack->MinorFunction;
                action = SendDeviceIrp;
                break;
            }

            case SendDeviceIrp: {
                if (gCorekitWin98 && ctx->devstate == pdx->devpower) {
                    // No device request goes down, so the system request itself ends a
                    // cancelled sleep (see ForwardDevPowerDown).
                    if (ctx->MinorFunction == IRP_MN_SET_POWER) UnstallIfSleepCancelled(ctx);
                    ctx->status = STATUS_SUCCESS;
                    action =
                        ctx->state == SubPowerUpPending ? SubPowerUpComplete : SubPowerDownComplete;
                    break;
                }
                POWER_STATE powstate;
                powstate.DeviceState = ctx->devstate;
                // The device IRP carries the same minor function as the system IRP, so a system
                // query leads to a device query and a system set to a device set. It enters at the
                // top of the stack and comes back to this driver as a request with a context of
                // its own.
                NTSTATUS postatus = PoRequestPowerIrp(pdx->Pdo, ctx->MinorFunction, powstate,
                                                      PoCompletionRoutine, ctx, nullptr);
                // PoCompletionRoutine will continue the request and may already have done so,
                // hence the immediate return. On failure no callback comes, and the system IRP is
                // completed with the error.
                if (NT_SUCCESS(postatus)) return status;
                ctx->status = postatus;
                action = CompleteMainIrp;
                break;
            }

            case CompleteMainIrp: {
                // Must come while the IRP is still held by this driver, because after completion
                // it may no longer exist.
                PoStartNextPowerIrp(Irp);
                // The recorded status is the request's result on either path.
                Irp->IoStatus.Status = ctx->status;
                // Inside the completion routine the IRP is already on its way up, and returning
                // the recorded status lets it go on. In a NewIrp or AsyncNotify run nobody else
                // will finish it, so it is completed here.
                if (event == MainIrpComplete) {
                    status = ctx->status;
                } else {
                    IoCompleteRequest(Irp, IO_NO_INCREMENT);
                }
                // The queues restart before the hold goes: once it is released a waiting
                // removal may free the extension.
                if (ctx->UnstallQueue) {
                    pdx->StalledForPower = FALSE;
                    RestartAllRequests(pdx->queues, pdx->nqueues, pdx->DeviceObject);
                }
                if (ctx->holdsRemoveLock) GenericReleaseRemoveLock(pdx->RemoveLock, Irp);
                action = DestroyContext;
                break;
            }

            case DestroyContext:
                ctx->state = FinalState;
                ExFreePoolWithTag(ctx, COREKIT_POOL_TAG);
                return status;

            case SubPowerUpComplete:
                // Only a run that began with AsyncNotify gets here without a return value. On the
                // direct route from SendDeviceIrp one has already been set.
                if (status == -1) status = STATUS_SUCCESS;
                action = CompleteMainIrp;
                break;

            case SubPowerDownComplete:
                if (status == -1) status = STATUS_SUCCESS;
                // If the device IRP failed, the system IRP does not go further down and ends with
                // the device's error.
                if (!NT_SUCCESS(ctx->status)) {
                    action = CompleteMainIrp;
                } else {
                    ctx->state = SysPowerDownPending;
                    action = ForwardMainIrp;
                }
                break;

            case DevPowerUpComplete:
                // A failed power-up leaves devpower as it was.
                if (!NT_SUCCESS(ctx->status) || stack->MinorFunction == IRP_MN_QUERY_POWER) {
                    action = CompleteMainIrp;
                    break;
                }
                // Kept because devpower is overwritten on the next line, while both the boundary
                // test and the driver's restore routine need the state the device came from.
                ctx->oldpower = pdx->devpower;
                pdx->devpower = stack->Parameters.Power.State.DeviceState;
                status = STATUS_MORE_PROCESSING_REQUIRED;
                // Asks for the sequence numbers only if the device was at or below the boundary
                // state. With a boundary of D2 (3), coming from D3 (4) qualifies and coming from
                // D1 (2) does not. A boundary of zero turns the optimisation off.
                if (pdx->PerfBoundary && ctx->oldpower >= pdx->PerfBoundary) {
                    ctx->state = RestoreSeqPending;
                    action = SendPowerSequence;
                } else {
                    action = RestoreContext;
                }
                break;

            case SaveContext: {
                DEVICE_POWER_STATE devstate = stack->Parameters.Power.State.DeviceState;
                if (pdx->SaveDeviceContext && devstate > pdx->devpower) {
                    // Set before the call because the driver may report completion from within its
                    // save routine, which makes HandlePowerEvent run again on this context.
                    ctx->state = ContextSavePending;
                    (*pdx->SaveDeviceContext)(pdx->DeviceObject, pdx->devpower, devstate, ctx);
                    return status;
                }
                action = ContextSaveComplete;
                break;
            }

            case ContextSaveComplete:
                // In a run that starts with the driver's notification there is no pending status
                // to keep. When this step is reached directly from SaveContext, the earlier return
                // value stands.
                if (event == AsyncNotify) status = STATUS_SUCCESS;
                // Matches the test in DevPowerUpComplete: the numbers are recorded on entering a
                // state at or below the boundary and compared on leaving it.
                if (pdx->PerfBoundary &&
                    stack->Parameters.Power.State.DeviceState >= pdx->PerfBoundary) {
                    ctx->state = SaveSeqPending;
                    action = SendPowerSequence;
                } else {
                    action = ForwardDevPowerDown;
                }
                break;

            case ContextRestoreComplete:
                if (event == AsyncNotify) status = STATUS_SUCCESS;
                // The power-down that stalled the queues left StalledForPower set, so triage of
                // this power-up did not set UnstallQueue. Reaching D0 with success is what sets
                // it, while the context is already restored.
                if (NT_SUCCESS(ctx->status) && pdx->devpower == PowerDeviceD0 && pdx->nqueues) {
                    ctx->UnstallQueue = TRUE;
                }
                action = CompleteMainIrp;
                break;

            case DevQueryUpComplete:
                // For a query to a higher state the lower drivers answer first, and this driver is
                // asked only if they agree. DevQueryDown works the other way round.
                if (NT_SUCCESS(ctx->status) && pdx->QueryPower &&
                    !(*pdx->QueryPower)(pdx->DeviceObject, pdx->devpower,
                                        stack->Parameters.Power.State.DeviceState)) {
                    ctx->status = STATUS_UNSUCCESSFUL;
                }
                action = CompleteMainIrp;
                break;

            case DevQueryDown: {
                DEVICE_POWER_STATE devstate = stack->Parameters.Power.State.DeviceState;
                if (devstate > pdx->devpower && pdx->QueryPower &&
                    !(*pdx->QueryPower)(pdx->DeviceObject, pdx->devpower, devstate)) {
                    ctx->status = STATUS_UNSUCCESSFUL;
                    // A refusal is not forwarded. It still passes through DevQueryDownComplete,
                    // where the failed status leaves UnstallQueue as triage set it, so queues
                    // stalled for this query run again.
                    action = DevQueryDownComplete;
                    break;
                }
                ctx->state = DevQueryDownPending;
                action = ForwardMainIrp;
                break;
            }

            case DevQueryDownComplete:
                if (ctx->status == STATUS_INVALID_PARAMETER) ctx->status = STATUS_SUCCESS;
                // A granted query keeps the queues stalled for the coming power-down.
                if (NT_SUCCESS(ctx->status)) ctx->UnstallQueue = FALSE;
                action = CompleteMainIrp;
                break;

            case SendPowerSequence: {
                // The stack size is that of the lower device, so the first stack location belongs
                // to that driver and there is none for this one.
                PIRP seqirp = IoAllocateIrp(pdx->LowerDeviceObject->StackSize, FALSE);
                if (!seqirp) {
                    // The sequence numbers only help to avoid a needless restore, so a failed
                    // allocation does not fail the power request. A power-down goes on without
                    // them and a power-up restores the context in full.
                    action = ctx->state == SaveSeqPending ? ForwardDevPowerDown : RestoreContext;
                    break;
                }
                PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(seqirp);
                next->MajorFunction = IRP_MJ_POWER;
                next->MinorFunction = IRP_MN_POWER_SEQUENCE;
                next->Parameters.PowerSequence.PowerSequence = &ctx->sequence;
                // Preset so that the IRP comes back as a failure if no driver below handles it.
                // The power-down side then clears the saved numbers, and the power-up side
                // restores the context.
                seqirp->IoStatus.Status = STATUS_NOT_SUPPORTED;
                IoSetCompletionRoutine(seqirp, SequenceCompletionRoutine, ctx, TRUE, TRUE, TRUE);
                SafePoCallDriver(pdx->LowerDeviceObject, seqirp);
                return status;
            }

            case SaveSequenceComplete:
                if (NT_SUCCESS(ctx->status)) {
                    pdx->oldseq = ctx->sequence;
                } else {
                    // With zeros saved, a later count of 1 or more compares as greater, so the
                    // context is taken as lost and is restored.
                    RtlZeroMemory(&pdx->oldseq, sizeof(pdx->oldseq));
                }
                ctx->status = STATUS_SUCCESS;
                status = STATUS_MORE_PROCESSING_REQUIRED;
                action = ForwardDevPowerDown;
                break;

            case ForwardDevPowerDown: {
                ctx->state = DevPowerDownPending;
                DEVICE_POWER_STATE devstate = stack->Parameters.Power.State.DeviceState;
                if (devstate > pdx->devpower) {
                    // Recorded before the IRP is forwarded, so from here on the rest of the driver
                    // sees the device as powered down. An equal state changes nothing.
                    pdx->devpower = devstate;
                    // The queues stay stalled while the device is powered down.
                    if (devstate != PowerDeviceD0) ctx->UnstallQueue = FALSE;
                }
                // A cancelled sleep ends here: the granted D3 query left StalledForPower set, then
                // a set to D0 arrives with devpower still D0. Since 1 < 1 is false it takes the
                // power-down route, saves nothing, and has UnstallQueue set by this call.
                UnstallIfSleepCancelled(ctx);
                action = ForwardMainIrp;
                break;
            }

            // A sequence number rises each time the device really enters that state. If the saved
            // SequenceD2 was 5 and is still 5, the device never reached D2 and its context
            // survived, so the restore is skipped. With 6 now, 6 <= 5 is false and the restore
            // runs.
            case RestoreSequenceComplete: {
                BOOLEAN kept = FALSE;
                if (NT_SUCCESS(ctx->status)) {
                    switch (pdx->PerfBoundary) {
                        case PowerDeviceD1:
                            kept = ctx->sequence.SequenceD1 <= pdx->oldseq.SequenceD1;
                            break;
                        case PowerDeviceD2:
                            kept = ctx->sequence.SequenceD2 <= pdx->oldseq.SequenceD2;
                            break;
                        case PowerDeviceD3:
                            kept = ctx->sequence.SequenceD3 <= pdx->oldseq.SequenceD3;
                            break;
                        default:
                            break;
                    }
                }
                ctx->status = STATUS_SUCCESS;
                status = STATUS_MORE_PROCESSING_REQUIRED;
                action = kept ? ContextRestoreComplete : RestoreContext;
                break;
            }

            case RestoreContext:
                if (pdx->RestoreDeviceContext) {
                    // As with saving, the state comes before the call because the driver may
                    // report completion before its routine returns.
                    ctx->state = ContextRestorePending;
                    (*pdx->RestoreDeviceContext)(pdx->DeviceObject, ctx->oldpower, pdx->devpower,
                                                 ctx);
                    return status;
                }
                action = ContextRestoreComplete;
                break;

            case InvalidEvent:
                ASSERT(!"power event with no transition in this state");
                return STATUS_UNSUCCESSFUL;
        }
    }
}

// ---- Wait-wake ----------------------------------------------------------------------------

VOID WaitWakeCallback(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus);

// Completion of the wait-wake IRP on its way up through this driver. Whoever takes the kept
// IRP pointer, or sets the handshake flag second, lets the IRP complete.
NTSTATUS WaitWakeCompletionRoutine(PDEVICE_OBJECT, PIRP Irp, PVOID context) {
    auto pdx = static_cast<PGENERIC_EXTENSION>(context);
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    // A non-null pointer means no canceller has claimed the IRP, so it completes normally. Taking
    // the pointer here also keeps a later CancelWaitWakeRequest from using an IRP that is gone.
    if (InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pdx->WaitWakeIrp), nullptr)) {
        PoStartNextPowerIrp(Irp);
        return STATUS_SUCCESS;
    }
    if (InterlockedExchange(&pdx->wwcancelled, 1)) {
        // The canceller has finished with the IRP: it completes from here.
        PoStartNextPowerIrp(Irp);
        return STATUS_SUCCESS;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;  // the canceller completes it
}

NTSTATUS SendDeviceSetPower(PGENERIC_EXTENSION pdx, DEVICE_POWER_STATE devstate, BOOLEAN wait);

VOID WaitWakeCallback(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                      PIO_STATUS_BLOCK ioStatus) {
    auto pdx = static_cast<PGENERIC_EXTENSION>(context);
    // Cleared first, because GenericWakeupControl below arms a new request only when it finds this
    // flag at zero.
    InterlockedExchange(&pdx->wwoutstanding, 0);
    // A cancelled or failed wait neither powers up the device nor arms another request.
    if (!NT_SUCCESS(ioStatus->Status)) return;
    // The device is powered up without waiting, since a power completion callback may run at
    // DISPATCH_LEVEL, where blocking is not allowed.
    SendDeviceSetPower(pdx, PowerDeviceD0, FALSE);
    GenericWakeupControl(pdx, ManageWaitWake);
}

struct SetPowerWait {
    KEVENT event;
    NTSTATUS status;
};

VOID SetPowerRequestComplete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                             PIO_STATUS_BLOCK ioStatus) {
    auto wait = static_cast<SetPowerWait*>(context);
    wait->status = ioStatus->Status;
    KeSetEvent(&wait->event, IO_NO_INCREMENT, FALSE);
}

// Requests a set-power IRP for this device, which then passes through GenericDispatchPower like
// any other. With wait TRUE the caller must be able to block and gets the final status. With wait
// FALSE, STATUS_PENDING only means that the request was started.
NTSTATUS SendDeviceSetPower(PGENERIC_EXTENSION pdx, DEVICE_POWER_STATE devstate, BOOLEAN wait) {
    POWER_STATE state;
    state.DeviceState = devstate;
    if (!wait) {
        return PoRequestPowerIrp(pdx->Pdo, IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr);
    }
    SetPowerWait context;
    KeInitializeEvent(&context.event, NotificationEvent, FALSE);
    context.status = STATUS_SUCCESS;
    NTSTATUS status = PoRequestPowerIrp(pdx->Pdo, IRP_MN_SET_POWER, state, SetPowerRequestComplete,
                                        &context, nullptr);
    // Only STATUS_PENDING promises a callback. Any other value is returned at once, because
    // waiting for the event would never end.
    if (status == STATUS_PENDING) {
        // The event and status live on this stack frame, so the function must not return before
        // the callback has signalled. A KernelMode wait also keeps the stack in memory meanwhile.
        KeWaitForSingleObject(&context.event, Executive, KernelMode, FALSE, nullptr);
        status = context.status;
    }
    return status;
}

NTSTATUS WritePowerInfoToRegistry(PGENERIC_EXTENSION pdx, const PowerSettingsInfo* info) {
    HANDLE hkey;
    NTSTATUS status =
        IoOpenDeviceRegistryKey(pdx->Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &hkey);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING valname;
    RtlInitUnicodeString(&valname, kPowerSettings);
    UCHAR data[8];
    // Only the first eight bytes of the structure are stored. GetPowerInfoFromRegistry reads bytes
    // 0 to 3 as ConservationIdleTime and 4 to 7 as PerformanceIdleTime, so these fields must stay
    // first and in that order.
    RtlCopyMemory(data, info, sizeof data);
    status = ZwSetValueKey(hkey, &valname, 0, REG_BINARY, data, sizeof data);
    ZwClose(hkey);
    return status;
}

}  // namespace

// Cancels the outstanding wait-wake IRP, if there is one. The exchange gives the pointer to one
// side only, so of two callers at once just one goes on, and the completion routine cannot let the
// IRP go while IoCancelIrp is using it.
VOID CancelWaitWakeRequest(PGENERIC_EXTENSION pdx) {
    auto Irp = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pdx->WaitWakeIrp), nullptr));
    if (!Irp) return;
    IoCancelIrp(Irp);
    // If the completion routine already ran, it set the flag from 0 to 1 and kept the IRP, so this
    // side sees 1 and completes it. If it has not run yet, this side sets the flag, and the
    // routine later sees 1 and lets the IRP complete.
    if (InterlockedExchange(&pdx->wwcancelled, 1)) {
        // The completion routine ran first and held the IRP for this side to finish.
        PoStartNextPowerIrp(Irp);
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
}

// Reads the two idle times. The other fields stay zero because the registry value does not hold
// them, so callers that need them must fill them in.
NTSTATUS GetPowerInfoFromRegistry(PGENERIC_EXTENSION pdx, PowerSettingsInfo* info) {
    RtlZeroMemory(info, sizeof(PowerSettingsInfo));
    HANDLE hkey;
    NTSTATUS status =
        IoOpenDeviceRegistryKey(pdx->Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &hkey);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING valname;
    RtlInitUnicodeString(&valname, kPowerSettings);
    ULONG size = 0;
    // This first call has no buffer and only asks for the size, so its failure status is expected.
    // A size still at zero means there is nothing to read.
    status = ZwQueryValueKey(hkey, &valname, KeyValuePartialInformation, nullptr, 0, &size);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || size == 0) {
        ZwClose(hkey);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto vpip = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, size, COREKIT_POOL_TAG));
    if (!vpip) {
        ZwClose(hkey);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ZwQueryValueKey(hkey, &valname, KeyValuePartialInformation, vpip, size, &size);
    if (NT_SUCCESS(status)) {
        // Both four-byte times must be present, so at least 8 bytes are needed. Extra bytes are
        // ignored, and a shorter value leaves the times zero and returns an error.
        if (vpip->DataLength > 7) {
            RtlCopyMemory(&info->ConservationIdleTime, vpip->Data, 4);
            RtlCopyMemory(&info->PerformanceIdleTime, vpip->Data + 4, 4);
        } else {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    ExFreePoolWithTag(vpip, COREKIT_POOL_TAG);
    ZwClose(hkey);
    return status;
}

// Applies the settings to the running device. Idle detection is registered only if the driver
// chose that option, while the wakeup setting is applied either way.
NTSTATUS ImplementPowerPolicy(PGENERIC_EXTENSION pdx, const PowerSettingsInfo* info) {
    if (pdx->Options & GENERIC_OPTION_IDLE_DETECTION) {
        GenericRegisterForIdleDetection(pdx, info->ConservationIdleTime, info->PerformanceIdleTime,
                                        PowerDeviceD3);
    }
    return GenericWakeupControl(pdx, info->WakeEnabled ? EnableWakeup : DisableWakeup);
}

NTSTATUS GenericDispatchPower(PGENERIC_EXTENSION pdx, PIRP Irp) {
    PGENERIC_REMOVE_LOCK lock = pdx->RemoveLock;
    if (lock) {
        NTSTATUS status = GenericAcquireRemoveLock(lock, Irp);
        if (!NT_SUCCESS(status)) {
            PoStartNextPowerIrp(Irp);
            return CompleteRequest(Irp, status);
        }
    }
    NTSTATUS status;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_POWER:
            // Refuses a state from which the device could not wake the system. With SystemWake at
            // PowerSystemSleeping3 (4), a query for PowerSystemHibernate (5) fails here, while one
            // for Sleeping3 goes on to the state machine.
            if (pdx->WakeupEnabled &&
                ((stack->Parameters.Power.Type == SystemPowerState &&
                  stack->Parameters.Power.State.SystemState > pdx->devcaps.SystemWake) ||
                 (stack->Parameters.Power.Type == DevicePowerState &&
                  stack->Parameters.Power.State.DeviceState > pdx->devcaps.DeviceWake))) {
                PoStartNextPowerIrp(Irp);
                status = CompleteRequest(Irp, STATUS_INVALID_DEVICE_STATE);
                break;
            }
            [[fallthrough]];
        case IRP_MN_SET_POWER: {
            auto ctx = static_cast<PowerContext*>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerContext), COREKIT_POOL_TAG));
            if (!ctx) {
                PoStartNextPowerIrp(Irp);
                status = CompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);
                break;
            }
            RtlZeroMemory(ctx, sizeof(PowerContext));
            ctx->id = InterlockedIncrement(&gContextCount);
            ctx->pdx = pdx;
            ctx->irp = Irp;
            status = HandlePowerEvent(ctx, NewIrp);
            break;
        }
        case IRP_MN_WAIT_WAKE:
            IoCopyCurrentIrpStackLocationToNext(Irp);
            // The extension is passed instead of a power context: wait-wake bypasses the state
            // machine and shares only the kept IRP pointer and two flags in the extension.
            IoSetCompletionRoutine(Irp, WaitWakeCompletionRoutine, pdx, TRUE, TRUE, TRUE);
            PoStartNextPowerIrp(Irp);
            status = SafePoCallDriver(pdx->LowerDeviceObject, Irp);
            break;
        default:
            PoStartNextPowerIrp(Irp);
            IoSkipCurrentIrpStackLocation(Irp);
            status = SafePoCallDriver(pdx->LowerDeviceObject, Irp);
            break;
    }
    if (lock) GenericReleaseRemoveLock(lock, Irp);
    return status;
}

// Called by the queues when a pending stall is done, and by the driver when its save or restore
// has ended. Call it once for each such step, since a second call could reach a freed context. It
// carries no status, so the one recorded earlier stays in force.
VOID GenericSaveRestoreComplete(PVOID context) {
    HandlePowerEvent(static_cast<PowerContext*>(context), AsyncNotify);
}

NTSTATUS GenericWakeupControl(PGENERIC_EXTENSION pdx, enum WAKEFUNCTION wf) {
    // Without both wake capabilities no function is carried out, not even CancelWaitWake.
    if (pdx->devcaps.SystemWake == PowerSystemUnspecified ||
        pdx->devcaps.DeviceWake == PowerDeviceUnspecified) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    switch (wf) {
        case EnableWakeup:
            pdx->WakeupEnabled = TRUE;
            break;
        case DisableWakeup:
            pdx->WakeupEnabled = FALSE;
            break;
        case ManageWaitWake:
            break;
        case CancelWaitWake:
            CancelWaitWakeRequest(pdx);
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Reached by DisableWakeup, and by ManageWaitWake while wakeup is off. EnableWakeup, and
    // ManageWaitWake while wakeup is on, go on to arm a request.
    if (!pdx->WakeupEnabled) {
        CancelWaitWakeRequest(pdx);
        return STATUS_SUCCESS;
    }
    // The exchange lets only one caller through, so there is one wait-wake request at a time
    // however often this is called. WaitWakeCallback opens the gate again.
    if (InterlockedExchange(&pdx->wwoutstanding, 1)) return STATUS_SUCCESS;  // already armed
    // Each new request needs a fresh handshake. A 1 left from an earlier cancellation would make
    // the first side to arrive believe the other had already finished.
    InterlockedExchange(&pdx->wwcancelled, 0);
    POWER_STATE state;
    state.SystemState = pdx->devcaps.SystemWake;
    NTSTATUS status = PoRequestPowerIrp(pdx->Pdo, IRP_MN_WAIT_WAKE, state, WaitWakeCallback, pdx,
                                        &pdx->WaitWakeIrp);
    if (!NT_SUCCESS(status)) {
        pdx->WakeupEnabled = FALSE;
        InterlockedExchange(&pdx->wwoutstanding, 0);
        return status;
    }
    return STATUS_SUCCESS;
}

// ---- Idle detection and explicit requests -------------------------------------------------

PULONG GenericRegisterForIdleDetection(PGENERIC_EXTENSION pdx, ULONG ConservationTimeout,
                                       ULONG PerformanceTimeout, DEVICE_POWER_STATE state) {
    pdx->cto = ConservationTimeout;
    pdx->pto = PerformanceTimeout;
    pdx->idlestate = state;
    // PoRegisterDeviceForIdleDetection returns the address of a counter, or null if idle detection
    // is not active. GenericMarkDeviceBusy relies on that null to do nothing.
    pdx->idlecount =
        PoRegisterDeviceForIdleDetection(pdx->Pdo, ConservationTimeout, PerformanceTimeout, state);
    return pdx->idlecount;
}

VOID GenericMarkDeviceBusy(PGENERIC_EXTENSION pdx) {
    if (pdx->idlecount) PoSetDeviceBusy(pdx->idlecount);
}

NTSTATUS GenericIdleDevice(PGENERIC_EXTENSION pdx, DEVICE_POWER_STATE state, BOOLEAN wait) {
    if (pdx->state != GENERIC_WORKING && pdx->state != GENERIC_STOPPED) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = SendDeviceSetPower(pdx, state, wait);
    // Pending is turned into success, so when wait is FALSE success means the request was
    // accepted, not that the device has reached the state.
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

NTSTATUS GenericWakeupFromIdle(PGENERIC_EXTENSION pdx, BOOLEAN wait) {
    if (pdx->devpower == PowerDeviceD0) return STATUS_SUCCESS;
    NTSTATUS status = SendDeviceSetPower(pdx, PowerDeviceD0, wait);
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

// ---- Power control requests ---------------------------------------------------------------

NTSTATUS GenericHandlePowerIoctl(PGENERIC_EXTENSION pdx, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG cbin = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG cbout = stack->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status;
    ULONG_PTR info = 0;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_GENERIC_GET_POWER_SETTINGS: {
            if (cbout < sizeof(PowerSettingsInfo)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            PowerSettingsInfo settings;
            // A device without stored settings is not an error: it reports idle times of zero. The
            // remaining fields come from the extension and show the present state.
            if (!NT_SUCCESS(GetPowerInfoFromRegistry(pdx, &settings))) {
                RtlZeroMemory(&settings, sizeof settings);
            }
            settings.WakeEnabled = pdx->WakeupEnabled ? 1 : 0;
            settings.CanWake = pdx->devcaps.SystemWake != PowerSystemUnspecified &&
                               pdx->devcaps.DeviceWake != PowerDeviceUnspecified;
            settings.IdleDetection = (pdx->Options & GENERIC_OPTION_IDLE_DETECTION) ? 1 : 0;
            settings.PoweredDown = pdx->devpower != PowerDeviceD0;
            RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &settings, sizeof settings);
            info = sizeof settings;
            status = STATUS_SUCCESS;
            break;
        }
        case IOCTL_GENERIC_SET_POWER_SETTINGS: {
            if (cbin < sizeof(PowerSettingsInfo)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            PowerSettingsInfo settings;
            // Copied to a local before any other work, so the later steps use one fixed set of
            // values and not the request's buffer.
            RtlCopyMemory(&settings, Irp->AssociatedIrp.SystemBuffer, sizeof settings);
            // Waits for D0 before the settings are changed. A device already at D0 returns at
            // once.
            GenericWakeupFromIdle(pdx, TRUE);
            status = WritePowerInfoToRegistry(pdx, &settings);
            // The new policy takes effect only after it has been stored, so a failed registry
            // write leaves the running settings alone.
            if (NT_SUCCESS(status)) ImplementPowerPolicy(pdx, &settings);
            break;
        }
        case IOCTL_GENERIC_IDLE_NOW:
            // Does not wait, so the request can finish before the device has reached D3.
            status = GenericIdleDevice(pdx, PowerDeviceD3, FALSE);
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = info;
    return status;
}
