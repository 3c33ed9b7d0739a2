// The camera the commands talk to, always through the whole path (transport,
// Win32 layer, driver, USB bus): a real camera through libusb when one is
// connected, else the simulated camera, which serves built-in scenes or a
// folder of photos.
#include "cli/camera_choice.h"
#include "sim/packaged_firmware.h"
#include "sim/simulated_pack.h"

#include "camera/camera_state.h"
#include "camera/usb_camera_transport.h"
#include "camera_contract.h"
#include "platform/usb/camera_host.h"
#include "platform/win32/device_change.h"
#include "sim/camera_model.h"
#include "sim/scene.h"

namespace lumacrest::cli {

namespace {

// The kernel side in this process and the watch that reports the camera's
// arrivals and removals; it outlives the camera object that uses it.
struct PathHost {
    usb::CameraHost host;
    std::unique_ptr<win32::DeviceInterfaceWatch> watch;
    ~PathHost() {
        watch.reset();
        host.Stop();
    }
};

// A simulated camera whose internal memory holds one picture per scene and
// whose firmware is the one of its pack (sim::InstallSimulatedFirmwarePack).
std::shared_ptr<sim::CameraModel> MakeSimulatedCamera(const CameraChoice& choice,
                                                      std::ostream& err) {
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
            return nullptr;
        }
    }
    auto model = std::make_shared<sim::CameraModel>();
    const int count = static_cast<int>(scenes.size());
    model->With([count](sim::ModelState& state) {
        if (state.internal.capacity < count) {
            state.internal.capacity = static_cast<std::uint16_t>(count);
        }
        sim::RunPackagedFirmware(state);
    });
    model->AddPictures(STORAGE_INTERNAL, count, scenes);
    return model;
}

}  // namespace

OpenedTransport OpenThroughPath(const usb::CameraSelection& selection,
                                std::shared_ptr<sim::CameraModel> model, std::ostream& err,
                                bool quietWhenAbsent) {
    auto holder = std::make_shared<PathHost>();
    usb::CameraHostOptions options;
    options.selection = selection;
    if (model) options.simulatedCameras.push_back(std::move(model));
    std::vector<std::string> messages;
    options.onMessage = [&messages](const std::string& m) { messages.push_back(m); };
    std::string error;
    if (!holder->host.Start(std::move(options), &error)) {
        err << "Cannot reach the camera: " << error << '\n';
        return {};
    }
    holder->host.Settle();
    auto events = std::make_shared<DeviceEventQueue>();
    holder->watch = std::make_unique<win32::DeviceInterfaceWatch>(
        GUID_CAMERA_INTERFACE,
        [events](WPARAM event, const std::string&) { events->Push(event == DBT_DEVICEARRIVAL); });
    auto transport = std::make_unique<UsbCameraTransport>();
    if (quietWhenAbsent && !transport->IsPresent()) return {};
    for (const auto& m : messages) err << m << '\n';
    return {std::move(transport), events, holder, {}};
}

TransportOpener DefaultTransportOpener() {
    return [](const CameraChoice& choice, std::ostream& note, std::ostream& err) {
        if (choice.kind != CameraKind::Sim) {
            usb::CameraSelection real;
            real.kind = usb::CameraSelection::Kind::Usb;
            real.vendorId = choice.vendorId;
            real.productId = choice.productId;
            OpenedTransport opened =
                OpenThroughPath(real, nullptr, err, choice.kind == CameraKind::Auto);
            if (opened.transport || choice.kind == CameraKind::Real) return opened;
            note << "No camera connected: using the simulated camera.\n";
        }
        auto model = MakeSimulatedCamera(choice, err);
        if (!model) return OpenedTransport{};
        OpenedTransport opened =
            OpenThroughPath(usb::CameraSelection{}, std::move(model), err, false);
        // The simulated camera's pack goes into its own folder, never beside the
        // program where a real camera's pack is looked up.
        if (opened.transport) opened.simulatedPackFolder = sim::InstallSimulatedFirmwarePack();
        return opened;
    };
}

}  // namespace lumacrest::cli
