// status, set, delete-all and format: what the camera's configuration panel
// shows and changes, on the terminal.
#include "cli/commands.h"
#include "cli/connection_check.h"
#include "cli/status_report.h"

#include "camera/camera.h"

namespace lumacrest::cli {

namespace {

constexpr const char* kNotDetected = "Camera not detected. Check connection and try again";

// Returns an empty session when no image folder is found, which callers test like a failed open.
// Presence is not tested here; each command does that itself.
CameraSession OpenPresentCamera(CliContext& context, const GlobalOptions& global) {
    const std::string imageFolder = ResolveImageFolder(global, context.err);
    if (imageFolder.empty()) return {};
    return OpenCamera(context, global, imageFolder);
}

}  // namespace

// Questions go to the error stream, unlike in the other commands, so that standard output holds
// just the report and JSON can be piped to a parser.
int RunStatusCommand(CliContext& context, const GlobalOptions& global,
                     const StatusCommand& command) {
    auto camera = OpenPresentCamera(context, global);
    if (!camera) return kExitFailure;
    // As the configuration panel does before it shows: the firmware check only,
    // and the values are shown whatever it says.
    Questions questions(context.in, context.err, context.interactive, global.answer);
    // The result is ignored on purpose. An absent camera skips the check but still gets its report
    // printed before the command fails below.
    if (camera->IsPresent()) RunConnectionCheck(camera, context, questions, CHECK_FIRMWARE);
    const StatusReport report = GatherStatus(*camera.camera);
    if (command.json) {
        PrintStatusJson(report, context.out);
    } else {
        PrintStatusText(report, context.out);
    }
    if (!report.present) {
        context.err << kNotDetected << '\n';
        return kExitFailure;
    }
    return 0;
}

// An empty string means the option was not given. The settings are independent: a failed one is
// reported and the later ones are still tried, so a failure code does not mean that nothing
// changed.
int RunSetCommand(CliContext& context, const GlobalOptions& global, const SetCommand& command) {
    auto camera = OpenPresentCamera(context, global);
    if (!camera) return kExitFailure;
    if (!camera->IsPresent()) {
        context.err << kNotDetected << '\n';
        return kExitFailure;
    }
    camera->RefreshStatus();
    int status = 0;
    // The setter runs while the arguments of this call are evaluated, so `ok` is already its
    // outcome. The status is only ever moved to failure, and a later success cannot hide an
    // earlier error.
    const auto report = [&](bool ok, const std::string& what, const std::string& value) {
        if (ok) {
            context.out << what << ": " << value << '\n';
        } else {
            context.err << "Error setting " << what << " to " << value << '\n';
            status = kExitFailure;
        }
    };
    // Values as the configuration panel sends them.
    if (!command.beep.empty()) {
        // Anything but "on" counts as off; the settings below treat their words the same way, with
        // "vga", "on" and "long" as the words tested.
        const bool on = command.beep == "on";
        report(camera->SetBeep(on ? 1 : 0), "Beep", on ? "On" : "Off");
    }
    if (!command.resolution.empty()) {
        const bool vga = command.resolution == "vga";
        report(camera->SetResolution(vga), "Resolution", vga ? "VGA" : "QVGA");
    }
    if (!command.lowLightLockout.empty()) {
        const bool on = command.lowLightLockout == "on";
        // The camera is sent a number, 24 or 0, while the user is shown On or Off.
        report(camera->SetLowLightLockout(on ? 24 : 0), "Low Light Lockout", on ? "On" : "Off");
    }
    if (!command.autoShutoff.empty()) {
        const bool longer = command.autoShutoff == "long";
        report(camera->SetAutoShutoff(longer ? 40 : 0), "Auto Shutoff", longer ? "Long" : "Short");
    }
    if (command.resetCounter) {
        if (camera->ResetFileCounter()) {
            context.out << "Counter: 0\n";
        } else {
            context.err << "Error resetting file counter\n";
            status = kExitFailure;
        }
    }
    return status;
}

// Deletes the images or formats the internal storage, then resets the file counter if asked. Each
// of the two steps has its own question, and the counter is reached only after the first step has
// succeeded.
int RunStorageCommand(CliContext& context, const GlobalOptions& global,
                      const StorageCommand& command) {
    auto camera = OpenPresentCamera(context, global);
    if (!camera) return kExitFailure;
    if (!camera->IsPresent()) {
        context.err << kNotDetected << '\n';
        return kExitFailure;
    }
    camera->RefreshStatus();
    Questions questions(context.in, context.out, context.interactive, global.answer);
    const char* question =
        command.format ? "Are you sure you want to delete EVERYTHING from the internal storage?"
                       : "Are you sure you want to delete all images from the internal storage?";
    // Refusing returns the failure code, so a script can tell that nothing was erased.
    if (!questions.Ask(question, false)) return kExitFailure;
    const bool ok = command.format ? camera->FormatStorage(STORAGE_INTERNAL, 1)
                                   : camera->DeleteAllImages(STORAGE_INTERNAL);
    if (!ok) {
        context.err << (command.format ? "Error formatting internal storage"
                                       : "Error deleting images from internal storage")
                    << '\n';
        return kExitFailure;
    }
    // The figure after the slash is images plus free places: 0 images and 120 free print as
    // "0/120".
    context.out << (command.format ? "Internal storage formatted" : "All images deleted")
                << "; images: " << camera->GetInternalImageCount() << '/'
                << camera->GetInternalImageCount() + camera->GetInternalFreeCount() << '\n';
    // Refusing this question still exits with 0, because the deletion the command was run for is
    // done.
    if (command.resetCounter &&
        questions.Ask("Are you sure you want to reset the file counter?", false)) {
        // A failure here returns the failure code although the images are already gone.
        if (!camera->ResetFileCounter()) {
            context.err << "Error resetting file counter\n";
            return kExitFailure;
        }
        context.out << "Counter: 0\n";
    }
    return 0;
}

}  // namespace lumacrest::cli
