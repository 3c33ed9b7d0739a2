/*
 * Writes a file through a temporary neighbour and reads files back whole. WriteFileSafely creates
 * the temporary, writes, flushes and closes it, renames it over the target and finally syncs the
 * folder; a failure before the rename takes effect removes the temporary. Creating and writing go
 * through the replaceable calls kept in InstalledCalls, the other steps straight to the system.
 */
#include "camera/jobs/safe_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace lumacrest::jobs {

namespace {

SafeWriteCalls& InstalledCalls() {
    // One set for the whole process, made on first use. No lock guards it, so it is to be
    // exchanged only while no write is running.
    static SafeWriteCalls calls;
    return calls;
}

int CreateTemporary(char* pattern) {
    const SafeWriteCalls& calls = InstalledCalls();
    if (calls.createTemporary) return calls.createTemporary(pattern);
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor.
    return ::mkostemp(pattern, O_CLOEXEC);
}

long WriteSome(int fd, const std::uint8_t* data, std::size_t size) {
    const SafeWriteCalls& calls = InstalledCalls();
    if (calls.write) return calls.write(fd, data, size);
    return static_cast<long>(::write(fd, data, size));
}

void SetError(std::string* error, const std::string& what, int err) {
    if (error != nullptr) *error = what + ": " + std::strerror(err);
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    // "a.jpg" gives ".", "/a.jpg" gives "/" and "x/y/a.jpg" gives "x/y".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes the rename itself durable; a failure here does not undo a complete file.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

SafeWriteCalls SetSafeWriteCalls(SafeWriteCalls calls) {
    return std::exchange(InstalledCalls(), std::move(calls));
}

bool WriteFileSafely(const std::string& path, std::span<const std::uint8_t> bytes,
                     std::string* error) {
    // The temporary lies beside the target because rename works only within one file system. The
    // Xs are overwritten in place, so temp afterwards holds the real name that unlink and rename
    // need.
    std::string temp = path + ".partXXXXXX";
    const int fd = CreateTemporary(temp.data());
    if (fd < 0) {
        SetError(error, "cannot create a temporary file beside " + path, errno);
        return false;
    }
    // mkostemp creates the file 0600; pictures get the usual mode of new files.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);

    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write may take only part of the bytes; the next round goes on from there.
        const long n = WriteSome(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            // Interrupted by a signal before anything was written: try again.
            if (n < 0 && errno == EINTR) continue;
            // A write that moves nothing would be repeated forever: the disk is full.
            const int err = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(temp.c_str());
            // err was saved before close and unlink, which may change errno.
            SetError(error, "cannot write " + path, err);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        SetError(error, "cannot flush " + path, err);
        return false;
    }
    // Some file systems report a delayed write error only at close. The descriptor is not closed a
    // second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        SetError(error, "cannot close " + path, err);
        return false;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        SetError(error, "cannot rename into " + path, err);
        return false;
    }
    SyncFolder(FolderOf(path));
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // An empty file is no error: the failed insertion marks buffer, not in, and the result is an
    // empty string.
    if (in.bad()) return false;
    out = std::move(buffer).str();
    return true;
}

}  // namespace lumacrest::jobs
