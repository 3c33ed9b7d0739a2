/*
 * Answers readlink for "/proc/self/exe" alone, from the module file name Windows gives.
 */
#include <unistd.h>

#include <windows.h>

#include <cstring>

ssize_t readlink(const char* path, char* buffer, size_t size) {
    if (std::strcmp(path, "/proc/self/exe") != 0 || size == 0) {
        errno = EINVAL;
        return -1;
    }
    const DWORD length = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
    // A name that does not fit comes back as exactly `size`, so that value means it was cut off.
    if (length == 0 || length >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (DWORD i = 0; i < length; ++i) {
        if (buffer[i] == '\\') buffer[i] = '/';
    }
    return static_cast<ssize_t>(length);
}
