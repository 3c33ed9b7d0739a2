// Where the download and the snapshot get their pictures: the camera's stored
// pictures, fetched, developed and handed over as finished 24-bit pictures,
// and a picture taken at once.
#pragma once

#include <memory>

#include "camera/jobs/download_runner.h"
#include "camera/jobs/picture_files.h"

class Camera;

class PictureSource : public lumacrest::jobs::DownloadCamera {
  public:
    // Starts a new walk over the stored pictures (before every download);
    // with `deleteAfter`, DeleteFetched removes the picture last fetched.
    virtual void Begin(bool deleteAfter) = 0;
    // Takes a picture now, undeveloped; false when the camera took none.
    virtual bool Capture(lumacrest::jobs::RgbPicture& out) = 0;
};

// The pictures of a Camera: retrieval, decoding and the correction pipeline.
class CameraPictures : public PictureSource {
  public:
    explicit CameraPictures(Camera& camera);
    ~CameraPictures() override;

    void Begin(bool deleteAfter) override;
    void SetDownloadActive(bool active) override;
    bool FetchNext(lumacrest::jobs::FetchedPicture& out, bool keepRaw,
                   const lumacrest::jobs::ReplyProgress& progress) override;
    bool DeleteFetched() override;
    bool Capture(lumacrest::jobs::RgbPicture& out) override;

  private:
    Camera& camera_;
    std::unique_ptr<lumacrest::jobs::DownloadCamera> walk_;
};
