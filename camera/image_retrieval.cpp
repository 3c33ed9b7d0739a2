// Picture retrieval: the walk over the pictures the last status listed, the
// capture of a new picture, and the delete that follows a safely stored picture.
#include "camera/camera.h"
#include "imaging/image_reply.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kGetImageAttempts = 4;

}  // namespace

// An index outside the area gives an empty name. A nonzero picture number wins over the stored
// name and is padded to four digits: 7 gives "IMG0007.RAW".
std::string CameraImageName(const StorageArea& area, int index) {
    if (index < 0 || index >= area.imageCount) return {};
    const auto i = static_cast<std::size_t>(index);
    if (area.imageNumbers[i] != 0) {
        char name[16];
        std::snprintf(name, sizeof name, "IMG%4.4d.RAW", static_cast<int>(area.imageNumbers[i]));
        return name;
    }
    // The stored name may fill its whole field without a terminating zero, so the length is
    // bounded by the field size.
    return std::string(area.imageNames[i], strnlen(area.imageNames[i], AREA_NAME_SIZE));
}

// Keeps the first seven characters, which drops the extension of a numbered name: "IMG0007.RAW"
// becomes "IMG0007". A shorter name is returned whole.
std::string FrameNameOf(const std::string& imageName) {
    return imageName.substr(0, 7);
}

void Camera::SetFrameProcessor(FrameProcessor processor) {
    processor_ = std::move(processor);
}

bool Camera::DecodeReply(RawFrame* target) {
    return DecodeImageReply(target, frame_, replyBuffer_.get(), REPLY_BUFFER_SIZE, *decoder_);
}

// Returns the camera's own frame, which the caller must not free and which a later fetch may
// overwrite. Null stands for the end of the walk as well as for a failed fetch, so the caller has
// to know how many pictures to expect.
RawFrame* Camera::GetNextImage(int fetchFlags, const ProgressCallback& progress) {
    const bool ok =
        FetchImage(nullptr, (fetchFlags & FETCH_DELETE) != 0, progress,
                   (fetchFlags & FETCH_INTERNAL) != 0, (fetchFlags & FETCH_CARD) != 0,
                   (fetchFlags & FETCH_RESTART) != 0, (fetchFlags & FETCH_CORRECT) != 0, true);
    return ok ? frame_.get() : nullptr;
}

// Moves the walk one picture on, fetches and decodes that picture, and notes it for deletion if
// asked. The cursors live in the camera between calls and advance before the transfer, so calling
// again after a failed transfer goes on to the following picture.
bool Camera::FetchImage(RawFrame* target, bool deleteAfter, const ProgressCallback& progress,
                        bool includeInternal, bool includeCard, bool restart, bool correct,
                        bool useCameraFrame) {
    // A picture fetched earlier and not confirmed as stored stays on the camera.
    pendingDelete_.reset();
    if (state_.CommandLocked()) return false;
    if (target == nullptr && !useCameraFrame) return false;
    // -1 because the increment below then lands on picture 0.
    if (restart) imageCursor_ = -1;
    ++imageCursor_;
    const auto areaCount = static_cast<std::int32_t>(state_.areaCount);
    // The cursor may already stand past the last area; its record is then not read.
    if (areaCursor_ < areaCount && !includeInternal &&
        state_.areas[areaCursor_].storageType == STORAGE_TYPE_INTERNAL) {
        ++areaCursor_;
    }
    if (areaCursor_ < areaCount && !includeCard &&
        state_.areas[areaCursor_].storageType == STORAGE_TYPE_CARD) {
        ++areaCursor_;
    }
    if (areaCursor_ >= areaCount) return false;
    // Past the last picture of this area, the walk goes on with the first one of the next. With 3
    // pictures the valid positions are 0 to 2, so position 3 triggers the move.
    if (imageCursor_ >= state_.areas[areaCursor_].imageCount) {
        imageCursor_ = 0;
        ++areaCursor_;
        if (areaCursor_ >= areaCount) return false;
    }
    const StorageArea& area = state_.areas[areaCursor_];
    if (imageCursor_ >= area.imageCount) return false;  // an empty area reached by moving on
    const std::string name = CameraImageName(area, imageCursor_);
    std::uint8_t storage = 0;
    if (area.storageType == STORAGE_TYPE_INTERNAL) {
        storage = STORAGE_INTERNAL;
    } else if (area.storageType == STORAGE_TYPE_CARD) {
        storage = STORAGE_CARD;
    } else {
        return false;
    }

    for (int attempt = 0; attempt < kGetImageAttempts; ++attempt) {
        if (SendCommand(cmd::GET_IMAGE, storage, 0, name.c_str())) break;
    }
    if (ReadReply(progress) != 0) return false;

    RawFrame* frame = nullptr;
    if (useCameraFrame) {
        // With a null target the decoded picture is taken from frame_; otherwise it goes into the
        // caller's frame.
        if (!DecodeReply(nullptr)) return false;
        frame = frame_.get();
    } else {
        if (!DecodeReply(target)) return false;
        frame = target;
    }
    if (frame != nullptr) {
        const std::string frameName = FrameNameOf(name);
        std::snprintf(frame->frame_name, sizeof frame->frame_name, "%s", frameName.c_str());
        // Runs after the name is set, and only if the caller asked for correction and a processor
        // has been installed; otherwise the frame stays as decoded.
        if (correct && processor_) processor_(*frame, settings_);
    }
    // The picture is deleted only when the caller has stored it: see DeleteFetchedImage.
    if (deleteAfter) pendingDelete_ = PendingDelete{storage, name};
    return true;
}

// Deletes the picture noted by the last successful FetchImage. Call it after storing the picture
// and before the next fetch, which forgets the note.
bool Camera::DeleteFetchedImage() {
    if (!pendingDelete_) return false;
    // Copied before the reset, which destroys the stored name. Clearing the note before sending
    // means each fetched picture gets one delete attempt, and a second call returns false.
    const PendingDelete pending = *pendingDelete_;
    pendingDelete_.reset();
    if (state_.CommandLocked()) return false;
    return SendCommand(cmd::DELETE_FILE, pending.storage, 0, pending.name.c_str());
}

// Takes a new picture and fetches it with storage 0 and no name, since it is not one of the listed
// files. It does not use the walk's cursors or set a pending delete.
bool Camera::Capture(RawFrame* target) {
    if (state_.CommandLocked()) return false;
    if (!SendCommand(cmd::CAPTURE)) return false;
    if (!SendCommand(cmd::GET_IMAGE, 0, 0, nullptr)) return false;
    if (ReadReply() != 0) return false;
    return DecodeReply(target);
}
