// IRPs for exercising corekit's queue and held-request operations directly: each IRP's
// current stack location belongs to "the driver", the location above it to the test, whose
// completion routine records the final status and keeps the IRP for the test to free.
#pragma once

#include <gtest/gtest.h>
#include <wdm.h>

#include "drivers/corekit/corekit.h"
#include "platform/wdm/host.h"

#include <atomic>
#include <vector>

namespace corekit_test {

struct TestIrp {
    PIRP irp = nullptr;
    std::atomic<int> completions{0};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
};

inline NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* test = static_cast<TestIrp*>(context);
    test->status = irp->IoStatus.Status;
    ++test->completions;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

inline NTSTATUS CompleteInvalid(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

inline NTSTATUS DummyEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}

// A driver object and device object for the queue to run on.
class QueueFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        driver_ = wdmhost::LoadDriver("queuetest", DummyEntry);
        ASSERT_NE(driver_, nullptr);
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        for (auto& irp : irps_) {
            if (irp->irp) IoFreeIrp(irp->irp);
        }
        irps_.clear();
        IoDeleteDevice(fdo_);
        wdmhost::UnloadDriver(driver_);
    }
    // A new IRP "in the driver", as a dispatch routine receives it.
    TestIrp* NewIrp(PFILE_OBJECT file = nullptr) {
        irps_.push_back(std::make_unique<TestIrp>());
        TestIrp* test = irps_.back().get();
        PIRP irp = IoAllocateIrp(3, FALSE);
        IoSetNextIrpStackLocation(irp);  // the test's own location
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_READ;
        next->FileObject = file;
        IoSetCompletionRoutine(irp, RecordCompletion, test, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);  // now in the driver
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = fdo_;
        test->irp = irp;
        return test;
    }
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    std::vector<std::unique_ptr<TestIrp>> irps_;
};

}  // namespace corekit_test
