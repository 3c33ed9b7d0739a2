// The pack of the simulated camera's firmware, installed beside the programs so
// the connection check finds the camera in step with its pack as it would a
// real camera.
#pragma once

#include <cstdint>
#include <string>

namespace lumacrest::cli {

// Writes the pack of sim::PackagedFirmwareImage into `folder` under its pack
// file name; the path written, or "" on failure.
std::string WriteSimulatedFirmwarePack(const std::string& folder, std::uint8_t deviceId,
                                       std::uint8_t revision);

}  // namespace lumacrest::cli
