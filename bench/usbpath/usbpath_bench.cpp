// The cost of the path to the camera: one status command and its 0x8000-byte
// reply through the whole path (transport, Win32 calls, I/O manager, camlink,
// corekit, bus, simulated camera), measured against the same exchange with the
// camera model in-process. Compare the two times of one run: the ratio is the
// price of the driver path.
#include "camera/usb_camera_transport.h"
#include "platform/usb/camera_host.h"
#include "sim/camera_model.h"
#include "sim/simulated_transport.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr std::uint8_t kGetStatus = 0x12;

void Exchange(CameraTransport& transport, std::vector<std::uint8_t>& reply,
              benchmark::State& state) {
    std::uint8_t command[16] = {kGetStatus};
    for (auto _ : state) {
        if (transport.Transfer(command, 16, 1, nullptr) != 0 ||
            transport.Transfer(reply.data(), 0x8000, 0, nullptr) != 0) {
            state.SkipWithError("the exchange failed");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 0x8000);
}

// Reference: the camera model answering in-process.
void BM_StatusInProcess(benchmark::State& state) {
    sim::SimulatedTransport transport(std::make_shared<sim::CameraModel>());
    std::vector<std::uint8_t> reply(0x8000);
    Exchange(transport, reply, state);
}
BENCHMARK(BM_StatusInProcess);

void BM_StatusThroughTheDriver(benchmark::State& state) {
    lumacrest::usb::CameraHost host;
    lumacrest::usb::CameraHostOptions options;
    options.simulatedCameras = {std::make_shared<sim::CameraModel>()};
    if (!host.Start(options)) {
        state.SkipWithError("the camera host did not start");
        return;
    }
    UsbCameraTransport transport;
    std::vector<std::uint8_t> reply(0x8000);
    Exchange(transport, reply, state);
}
BENCHMARK(BM_StatusThroughTheDriver);

}  // namespace

BENCHMARK_MAIN();
