// Reaching a camera through the whole path: the kernel side brought up in this
// process with the chosen camera on its bus, and the transport over it.
#pragma once

#include "cli/cli_context.h"
#include "platform/usb/camera_host.h"

#include <memory>
#include <ostream>

namespace sim {
class CameraModel;
}

namespace lumacrest::cli {

// Starts the host with `selection` (and `model` as the simulated camera, when
// given) and opens the transport over it. With `quietWhenAbsent`, a camera
// that is not there gives an empty result without a message.
OpenedTransport OpenThroughPath(const usb::CameraSelection& selection,
                                std::shared_ptr<sim::CameraModel> model, std::ostream& err,
                                bool quietWhenAbsent);

}  // namespace lumacrest::cli
