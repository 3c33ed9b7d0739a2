/*
 * Turns the argument list into one command call and returns its exit status. RunCli binds the
 * options to local variables and command structs, which stay at their defaults until app.parse
 * fills them, so they must live through the whole function. The camera kind, the USB ids and the
 * preset answer cannot be bound directly and are converted into GlobalOptions after parsing. The
 * chain at the end then hands the filled struct to the Run function of the subcommand that was
 * parsed.
 */
#include "cli/cli_context.h"
#include "cli/commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <sstream>

namespace lumacrest::cli {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which bytes above 0x7F become where char is signed.
std::string Lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The keys are lower case and must match the IsMember list of --camera, because RunCli looks the
// kind up with at(), which throws on an unknown key.
const std::map<std::string, CameraKind> kCameraKinds = {
    {"auto", CameraKind::Auto}, {"real", CameraKind::Real}, {"sim", CameraKind::Sim}};

}  // namespace

int RunCli(int argc, const char* const* argv, CliContext& context) {
    CLI::App app{"Download and develop the pictures of a PIXAVERA camera, and manage the camera.",
                 "lumacrest-cli"};
    // Exactly one command has to be given; none at all is a parse error and ends with kExitUsage.
    app.require_subcommand(1);
    // Options of the program may also follow the command ("download --image-dir X").
    app.fallthrough();
    app.set_version_flag("--version", "lumacrest-cli 0.1.0");

    GlobalOptions global;
    bool yes = false;
    bool no = false;
    // No directory check here, unlike --photos: ResolveImageFolder tests the folder after it has
    // also considered the setting and the default.
    app.add_option("--image-dir", global.imageDir,
                   "Picture folder (default: the application's image folder setting)");
    // Has to hold its default before the option is added, since capture_default_str copies the
    // current value into the help text.
    std::string cameraKind = "auto";
    app.add_option("--camera", cameraKind,
                   "Camera to use: auto (a connected camera, else the simulated one), real, sim")
        ->check(CLI::IsMember({"auto", "real", "sim"}, CLI::ignore_case))
        ->capture_default_str();
    app.add_option("--photos", global.camera.photoFolder,
                   "Folder of PNG/JPEG photos for the simulated camera to serve")
        ->check(CLI::ExistingDirectory);
    std::string usbId;
    app.add_option("--usb-id", usbId, "USB vendor and product id of a real camera (VVVV:PPPP)")
        ->check(
            [](const std::string& text) {
                // The trailing %c catches leftovers, so only a count of exactly 2 passes:
                // "2E7C:0001" gives 2, "2E7C:0001x" gives 3, and "12345:1" gives 1 because the
                // fifth digit stands where the colon is expected.
                unsigned v = 0, p = 0;
                char end = 0;
                return std::sscanf(text.c_str(), "%4x:%4x%c", &v, &p, &end) == 2
                           ? std::string()
                           : std::string("expected VVVV:PPPP in hexadecimal");
            },
            "VVVV:PPPP");
    auto* yesFlag = app.add_flag("-y,--yes", yes, "Answer every question with yes");
    app.add_flag("-n,--no", no, "Answer every question with no")->excludes(yesFlag);

    DownloadCommand download;
    auto* downloadCmd =
        app.add_subcommand("download", "Download every picture into a new dated folder as JPEG");
    downloadCmd->add_flag("--delete", download.deleteAfter,
                          "Delete each picture from the camera once its JPEG is safely written");
    downloadCmd->add_flag("--keep-raw", download.keepRaw,
                          "Keep each picture's raw reply beside its JPEG (<name>.RAW)");

    StatusCommand status;
    auto* statusCmd = app.add_subcommand("status", "Show battery, storage, version and settings");
    statusCmd->add_flag("--json", status.json, "Print the status as JSON");

    // An empty string in this struct means that the option was not given, which the dispatch below
    // relies on to detect a set command without any change.
    SetCommand set;
    auto* setCmd = app.add_subcommand("set", "Change the camera's settings");
    setCmd->add_option("--beep", set.beep, "on or off")
        ->check(CLI::IsMember({"on", "off"}, CLI::ignore_case));
    setCmd->add_option("--resolution", set.resolution, "vga or qvga")
        ->check(CLI::IsMember({"vga", "qvga"}, CLI::ignore_case));
    setCmd->add_option("--low-light-lockout", set.lowLightLockout, "on or off")
        ->check(CLI::IsMember({"on", "off"}, CLI::ignore_case));
    setCmd->add_option("--auto-shutoff", set.autoShutoff, "short or long")
        ->check(CLI::IsMember({"short", "long"}, CLI::ignore_case));
    setCmd->add_flag("--reset-counter", set.resetCounter, "Reset the file name counter");

    StorageCommand deleteAll;
    auto* deleteAllCmd =
        app.add_subcommand("delete-all", "Delete all pictures from the internal memory");
    deleteAllCmd->add_flag("--reset-counter", deleteAll.resetCounter,
                           "Then reset the file name counter (asked)");
    StorageCommand format;
    // RunStorageCommand serves both delete-all and format; this flag alone tells it which one was
    // asked for.
    format.format = true;
    auto* formatCmd = app.add_subcommand("format", "Format the internal memory");
    formatCmd->add_flag("--reset-counter", format.resetCounter,
                        "Then reset the file name counter (asked)");

    FirmwareCommand firmware;
    auto* firmwareCmd = app.add_subcommand("firmware", "Check, update or restart the firmware");
    firmwareCmd->require_subcommand(1);
    firmwareCmd->add_subcommand("check", "Compare the camera's firmware with the installed pack");
    // Both subcommands write to the same firmware.file and firmware.kind. They cannot collide, as
    // require_subcommand(1) lets only one of them through.
    for (const char* name : {"update", "sram-boot"}) {
        auto* sub = firmwareCmd->add_subcommand(
            name, std::string(name) == "update" ? "Write a .rom or .pack file into the camera"
                                                : "Run a .rom or .pack file from the camera's RAM");
        sub->add_option("file", firmware.file, "Firmware file (.rom or .pack)")
            ->required()
            ->check(CLI::ExistingFile);
        // Matched in exact case, unlike the other choices: "PACK" is refused, and kind is not
        // among the values lowered after parsing.
        sub->add_option("--as", firmware.kind, "Read the file as a pack or a raw image (rom)")
            ->check(CLI::IsMember({"pack", "rom"}));
    }
    firmwareCmd->add_subcommand("delete-file", "Delete the camera's firmware file");
    firmwareCmd->add_subcommand("reboot", "Restart the camera");

    auto* snapshotCmd =
        app.add_subcommand("snapshot", "Take a picture now into the folder \"Snapshots\"");

    ConvertCommand convert;
    auto* convertCmd = app.add_subcommand(
        "convert", "Develop saved raw replies (files or folders) into JPEG, PNG or TIFF");
    convertCmd->add_option("inputs", convert.inputs, "Raw reply files or folders of them")
        ->required()
        ->check(CLI::ExistingPath);
    convertCmd
        ->add_option("-o,--output", convert.outputFolder,
                     "Folder for the pictures (default: beside each raw reply)")
        ->check(CLI::ExistingDirectory);
    convertCmd
        ->add_option("--correction", convert.correction,
                     "Correction settings file (default: the built-in defaults)")
        ->check(CLI::ExistingFile);
    convertCmd->add_option("--format", convert.format, "jpeg, png or tiff")
        ->check(CLI::IsMember({"jpeg", "png", "tiff"}, CLI::ignore_case))
        ->capture_default_str();

    std::vector<std::string> args;
    // CLI11 takes a vector of arguments in reverse order, without the program name: "download
    // --delete" is passed as {"--delete", "download"}.
    for (int i = argc - 1; i > 0; --i) args.emplace_back(argv[i]);
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        // The help and version requests derive from ParseError, so their handlers must come before
        // the general one, or asking for help would end as a usage error. With a subcommand
        // already parsed, help() prints the text of that subcommand.
        context.out << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        context.out << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::CallForVersion&) {
        // Printed from its own literal, so a new version number has to be changed here and in
        // set_version_flag.
        context.out << "lumacrest-cli 0.1.0\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        context.err << "lumacrest-cli: " << e.what() << '\n'
                    << "Run 'lumacrest-cli --help' for usage.\n";
        return kExitUsage;
    }
    // IsMember accepts any case but a check does not change the text, so "Real" arrives as typed
    // and is lowered to find its key.
    global.camera.kind = kCameraKinds.at(Lower(cameraKind));
    if (!usbId.empty()) {
        unsigned v = 0, p = 0;
        // The result needs no test because the option's check accepted the same text. Four hex
        // digits reach at most FFFF, which fits the 16-bit ids.
        std::sscanf(usbId.c_str(), "%4x:%4x", &v, &p);
        global.camera.vendorId = static_cast<std::uint16_t>(v);
        global.camera.productId = static_cast<std::uint16_t>(p);
    }
    // The order of the two tests does not matter, since --no excludes --yes and parsing fails when
    // both are given.
    global.answer = yes ? PresetAnswer::Yes : no ? PresetAnswer::No : PresetAnswer::None;
    // Choices are accepted in any case; the commands see them in lower case.
    for (std::string* value :
         {&convert.format, &set.beep, &set.resolution, &set.lowLightLockout, &set.autoShutoff}) {
        *value = Lower(*value);
    }

    if (downloadCmd->parsed()) return RunDownloadCommand(context, global, download);
    if (statusCmd->parsed()) return RunStatusCommand(context, global, status);
    if (setCmd->parsed()) {
        // Stops before RunSetCommand, so an empty set command never gets as far as opening a
        // camera.
        if (set.beep.empty() && set.resolution.empty() && set.lowLightLockout.empty() &&
            set.autoShutoff.empty() && !set.resetCounter) {
            context.err << "lumacrest-cli: set: nothing to set\n"
                        << "Run 'lumacrest-cli set --help' for usage.\n";
            return kExitUsage;
        }
        return RunSetCommand(context, global, set);
    }
    if (deleteAllCmd->parsed()) return RunStorageCommand(context, global, deleteAll);
    if (formatCmd->parsed()) return RunStorageCommand(context, global, format);
    if (firmwareCmd->parsed()) {
        // get_subcommands() returns the parsed ones, here exactly one. Its name becomes the
        // action, so the names registered above must stay equal to the action values listed in
        // FirmwareCommand.
        for (auto* sub : firmwareCmd->get_subcommands()) firmware.action = sub->get_name();
        return RunFirmwareCommand(context, global, firmware);
    }
    if (snapshotCmd->parsed()) return RunSnapshotCommand(context, global);
    // Gets no GlobalOptions: converting works on saved files, so the camera and image folder
    // options have no effect on it.
    if (convertCmd->parsed()) return RunConvertCommand(context, convert);
    // Not reached after a successful parse, which guarantees one of the commands above; it gives
    // the function a result on every path.
    return kExitUsage;
}

}  // namespace lumacrest::cli
