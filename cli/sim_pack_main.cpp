// Installs the firmware pack of lumacrest-cli's simulated camera into a folder
// (the build puts it beside the program).
#include "cli/sim_firmware.h"

#include "sim/camera_model.h"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " FOLDER\n";
        return 2;
    }
    const sim::ModelState defaults;
    const std::string path =
        lumacrest::cli::WriteSimulatedFirmwarePack(argv[1], defaults.deviceId, defaults.revision);
    if (path.empty()) {
        std::cerr << "cannot write the firmware pack into " << argv[1] << '\n';
        return 1;
    }
    return 0;
}
