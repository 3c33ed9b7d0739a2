// The camera as the download loop sees it: the pictures of the internal memory
// walked in order, each decoded and run through the correction pipeline, and
// deleted only when the loop asks (after the picture was saved).
#pragma once

#include "camera/jobs/download_runner.h"

class Camera;

namespace lumacrest::jobs {

class CameraDownloadSource : public DownloadCamera {
  public:
    // The walk starts at the first picture of the camera's last status.
    // `deleteAfter` marks each picture for the delete the loop asks for once
    // the picture is saved.
    CameraDownloadSource(Camera& camera, bool deleteAfter);

    void SetDownloadActive(bool active) override;
    bool FetchNext(FetchedPicture& out, bool keepRaw, const ReplyProgress& progress) override;
    bool DeleteFetched() override;

  private:
    Camera& camera_;
    int fetchFlags_;
};

// The bytes of the reply now in the camera's reply buffer: as many blocks as
// its type calls for (none when the type announces an impossible size).
std::size_t ReplyLength(const std::uint8_t* reply);

}  // namespace lumacrest::jobs
