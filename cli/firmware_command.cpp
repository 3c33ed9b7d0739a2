// firmware: compare with the installed pack, update, SRAM boot, delete the
// camera's firmware file, reboot. Every update outcome is printed with the
// firmware status text.
#include "cli/commands.h"
#include "cli/connection_check.h"

#include "camera/camera.h"
#include "camera/firmware_pack.h"

namespace lumacrest::cli {

namespace {

// A given kind decides alone, and any kind but "pack" means no pack. Otherwise the text from the
// last dot counts, in lower case: "fw.PACK" is a pack, while a name without a dot is not.
bool IsPackFile(const FirmwareCommand& command) {
    if (!command.kind.empty()) return command.kind == "pack";
    const std::string& f = command.file;
    const auto dot = f.rfind('.');
    std::string ext = dot == std::string::npos ? "" : f.substr(dot);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".pack";
}

// A camera that is already current counts as success, so repeating an update or checking a
// matching camera exits with 0. Other codes print to the error stream and fail.
int PrintUpdateOutcome(CliContext& context, int code) {
    const std::string text = FirmwareStatusText(code);
    const bool ok = code == fw::UPDATED || code == fw::ALREADY_CURRENT;
    (ok ? context.out : context.err) << text << '\n';
    return ok ? 0 : kExitFailure;
}

}  // namespace

// Each action asks for as much of the connection check as it needs: none for a reboot, presence
// and firmware for deleting the file, presence alone for the rest. An action matched by none of
// the tests reaches the update at the end.
int RunFirmwareCommand(CliContext& context, const GlobalOptions& global,
                       const FirmwareCommand& command) {
    const std::string imageFolder = ResolveImageFolder(global, context.err);
    if (imageFolder.empty()) return kExitFailure;
    auto camera = OpenCamera(context, global, imageFolder);
    if (!camera) return kExitFailure;
    Questions questions(context.in, context.out, context.interactive, global.answer);

    if (command.action == "reboot") {
        // A reboot needs no connection check first.
        if (!camera->Reboot(false)) {
            context.err << "Error rebooting camera\n";
            return kExitFailure;
        }
        context.out << "Camera restarting\n";
        return 0;
    }
    if (command.action == "delete-file") {
        if (!RunConnectionCheck(camera, context, questions, CHECK_PRESENCE | CHECK_FIRMWARE)) {
            return kExitFailure;
        }
        if (!camera->DeleteFirmwareFile()) {
            context.err << "Error deleting firmware on camera\n";
            return kExitFailure;
        }
        context.out << "Firmware file deleted\n";
        return 0;
    }
    if (!RunConnectionCheck(camera, context, questions, CHECK_PRESENCE)) return kExitFailure;
    if (command.action == "check") {
        // Refreshed first because the device ID and revision read next choose the pack's file
        // name.
        camera->RefreshStatus();
        const std::string pack = SessionPackPath(
            camera, context, PackFileName(camera->GetDeviceId(), camera->GetRevision()));
        context.out << "Pack: " << pack << '\n';
        return PrintUpdateOutcome(
            context,
            camera->UpdateFirmware(pack, FIRMWARE_OPTION_PACK | FIRMWARE_OPTION_COMPARE_ONLY));
    }
    const bool pack = IsPackFile(command);
    int options = pack ? FIRMWARE_OPTION_PACK : 0;
    // The option is added to the pack bit, so an SRAM boot from a ".pack" file carries both.
    if (command.action == "sram-boot") options |= FIRMWARE_OPTION_SRAM_BOOT;
    return PrintUpdateOutcome(context, camera->UpdateFirmware(command.file, options));
}

}  // namespace lumacrest::cli
