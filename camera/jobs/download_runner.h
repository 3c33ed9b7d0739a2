// The download loop shared by both front ends: it fetches the camera's pictures
// one by one, saves each as a JPEG in the download folder, reports progress and
// the time estimate, and stops on cancel after the picture in progress. The
// camera side and the user's side are interfaces, so the GUI's worker thread and
// the command-line tool run the same loop.
#pragma once

#include "camera/jobs/picture_files.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumacrest::jobs {

// Called while a picture's reply arrives: bytes received so far, bytes expected.
using ReplyProgress = std::function<void(std::int32_t received, std::int32_t expected)>;

// One picture as the camera delivered it, decoded and processed.
struct FetchedPicture {
    std::string frameName;               // the camera's file name cut to 7 characters
    RgbPicture picture;                  // the finished 24-bit picture
    std::vector<std::uint8_t> rawReply;  // the reply as read, when asked to keep it
};

// The camera as the download sees it.
class DownloadCamera {
  public:
    virtual ~DownloadCamera() = default;
    // Tells the driver a download is running (true) or over (false).
    virtual void SetDownloadActive(bool active) = 0;
    // Fetches, decodes and processes the next picture; false when there is none
    // or the fetch failed. `keepRaw` asks for the reply bytes too.
    virtual bool FetchNext(FetchedPicture& out, bool keepRaw, const ReplyProgress& progress) = 0;
    // Deletes the picture last fetched from the camera's storage.
    virtual bool DeleteFetched() = 0;
};

// One step of the run, for the progress display.
struct DownloadStep {
    unsigned done = 0;
    unsigned total = 0;
    std::string timeLeft;   // "%02d:%02d"
    std::string savedPath;  // the JPEG just written
};

// The user's side of the download.
class DownloadView {
  public:
    virtual ~DownloadView() = default;
    virtual void Started(unsigned total) = 0;
    // The picture in progress: kilobytes received of kilobytes expected.
    virtual void PictureProgress(int receivedKb, int expectedKb) = 0;
    virtual void PictureSaved(const DownloadStep& step) = 0;
    // Read after every picture; a true answer ends the run there.
    virtual bool CancelRequested() = 0;
};

struct DownloadOptions {
    std::string targetFolder;  // the folder made for this download
    unsigned total = 0;        // pictures to download (the internal count)
    bool deleteAfter = false;  // delete each picture once its JPEG is safely written
    bool keepRaw = false;      // keep each reply beside its JPEG as <name>.RAW
};

enum class DownloadEnd {
    Complete,      // every picture saved
    Cancelled,     // the user cancelled after a picture
    FetchFailed,   // the camera did not deliver the next picture
    SaveFailed,    // a file could not be written; the picture stays on the camera
    DeleteFailed,  // a saved picture could not be deleted from the camera
};

struct DownloadResult {
    DownloadEnd end = DownloadEnd::Complete;
    unsigned done = 0;
    unsigned total = 0;
    std::string error;               // what went wrong, for SaveFailed and DeleteFailed
    std::vector<std::string> saved;  // paths of the JPEG files written, in order
};

// Milliseconds since some fixed point; the run measures its elapsed time with it.
using MillisecondClock = std::function<std::int64_t()>;
MillisecondClock SteadyClock();

// Time left after `done` pictures with `remaining` to go, as the download shows
// it: whole milliseconds per picture (divided first) times the pictures left.
std::int64_t TimeLeftMs(std::int64_t elapsedMs, unsigned done, unsigned remaining);
// "%02d:%02d" of minutes and seconds.
std::string FormatTimeLeft(std::int64_t ms);
// The placeholder shown before the first estimate.
inline constexpr const char* kNoTimeLeft = "- -:- -";
// "%03u/%03u".
std::string FormatCount(unsigned done, unsigned total);
// "Error: Only %d of %d images downloaded".
std::string ShortRunMessage(unsigned done, unsigned total);

// Runs the download loop to its end and tells how it ended.
DownloadResult RunDownload(DownloadCamera& camera, DownloadView& view,
                           const DownloadOptions& options,
                           const MillisecondClock& clock = SteadyClock());

}  // namespace lumacrest::jobs
