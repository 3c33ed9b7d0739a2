/*
 * Passes download calls on to a walk over the camera's stored pictures, which Begin replaces and
 * fetching and deleting share, while a snapshot goes straight to the camera and leaves the walk
 * alone.
 */
#include "app/picture_source.h"

#include "camera/camera.h"
#include "camera/jobs/camera_download_source.h"
#include "camera/jobs/frame_picture.h"
#include "imaging/raw_frame.h"

namespace jobs = lumacrest::jobs;

namespace {
// The frame a capture is decoded into.
constexpr int kCaptureHeight = 483;
constexpr int kCaptureWidth = 644;
}  // namespace

CameraPictures::CameraPictures(Camera& camera) : camera_(camera) {}

CameraPictures::~CameraPictures() = default;

void CameraPictures::Begin(bool deleteAfter) {
    walk_ = std::make_unique<jobs::CameraDownloadSource>(camera_, deleteAfter);
}

void CameraPictures::SetDownloadActive(bool active) {
    camera_.SetDownloadActive(active);
}

bool CameraPictures::FetchNext(jobs::FetchedPicture& out, bool keepRaw,
                               const jobs::ReplyProgress& progress) {
    // Without a Begin, the first fetch starts a walk that does not delete.
    if (!walk_) Begin(false);
    return walk_->FetchNext(out, keepRaw, progress);
}

bool CameraPictures::DeleteFetched() {
    // With no walk yet there is nothing to delete, hence false.
    return walk_ && walk_->DeleteFetched();
}

bool CameraPictures::Capture(jobs::RgbPicture& out) {
    RawFrame frame(kCaptureHeight, kCaptureWidth);
    return frame.ok() && camera_.Capture(&frame) && jobs::FrameToPicture(frame, out);
}
