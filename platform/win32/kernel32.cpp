// kernel32 file and device I/O over the installed kernel port.
#include <windows.h>

#include "platform/win32/handle_table.h"
#include "platform/win32/kernel_port.h"
#include "platform/win32/win32_testing.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace lumacrest::win32 {

namespace {

// One value per thread, so a failure on one thread cannot replace the code another is about to
// read.
thread_local DWORD lastError = ERROR_SUCCESS;

// Guards sleepHook only while it is copied or swapped; the hook itself runs without the lock.
std::mutex sleepMutex;
SleepHook sleepHook;

// What a file handle refers to: one open file object on a device.
class FileHandle : public HandleObject {
  public:
    // A handle never closed is dropped with the process, as the system does at exit.
    explicit FileHandle(std::unique_ptr<KernelFile> file) : file_(std::move(file)) {}
    KernelFile& File() { return *file_; }
    NtStatus Close() {
        NtStatus status = file_->Close();
        file_.reset();
        return status;
    }

  private:
    std::unique_ptr<KernelFile> file_;
};

// Returns FALSE so that a BOOL function can record the error and leave in one statement.
// CreateFileA ignores the result, since its own failure value is INVALID_HANDLE_VALUE.
BOOL Fail(DWORD error) {
    lastError = error;
    return FALSE;
}

// The count is stored before the status is judged, so a failed request still reports its bytes.
// Status 0xC00000B5 with information 512 gives a count of 512, error 121 and FALSE.
BOOL Finish(const IoResult& result, LPDWORD count) {
    if (count) *count = result.information;
    const DWORD error = Win32ErrorFromNtStatus(result.status);
    if (error != ERROR_SUCCESS) return Fail(error);
    return TRUE;
}

}  // namespace

// After the swap the parameter holds the former hook, which the caller can put back later. An
// empty hook brings back the real sleep.
SleepHook SetSleepHook(SleepHook hook) {
    std::lock_guard lock(sleepMutex);
    std::swap(hook, sleepHook);
    return hook;
}

}  // namespace lumacrest::win32

using namespace lumacrest::win32;

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                          HANDLE /*hTemplateFile*/) {
    // Devices are opened, never created; requests on them are synchronous here.
    if (lpFileName == nullptr || dwCreationDisposition != OPEN_EXISTING ||
        (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto port = InstalledKernelPort();
    if (!port) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::unique_ptr<KernelFile> file;
    const NtStatus status = port->Open(lpFileName, dwDesiredAccess, dwShareMode, file);
    const DWORD error = Win32ErrorFromNtStatus(status);
    // A status that maps to no error does not prove that a file was delivered. Without the file
    // test an empty pointer would go into the table, and without the substitute code the failure
    // would be recorded as error 0.
    if (error != ERROR_SUCCESS || !file) {
        Fail(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    return HandleTable::Instance().Add(std::make_shared<FileHandle>(std::move(file)));
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    // Cleared before any check, so each early failure leaves a count of 0 and not a stale value.
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    auto handle = HandleTable::Instance().Find<FileHandle>(hFile);
    // The handle is judged before the arguments, so a call with both wrong reports
    // ERROR_INVALID_HANDLE. The shared pointer keeps the FileHandle object alive during the
    // request.
    if (!handle) return Fail(ERROR_INVALID_HANDLE);
    if (lpOverlapped != nullptr || lpNumberOfBytesRead == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // A null buffer is allowed with length 0, and such a request still reaches the file object.
    if (lpBuffer == nullptr && nNumberOfBytesToRead != 0) return Fail(ERROR_NOACCESS);
    return Finish(handle->File().Read(lpBuffer, nNumberOfBytesToRead), lpNumberOfBytesRead);
}

// Makes the same checks in the same order as ReadFile, so both report the same error for the same
// mistake.
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    auto handle = HandleTable::Instance().Find<FileHandle>(hFile);
    if (!handle) return Fail(ERROR_INVALID_HANDLE);
    if (lpOverlapped != nullptr || lpNumberOfBytesWritten == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (lpBuffer == nullptr && nNumberOfBytesToWrite != 0) return Fail(ERROR_NOACCESS);
    return Finish(handle->File().Write(lpBuffer, nNumberOfBytesToWrite), lpNumberOfBytesWritten);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    if (lpBytesReturned) *lpBytesReturned = 0;
    auto handle = HandleTable::Instance().Find<FileHandle>(hDevice);
    if (!handle) return Fail(ERROR_INVALID_HANDLE);
    if (lpOverlapped != nullptr || lpBytesReturned == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Each buffer is checked against its own length, so a control code that moves data one way can
    // pass null and 0 for the other.
    if ((lpInBuffer == nullptr && nInBufferSize != 0) ||
        (lpOutBuffer == nullptr && nOutBufferSize != 0))
        return Fail(ERROR_NOACCESS);
    return Finish(handle->File().Control(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                         nOutBufferSize),
                  lpBytesReturned);
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    // The handle leaves the table before the file is closed, so it is gone even when closing
    // fails. If Close yields 0xC0000001, this call reports error 31, and a second CloseHandle
    // reports ERROR_INVALID_HANDLE.
    auto object = HandleTable::Instance().Remove(hObject);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (auto file = std::dynamic_pointer_cast<FileHandle>(object)) {
        const DWORD error = Win32ErrorFromNtStatus(file->Close());
        if (error != ERROR_SUCCESS) return Fail(error);
    }
    return TRUE;
}

DWORD WINAPI GetLastError(void) {
    return lastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
    lastError = dwErrCode;
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    SleepHook hook;
    {
        std::lock_guard lock(sleepMutex);
        // The copy lets the hook run outside the lock, so it may call Sleep or SetSleepHook
        // without deadlock, and a replacement made meanwhile does not destroy the running one.
        hook = sleepHook;
    }
    if (hook) {
        hook(dwMilliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}
