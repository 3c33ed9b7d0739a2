/*
 * Reads the camera's state into one StatusReport and prints it as aligned text or as JSON.
 * GatherStatus makes all the camera calls and turns raw setting values into words, while the two
 * printers work from the report alone. An absent camera gives a report with present false and
 * default values, and both printers branch on that flag. Gathering can also change the camera,
 * because it may reset the file counter.
 */
#include "cli/status_report.h"

#include "camera/camera.h"

#include <nlohmann/json.hpp>

namespace lumacrest::cli {

std::string BeepChoice(unsigned value) {
    return value == 1 ? "On" : value == 0 ? "Off" : "Unknown";
}
std::string ResolutionChoice(unsigned value) {
    return value == 1 ? "VGA" : value == 0 ? "QVGA" : "Unknown";
}
// There is no "Unknown" here, unlike beep and resolution: an unexpected value such as 7 reads as
// "On".
std::string LowLightLockoutChoice(unsigned value) {
    return value == 0 ? "Off" : "On";
}
std::string AutoShutoffChoice(unsigned value) {
    return value == 0 || value == 20 ? "Short" : "Long";
}

StatusReport GatherStatus(Camera& camera) {
    StatusReport r;
    r.present = camera.IsPresent();
    if (!r.present) return r;
    camera.RefreshStatus();
    r.bootLoader = camera.IsInBootLoader();
    r.lateSettings = camera.GetVersionCode() > VERSION_LATE_SETTINGS;
    r.beep = BeepChoice(camera.GetBeep());
    r.resolution = ResolutionChoice(camera.GetResolution());
    r.lowLightLockout = LowLightLockoutChoice(camera.GetLowLightLockout());
    r.autoShutoff = AutoShutoffChoice(camera.GetAutoShutoff());
    r.batteryText = camera.FormatBatteryState();
    r.batteryLevel = camera.GetBatteryLevel();
    r.images = camera.GetInternalImageCount();
    // Derived, not asked for: 12 images with 88 free give a capacity of 100.
    r.capacity = r.images + camera.GetInternalFreeCount();
    r.version = camera.FormatVersion();
    r.hardwareVersion = camera.FormatVersionCode();
    r.type = camera.FormatDeviceId();
    // The test is strict: 9500 is kept and 9501 triggers a reset. The status is refreshed again
    // whether or not the reset worked, so the counter below is read after the attempt.
    if (camera.GetFileCounter() > 9500) {
        r.counterWasReset = camera.ResetFileCounter();
        camera.RefreshStatus();
    }
    r.counter = camera.GetFileCounter();
    return r;
}

void PrintStatusText(const StatusReport& r, std::ostream& out) {
    const auto row = [&out](const char* label, const std::string& value) {
        // Values start in column 20. A label must not exceed 20 characters, because the unsigned
        // padding count would wrap; "Low Light Lockout:" has 18 and gets 2 spaces.
        out << label << std::string(20 - std::string(label).size(), ' ') << value << '\n';
    };
    if (!r.present) {
        // Keep these labels in step with the rows printed for a present camera.
        for (const char* label :
             {"Battery:", "Images:", "Counter:", "Version:", "Hardware Version:", "Type:", "Beep:",
              "Resolution:", "Low Light Lockout:", "Auto Shutoff:"}) {
            row(label, "Unknown");
        }
        return;
    }
    row("Battery:", r.batteryText + " (" + std::to_string(r.batteryLevel) + "%)");
    row("Images:", std::to_string(r.images) + "/" + std::to_string(r.capacity));
    row("Counter:", std::to_string(r.counter) + (r.counterWasReset ? " (reset past 9500)" : ""));
    row("Version:", r.version);
    row("Hardware Version:", r.hardwareVersion);
    row("Type:", r.type);
    row("Beep:", r.beep);
    row("Resolution:", r.resolution);
    const char* late = r.lateSettings ? "" : " (not settable on this camera)";
    row("Low Light Lockout:", r.lowLightLockout + late);
    row("Auto Shutoff:", r.autoShutoff + late);
}

void PrintStatusJson(const StatusReport& r, std::ostream& out) {
    // The ordered type keeps keys in the order they are inserted; the plain json type would sort
    // them.
    nlohmann::ordered_json j;
    j["present"] = r.present;
    if (r.present) {
        j["battery"] = {{"text", r.batteryText}, {"level", r.batteryLevel}};
        j["images"] = r.images;
        j["capacity"] = r.capacity;
        j["counter"] = r.counter;
        j["counter_reset"] = r.counterWasReset;
        j["version"] = r.version;
        j["hardware_version"] = r.hardwareVersion;
        j["type"] = r.type;
        j["boot_loader"] = r.bootLoader;
        j["settings"] = {{"beep", r.beep},
                         {"resolution", r.resolution},
                         {"low_light_lockout", r.lowLightLockout},
                         {"auto_shutoff", r.autoShutoff},
                         {"late_settings_available", r.lateSettings}};
    }
    out << j.dump(2) << '\n';
}

}  // namespace lumacrest::cli
