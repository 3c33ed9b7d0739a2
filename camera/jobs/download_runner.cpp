/*
 * Runs a picture download from start to finish against abstract camera and view objects, and
 * formats the texts that show its progress. For each picture the loop fetches, writes the files,
 * asks for the delete, reports to the view and only then looks for a cancel. The first failure
 * ends the run, and the result keeps the count and paths of what was saved until then.
 */
#include "camera/jobs/download_runner.h"

#include "camera/jobs/picture_naming.h"
#include "camera/jobs/safe_file.h"

#include <chrono>
#include <cstdio>
#include <set>

namespace lumacrest::jobs {

// A steady clock never jumps when the system time is changed, so elapsed times cannot go negative.
MillisecondClock SteadyClock() {
    return [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
}

// Returns 0 before the first picture, which also avoids dividing by zero. Dividing first drops
// fractions: 10,000 ms for 3 pictures with 5 to go gives 3,333 * 5 = 16,665 ms.
std::int64_t TimeLeftMs(std::int64_t elapsedMs, unsigned done, unsigned remaining) {
    if (done == 0) return 0;
    return (elapsedMs / static_cast<std::int64_t>(done)) * static_cast<std::int64_t>(remaining);
}

// Minutes are not split into hours and part seconds are dropped: 16,665 ms gives "00:16" and
// 3,725,000 ms gives "62:05".
std::string FormatTimeLeft(std::int64_t ms) {
    char text[48];
    std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(ms / 60000),
                  static_cast<int>((ms / 1000) % 60));
    return text;
}

std::string FormatCount(unsigned done, unsigned total) {
    char text[32];
    std::snprintf(text, sizeof text, "%03u/%03u", done, total);
    return text;
}

std::string ShortRunMessage(unsigned done, unsigned total) {
    char text[96];
    std::snprintf(text, sizeof text, "Error: Only %d of %d images downloaded",
                  static_cast<int>(done), static_cast<int>(total));
    return text;
}

DownloadResult RunDownload(DownloadCamera& camera, DownloadView& view,
                           const DownloadOptions& options, const MillisecondClock& clock) {
    DownloadResult result;
    result.total = options.total;
    view.Started(options.total);
    const std::int64_t start = clock();
    // Paired with the call after the loop. The loop is left by break rather than return so that
    // the driver is also told when a run ends early.
    camera.SetDownloadActive(true);

    const ReplyProgress progress = [&view](std::int32_t received, std::int32_t expected) {
        // Whole kilobytes, rounded down: 1,536 bytes received shows as 1.
        view.PictureProgress(received / 1024, expected / 1024);
    };

    std::set<std::string> usedNames;
    unsigned remaining = options.total;
    FetchedPicture fetched;
    // With a total of 0 nothing is fetched and the run ends as Complete.
    while (result.done < options.total) {
        if (!camera.FetchNext(fetched, options.keepRaw, progress)) {
            result.end = DownloadEnd::FetchFailed;
            break;
        }
        // Two pictures whose short names agree must not overwrite each other.
        const std::string base =
            options.keepRaw
                ? ChoosePictureBase(options.targetFolder, fetched.frameName, usedNames,
                                    {".JPG", ".RAW"})
                : ChoosePictureBase(options.targetFolder, fetched.frameName, usedNames, {".JPG"});
        const std::string jpegPath = JoinPath(options.targetFolder, base + ".JPG");
        std::string error;
        // The raw reply is written before the JPEG under the same base name. If either write
        // fails, the loop stops before the delete, so the picture stays on the camera.
        if (options.keepRaw && !WriteFileSafely(JoinPath(options.targetFolder, base + ".RAW"),
                                                fetched.rawReply, &error)) {
            result.end = DownloadEnd::SaveFailed;
            result.error = error;
            break;
        }
        if (!SavePicture(fetched.picture, PictureFormat::Jpeg, jpegPath, &error)) {
            result.end = DownloadEnd::SaveFailed;
            result.error = error;
            break;
        }
        result.saved.push_back(jpegPath);
        result.done += 1;
        remaining -= 1;

        // Only a picture that is safely on the disk leaves the camera.
        const bool deleted = !options.deleteAfter || camera.DeleteFetched();

        DownloadStep step;
        step.done = result.done;
        step.total = options.total;
        step.timeLeft = FormatTimeLeft(TimeLeftMs(clock() - start, result.done, remaining));
        step.savedPath = jpegPath;
        view.PictureSaved(step);

        // Checked after the view was told, because the picture is on the disk and counts as done
        // even if the camera kept its copy.
        if (!deleted) {
            result.end = DownloadEnd::DeleteFailed;
            result.error = "cannot delete " + fetched.frameName + " from the camera";
            break;
        }
        // Cancel is not asked after the last picture, so a run that saved everything ends as
        // Complete.
        if (result.done < options.total && view.CancelRequested()) {
            result.end = DownloadEnd::Cancelled;
            break;
        }
    }
    camera.SetDownloadActive(false);
    return result;
}

}  // namespace lumacrest::jobs
