// snapshot: a picture taken now, saved unprocessed into "Snapshots" of the
// image folder as the first free "SNAP%04d" + ".JPG".
#include "cli/commands.h"
#include "cli/connection_check.h"

#include "camera/camera.h"
#include "camera/jobs/frame_picture.h"
#include "camera/jobs/picture_naming.h"
#include "imaging/raw_frame.h"

#include <sys/stat.h>

namespace lumacrest::cli {

// Each step needs the one before it, and a failure in any of them returns kExitFailure. The
// connection check comes before the folder is made, so a failed check does not leave a new
// "Snapshots" folder behind from here.
int RunSnapshotCommand(CliContext& context, const GlobalOptions& global) {
    const std::string imageFolder = ResolveImageFolder(global, context.err);
    if (imageFolder.empty()) return kExitFailure;
    auto camera = OpenCamera(context, global, imageFolder);
    if (!camera) return kExitFailure;
    Questions questions(context.in, context.out, context.interactive, global.answer);
    if (!RunConnectionCheck(camera, context, questions, CHECK_ALL)) return kExitFailure;

    const std::string folder = jobs::JoinPath(imageFolder, "Snapshots");
    if (!jobs::IsDirectory(folder) && ::mkdir(folder.c_str(), 0777) != 0) {
        context.err << "Error creating directory \"" << folder << "/\"\n";
        return kExitFailure;
    }
    RawFrame frame(483, 644);
    // The frame's own state is tested first, so Capture is not called on a frame that is not ok.
    if (!frame.ok() || !camera->Capture(&frame)) {
        context.err << "Error taking snapshot\n";
        return kExitFailure;
    }
    jobs::RgbPicture picture;
    const std::string path = jobs::JoinPath(folder, jobs::NextSnapshotFileName(folder));
    std::string error;
    // SavePicture runs only if the conversion succeeded. When the conversion fails, error is still
    // empty and the message ends after the path, without the colon.
    if (!jobs::FrameToPicture(frame, picture) ||
        !jobs::SavePicture(picture, jobs::PictureFormat::Jpeg, path, &error)) {
        context.err << "Error saving snapshot " << path << (error.empty() ? "" : ": ") << error
                    << '\n';
        return kExitFailure;
    }
    context.out << path << '\n';
    return 0;
}

}  // namespace lumacrest::cli
