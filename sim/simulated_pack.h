// The firmware pack of the simulated camera. The programs write it into a cache
// folder of its own whenever they use the simulated camera, and the connection
// check falls back to that folder only for the simulated camera: the pack never
// lies where a real camera's pack is looked up, so a real camera is never offered
// the simulated camera's fake firmware.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// $XDG_CACHE_HOME/lumacrest/simulated-camera (an absolute XDG_CACHE_HOME only),
// else $HOME/.cache/lumacrest/simulated-camera; "" when neither is set.
std::string SimulatedPackFolder();

// Writes the pack of PackagedFirmwareImage(deviceId, revision) into `folder`
// (created when missing) under its pack file name, leaving an identical file as
// it is; the path of the pack, or "" on failure.
std::string WriteSimulatedFirmwarePack(const std::string& folder, std::uint8_t deviceId,
                                       std::uint8_t revision);

// Writes the pack of a simulated camera with the default ids into
// SimulatedPackFolder(); that folder, or "" when the pack could not be written.
std::string InstallSimulatedFirmwarePack();

}  // namespace sim
