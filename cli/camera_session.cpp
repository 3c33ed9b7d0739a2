// Settling the image folder and opening the chosen camera, shared by every
// command that talks to the camera.
#include "cli/commands.h"
#include "cli/settings_store.h"

#include "camera/camera.h"
#include "camera/jobs/picture_naming.h"

#include <cstdlib>
#include <sys/stat.h>

namespace lumacrest::cli {

std::string ResolveImageFolder(const GlobalOptions& global, std::ostream& err) {
    std::string folder = global.imageDir;
    if (folder.empty()) folder = ReadImageFolderSetting(SettingsFilePath());
    if (folder.empty()) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            err << "No image folder: pass --image-dir or choose one in the application.\n";
            return "";
        }
        // Only this default folder is created here. The result of mkdir is not looked at, because
        // it also fails when the folder already exists; the IsDirectory test below decides for
        // every source of the path.
        folder = std::string(home) + "/Pictures";
        ::mkdir(folder.c_str(), 0777);
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Trailing slashes are gone by now: "/a//" has become "/a", while "/" keeps its single
    // character.
    if (!jobs::IsDirectory(folder)) {
        err << "The image folder \"" << folder << "\" does not exist.\n";
        return "";
    }
    return folder;
}

CameraSession OpenCamera(CliContext& context, const GlobalOptions& global,
                         const std::string& imageFolder) {
    const TransportOpener open =
        context.openTransport ? context.openTransport : DefaultTransportOpener();
    // Both streams are context.err, so the line saying that the simulated camera stands in stays
    // off context.out.
    OpenedTransport opened = open(global.camera, context.err, context.err);
    CameraSession session;
    // The opener has told the reason on err by now; the caller sees only a session that tests
    // false.
    if (!opened.transport) return session;
    session.events = std::move(opened.events);
    session.keepAlive = std::move(opened.keepAlive);
    session.simulatedPackFolder = std::move(opened.simulatedPackFolder);
    session.camera = std::make_unique<Camera>(jobs::JoinPath(imageFolder, "correction.dat"),
                                              std::move(opened.transport));
    return session;
}

}  // namespace lumacrest::cli
