/*
 * Generates a firmware image and stores it on disk as a pack, reporting the outcome as a path.
 * InstallSimulatedFirmwarePack takes the ids from a default ModelState and chains the folder
 * lookup with the write. An empty string from either step travels on to its caller as the sign of
 * failure.
 */
#include "sim/simulated_pack.h"

#include "camera/firmware_pack.h"
#include "camera/jobs/picture_naming.h"
#include "camera/jobs/safe_file.h"
#include "sim/camera_model.h"
#include "sim/packaged_firmware.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace sim {

std::string SimulatedPackFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::string base;
    if (cache != nullptr && cache[0] == '/') {
        base = cache;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') return "";
        base = lumacrest::jobs::JoinPath(home, ".cache");
    }
    return lumacrest::jobs::JoinPath(lumacrest::jobs::JoinPath(base, "lumacrest"),
                                     "simulated-camera");
}

std::string WriteSimulatedFirmwarePack(const std::string& folder, std::uint8_t deviceId,
                                       std::uint8_t revision) {
    // An empty folder is SimulatedPackFolder's failure value, so it ends here before anything is
    // created.
    if (folder.empty()) return "";
    std::error_code ec;
    // A folder that already exists is no error for create_directories, so ec marks real failures
    // only.
    std::filesystem::create_directories(folder, ec);
    if (ec) return "";
    const std::string path = lumacrest::jobs::JoinPath(folder, PackFileName(deviceId, revision));
    const std::vector<std::uint8_t> image = PackagedFirmwareImage(deviceId, revision);
    std::string present;
    // A pack that cannot be read or differs in content falls through to the write below.
    if (lumacrest::jobs::ReadWholeFile(path, present) &&
        present == std::string(image.begin(), image.end())) {
        return path;
    }
    return lumacrest::jobs::WriteFileSafely(path, image) ? path : "";
}

std::string InstallSimulatedFirmwarePack() {
    const ModelState defaults;
    const std::string folder = SimulatedPackFolder();
    return WriteSimulatedFirmwarePack(folder, defaults.deviceId, defaults.revision).empty()
               ? ""
               : folder;
}

}  // namespace sim
