/*
 * Makes file and folder names and tests them against the disk. Picture names are first cleaned by
 * MakeSafeFileName, then numbered until no file and no earlier name of the same download has them.
 * Download folders are claimed by creating them, while picture and snapshot names are only looked
 * up with PathExists.
 */
#include "camera/jobs/picture_naming.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace lumacrest::jobs {

std::string MakeSafeFileName(const std::string& name) {
    std::string safe;
    safe.reserve(name.size());
    for (const char c : name) {
        // char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and
        // pass for control characters.
        const auto u = static_cast<unsigned char>(c);
        const bool bad = c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f;
        safe.push_back(bad ? '_' : c);
    }
    // A leading dot would hide the file or, as "." or "..", name a folder.
    for (char& c : safe) {
        // Stops at the first other character, so "..a.b" becomes "__a.b" and inner dots stay.
        if (c != '.') break;
        c = '_';
    }
    if (safe.empty()) safe = "untitled";
    return safe;
}

std::string DownloadFolderName(const std::tm& localDate, int n) {
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &localDate);
    char suffix[32];
    // Three digits at least: 7 gives " - 007" and 1000 gives " - 1000".
    std::snprintf(suffix, sizeof suffix, " - %03d", n);
    return std::string(date) + suffix;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    // An empty folder must not add a separator, which would turn a relative name into one under
    // the root.
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link also counts as a taken name.
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    // stat follows links here, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CreateDownloadFolder(const std::string& imageFolder, const std::tm& localDate,
                                 std::string* error, std::string* failedPath) {
    // mkdir itself decides which number is free, so two downloads started at
    // once never share a folder.
    for (int n = 1; n < 100000; ++n) {
        const std::string path = JoinPath(imageFolder, DownloadFolderName(localDate, n));
        if (::mkdir(path.c_str(), 0777) == 0) return path;
        // Only a taken name leads to the next number; any other error, such as a missing parent
        // folder, ends the search at once.
        if (errno != EEXIST) {
            if (failedPath != nullptr) *failedPath = path;
            if (error != nullptr) {
                *error = "Directory '" + path + "' couldn't be created: " + std::strerror(errno);
            }
            return "";
        }
    }
    if (error != nullptr) *error = "no free download folder name under " + imageFolder;
    if (failedPath != nullptr) *failedPath = imageFolder;
    return "";
}

std::string ChoosePictureBase(const std::string& folder, const std::string& frameName,
                              std::set<std::string>& used,
                              std::initializer_list<const char*> extensions) {
    const std::string safe = MakeSafeFileName(frameName);
    for (unsigned n = 1;; ++n) {
        std::string base = safe;
        if (n > 1) base += "_" + std::to_string(n);
        // The set covers names already handed out whose files may not be on the disk yet.
        bool taken = used.count(base) != 0;
        for (const char* ext : extensions) {
            if (taken) break;
            // One existing extension rules out the whole base: with "A.JPG" present and .JPG and
            // .TIF asked for, the result is "A_2".
            taken = PathExists(JoinPath(folder, base + ext));
        }
        if (!taken) {
            used.insert(base);
            return base;
        }
    }
}

std::string SnapshotFileName(unsigned n) {
    char name[32];
    std::snprintf(name, sizeof name, "SNAP%04u.JPG", n);
    return name;
}

std::string NextSnapshotFileName(const std::string& folder) {
    // Counting starts at 0 on each call, so gaps are filled: with SNAP0000 and SNAP0002 present,
    // SNAP0001 is returned.
    for (unsigned n = 0;; ++n) {
        std::string name = SnapshotFileName(n);
        if (!PathExists(JoinPath(folder, name))) return name;
    }
}

}  // namespace lumacrest::jobs
