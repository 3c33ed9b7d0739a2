// unistd.h of the C runtime, completed with the POSIX calls it lacks.
#pragma once
#pragma GCC system_header

#include_next <unistd.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/types.h>

// Flushes a file to the disk.
inline int fsync(int fd) {
    return _commit(fd);
}

// A new temporary file from a template ending in "XXXXXX", in binary mode (no
// line-end translation); handles are never inherited here, so the flags are not needed.
inline int mkostemp(char* name, int /*flags*/) {
    const int fd = mkstemp(name);
    if (fd >= 0) _setmode(fd, _O_BINARY);
    return fd;
}

// "/proc/self/exe" is the running program, with '/' between folders; every other
// path fails (there are no symbolic links to read).
ssize_t readlink(const char* path, char* buffer, size_t size);
