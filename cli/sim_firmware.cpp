/*
 * Builds the simulated camera's firmware image and saves it as a pack; the same device ID and
 * revision select both image and file name, so the two always match.
 */
#include "cli/sim_firmware.h"

#include "camera/firmware_pack.h"
#include "camera/jobs/picture_naming.h"
#include "camera/jobs/safe_file.h"
#include "sim/packaged_firmware.h"

namespace lumacrest::cli {

std::string WriteSimulatedFirmwarePack(const std::string& folder, std::uint8_t deviceId,
                                       std::uint8_t revision) {
    const std::string path = jobs::JoinPath(folder, PackFileName(deviceId, revision));
    return jobs::WriteFileSafely(path, sim::PackagedFirmwareImage(deviceId, revision)) ? path : "";
}

}  // namespace lumacrest::cli
