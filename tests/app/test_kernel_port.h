#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/kernel_port.h"

// A kernel with no devices whose interface watch the tests drive by hand:
// Fire() reports an arrival or removal as the kernel would, from any thread.
class TestKernelPort : public lumacrest::win32::KernelPort {
  public:
    std::vector<std::string> EnabledInterfaces(const GUID&) override { return {}; }
    lumacrest::win32::NtStatus Open(const std::string&, std::uint32_t, std::uint32_t,
                                    std::unique_ptr<lumacrest::win32::KernelFile>&) override {
        return static_cast<lumacrest::win32::NtStatus>(0xC000000Eu);  // no such device
    }
    std::uint64_t Watch(const GUID&, lumacrest::win32::DeviceChangeCallback callback) override {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = std::move(callback);
        return ++cookie_;
    }
    void Unwatch(std::uint64_t cookie) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cookie == cookie_) callback_ = nullptr;
    }
    void Fire(lumacrest::win32::DeviceChange change) {
        lumacrest::win32::DeviceChangeCallback callback;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            callback = callback_;
        }
        if (callback) callback(change, "\\\\?\\usb#camera#1");
    }
    bool Watching() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<bool>(callback_);
    }

  private:
    std::mutex mutex_;
    lumacrest::win32::DeviceChangeCallback callback_;
    std::uint64_t cookie_ = 0;
};

// The port installed for the whole test run.
TestKernelPort& TestKernel();
