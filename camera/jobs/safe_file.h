// Writing a file so that it is either complete under its final name or absent:
// the bytes go to a temporary name in the same folder, are flushed to the disk,
// and only then renamed into place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace lumacrest::jobs {

// Writes `bytes` to `path` through a temporary file in the same folder, flushed
// and renamed into place. An existing file at `path` is replaced atomically.
// Returns true on success; on failure no file is left behind (an existing file
// at `path` stays as it was) and `error` says why.
bool WriteFileSafely(const std::string& path, std::span<const std::uint8_t> bytes,
                     std::string* error = nullptr);

// The two file system calls of a safe write that a full disk or a folder
// without write permission makes fail. Tests replace them to bring those
// failures about where the real ones cannot be arranged (a process running as
// root writes into a read-only folder; a size-limited folder needs a mount).
struct SafeWriteCalls {
    // Creates and opens a new file from a pattern ending in "XXXXXX", as
    // mkostemp(3) does: a descriptor, or -1 with errno set.
    std::function<int(char* pattern)> createTemporary;
    // Writes up to `size` bytes, as write(2) does: the count, or -1 with errno set.
    std::function<long(int fd, const std::uint8_t* data, std::size_t size)> write;
};

// Installs `calls` for every later safe write (an empty member stands for the
// system's own call) and returns what was installed before.
SafeWriteCalls SetSafeWriteCalls(SafeWriteCalls calls);

// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& out);

}  // namespace lumacrest::jobs
