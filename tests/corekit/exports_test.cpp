// corekit exports exactly the operations drivers import by name, and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

TEST(ExportsTest, TheLibraryExportsExactlyItsOperations) {
    // The comparison works in both directions, so adding, renaming or dropping an exported
    // function means editing this list too.
    const std::set<std::string> expected = {
        // Request queue and held control requests
        "InitializeQueue", "StartPacket", "StartNextPacket", "GetCurrentIrp", "StallRequests",
        "StallAllRequests", "RestartRequests", "RestartAllRequests", "StallRequestsAndNotify",
        "StallAllRequestsAndNotify", "CheckBusyAndStall", "CheckAnyBusyAndStall",
        "WaitForCurrentIrp", "WaitForCurrentIrps", "AbortRequests", "AbortAllRequests",
        "AllowRequests", "AllowAllRequests", "AreRequestsBeingAborted", "CleanupRequests",
        "CleanupAllRequests", "CancelRequest", "GenericCacheControlRequest",
        "GenericUncacheControlRequest", "GenericCleanupControlRequests",
        // Extension, remove lock, Plug and Play, interfaces
        "GetSizeofGenericExtension", "InitializeGenericExtension", "CleanupGenericExtension",
        "GenericGetVersion", "IsWin98", "GenericInitializeRemoveLock", "GenericAcquireRemoveLock",
        "GenericReleaseRemoveLock", "GenericReleaseRemoveLockAndWait", "GenericDispatchPnp",
        "GenericRegisterInterface", "GenericEnableInterface", "GenericDeregisterInterface",
        "GenericSetDeviceState", "GenericCleanupAllRequests",
        // Power
        "GenericDispatchPower", "GenericSaveRestoreComplete", "GenericRegisterForIdleDetection",
        "GenericMarkDeviceBusy", "GenericIdleDevice", "GenericWakeupFromIdle",
        "GenericWakeupControl", "GenericHandlePowerIoctl"};
    // -D reads the dynamic symbol table, which is what an importing driver links against, and
    // --defined-only drops the symbols the library itself imports. The quotes keep a path with
    // spaces in one piece.
    std::string command = std::string("nm -D --defined-only '") + COREKIT_LIBRARY + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char address[64], type[8], name[400];
        // Each width is one less than its buffer, leaving room for the terminator. T marks a
        // global function in the text section; other symbol types are skipped. A C++ mangled name
        // would be collected as it stands and fail the comparison.
        if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3 && type[0] == 'T') {
            exported.insert(name);
        }
    }
    // A failed nm run is reported here instead of appearing as a library with no exports.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(exported, expected);
}

}  // namespace
