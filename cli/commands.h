// The commands of lumacrest-cli. Each returns the program's exit status.
#pragma once

#include "cli/cli_context.h"
#include "cli/terminal.h"

#include <memory>
#include <string>
#include <vector>

class Camera;

namespace lumacrest::cli {

// Options every command shares.
struct GlobalOptions {
    std::string imageDir;  // --image-dir; "" = the application's setting
    CameraChoice camera;
    PresetAnswer answer = PresetAnswer::None;
};

// The image folder: --image-dir, else the application's "/Options/ImageDir",
// else ~/Pictures. "" with a message on `err` when it cannot be used.
std::string ResolveImageFolder(const GlobalOptions& global, std::ostream& err);

// The camera a command works with, and where its arrivals and removals arrive.
struct CameraSession {
    std::shared_ptr<void> keepAlive;  // declared first: released after the camera
    std::unique_ptr<Camera> camera;
    std::shared_ptr<DeviceEventQueue> events;
    std::string simulatedPackFolder;  // see OpenedTransport
    explicit operator bool() const { return camera != nullptr; }
    Camera* operator->() const { return camera.get(); }
};

// Opens the chosen camera with "correction.dat" of the image folder; an empty
// session after telling why.
CameraSession OpenCamera(CliContext& context, const GlobalOptions& global,
                         const std::string& imageFolder);

struct DownloadCommand {
    bool deleteAfter = false;
    bool keepRaw = false;
};
int RunDownloadCommand(CliContext& context, const GlobalOptions& global,
                       const DownloadCommand& command);

struct StatusCommand {
    bool json = false;
};
int RunStatusCommand(CliContext& context, const GlobalOptions& global,
                     const StatusCommand& command);

struct SetCommand {
    std::string beep;             // "on" | "off"
    std::string resolution;       // "vga" | "qvga"
    std::string lowLightLockout;  // "on" | "off"
    std::string autoShutoff;      // "short" | "long"
    bool resetCounter = false;
};
int RunSetCommand(CliContext& context, const GlobalOptions& global, const SetCommand& command);

struct StorageCommand {
    bool format = false;        // format instead of deleting the pictures
    bool resetCounter = false;  // then ask to reset the file name counter
};
int RunStorageCommand(CliContext& context, const GlobalOptions& global,
                      const StorageCommand& command);

struct FirmwareCommand {
    std::string action;  // check | update | sram-boot | delete-file | reboot
    std::string file;
    std::string kind;  // "pack" | "rom" | "" (from the file's extension)
};
int RunFirmwareCommand(CliContext& context, const GlobalOptions& global,
                       const FirmwareCommand& command);

int RunSnapshotCommand(CliContext& context, const GlobalOptions& global);

struct ConvertCommand {
    std::vector<std::string> inputs;  // raw reply files or folders of them
    std::string outputFolder;         // "" = beside each input
    std::string correction;           // "correction.dat"; "" = the defaults
    std::string format = "jpeg";      // jpeg | png | tiff
};
int RunConvertCommand(CliContext& context, const ConvertCommand& command);

}  // namespace lumacrest::cli
