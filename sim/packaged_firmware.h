// The firmware the simulated camera runs when it stands in for a real one: a
// fixed image in the footer layout of a firmware pack, so a pack made of the same
// image (sim/simulated_pack.h) finds the camera in step.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct ModelState;

// A FIRMWARE_SIZE-byte image (format 3, signature "NRVT", checksum) for the given
// device id and revision.
std::vector<std::uint8_t> PackagedFirmwareImage(std::uint8_t deviceId, std::uint8_t revision);

// Stores that image for the state's device id and revision and runs it.
void RunPackagedFirmware(ModelState& state);

}  // namespace sim
