// What a run of lumacrest-cli reads and writes besides its arguments: the
// streams, the terminal, the interrupt flag and the way to reach a camera.
// The program fills it from the process; tests fill it with their own.
#pragma once

#include "camera/camera_transport.h"
#include "cli/device_events.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace lumacrest::cli {

// Which camera the commands talk to.
enum class CameraKind {
    Auto,  // a real camera when one is connected, else the simulated camera
    Real,  // a real camera through libusb only
    Sim,   // the simulated camera only
};

struct CameraChoice {
    CameraKind kind = CameraKind::Auto;
    std::string photoFolder;  // photos for the simulated camera to serve; "" = built-in scenes
    // USB ids of a real camera.
    std::uint16_t vendorId = kDefaultVendorId;
    std::uint16_t productId = kDefaultProductId;

    static constexpr std::uint16_t kDefaultVendorId = 0x2E7C;  // the camera maker's
    static constexpr std::uint16_t kDefaultProductId = 0x0001;
};

// An open path to a camera, with the queue its arrivals and removals go to
// (null when the path reports none; the check then watches the presence).
struct OpenedTransport {
    std::unique_ptr<CameraTransport> transport;
    std::shared_ptr<DeviceEventQueue> events;
    std::shared_ptr<void> keepAlive;  // what the transport runs on; outlives it
    // With the simulated camera: the folder its firmware pack was written to,
    // where the connection check looks when the program folder holds no pack.
    // Always "" for a real camera.
    std::string simulatedPackFolder;
};

// Opens the transport to the chosen camera; a null transport after a message
// on `err`. `note` receives the one line that says the simulated camera stands in.
using TransportOpener = std::function<OpenedTransport(const CameraChoice& choice,
                                                      std::ostream& note, std::ostream& err)>;

// The program's own choice: see CameraKind (camera_choice.cpp; in the Windows
// build, camera_choice_windows.cpp).
TransportOpener DefaultTransportOpener();

struct CliContext {
    CliContext(std::ostream& o, std::ostream& e, std::istream& i) : out(o), err(e), in(i) {}

    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    bool interactive = false;             // questions may be asked on `in`
    bool liveProgress = false;            // `out` is a terminal: redraw the progress line in place
    std::atomic<bool>* cancel = nullptr;  // set by Ctrl-C
    TransportOpener openTransport;        // empty: the program's own choice
    std::function<std::tm()> today;       // local date; empty: the system clock
    std::string programFolder;            // where the firmware packs are installed
    // Called after each downloaded picture (tests use it to interrupt a run).
    std::function<void(unsigned done)> afterPicture;
};

// Parses the arguments and runs the command; returns the exit status.
int RunCli(int argc, const char* const* argv, CliContext& context);

// Exit statuses besides 0.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

}  // namespace lumacrest::cli
