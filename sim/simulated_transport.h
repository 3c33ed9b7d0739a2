// A camera transport that hands the command channel's bytes straight to an
// in-process camera model: the simulated camera without the driver and bus.
#pragma once

#include "camera/camera_transport.h"
#include "sim/camera_model.h"

#include <memory>

namespace sim {

// System error codes this transport reports, as the driver path would.
inline constexpr int kErrorGenFailure = 31;            // failed or stalled transfer
inline constexpr int kErrorSemTimeout = 121;           // nothing came back
inline constexpr int kErrorDeviceNotConnected = 1167;  // the camera left mid-transfer

class SimulatedTransport : public CameraTransport {
  public:
    explicit SimulatedTransport(std::shared_ptr<CameraModel> model);

    // An absent camera gives -3 at once (the driver path retries for about a second).
    int Transfer(void* buffer, std::uint32_t length, std::uint8_t direction,
                 std::uint32_t* count_out) override;
    bool IsPresent() override;
    int ResetReadPipe() override;
    int SetDownloadActive(std::uint8_t flag) override;

    CameraModel& Model() { return *model_; }
    // The last flag SetDownloadActive passed.
    std::uint8_t DownloadActive() const { return downloadActive_; }

  private:
    std::shared_ptr<CameraModel> model_;
    std::uint8_t downloadActive_ = 0;
};

}  // namespace sim
