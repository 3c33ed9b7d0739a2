// The Plug and Play side of the host: device nodes, the host's own bus driver, Plug and Play
// requests sent to a device stack, device interfaces with their notifications, and the
// registry values under a device's hardware key.
#include "internal.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace wdmkernel {
namespace {

// Models the Plug and Play manager and a bus driver in one process. A device node is tied to each
// physical device object and holds its configuration, interfaces, registry values and power log.
// Requests enter at the top of the device stack, pass down through the attached drivers and, for
// devices of the host's own bus, end in BusPnp or BusPower, while the sender waits for completion.
// The node list, interface records, registry values and subscriptions are used under TreeLock.
// Interface notifications and device-state queries are queued and run later, so a node must exist
// first and the queues are flushed before a device or subscriber goes away.
struct Subscription {
    int id;
    GUID interfaceClass;
    wdmhost::InterfaceCallback callback;
};

// Callers hold TreeLock while they use the returned reference, because adding or erasing an entry
// can move the others in memory.
std::vector<Subscription>& Subscriptions() {
    static auto* subscriptions = new std::vector<Subscription>;  // lives as long as the process
    return *subscriptions;
}
// Guarded by TreeLock. Ids count upwards and are not handed back on unsubscribing, so a delivery
// still queued for an old id cannot reach a newer subscriber.
int gNextSubscription = 1;

// Holds host-made and adopted devices alike, in the order their nodes were made, which is also the
// order in which interface searches visit them. NewNode adds an entry and DeletePhysicalDevice
// takes it out before it deletes the node.
std::vector<DeviceNode*>& Nodes() {
    static auto* nodes = new std::vector<DeviceNode*>;
    return *nodes;
}

std::string UserPath(const std::string& link) {
    // "\??\x" as the kernel names it is "\\?\x" in user mode.
    if (link.rfind("\\??\\", 0) == 0) return "\\\\?\\" + link.substr(4);
    return link;
}

// Queues one delivery per matching subscriber and calls no callback itself. The caller holds
// TreeLock, both for the walk over the subscriptions and to keep queued events in the order of the
// state changes.
void Notify(const GUID& interfaceClass, const std::string& link, bool arrival) {
    std::string path = UserPath(link);
    for (const Subscription& s : Subscriptions()) {
        if (s.interfaceClass != interfaceClass) continue;
        // The subscriber is looked up again at delivery: one that unsubscribed meanwhile
        // hears nothing more.
        int id = s.id;
        // Everything is captured by value, since the interface record and the subscription may
        // both be gone when the delivery runs.
        QueueNotification([id, interfaceClass, path, arrival] {
            // The callback is copied under the lock and called after the lock is released, so a
            // slow subscriber does not hold up the device tree, and the copy stays valid even if
            // the subscription is erased in the meantime.
            wdmhost::InterfaceCallback callback;
            {
                std::lock_guard<std::recursive_mutex> guard(TreeLock());
                for (const Subscription& current : Subscriptions()) {
                    if (current.id == id) callback = current.callback;
                }
            }
            if (callback) callback(interfaceClass, path, arrival);
        });
    }
}

// Reports a violation and yields null for a device object without a node, such as one whose node
// DeletePhysicalDevice has already detached.
DeviceNode* HostNode(PDEVICE_OBJECT pdo) {
    DeviceNode* node = pdo->DeviceObjectExtension->node;
    if (!node) Violation("device %p is not a physical device object", static_cast<void*>(pdo));
    return node;
}

// ---- The host's bus driver ----------------------------------------------------------------

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    // The status has to be in the IRP before completion, because the drivers above read it there.
    // Afterwards the IRP may already be freed, so the return value comes from the argument and not
    // from the IRP.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS BusPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    DeviceNode* node = HostNode(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        // There is no hardware behind the device, so state changes need no work here and just
        // succeed. Even IRP_MN_REMOVE_DEVICE leaves the node in place; only DeletePhysicalDevice
        // takes it away.
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            // Size and Version belong to the requester. They are saved before the whole structure
            // is overwritten from the configuration and then put back.
            USHORT size = caps->Size, version = caps->Version;
            *caps = node->config.capabilities;
            caps->Size = size;
            caps->Version = version;
            return Complete(irp, STATUS_SUCCESS);
        }
        case IRP_MN_DEVICE_USAGE_NOTIFICATION:
            return Complete(irp, node->config.usageNotificationStatus);
        default: {
            // A request the bus does not handle keeps the status it arrived with. SendPnp starts
            // with STATUS_NOT_SUPPORTED, so that is the result unless a driver above changed it on
            // the way down. The status is read before completion, after which the IRP may be gone.
            NTSTATUS status = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
    }
}

VOID CancelWaitWake(PDEVICE_OBJECT pdo, PIRP irp) {
    DeviceNode* node = HostNode(pdo);
    // A cancel routine is entered with the cancel spin lock held. It is released first, back to
    // the IRQL saved in the IRP, because completing the IRP runs other drivers' completion
    // routines, which must not run under that lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    // compare_exchange_strong writes the value it found into its first argument when it fails, so
    // a copy is passed and irp stays intact. The IRP is completed here only if it was still parked
    // in waitWake; otherwise another path has taken it.
    PIRP expected = irp;
    if (node->waitWake.compare_exchange_strong(expected, nullptr)) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// Adds one line per request, made of the kind, the action and the raw enumeration value. A set
// request to PowerDeviceD0, whose value is 1, becomes "D set 1", and a query for PowerDeviceD3
// becomes "D query 4".
void LogPower(DeviceNode* node, PIO_STACK_LOCATION stack) {
    const char* minor = stack->MinorFunction == IRP_MN_SET_POWER ? "set" : "query";
    // The power state is a union, so Type decides which member may be read.
    bool system = stack->Parameters.Power.Type == SystemPowerState;
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    node->powerLog.push_back(std::string(system ? "S" : "D") + " " + minor + " " +
                             std::to_string(system
                                                ? int(stack->Parameters.Power.State.SystemState)
                                                : int(stack->Parameters.Power.State.DeviceState)));
}

NTSTATUS BusPower(PDEVICE_OBJECT pdo, PIRP irp) {
    DeviceNode* node = HostNode(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Logged on arrival at the bus, so the log shows what the drivers above really passed down,
    // not what was sent to the top of the stack.
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
        LogPower(node, stack);
    }
    switch (stack->MinorFunction) {
        case IRP_MN_SET_POWER:
            // Only a device power state is reported through PoSetPowerState; a system power
            // request just succeeds at the bus.
            if (stack->Parameters.Power.Type == DevicePowerState) {
                PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
            }
            // Has to come before completion, while the IRP is still owned by this driver; after
            // Complete it may no longer exist.
            PoStartNextPowerIrp(irp);
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_POWER:
            PoStartNextPowerIrp(irp);
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_POWER_SEQUENCE:
            PoStartNextPowerIrp(irp);
            if (!node->config.supportsPowerSequence) return Complete(irp, STATUS_NOT_SUPPORTED);
            *stack->Parameters.PowerSequence.PowerSequence = node->sequence;
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_WAIT_WAKE: {
            // An unspecified SystemWake means that the device cannot wake the system from any
            // sleep state, so there is nothing to wait for.
            if (node->config.capabilities.SystemWake == PowerSystemUnspecified) {
                PoStartNextPowerIrp(irp);
                return Complete(irp, STATUS_NOT_SUPPORTED);
            }
            // waitWake has room for one IRP. The swap from null claims it atomically, so of two
            // requests arriving together one is parked and the other gets STATUS_DEVICE_BUSY.
            PIRP expected = nullptr;
            if (!node->waitWake.compare_exchange_strong(expected, irp)) {
                PoStartNextPowerIrp(irp);
                return Complete(irp, STATUS_DEVICE_BUSY);
            }
            // The IRP is marked pending before the cancel routine is installed, because from that
            // moment a cancellation on another thread can complete it.
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, CancelWaitWake);
            // A cancellation that came before the routine was installed found nothing to call, so
            // the flag is tested again. Taking the routine back yields non-null only if the
            // canceller has not picked it up, and then the IRP must be completed here. A null
            // means that CancelWaitWake has been picked up and deals with the IRP.
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
                expected = irp;
                if (node->waitWake.compare_exchange_strong(expected, nullptr)) {
                    irp->IoStatus.Status = STATUS_CANCELLED;
                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                }
            }
            // Returned even if the IRP was cancelled just above: an IRP marked pending must be
            // matched by STATUS_PENDING from the dispatch routine.
            return STATUS_PENDING;
        }
        default: {
            PoStartNextPowerIrp(irp);
            NTSTATUS status = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
    }
}

NTSTATUS BusInternalControl(PDEVICE_OBJECT pdo, PIRP irp) {
    DeviceNode* node = HostNode(pdo);
    // A configured handler takes over the IRP entirely, including its completion. Nothing here
    // touches the IRP after the call.
    if (node->config.internalDeviceControl) return node->config.internalDeviceControl(pdo, irp);
    return Complete(irp, STATUS_NOT_SUPPORTED);
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
    driver->MajorFunction[IRP_MJ_POWER] = BusPower;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusInternalControl;
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT BusDriver() {
    // The driver is loaded when the first physical device is created, and every later one shares
    // it. Initialization of a local static runs once even if two threads get here together.
    static PDRIVER_OBJECT driver = wdmhost::LoadDriver("HostBus", BusEntry);
    return driver;
}

DeviceNode* NewNode(PDEVICE_OBJECT pdo, const std::string& instanceId) {
    auto* node = new DeviceNode;
    node->pdo = pdo;
    node->instanceId = instanceId;
    // The link from the device object and the list entry are made under one lock, so a thread that
    // holds TreeLock sees both or neither.
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    pdo->DeviceObjectExtension->node = node;
    Nodes().push_back(node);
    return node;
}

// ---- Sending Plug and Play requests ------------------------------------------------------

struct HostWait {
    // Lives on the stack of SendAndWait, which does not return before the event is set.
    KEVENT event;
    IO_STATUS_BLOCK status;
};

void HostFinal(PIRP irp) {
    auto* wait = static_cast<HostWait*>(irp->HostRecord->hostContext);
    // The status is copied before the event is set, since the waiter may wake at once, free the
    // IRP and leave the function that holds this structure.
    wait->status = irp->IoStatus;
    KeSetEvent(&wait->event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

// Sends an IRP whose next stack location the caller filled in, and waits for it.
IO_STATUS_BLOCK SendAndWait(PDEVICE_OBJECT top, PIRP irp) {
    HostWait wait{};
    KeInitializeEvent(&wait.event, NotificationEvent, FALSE);
    irp->HostRecord->final = HostFinal;
    irp->HostRecord->hostContext = &wait;
    // The return value is ignored because it may be just STATUS_PENDING. The final status is the
    // one HostFinal copies at completion.
    IoCallDriver(top, irp);
    // There is no timeout: a driver that holds the IRP and never completes it blocks this thread
    // for good.
    KeWaitForSingleObject(&wait.event, Executive, KernelMode, FALSE, nullptr);
    // The IRP is consumed here, so callers must not touch it after the call and get a copy of its
    // status block instead.
    IoFreeIrp(irp);
    return wait.status;
}

// Subscribers hear of a departure only for interfaces that were enabled. A disabled one was either
// never announced or has already been reported as gone.
void RemoveNodeInterfaces(DeviceNode* node) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    for (InterfaceRecord& record : node->interfaces) {
        if (record.enabled) {
            record.enabled = false;
            Notify(record.interfaceClass, record.symbolicLink, false);
        }
    }
    node->interfaces.clear();
}

}  // namespace wdmkernel

using namespace wdmkernel;

namespace wdmhost {

// Returns null if the device object cannot be created. Otherwise the caller ends the device's life
// with DeletePhysicalDevice.
PDEVICE_OBJECT CreatePhysicalDevice(const PhysicalDeviceConfig& config) {
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(BusDriver(), sizeof(void*), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo))) {
        return nullptr;
    }
    DeviceNode* node = NewNode(pdo, config.instanceId);
    node->config = config;
    // Marks the device object as the host's own, which lets DeletePhysicalDevice delete the object
    // along with the node.
    node->hostBus = true;
    // A Size of 0 is taken as capabilities the caller left blank, so the header fields are filled
    // in; a caller that set Size keeps its own Size and Version.
    if (node->config.capabilities.Size == 0) {
        node->config.capabilities.Size = sizeof(DEVICE_CAPABILITIES);
        node->config.capabilities.Version = 1;
    }
    *static_cast<DeviceNode**>(pdo->DeviceExtension) = node;
    // In WDM no device can attach while DO_DEVICE_INITIALIZING is set, so it is cleared only once
    // the node is completely filled in.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    pdo->Flags |= DO_POWER_PAGABLE;
    return pdo;
}

// For a device object that another driver created. The node is not marked hostBus, so
// DeletePhysicalDevice drops the node only and leaves the object to its own driver.
void AdoptPhysicalDevice(PDEVICE_OBJECT pdo, const std::string& instanceId) {
    NewNode(pdo, instanceId);
}

void DeletePhysicalDevice(PDEVICE_OBJECT pdo) {
    FlushWorkItems();  // device-state queries still queued for it run first
    DeviceNode* node = HostNode(pdo);
    if (!node) return;
    RemoveNodeInterfaces(node);
    {
        // Taking pnpLock first lets a request that is running on this device finish. TreeLock
        // comes second, the same order as in SendPnp; the reverse could deadlock. The block ends
        // before the node is deleted because pnpLock is a member of the node.
        std::lock_guard<std::recursive_mutex> serial(node->pnpLock);
        std::lock_guard<std::recursive_mutex> guard(TreeLock());
        if (pdo->AttachedDevice) {
            Violation("physical device %p deleted while device %p is still attached to it",
                      static_cast<void*>(pdo), static_cast<void*>(pdo->AttachedDevice));
        }
        auto& nodes = Nodes();
        nodes.erase(std::remove(nodes.begin(), nodes.end(), node), nodes.end());
        // From here on HostNode reports the object, and a state query that runs late finds no node
        // and skips the device.
        pdo->DeviceObjectExtension->node = nullptr;
    }
    if (PIRP pending = node->waitWake.exchange(nullptr)) {
        if (IoSetCancelRoutine(pending, nullptr)) {
            pending->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
            IoCompleteRequest(pending, IO_NO_INCREMENT);
        }
    }
    ForgetIdleRegistrations(pdo);
    if (node->hostBus) IoDeleteDevice(pdo);
    delete node;
}

// Follows the attachments upwards from the physical device. With nothing attached the result is
// the physical device itself, so requests go straight to its own driver.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    PDEVICE_OBJECT top = pdo;
    while (top->AttachedDevice) top = top->AttachedDevice;
    return top;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // Calls the driver's routine directly and does not test the pointer, so the driver must have
    // set AddDevice while it was being loaded.
    return driver->DriverExtension->AddDevice(driver, pdo);
}

PnpResult SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, const IO_STACK_LOCATION* parameters,
                  ULONG_PTR information) {
    DeviceNode* node = HostNode(pdo);
    if (!node) return {STATUS_NO_SUCH_DEVICE, 0};
    // Lets one Plug and Play request at a time through the stack of a device. The lock is
    // recursive, so a driver that causes another request for the same device on this thread does
    // not block itself.
    std::lock_guard<std::recursive_mutex> serial(node->pnpLock);
    PDEVICE_OBJECT top = TopOfStack(pdo);
    // The stack size of the top device covers every device below it, giving each driver its own
    // stack location.
    PIRP irp = AllocateIrp(top->StackSize, IrpKind::Host);
    // WDM requires Plug and Play IRPs to start with this status, so that a request no driver
    // handles is seen as unsupported and not as a success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = information;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    // Only the parameter union is taken over. Major and minor codes set in the caller's structure
    // are ignored and come from this function.
    if (parameters) stack->Parameters = parameters->Parameters;
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    IO_STATUS_BLOCK result = SendAndWait(top, irp);
    return {result.Status, result.Information};
}

// This and the wrappers below send one minor code each and return the final status. Nothing here
// remembers the device's state or checks the sequence, so the caller must keep to a legal order,
// such as a stop query before the stop.
NTSTATUS StartDevice(PDEVICE_OBJECT pdo) {
    return SendPnp(pdo, IRP_MN_START_DEVICE).status;
}
NTSTATUS QueryStopDevice(PDEVICE_OBJECT pdo) {
    return SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE).status;
}
NTSTATUS CancelStopDevice(PDEVICE_OBJECT pdo) {
    return SendPnp(pdo, IRP_MN_CANCEL_STOP_DEVICE).status;
}
NTSTATUS StopDevice(PDEVICE_OBJECT pdo) {
    return SendPnp(pdo, IRP_MN_STOP_DEVICE).status;
}
NTSTATUS QueryRemoveDevice(PDEVICE_OBJECT pdo) {
    return SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE).status;
}
NTSTATUS CancelRemoveDevice(PDEVICE_OBJECT pdo) {
    return SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE).status;
}
NTSTATUS SurpriseRemoveDevice(PDEVICE_OBJECT pdo) {
    return SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL).status;
}
NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo) {
    return SendPnp(pdo, IRP_MN_REMOVE_DEVICE).status;
}

NTSTATUS QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities) {
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    // In DEVICE_CAPABILITIES the value -1 means that the address or the UI number is unknown, so a
    // bus that fills in neither does not seem to report 0.
    caps.Address = ULONG(-1);
    caps.UINumber = ULONG(-1);
    // A nonzero Size means that the caller prepared the structure, and it then replaces all the
    // defaults above, not just single fields.
    if (capabilities->Size) caps = *capabilities;
    IO_STACK_LOCATION parameters{};
    parameters.Parameters.DeviceCapabilities.Capabilities = &caps;
    NTSTATUS status = SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, &parameters).status;
    *capabilities = caps;
    return status;
}

NTSTATUS QueryDeviceState(PDEVICE_OBJECT pdo, PNP_DEVICE_STATE* state) {
    // The state flags travel in the Information field, which starts at 0. If no driver answers,
    // the state is 0 and the status tells that the request was not supported.
    PnpResult result = SendPnp(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr, 0);
    *state = static_cast<PNP_DEVICE_STATE>(result.information);
    return result.status;
}

NTSTATUS UsageNotification(PDEVICE_OBJECT pdo, DEVICE_USAGE_NOTIFICATION_TYPE type, bool inPath) {
    IO_STACK_LOCATION parameters{};
    parameters.Parameters.UsageNotification.InPath = inPath;
    parameters.Parameters.UsageNotification.Type = type;
    return SendPnp(pdo, IRP_MN_DEVICE_USAGE_NOTIFICATION, &parameters).status;
}

PNP_DEVICE_STATE LastReportedDeviceState(PDEVICE_OBJECT pdo) {
    // Runs the queries that IoInvalidateDeviceState queued, so the stored state is up to date. It
    // has to precede TreeLock, because those work items take the same lock on another thread and
    // would never finish.
    FlushWorkItems();
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    DeviceNode* node = HostNode(pdo);
    return node ? node->lastDeviceState : 0;
}

std::vector<std::string> BusPowerLog(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    DeviceNode* node = HostNode(pdo);
    // Returns a copy, so the caller can read it without the lock while further power requests
    // extend the log.
    return node ? node->powerLog : std::vector<std::string>{};
}

int DeviceStateInvalidations(PDEVICE_OBJECT pdo) {
    FlushWorkItems();
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    DeviceNode* node = HostNode(pdo);
    return node ? node->invalidations : 0;
}

// ---- Registry ----------------------------------------------------------------------------

void SetDeviceRegistryValue(PDEVICE_OBJECT pdo, const std::u16string& name, ULONG type,
                            const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    // Type and data are replaced together, and a value that does not exist yet is created.
    if (DeviceNode* node = HostNode(pdo)) node->registry[name] = {type, data};
}

bool GetDeviceRegistryValue(PDEVICE_OBJECT pdo, const std::u16string& name, ULONG* type,
                            std::vector<std::uint8_t>* data) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    DeviceNode* node = HostNode(pdo);
    if (!node) return false;
    auto it = node->registry.find(name);
    if (it == node->registry.end()) return false;
    // Either output may be null, so a caller can ask for only the type, only the data or just
    // whether the value exists.
    if (type) *type = it->second.type;
    if (data) *data = it->second.data;
    return true;
}

void DeleteDeviceRegistryValue(PDEVICE_OBJECT pdo, const std::u16string& name) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    if (DeviceNode* node = HostNode(pdo)) node->registry.erase(name);
}

// ---- Interfaces ---------------------------------------------------------------------------

std::vector<InterfaceInfo> Interfaces(const GUID& interfaceClass, bool all) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    std::vector<InterfaceInfo> found;
    for (DeviceNode* node : Nodes()) {
        for (const InterfaceRecord& record : node->interfaces) {
            // Disabled interfaces are listed only when all is set; their links are registered but
            // cannot be opened through FindInterfacePath.
            if (record.interfaceClass != interfaceClass || (!all && !record.enabled)) continue;
            found.push_back({record.interfaceClass, record.symbolicLink,
                             UserPath(record.symbolicLink), node->pdo, record.enabled});
        }
    }
    return found;
}

// Reports changes from now on only. Interfaces that are already enabled produce no arrival, so a
// caller that needs them too must also call Interfaces.
int SubscribeInterfaces(const GUID& interfaceClass, InterfaceCallback callback) {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    int id = gNextSubscription++;
    Subscriptions().push_back({id, interfaceClass, std::move(callback)});
    return id;
}

void UnsubscribeInterfaces(int subscription) {
    {
        // The entry is erased first, so deliveries still queued find no callback. The lock is
        // released before the flush, since each delivery needs TreeLock to look up its subscriber.
        std::lock_guard<std::recursive_mutex> guard(TreeLock());
        auto& subs = Subscriptions();
        subs.erase(std::remove_if(subs.begin(), subs.end(),
                                  [&](const Subscription& s) { return s.id == subscription; }),
                   subs.end());
    }
    // A delivery already running ends before the subscriber may go away.
    FlushNotifications();
}

}  // namespace wdmhost

namespace wdmkernel {

// The interface whose symbolic link (kernel or user form) starts the given path; the rest
// of the path goes to *rest. The node is only safe to use while the caller holds TreeLock: a
// removal on another thread deletes it.
DeviceNode* FindInterfacePath(const std::string& path, std::string* rest) {
    std::string kernelPath = path;
    // Records store the kernel form, so a user-mode prefix is turned back before comparing. Both
    // prefixes are four characters long.
    if (kernelPath.rfind("\\\\?\\", 0) == 0) kernelPath = "\\??\\" + kernelPath.substr(4);
    // Paths match without regard to case. Lowering keeps the length, so offsets found in the
    // lowered text also fit kernelPath, from which the rest is cut with its case unchanged. The
    // cast matters because tolower is undefined for negative char values.
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::string wanted = lower(kernelPath);
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    for (DeviceNode* node : Nodes()) {
        for (const InterfaceRecord& record : node->interfaces) {
            std::string link = lower(record.symbolicLink);
            if (wanted.rfind(link, 0) != 0) continue;
            if (wanted.size() > link.size() && wanted[link.size()] != '\\') continue;
            if (!record.enabled) continue;
            *rest = kernelPath.substr(link.size());
            return node;
        }
    }
    return nullptr;
}

}  // namespace wdmkernel

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                   const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                   PUNICODE_STRING SymbolicLinkName) {
    if (KeGetCurrentIrql() > APC_LEVEL) {
        Violation("IoRegisterDeviceInterface at IRQL %d", KeGetCurrentIrql());
    }
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    DeviceNode* node = PhysicalDeviceObject->DeviceObjectExtension->node;
    if (!node) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string reference;
    if (ReferenceString && ReferenceString->Buffer) {
        // Length of a UNICODE_STRING counts bytes and the buffer need not end in a zero, so the
        // number of characters is Length / 2.
        reference.assign(ReferenceString->Buffer, ReferenceString->Length / 2);
    }
    // Registering the same class and reference string again finds the existing record and returns
    // the same link, without changing whether it is enabled.
    InterfaceRecord* record = nullptr;
    for (InterfaceRecord& r : node->interfaces) {
        if (r.interfaceClass == *InterfaceClassGuid && r.reference == reference) record = &r;
    }
    if (!record) {
        std::string id = node->instanceId;
        std::replace(id.begin(), id.end(), '\\', '#');
        std::string link = "\\??\\" + id + "#" + GuidText(*InterfaceClassGuid);
        if (!reference.empty()) link += "\\" + Narrow(reference);
        // A new interface starts disabled and nobody is notified; the driver announces it later
        // with IoSetDeviceInterfaceState.
        node->interfaces.push_back({*InterfaceClassGuid, reference, link, false});
        record = &node->interfaces.back();
    }
    std::u16string wide = Widen(record->symbolicLink);
    // The pool buffer goes to the caller, who must free it. It holds two bytes more than the text
    // for a closing zero, which Length leaves out: a link of 40 characters gives Length 80 and
    // MaximumLength 82.
    auto bytes = static_cast<USHORT>(wide.size() * 2);
    auto* buffer =
        static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + 2u, wdmhost::PoolTag("Strg")));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, wide.data(), bytes);
    buffer[wide.size()] = 0;
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = bytes;
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes + 2);
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    if (KeGetCurrentIrql() > APC_LEVEL) {
        Violation("IoSetDeviceInterfaceState at IRQL %d", KeGetCurrentIrql());
    }
    std::string link =
        Narrow(std::u16string(SymbolicLinkName->Buffer, SymbolicLinkName->Length / 2));
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    for (DeviceNode* node : Nodes()) {
        for (InterfaceRecord& record : node->interfaces) {
            // The link must match exactly, including case and the kernel prefix, so drivers should
            // pass the string they got from IoRegisterDeviceInterface.
            if (record.symbolicLink != link) continue;
            bool enable = Enable != FALSE;
            // A repeated call changes nothing and notifies nobody: enabling twice succeeds, while
            // disabling an interface that is not enabled reports that the name was not found.
            if (record.enabled == enable) {
                return enable ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
            }
            record.enabled = enable;
            Notify(record.interfaceClass, record.symbolicLink, enable);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject) {
    {
        std::lock_guard<std::recursive_mutex> guard(TreeLock());
        DeviceNode* node = PhysicalDeviceObject->DeviceObjectExtension->node;
        if (!node) {
            Violation("IoInvalidateDeviceState on %p, which is not a physical device object",
                      static_cast<void*>(PhysicalDeviceObject));
            return;
        }
        ++node->invalidations;
    }
    // The Plug and Play manager queries the state later, from a system thread, as long as
    // the device is still there.
    ObReferenceObject(PhysicalDeviceObject);
    // The reference taken just before keeps the device object valid until this work item has run,
    // even if the device is deleted first. The item gives it back as its last step.
    QueueWork([PhysicalDeviceObject] {
        bool present;
        {
            std::lock_guard<std::recursive_mutex> guard(TreeLock());
            present = PhysicalDeviceObject->DeviceObjectExtension->node != nullptr;
        }
        if (present) {
            PNP_DEVICE_STATE state = 0;
            // The query runs without TreeLock, because it waits for the drivers, which may need
            // that lock on another thread. This is also why the node is looked up again afterwards
            // instead of being kept from the first check.
            wdmhost::QueryDeviceState(PhysicalDeviceObject, &state);
            std::lock_guard<std::recursive_mutex> guard(TreeLock());
            if (DeviceNode* node = PhysicalDeviceObject->DeviceObjectExtension->node) {
                node->lastDeviceState = state;
            }
        }
        ObDereferenceObject(PhysicalDeviceObject);
    });
}

// ---- Registry keys ------------------------------------------------------------------------

namespace {

struct KeyHandle {
    // Tells a real handle from a stray pointer; KeyOf checks it before any other field is used.
    std::uint64_t magic = 0x59454b4d44575f;
    PDEVICE_OBJECT pdo;
    ACCESS_MASK access;
};

KeyHandle* KeyOf(HANDLE handle) {
    auto* key = static_cast<KeyHandle*>(handle);
    if (!key || key->magic != 0x59454b4d44575f) {
        Violation("registry call with an invalid key handle %p", handle);
        return nullptr;
    }
    return key;
}

}  // namespace

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Violation("IoOpenDeviceRegistryKey at IRQL %d", KeGetCurrentIrql());
    }
    if (!DeviceObject->DeviceObjectExtension->node) return STATUS_INVALID_DEVICE_REQUEST;
    // Both key types are accepted and lead to the same set of values, since the handle records
    // only the device and the access rights. The caller owns the handle and gives it up with
    // ZwClose.
    if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE && DevInstKeyType != PLUGPLAY_REGKEY_DRIVER) {
        return STATUS_INVALID_PARAMETER;
    }
    *DevInstRegKey = new KeyHandle{0x59454b4d44575f, DeviceObject, DesiredAccess};
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    // The parameter has the same name as the struct and hides it inside this function, hence auto.
    auto* key = KeyOf(KeyHandle);
    if (!key) return STATUS_INVALID_PARAMETER;
    if (KeyValueInformationClass != KeyValuePartialInformation) return STATUS_NOT_IMPLEMENTED;
    std::u16string name(ValueName->Buffer, ValueName->Length / 2);
    ULONG type = 0;
    std::vector<std::uint8_t> data;
    if (!wdmhost::GetDeviceRegistryValue(key->pdo, name, &type, &data)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The fixed part before Data is three ULONGs, 12 bytes, so a 4-byte value needs 16. The needed
    // size is reported even when the buffer is too small, which lets a caller ask for it first and
    // then allocate.
    ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    ULONG needed = header + static_cast<ULONG>(data.size());
    *ResultLength = needed;
    if (Length < header) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
    info->TitleIndex = 0;
    info->Type = type;
    info->DataLength = static_cast<ULONG>(data.size());
    // Between the two sizes the caller gets type and length but no data. For the 4-byte value, a
    // buffer of 8 bytes fails with nothing written to it, one of 12 gets the header and this
    // warning, and one of 16 gets it all.
    if (Length < needed) return STATUS_BUFFER_OVERFLOW;
    if (!data.empty()) std::memcpy(info->Data, data.data(), data.size());
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    auto* key = KeyOf(KeyHandle);
    if (!key) return STATUS_INVALID_PARAMETER;
    // The rights are those asked for when the key was opened, so a key opened just for reading
    // cannot be written.
    if (!(key->access & KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
    std::u16string name(ValueName->Buffer, ValueName->Length / 2);
    auto* bytes = static_cast<const std::uint8_t*>(Data);
    // The bytes are copied into the node, so the caller may reuse its buffer at once.
    wdmhost::SetDeviceRegistryValue(key->pdo, name, Type,
                                    std::vector<std::uint8_t>(bytes, bytes + DataSize));
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) {
    auto* key = KeyOf(Handle);
    if (!key) return STATUS_INVALID_PARAMETER;
    key->magic = 0;
    delete key;
    return STATUS_SUCCESS;
}
