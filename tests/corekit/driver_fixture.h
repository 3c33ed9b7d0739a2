// A test driver on corekit loaded over one physical device of the host bus.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/corekit/src/extension.h"
#include "platform/wdm/host.h"
#include "platform/wdm/verifier.h"
#include "test_driver.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

namespace corekit_test {

// Returns the first path the host lists for the interface, or an empty string when it lists none.
inline std::string InterfacePath(const GUID& guid) {
    for (const auto& info : wdmhost::Interfaces(guid)) return info.devicePath;
    return {};
}

// SetUp loads the driver and creates the physical device but does not add it, so a test can fill
// gConfig first and then call Add or AddAndStart.
class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The configuration and the log are globals of the test driver; without this reset one
        // test's settings would leak into the next.
        testdriver::gConfig = testdriver::Config{};
        testdriver::ClearLog();
        wdmhost::SetWdmVersion(1, 0x20);
        wdmverifier::SetHangLimit(std::chrono::seconds(10));
        driver_ = wdmhost::LoadDriver("corekittest", testdriver::DriverEntry);
        ASSERT_NE(driver_, nullptr);
        wdmhost::PhysicalDeviceConfig config;
        config.instanceId = "ROOT\\COREKITTEST\\0000";
        // Copied during SetUp, so a derived fixture has to change capabilities_ before then, for
        // example in its constructor.
        config.capabilities = capabilities_;
        pdo_ = wdmhost::CreatePhysicalDevice(config);
    }
    void TearDown() override {
        for (PFILE_OBJECT file : files_) wdmhost::CloseFile(file);
        files_.clear();
        // Null when Add failed or the test removed the device itself, in which case there is
        // nothing left to remove.
        if (device_) {
            EXPECT_EQ(wdmhost::RemoveDevice(pdo_), STATUS_SUCCESS);
            device_ = nullptr;
        }
        wdmhost::DeletePhysicalDevice(pdo_);
        wdmhost::UnloadDriver(driver_);
    }
    // Adds the device with the configuration in testdriver::gConfig.
    NTSTATUS Add() {
        NTSTATUS status = wdmhost::AddDevice(driver_, pdo_);
        if (NT_SUCCESS(status)) {
            // After a successful add the driver's device is on top of the stack. On failure
            // device_ and pgx_ keep their old values.
            device_ = testdriver::DeviceOf(wdmhost::TopOfStack(pdo_));
            pgx_ = device_->pgx;
        }
        return status;
    }
    // Capabilities as the Plug and Play manager queries them, then the start.
    NTSTATUS Start() {
        DEVICE_CAPABILITIES caps{};
        // The query comes first because the library fills pgx_->devcaps as it passes through.
        wdmhost::QueryCapabilities(pdo_, &caps);
        return wdmhost::StartDevice(pdo_);
    }
    void AddAndStart() {
        ASSERT_EQ(Add(), STATUS_SUCCESS);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }
    // Removal as the Plug and Play manager does it; the device is gone afterwards.
    void Remove() {
        for (PFILE_OBJECT file : files_) wdmhost::CloseFile(file);
        files_.clear();
        EXPECT_EQ(wdmhost::RemoveDevice(pdo_), STATUS_SUCCESS);
        // Clearing the pointer keeps TearDown from removing the device a second time.
        device_ = nullptr;
        pgx_ = nullptr;
    }
    PFILE_OBJECT Open() {
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(wdmhost::OpenFile(InterfacePath(testdriver::kInterface), &file), STATUS_SUCCESS);
        if (file) files_.push_back(file);
        return file;
    }
    void Close(PFILE_OBJECT file) {
        // Forgotten here so that TearDown does not close the same file again.
        files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
        wdmhost::CloseFile(file);
    }
    wdmhost::IoRequest* Read(PFILE_OBJECT file, ULONG length = 16) {
        // Growing a deque at the end leaves existing elements where they are, so buffers of reads
        // still pending stay valid. A length of zero still gets one byte, which gives the request
        // a real address.
        buffers_.emplace_back(length ? length : 1);
        return wdmhost::BeginRead(file, buffers_.back().data(), length);
    }
    size_t StartedCount() {
        // Requests may be started on other threads, so the list is read under the device's lock.
        std::lock_guard<std::mutex> guard(device_->lock);
        return device_->started.size();
    }
    // Waits (a bounded while) until a condition holds; work may continue on other threads.
    template <typename Condition>
    bool Eventually(Condition condition) {
        // Polls for at least two seconds, 2000 sleeps of 1 ms, then checks once more after the
        // last sleep.
        for (int i = 0; i < 2000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return condition();
    }
    NTSTATUS Wait(wdmhost::IoRequest* request, ULONG_PTR* information = nullptr) {
        return wdmhost::WaitIo(request, information, 10000);
    }

    DEVICE_CAPABILITIES capabilities_ = [] {
        DEVICE_CAPABILITIES caps{};
        caps.Size = sizeof caps;
        caps.Version = 1;
        caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
        caps.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
        caps.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
        caps.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
        caps.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
        caps.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
        return caps;
    }();
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    testdriver::Device* device_ = nullptr;
    PGENERIC_EXTENSION pgx_ = nullptr;
    std::vector<PFILE_OBJECT> files_;
    std::deque<std::vector<char>> buffers_;
};

}  // namespace corekit_test
