// Writing a file so that it is either complete under its final name or absent:
// the bytes go to a temporary name in the same folder, are flushed to the disk,
// and only then renamed into place.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lumacrest::jobs {

// Writes `bytes` to `path` through a temporary file in the same folder, flushed
// and renamed into place. An existing file at `path` is replaced atomically.
// Returns true on success; on failure no file is left behind (an existing file
// at `path` stays as it was) and `error` says why.
bool WriteFileSafely(const std::string& path, std::span<const std::uint8_t> bytes,
                     std::string* error = nullptr);

// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& out);

}  // namespace lumacrest::jobs
