// The kernel port over the in-process kernel: interface paths resolve to the
// device stacks the host built, and every call becomes an IRP through its I/O
// manager (reads and writes direct with an MDL, control requests buffered).
#pragma once

#include "platform/win32/kernel_port.h"

#include <memory>

namespace lumacrest::win32 {

std::shared_ptr<KernelPort> MakeWdmKernelPort();

}  // namespace lumacrest::win32
