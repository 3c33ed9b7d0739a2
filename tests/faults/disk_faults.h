// Disks that fail the way full and read-only ones do, through the save layer's
// replaceable file system calls.
#pragma once

#include "camera/jobs/safe_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <stdlib.h>
#include <unistd.h>

namespace faults {

// A disk that fills up while the `failingFile`-th file of the run is written:
// `bytesThatFit` of it reach the disk, then the write fails with ENOSPC.
inline lumacrest::jobs::SafeWriteCalls FullDiskAt(int failingFile, long bytesThatFit) {
    auto files = std::make_shared<int>(0);
    auto failingFd = std::make_shared<int>(-1);
    auto written = std::make_shared<long>(0);
    lumacrest::jobs::SafeWriteCalls calls;
    calls.createTemporary = [=](char* pattern) {
        const int fd = ::mkostemp(pattern, O_CLOEXEC);
        if (++*files == failingFile) *failingFd = fd;
        return fd;
    };
    calls.write = [=](int fd, const std::uint8_t* data, std::size_t size) -> long {
        if (fd != *failingFd) return static_cast<long>(::write(fd, data, size));
        const long room = bytesThatFit - *written;
        if (room <= 0) {
            errno = ENOSPC;
            return -1;
        }
        const std::size_t n = std::min(size, static_cast<std::size_t>(room));
        const long moved = static_cast<long>(::write(fd, data, n));
        if (moved > 0) *written += moved;
        return moved;
    };
    return calls;
}

// A disk whose writes move nothing and report no error.
inline lumacrest::jobs::SafeWriteCalls WritesMoveNothing() {
    lumacrest::jobs::SafeWriteCalls calls;
    calls.write = [](int, const std::uint8_t*, std::size_t) -> long { return 0; };
    return calls;
}

// A folder where no file can be created, as a read-only one is for anyone but root.
inline lumacrest::jobs::SafeWriteCalls ReadOnlyFolder() {
    lumacrest::jobs::SafeWriteCalls calls;
    calls.createTemporary = [](char*) {
        errno = EACCES;
        return -1;
    };
    return calls;
}

}  // namespace faults
