// sys/stat.h of the C runtime, with the POSIX forms it lacks.
#pragma once
#pragma GCC system_header

#include_next <sys/stat.h>

#include <io.h>

// Folders have no permission bits to give.
inline int mkdir(const char* path, mode_t /*mode*/) {
    return mkdir(path);
}

// There are no symbolic links to stop at.
inline int lstat(const char* path, struct stat* info) {
    return stat(path, info);
}

// Files have no permission bits but read-only, which new files never have.
inline int fchmod(int /*fd*/, mode_t /*mode*/) {
    return 0;
}
