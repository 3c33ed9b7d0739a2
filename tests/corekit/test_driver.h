// A small function driver built on corekit, the way a real driver uses it: reads and writes
// go through its request queue(s), Plug and Play and power go to the library, control
// requests hold and release requests or reach the power control codes. The test sets what
// the driver's routines answer and reads what they saw.
#pragma once

#include <wdm.h>

#include "drivers/corekit/corekit.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace testdriver {

// The device interface the driver publishes at add-device.
inline constexpr GUID kInterface = {
    0x5EB0A0C1, 0x6F1E, 0x4C28, {0x9E, 0x1A, 0x3D, 0x6B, 0x42, 0x77, 0x10, 0x01}};

inline constexpr ULONG IOCTL_TEST_HOLD = CTL_CODE(0x22, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_TEST_RELEASE = CTL_CODE(0x22, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);

// How the next added device describes itself to the library.
struct Config {
    ULONG initSize = sizeof(GenericInitBlock);
    ULONG options = 0;
    ULONG queues = 1;  // 1: the single device queue; more: the queue list
    bool noStopRoutine = false;
    bool autoComplete = false;   // start I/O finishes each request at once
    bool asyncComplete = false;  // a "hardware" thread finishes each request soon after
    NTSTATUS startStatus = STATUS_SUCCESS;
    BOOLEAN okayToStop = TRUE;
    BOOLEAN okayToRemove = TRUE;
    bool vetoRoutines = false;
    bool queryPowerRoutine = false;
    BOOLEAN queryPowerAnswer = TRUE;
    bool contextRoutines = false;
    DEVICE_POWER_STATE perfBoundary = PowerDeviceUnspecified;
};

struct Device {
    PDEVICE_OBJECT fdo;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    GenericRemoveLock removeLock;
    RequestQueue queues[3];
    ULONG nqueues;
    PGENERIC_EXTENSION pgx;
    UNICODE_STRING link;
    PIRP held;  // the slot of the held control request
    bool autoComplete;
    bool asyncComplete;
    // What the library called.
    std::mutex lock;
    std::vector<PIRP> started;            // start I/O, in order
    std::vector<BOOLEAN> stopCalls;       // stop routine's "was started" flag
    std::vector<std::string> powerCalls;  // "save 1->4", "restore 4->1", "query 1->4"
    std::atomic<int> startCalls{0};
    std::atomic<int> removeCalls{0};
    std::atomic<LONG> usageAtRemove{-1};
};

extern Config gConfig;
extern std::atomic<int> gRemoved;
// What the library called, in order, over all devices: "start", "stop 1" / "stop 0" (the
// was-started flag), "remove usage=N" (remove-lock usage when the remove routine runs).
std::vector<std::string> Log();
void ClearLog();

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
Device* DeviceOf(PDEVICE_OBJECT fdo);
// The thread that finishes requests of devices added with asyncComplete, in start order.
void StartCompleter();
void StopCompleter();
std::uint64_t CompletedByHardware();
// Finishes the request in progress on a queue: StartNextPacket, release the remove lock,
// complete with the status and byte count.
void FinishCurrent(Device* device, ULONG queue, NTSTATUS status, ULONG_PTR information);

}  // namespace testdriver
