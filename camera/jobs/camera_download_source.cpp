/*
 * Adapts the camera driver to the interface the download loop works with. Each fetch moves the
 * driver's walk on by one picture and copies the name, the optional raw reply and the converted
 * picture out of driver-owned buffers. The delete goes to the driver separately, which remembers
 * the picture last fetched.
 */
#include "camera/jobs/camera_download_source.h"

#include "camera/camera.h"
#include "camera/jobs/frame_picture.h"
#include "imaging/raw_frame.h"

#include <cstring>

namespace lumacrest::jobs {

// Needs at least 12 readable bytes: the type is in byte 0 and a 32-bit length in bytes 8 to 11.
// The result is a whole number of blocks.
std::size_t ReplyLength(const std::uint8_t* reply) {
    std::int32_t length = 0;
    std::memcpy(&length, reply + 8, sizeof length);  // little-endian on every target we build
    return static_cast<std::size_t>(ReplyBlockCount(reply[0], length)) * REPLY_BLOCK_SIZE;
}

// The internal memory only, with the correction pipeline.
CameraDownloadSource::CameraDownloadSource(Camera& camera, bool deleteAfter)
    : camera_(camera),
      fetchFlags_(FETCH_INTERNAL | FETCH_CORRECT | (deleteAfter ? FETCH_DELETE : 0)) {}

void CameraDownloadSource::SetDownloadActive(bool active) {
    camera_.SetDownloadActive(active);  // the driver's answer does not matter
}

bool CameraDownloadSource::FetchNext(FetchedPicture& out, bool keepRaw,
                                     const ReplyProgress& progress) {
    RawFrame* frame = camera_.GetNextImage(fetchFlags_, progress);
    if (frame == nullptr) return false;
    out.frameName.assign(frame->frame_name, strnlen(frame->frame_name, sizeof frame->frame_name));
    // The loop reuses one FetchedPicture, so the previous picture's bytes must go even when no raw
    // copy is wanted.
    out.rawReply.clear();
    if (keepRaw) {
        const std::uint8_t* reply = camera_.ReplyBuffer();
        out.rawReply.assign(reply, reply + ReplyLength(reply));
    }
    return FrameToPicture(*frame, out.picture);
}

bool CameraDownloadSource::DeleteFetched() {
    return camera_.DeleteFetchedImage();
}

}  // namespace lumacrest::jobs
