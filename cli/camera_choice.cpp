// The camera the commands talk to: a real camera when one is connected, else
// the simulated camera, which serves built-in scenes or a folder of photos.
#include "cli/cli_context.h"
#include "cli/sim_firmware.h"

#include "camera/camera_state.h"
#include "sim/camera_model.h"
#include "sim/scene.h"
#include "sim/simulated_transport.h"

namespace lumacrest::cli {

namespace {

// A simulated camera whose internal memory holds one picture per scene.
OpenedTransport OpenSimulatedCamera(const CameraChoice& choice, std::ostream& err) {
    std::vector<std::shared_ptr<const sim::Scene>> scenes;
    if (choice.photoFolder.empty()) {
        for (const auto& name : sim::BuiltInSceneNames()) {
            if (auto scene = sim::MakeBuiltInScene(name)) scenes.push_back(std::move(scene));
        }
    } else {
        std::vector<std::string> errors;
        scenes = sim::LoadPhotoFolder(choice.photoFolder, &errors);
        for (const auto& e : errors) err << "Skipped photo: " << e << '\n';
        if (scenes.empty()) {
            err << "No PNG or JPEG photos in " << choice.photoFolder << '\n';
            return {};
        }
    }
    auto model = std::make_shared<sim::CameraModel>();
    const int count = static_cast<int>(scenes.size());
    model->With([count](sim::ModelState& state) {
        if (state.internal.capacity < count) {
            state.internal.capacity = static_cast<std::uint16_t>(count);
        }
        // The firmware of the pack installed beside the program.
        state.storedFirmware = SimulatedFirmwareImage(state.deviceId, state.revision);
        state.runningFirmware = state.storedFirmware;
    });
    model->AddPictures(STORAGE_INTERNAL, count, scenes);
    auto events = std::make_shared<DeviceEventQueue>();
    model->SetPresenceListener([events](bool present) { events->Push(present); });
    return {std::make_unique<sim::SimulatedTransport>(model), events};
}

}  // namespace

TransportOpener DefaultTransportOpener() {
    return [](const CameraChoice& choice, std::ostream& note, std::ostream& err) {
        if (choice.kind == CameraKind::Real) {
            err << "Camera not detected. Check connection and try again\n";
            return OpenedTransport{};
        }
        if (choice.kind == CameraKind::Auto) {
            note << "No camera connected: using the simulated camera.\n";
        }
        return OpenSimulatedCamera(choice, err);
    };
}

}  // namespace lumacrest::cli
