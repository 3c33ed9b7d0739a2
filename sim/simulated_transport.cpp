/*
 * Turns each transfer into one bulk call on the shared camera model and maps its outcome to
 * transport codes or system error numbers.
 */
#include "sim/simulated_transport.h"

namespace sim {

SimulatedTransport::SimulatedTransport(std::shared_ptr<CameraModel> model)
    : model_(std::move(model)) {}

int SimulatedTransport::Transfer(void* buffer, std::uint32_t length, std::uint8_t direction,
                                 std::uint32_t* count_out) {
    if (!model_->IsPresent()) return TRANSPORT_OPEN_FAILED;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const IoResult io =
        direction == 0 ? model_->BulkIn(bytes, length) : model_->BulkOut(bytes, length);
    // The count goes out before the status is looked at, so a caller learns how much moved even
    // when the transfer failed.
    if (count_out != nullptr) *count_out = static_cast<std::uint32_t>(io.count);
    switch (io.status) {
        case IoStatus::Ok:
            break;
        case IoStatus::Failed:
        case IoStatus::Stalled:
            return kErrorGenFailure;
        case IoStatus::Timeout:
            return kErrorSemTimeout;
        case IoStatus::Disconnected:
            return kErrorDeviceNotConnected;
    }
    // An Ok status alone is not enough: the count must equal the length, so 12 bytes for a request
    // of 16 give TRANSPORT_TOO_FEW_BYTES.
    if (io.count > length) return TRANSPORT_TOO_MANY_BYTES;
    if (io.count < length) return TRANSPORT_TOO_FEW_BYTES;
    return 0;
}

bool SimulatedTransport::IsPresent() {
    return model_->IsPresent();
}

int SimulatedTransport::ResetReadPipe() {
    model_->ClearStall();
    return 1;
}

int SimulatedTransport::SetDownloadActive(std::uint8_t flag) {
    downloadActive_ = flag;
    return 0;
}

}  // namespace sim
