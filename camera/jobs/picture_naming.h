// Names of the files and folders that downloads and snapshots create.
#pragma once

#include <ctime>
#include <initializer_list>
#include <set>
#include <string>

namespace lumacrest::jobs {

// Turns a name that the camera reported into one safe file name component:
// path separators, control characters and a leading dot become '_', so the
// result never leaves the folder it is put in; an empty name becomes "untitled".
std::string MakeSafeFileName(const std::string& name);

// The dated download folder name "%Y-%m-%d" + " - %03d" for sequence `n`.
std::string DownloadFolderName(const std::tm& localDate, int n);

// Creates the first download folder of the day that does not exist yet under
// `imageFolder` (numbers from 1), with mode 0777 less the umask. Returns the
// folder's path without a trailing separator, or "" with `error` set and
// `failedPath` naming the folder that could not be made.
std::string CreateDownloadFolder(const std::string& imageFolder, const std::tm& localDate,
                                 std::string* error = nullptr, std::string* failedPath = nullptr);

// Chooses the base name (without extension) of a downloaded picture. The base is
// the safe form of `frameName`; when a file of that base with any of the given
// extensions exists in `folder`, or the base was already used in this download,
// a suffix "_2", "_3", ... tells the pictures apart, so no picture overwrites
// another. The chosen base is added to `used`.
std::string ChoosePictureBase(const std::string& folder, const std::string& frameName,
                              std::set<std::string>& used,
                              std::initializer_list<const char*> extensions);

// The snapshot file name "SNAP%04d" + ".JPG" for number `n` (more digits past 9999).
std::string SnapshotFileName(unsigned n);

// The first snapshot file name, from SNAP0000.JPG on, that does not exist in `folder`.
std::string NextSnapshotFileName(const std::string& folder);

// Joins a folder and a name with one separator.
std::string JoinPath(const std::string& folder, const std::string& name);

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

}  // namespace lumacrest::jobs
