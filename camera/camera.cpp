#include "camera/camera.h"

#include "imaging/pipeline.h"

#include <chrono>
#include <thread>

namespace {

// The camera's bulk IN endpoint, which carries every reply.
constexpr int kBulkInEndpoint = 0x81;

}  // namespace

Camera::Camera(const std::string& correctionSettingsPath,
               std::unique_ptr<CameraTransport> transport)
    : correctionSettingsPath_(correctionSettingsPath),
      replyBuffer_(new std::uint8_t[REPLY_BUFFER_SIZE]()),
      transport_(std::move(transport)),
      decoder_(std::make_unique<RawDecoder>()),
      processor_(
          [](RawFrame& frame, CorrectionSettings& settings) { ProcessFrame(frame, settings); }) {
    // A missing or unreadable file keeps the defaults.
    settings_.ReadFile(correctionSettingsPath_);
}

Camera::~Camera() {
    // Members go in a fixed order; the reply buffer, which decoders read in
    // place, is released last.
    transport_.reset();
    frame_.reset();
    decoder_.reset();
    replyBuffer_.reset();
}

bool Camera::IsPresent() {
    return transport_->IsPresent();
}

bool Camera::SendCommand(std::uint8_t code, std::uint8_t param1, std::uint8_t param2,
                         const char* name) {
    const CommandBlock block = MakeCommandBlock(code, param1, param2, name);
    return transport_->WriteData(block.data(), static_cast<std::uint32_t>(block.size())) == 0;
}

int Camera::WriteData(const void* data, std::uint32_t length) {
    return transport_->WriteData(data, length);
}

int Camera::ReadReply(const ProgressCallback& progress) {
    const int rc = transport_->ReadReply(replyBuffer_.get(), progress);
    // A halted IN pipe stays halted until it is reset, and then no reply could
    // be read again until the camera is replugged. This reply is lost either
    // way; the reset lets the next command's reply through.
    if (rc != 0 && transport_->GetEndpointStatus(kBulkInEndpoint) == 1) {
        transport_->ResetReadPipe();
    }
    return rc;
}

void Camera::SetSleepFunction(SleepFunction sleep) {
    sleep_ = std::move(sleep);
}

void Camera::Sleep(int milliseconds) {
    if (sleep_) {
        sleep_(milliseconds);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

bool Camera::SetDownloadActive(bool active) {
    return transport_->SetDownloadActive(active ? 1 : 0) != 0;
}
