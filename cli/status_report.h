// What the camera's configuration panel shows, gathered once for printing as
// text or JSON.
#pragma once

#include <ostream>
#include <string>

class Camera;

namespace lumacrest::cli {

struct StatusReport {
    bool present = false;
    std::string batteryText = "Unknown";
    int batteryLevel = 0;
    unsigned images = 0;
    unsigned capacity = 0;  // images + free count
    unsigned counter = 0;
    bool counterWasReset = false;  // the counter passed 9500 and was reset
    std::string version = "Unknown";
    std::string hardwareVersion = "Unknown";
    std::string type = "Unknown";
    bool bootLoader = false;
    bool lateSettings = false;  // low-light lockout and auto shut-off can be set
    std::string beep = "Unknown";
    std::string resolution = "Unknown";
    std::string lowLightLockout = "Unknown";
    std::string autoShutoff = "Unknown";
};

// The choices the panel shows for the camera's values.
std::string BeepChoice(unsigned value);             // 1 On, 0 Off, else Unknown
std::string ResolutionChoice(unsigned value);       // 1 VGA, 0 QVGA, else Unknown
std::string LowLightLockoutChoice(unsigned value);  // 0 Off, else On
std::string AutoShutoffChoice(unsigned value);      // 0 or 20 Short, else Long

// Reads everything the panel shows. A file name counter above 9500 is reset on
// the way, as the panel does on every refresh.
StatusReport GatherStatus(Camera& camera);

void PrintStatusText(const StatusReport& report, std::ostream& out);
void PrintStatusJson(const StatusReport& report, std::ostream& out);

}  // namespace lumacrest::cli
