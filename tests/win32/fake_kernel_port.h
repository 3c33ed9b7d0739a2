// A kernel port for tests of the user-mode layer: interfaces are plain paths,
// each served by a FakeDevice that records what reaches it.
#pragma once

#include "platform/win32/kernel_port.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lumacrest::win32::testing {

inline constexpr NtStatus kSuccess = 0;
inline constexpr NtStatus kNoSuchDevice = static_cast<NtStatus>(0xC000000Eu);
inline constexpr NtStatus kDeviceNotConnected = static_cast<NtStatus>(0xC000009Du);
inline constexpr NtStatus kNotSupported = static_cast<NtStatus>(0xC00000BBu);
inline constexpr NtStatus kInvalidParameter = static_cast<NtStatus>(0xC000000Du);

// Holds both the script a test sets and the record it checks afterwards. The test owns it and must
// keep it alive while the port or an open file can reach it. File calls touch it without a lock.
struct FakeDevice {
    // When false, Open fails before adding to opened, though the port's own opens list still gets
    // the attempt.
    bool opens = true;
    // Names keep their leading backslash, and opening the interface itself records an empty
    // string.
    std::vector<std::string> opened;  // the file names below the interface
    std::vector<std::string> closed;
    // Holds the last write only, since each one replaces the contents.
    std::vector<std::uint8_t> written;
    // Reading does not consume the data, so repeated reads return the same bytes.
    std::vector<std::uint8_t> readData;  // what a read returns (cut to the request)
    NtStatus readStatus = kSuccess;
    NtStatus writeStatus = kSuccess;
    // Added to the counts of Read and Write but not of Control. With 3 bytes read and 5 here, the
    // read reports 8.
    std::uint32_t extraBytes = 0;  // reported beyond the data actually moved
    struct Control {
        std::uint32_t code;
        std::vector<std::uint8_t> input;
        std::uint32_t outLength;
        std::string fileName;
    };
    std::vector<Control> controls;
    // Answer to a control request: status and the output bytes.
    std::map<std::uint32_t, std::pair<NtStatus, std::vector<std::uint8_t>>> answers;
};

class FakeKernelPort : public KernelPort {
  public:
    // Order matters: interfaces are listed, and matched by Open, in the order they were added. The
    // pointer is kept, not owned.
    void Add(const std::string& path, FakeDevice* device) {
        std::lock_guard lock(mutex_);
        devices_.emplace_back(path, device);
    }
    // Files already open keep their device pointer and go on working.
    void Remove(const std::string& path) {
        std::lock_guard lock(mutex_);
        std::erase_if(devices_, [&](const auto& entry) { return entry.first == path; });
    }
    // Logs each Open call before matching, so failed attempts appear too.
    std::vector<std::pair<std::string, std::uint32_t>> opens;  // path, share mode

    std::vector<std::string> EnabledInterfaces(const GUID&) override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> paths;
        for (const auto& entry : devices_) paths.push_back(entry.first);
        return paths;
    }

    NtStatus Open(const std::string& path, std::uint32_t, std::uint32_t share,
                  std::unique_ptr<KernelFile>& file) override {
        std::lock_guard lock(mutex_);
        opens.emplace_back(path, share);
        for (const auto& [interfacePath, device] : devices_) {
            // The interface path must be a prefix of the requested one, and what follows becomes
            // the file name.
            if (path.compare(0, interfacePath.size(), interfacePath) != 0) continue;
            std::string rest = path.substr(interfacePath.size());
            // The rest must be empty or start with a backslash. Without this, a request for cam#10
            // would match the interface cam#1 with the rest "0".
            if (!rest.empty() && rest[0] != '\\') continue;
            if (!device->opens) return kNoSuchDevice;
            device->opened.push_back(rest);
            file = std::make_unique<File>(device, rest);
            return kSuccess;
        }
        return static_cast<NtStatus>(0xC0000034u);  // STATUS_OBJECT_NAME_NOT_FOUND
    }

    std::uint64_t Watch(const GUID&, DeviceChangeCallback callback) override {
        std::lock_guard lock(mutex_);
        // The counter is raised before use, so the first cookie is 1 and 0 is not handed out.
        watchers_.emplace(++nextCookie_, std::move(callback));
        return nextCookie_;
    }
    void Unwatch(std::uint64_t cookie) override {
        std::lock_guard lock(mutex_);
        watchers_.erase(cookie);
    }
    void Notify(DeviceChange change, const std::string& path) {
        std::map<std::uint64_t, DeviceChangeCallback> watchers;
        {
            std::lock_guard lock(mutex_);
            // The callbacks run on a copy, after the lock is released. The mutex is not recursive,
            // so a callback that called Watch, Unwatch or Open under the lock would deadlock.
            watchers = watchers_;
        }
        for (auto& [cookie, callback] : watchers) callback(change, path);
    }

  private:
    class File : public KernelFile {
      public:
        File(FakeDevice* device, std::string name) : device_(device), name_(std::move(name)) {}
        IoResult Read(void* buffer, std::uint32_t length) override {
            auto n =
                static_cast<std::uint32_t>(std::min<std::size_t>(length, device_->readData.size()));
            // The bytes are copied whatever readStatus says, so a failing read can still move data
            // and report its count.
            if (n) std::memcpy(buffer, device_->readData.data(), n);
            return {device_->readStatus, n + device_->extraBytes};
        }
        IoResult Write(const void* buffer, std::uint32_t length) override {
            auto* bytes = static_cast<const std::uint8_t*>(buffer);
            device_->written.assign(bytes, bytes + length);
            return {device_->writeStatus, length + device_->extraBytes};
        }
        IoResult Control(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                         std::uint32_t outLength) override {
            auto* bytes = static_cast<const std::uint8_t*>(in);
            // The input is copied before any output is written, so a caller may pass one buffer
            // for both.
            device_->controls.push_back(
                {code, std::vector<std::uint8_t>(bytes, bytes + inLength), outLength, name_});
            auto it = device_->answers.find(code);
            // A code without a scripted answer fails with no output, but the request has already
            // been recorded.
            if (it == device_->answers.end()) return {kInvalidParameter, 0};
            const auto& [status, data] = it->second;
            // A longer answer is cut to the caller's buffer, and the scripted status is returned
            // unchanged.
            auto n = static_cast<std::uint32_t>(std::min<std::size_t>(outLength, data.size()));
            if (n) std::memcpy(out, data.data(), n);
            return {status, n};
        }
        NtStatus Close() override {
            device_->closed.push_back(name_);
            return kSuccess;
        }

      private:
        FakeDevice* device_;
        std::string name_;
    };

    // Guards the port's lists and the cookie counter, not the contents of the devices.
    std::mutex mutex_;
    std::vector<std::pair<std::string, FakeDevice*>> devices_;
    std::map<std::uint64_t, DeviceChangeCallback> watchers_;
    std::uint64_t nextCookie_ = 0;
};

}  // namespace lumacrest::win32::testing
