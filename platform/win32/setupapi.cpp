// SetupAPI device-interface enumeration over the installed kernel port. A device
// information set is a snapshot of the enabled interfaces taken when it was made.
#include <setupapi.h>

#include "platform/win32/handle_table.h"
#include "platform/win32/kernel_port.h"

#include <cstring>
#include <string>
#include <vector>

namespace lumacrest::win32 {
namespace {

// The paths do not change once the set is filled, so a member index means the same interface for
// as long as the set exists.
class DeviceInfoSet : public HandleObject {
  public:
    GUID interfaceClass{};
    std::vector<std::string> paths;
};

// Goes through SetLastError because the per-thread error variable is private to kernel32.cpp.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace
}  // namespace lumacrest::win32

using namespace lumacrest::win32;

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND /*hwndParent*/,
                                     DWORD Flags) {
    // Only the interface view of present devices is offered: the camera's search.
    if ((Flags & DIGCF_DEVICEINTERFACE) == 0 || (Flags & DIGCF_ALLCLASSES) != 0 ||
        ClassGuid == nullptr || Enumerator != nullptr) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSet>();
    set->interfaceClass = *ClassGuid;
    // Without a port the set stays empty and the call still succeeds; the caller then meets
    // ERROR_NO_MORE_ITEMS at index 0.
    if (auto port = InstalledKernelPort()) set->paths = port->EnabledInterfaces(*ClassGuid);
    return HandleTable::Instance().Add(set);
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    // The class name is written in full because the parameter DeviceInfoSet hides it.
    auto set = HandleTable::Instance().Find<::lumacrest::win32::DeviceInfoSet>(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (DeviceInfoData != nullptr || InterfaceClassGuid == nullptr ||
        DeviceInterfaceData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // The caller must fill in cbSize beforehand; a mismatch means that it was left unset or that
    // the structure was built with another layout.
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // A class other than the set's own is treated as having no members. With three paths, indexes
    // 0 to 2 succeed and 3 ends the caller's loop.
    if (*InterfaceClassGuid != set->interfaceClass || MemberIndex >= set->paths.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    DeviceInterfaceData->InterfaceClassGuid = set->interfaceClass;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    // Stored one higher than the index so that 0, as in a zeroed structure never filled by
    // enumeration, can be refused by the detail call.
    DeviceInterfaceData->Reserved = MemberIndex + 1;  // which member the data describes
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
    auto set = HandleTable::Instance().Find<::lumacrest::win32::DeviceInfoSet>(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (DeviceInterfaceData == nullptr || DeviceInfoData != nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const ULONG_PTR member = DeviceInterfaceData->Reserved;
    // Member numbers run from 1 to the number of paths, so this check must come before the
    // subtraction that indexes the vector.
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || member == 0 ||
        member > set->paths.size())
        return Fail(ERROR_INVALID_PARAMETER);
    const std::string& path = set->paths[member - 1];
    // Counts the fixed part, the path and its null: a path of 20 characters needs 4 + 20 + 1 = 25
    // bytes.
    const DWORD required = static_cast<DWORD>(
        offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    // Written before the buffer is examined, so a call that fails for lack of space still tells
    // the caller how much to allocate.
    if (RequiredSize) *RequiredSize = required;
    // The usual first call passes null and size 0, and ERROR_INSUFFICIENT_BUFFER is its expected
    // answer. Null with any other size is a caller's mistake and gets a different code.
    if (DeviceInterfaceDetailData == nullptr) {
        if (DeviceInterfaceDetailDataSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // Compares with the declared structure, 5 or 8 bytes, so a caller that stores its whole buffer
    // length here is refused.
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInterfaceDetailDataSize < required) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // DevicePath runs on past its declared single character, up to `required`.
    char* devicePath = reinterpret_cast<char*>(DeviceInterfaceDetailData) +
                       offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    std::memcpy(devicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    auto& table = HandleTable::Instance();
    // Checks the type before removing, so a file or notification handle passed by mistake stays
    // valid.
    if (!table.Find<::lumacrest::win32::DeviceInfoSet>(DeviceInfoSet))
        return Fail(ERROR_INVALID_HANDLE);
    table.Remove(DeviceInfoSet);
    return TRUE;
}
