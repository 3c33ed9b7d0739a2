/*
 * Starts and stops the whole camera stack in one process, in a fixed order: driver module, USB
 * bus, kernel port, then one backend that feeds devices to the bus. Start claims the process-wide
 * runningHost first, and Stop gives it back last, so a second host cannot start while parts of the
 * first remain. A driver_ that is not null marks a host with something to undo. Settle lets a
 * caller wait until the devices reported so far have been dealt with.
 */
#include "platform/usb/camera_host.h"

#include "platform/wdm/host.h"
#include "platform/win32/wdm_kernel_port.h"
#include "sim/packaged_firmware.h"

#include <dlfcn.h>

#include <atomic>
#include <charconv>
#include <cstdio>

#ifndef CAMLINK_MODULE
// A build may define this as a path; LoadCamlinkEntry falls back to the bare name, which dlopen
// looks up on the library search path.
#define CAMLINK_MODULE "libcamlink.so"
#endif

namespace lumacrest::usb {

namespace {

// The kernel, its driver and the Win32 layer's port are one per process.
std::atomic<CameraHost*> runningHost{nullptr};

// Takes one to four hex digits, so the result fits 16 bits, and the text must be used up: "4a"
// gives 0x4A, while "0x12" fails because parsing stops at the 'x'.
bool ParseHex16(std::string_view text, std::uint16_t& value) {
    if (text.empty() || text.size() > 4) return false;
    unsigned parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    value = static_cast<std::uint16_t>(parsed);
    return true;
}

// The driver is a module of its own, as on the system: its entry point is
// looked up in it by name (the support library it imports has one too).
PDRIVER_INITIALIZE LoadCamlinkEntry(std::string* error) {
    // RTLD_NOW makes an unresolved import fail here and not in the middle of a driver call. The
    // module is not closed again, as the returned entry point lies inside it.
    void* module = dlopen(CAMLINK_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) module = dlopen("libcamlink.so", RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        if (error) *error = std::string("cannot load the camera driver: ") + dlerror();
        return nullptr;
    }
    // dlsym searches the module itself before the libraries it depends on, so the driver's own
    // DriverEntry is found first.
    void* entry = dlsym(module, "DriverEntry");
    if (entry == nullptr && error) *error = "the camera driver has no entry point";
    return reinterpret_cast<PDRIVER_INITIALIZE>(entry);
}

}  // namespace

// `selection` is written only on success. "usb:12:ab" gives vendor 0x12 and product 0xAB;
// "usb:1:2:3" fails, since the text after the first colon, "2:3", is not a hex number.
bool ParseCameraSelection(std::string_view text, CameraSelection& selection, std::string* error) {
    if (text.empty() || text == "sim" || text == "simulated") {
        selection = {};
        return true;
    }
    if (text.substr(0, 4) == "usb:") {
        const std::string_view ids = text.substr(4);
        const auto colon = ids.find(':');
        CameraSelection usb;
        usb.kind = CameraSelection::Kind::Usb;
        if (colon != std::string_view::npos && ParseHex16(ids.substr(0, colon), usb.vendorId) &&
            ParseHex16(ids.substr(colon + 1), usb.productId)) {
            selection = usb;
            return true;
        }
    }
    if (error)
        *error = "camera \"" + std::string(text) +
                 "\": use \"sim\" for the simulated camera or \"usb:VVVV:PPPP\" (hex vendor and "
                 "product id) for a real one";
    return false;
}

std::shared_ptr<sim::CameraModel> MakeDefaultSimulatedCamera() {
    auto model = std::make_shared<sim::CameraModel>();
    // The firmware of its pack (sim::InstallSimulatedFirmwarePack).
    model->With(sim::RunPackagedFirmware);
    std::vector<std::shared_ptr<const sim::Scene>> scenes;
    for (const auto& name : sim::BuiltInSceneNames())
        if (auto scene = sim::MakeBuiltInScene(name)) scenes.push_back(scene);
    if (!scenes.empty()) model->AddPictures(1, 4, scenes);
    return model;
}

CameraHost::CameraHost() = default;

CameraHost::~CameraHost() {
    Stop();
}

bool CameraHost::Start(CameraHostOptions options, std::string* error) {
    Stop();
    CameraHost* expected = nullptr;
    // The exchange succeeds for one host only, even when two threads call Start at once.
    if (!runningHost.compare_exchange_strong(expected, this)) {
        if (error) *error = "another camera host is already running in this process";
        return false;
    }
    PDRIVER_INITIALIZE entry = LoadCamlinkEntry(error);
    if (entry == nullptr) {
        // Stop does nothing while driver_ is null, so the claim has to be given back by hand on
        // the failures up to this stage.
        runningHost = nullptr;
        return false;
    }
    NTSTATUS status = STATUS_SUCCESS;
    driver_ = wdmhost::LoadDriver("camlink", entry, &status);
    if (driver_ == nullptr) {
        runningHost = nullptr;
        if (error) {
            char text[64];
            std::snprintf(text, sizeof text, "the camera driver failed to load (0x%08X)",
                          static_cast<unsigned>(status));
            *error = text;
        }
        return false;
    }
    // The bus and the port must exist before a backend starts, because a backend may report a
    // camera straight away.
    bus_ = std::make_unique<UsbBus>(driver_);
    win32::InstallKernelPort(win32::MakeWdmKernelPort());

    if (options.selection.kind == CameraSelection::Kind::Usb) {
        LibusbOptions usbOptions;
        usbOptions.vendorId = options.selection.vendorId;
        usbOptions.productId = options.selection.productId;
        usbOptions.onMessage = options.onMessage;
        libusb_ = std::make_unique<LibusbBackend>(*bus_, usbOptions);
        if (!libusb_->Start()) {
            if (error) *error = "libusb cannot run on this system";
            // From here on driver_ is set, so Stop undoes the port, the bus, the driver and the
            // claim.
            Stop();
            return false;
        }
        return true;
    }

    simulated_ = std::make_unique<SimulatedCameraBackend>(*bus_, options.simulatedPollIntervalMs);
    if (options.simulatedCameras.empty() && options.plugDefaultCamera)
        options.simulatedCameras.push_back(MakeDefaultSimulatedCamera());
    for (std::size_t i = 0; i < options.simulatedCameras.size(); ++i) {
        SimulatedCameraOptions cameraOptions;
        // Options are matched to cameras by position; with one entry for two cameras, the second
        // gets the serial number SIM0002.
        if (i < options.simulatedOptions.size()) {
            cameraOptions = options.simulatedOptions[i];
        } else {
            char serial[32];
            std::snprintf(serial, sizeof serial, "SIM%04zu", i + 1);
            cameraOptions.layout.serialNumber =
                std::u16string(serial, serial + std::char_traits<char>::length(serial));
        }
        cameraOptions.fullSpeedTiming = cameraOptions.fullSpeedTiming || options.fullSpeedTiming;
        AttachSimulatedCamera(options.simulatedCameras[i], cameraOptions);
    }
    // Cameras are reported from the backend's thread, so without this wait Start could return
    // before they are on the bus.
    Settle();
    return true;
}

void CameraHost::AttachSimulatedCamera(std::shared_ptr<sim::CameraModel> model,
                                       SimulatedCameraOptions options) {
    // Does nothing with a real camera selected, or while the host is not running.
    if (!simulated_) return;
    cameras_.push_back(model);
    simulated_->Attach(std::move(model), std::move(options));
}

void CameraHost::Settle() {
    if (simulated_) simulated_->Settle();
    if (libusb_) libusb_->Settle();
    // Flushed after the backends have reported, so that it covers what those reports bring about.
    wdmhost::FlushNotifications();
}

void CameraHost::Stop() {
    // Makes a repeated call harmless, such as the one from the destructor after an explicit Stop.
    if (driver_ == nullptr) return;
    // Backends first, so that nothing arrives while the bus empties.
    simulated_.reset();
    libusb_.reset();
    if (bus_) bus_->RemoveAll();
    // The port goes before the bus and the driver, so that Win32 calls are no longer routed to
    // them while they are taken down. The bus was built on driver_ and therefore goes before the
    // driver is unloaded.
    win32::InstallKernelPort(nullptr);
    bus_.reset();
    wdmhost::UnloadDriver(driver_);
    driver_ = nullptr;
    cameras_.clear();
    runningHost = nullptr;
}

}  // namespace lumacrest::usb
