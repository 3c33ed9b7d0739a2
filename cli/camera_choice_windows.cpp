// The camera the commands talk to in the Windows build: the real camera through
// camlink.sys, found by its device interface. The simulated camera and the
// in-process kernel are not part of this build.
#include "cli/cli_context.h"

#include "camera/usb_camera_transport.h"

namespace lumacrest::cli {

TransportOpener DefaultTransportOpener() {
    return [](const CameraChoice& choice, std::ostream& /*note*/,
              std::ostream& err) -> OpenedTransport {
        if (choice.kind == CameraKind::Sim) {
            err << "The simulated camera is not part of the Windows build.\n";
            return {};
        }
        // The driver was bound to the camera's USB ids when it was installed; the
        // connection check reports a camera that is not there. Arrivals and
        // removals are not watched: the check watches the presence instead.
        return {std::make_unique<UsbCameraTransport>(), nullptr, nullptr, {}};
    };
}

}  // namespace lumacrest::cli
