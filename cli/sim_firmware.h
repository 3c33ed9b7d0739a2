// The firmware the simulated camera of lumacrest-cli runs, and the pack that is
// installed beside the program for it, so the connection check finds the
// camera in step with its pack as it would a real camera.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumacrest::cli {

// A 0x8000-byte image in the footer layout of a firmware pack (format 3,
// signature "NRVT", checksum), made for the given device id and revision.
std::vector<std::uint8_t> SimulatedFirmwareImage(std::uint8_t deviceId, std::uint8_t revision);

// Writes the pack of that image into `folder` under its pack file name; the
// path written, or "" on failure.
std::string WriteSimulatedFirmwarePack(const std::string& folder, std::uint8_t deviceId,
                                       std::uint8_t revision);

}  // namespace lumacrest::cli
