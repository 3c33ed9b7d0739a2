/*
 * Carries file, device-control and device-change calls from the KernelPort interface to wdmhost.
 * Opening a path yields a file object that owns its handle until it is closed or destroyed. Device
 * notifications travel the other way: a watch is a host subscription plus a shared record holding
 * the callback, and the port maps a cookie to both so that the watch can be ended later. The
 * port's mutex guards that map, while each watch has its own lock for delivery.
 */
#include "platform/win32/wdm_kernel_port.h"

#include "platform/wdm/host.h"

#include <map>
#include <mutex>

namespace lumacrest::win32 {

namespace {

class WdmFile : public KernelFile {
  public:
    explicit WdmFile(PFILE_OBJECT file) : file_(file) {}
    ~WdmFile() override {
        if (file_) wdmhost::CloseFile(file_);
    }

    IoResult Read(void* buffer, std::uint32_t length) override {
        ULONG_PTR moved = 0;
        const NTSTATUS status = wdmhost::ReadFile(file_, buffer, length, &moved);
        return {status, static_cast<std::uint32_t>(moved)};
    }
    IoResult Write(const void* buffer, std::uint32_t length) override {
        ULONG_PTR moved = 0;
        const NTSTATUS status = wdmhost::WriteFile(file_, buffer, length, &moved);
        return {status, static_cast<std::uint32_t>(moved)};
    }
    IoResult Control(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                     std::uint32_t outLength) override {
        ULONG_PTR returned = 0;
        const NTSTATUS status =
            wdmhost::DeviceIoControl(file_, code, in, inLength, out, outLength, &returned);
        return {status, static_cast<std::uint32_t>(returned)};
    }
    // Takes the pointer out of file_ before closing, so the destructor finds null and does not
    // close the object twice. A second Close gets the invalid-handle status.
    NtStatus Close() override {
        PFILE_OBJECT file = file_;
        file_ = nullptr;
        return file ? wdmhost::CloseFile(file)
                    : static_cast<NTSTATUS>(0xC0000008L);  // STATUS_INVALID_HANDLE
    }

  private:
    PFILE_OBJECT file_;
};

// A watch that can be ended while the host's notification thread may be
// delivering to it: delivery and ending take the same lock.
struct Watcher {
    // Recursive because the callback runs with this lock held: if it ends its own watch, End takes
    // the lock again on the same thread.
    std::recursive_mutex mutex;
    bool alive = true;
    DeviceChangeCallback callback;
};

class WdmKernelPort : public KernelPort {
  public:
    ~WdmKernelPort() override {
        std::lock_guard lock(mutex_);
        for (auto& [cookie, entry] : watches_) End(entry);
    }

    std::vector<std::string> EnabledInterfaces(const GUID& interfaceClass) override {
        std::vector<std::string> paths;
        for (const auto& info : wdmhost::Interfaces(interfaceClass))
            paths.push_back(info.devicePath);
        return paths;
    }

    // The two unnamed numbers are ignored. On failure `file` keeps what it held.
    NtStatus Open(const std::string& path, std::uint32_t, std::uint32_t,
                  std::unique_ptr<KernelFile>& file) override {
        PFILE_OBJECT object = nullptr;
        const NTSTATUS status = wdmhost::OpenFile(path, &object);
        if (NT_SUCCESS(status)) file = std::make_unique<WdmFile>(object);
        return status;
    }

    std::uint64_t Watch(const GUID& interfaceClass, DeviceChangeCallback callback) override {
        auto watcher = std::make_shared<Watcher>();
        watcher->callback = std::move(callback);
        // The lambda holds its own reference to the watcher, so a late delivery still finds the
        // lock and the flag after the map entry is gone.
        const int subscription = wdmhost::SubscribeInterfaces(
            interfaceClass, [watcher](const GUID&, const std::string& path, bool arrival) {
                std::lock_guard lock(watcher->mutex);
                if (!watcher->alive) return;
                watcher->callback(arrival ? DeviceChange::Arrival : DeviceChange::RemoveComplete,
                                  path);
            });
        std::lock_guard lock(mutex_);
        // Incremented before use, so the first cookie is 1.
        const std::uint64_t cookie = ++next_;
        watches_[cookie] = {subscription, watcher};
        return cookie;
    }

    void Unwatch(std::uint64_t cookie) override {
        std::lock_guard lock(mutex_);
        auto it = watches_.find(cookie);
        if (it == watches_.end()) return;
        End(it->second);
        watches_.erase(it);
    }

  private:
    struct Entry {
        int subscription;
        std::shared_ptr<Watcher> watcher;
    };
    static void End(Entry& entry) {
        wdmhost::UnsubscribeInterfaces(entry.subscription);
        // Taking the lock waits for a delivery running on another thread; once the flag is false,
        // later ones return before the callback.
        std::lock_guard lock(entry.watcher->mutex);
        entry.watcher->alive = false;
    }

    std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, Entry> watches_;
};

}  // namespace

std::shared_ptr<KernelPort> MakeWdmKernelPort() {
    return std::make_shared<WdmKernelPort>();
}

}  // namespace lumacrest::win32
