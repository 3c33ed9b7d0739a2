// download: every picture of the internal memory into a new dated folder.
#include "cli/commands.h"
#include "cli/connection_check.h"
#include "cli/progress_bar.h"

#include "camera/camera.h"
#include "camera/jobs/camera_download_source.h"
#include "camera/jobs/picture_naming.h"

#include <unistd.h>

namespace lumacrest::cli {

namespace {

// localtime_r fills the caller's own struct, unlike localtime, whose result lives in shared
// storage.
std::tm LocalToday() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// Relays each step to the terminal, and lets tests act after a picture.
class CommandView : public jobs::DownloadView {
  public:
    CommandView(TerminalProgress& bar, CliContext& context) : bar_(bar), context_(context) {}
    void Started(unsigned total) override { bar_.Started(total); }
    void PictureProgress(int receivedKb, int expectedKb) override {
        bar_.PictureProgress(receivedKb, expectedKb);
    }
    void PictureSaved(const jobs::DownloadStep& step) override {
        // The terminal is updated before the hook runs, so a hook that sets the cancel flag acts
        // on a picture already shown as saved. The hook may be unset.
        bar_.PictureSaved(step);
        if (context_.afterPicture) context_.afterPicture(step.done);
    }
    bool CancelRequested() override { return bar_.CancelRequested(); }

  private:
    TerminalProgress& bar_;
    CliContext& context_;
};

}  // namespace

// Goes from the cheapest refusal to the real work: image folder, camera, connection check, picture
// count, new folder, download. The folder is created only once the count is known not to be zero,
// so a camera without pictures leaves no empty folder behind.
int RunDownloadCommand(CliContext& context, const GlobalOptions& global,
                       const DownloadCommand& command) {
    const std::string imageFolder = ResolveImageFolder(global, context.err);
    if (imageFolder.empty()) return kExitFailure;
    auto camera = OpenCamera(context, global, imageFolder);
    if (!camera) return kExitFailure;

    Questions questions(context.in, context.out, context.interactive, global.answer);
    if (!RunConnectionCheck(camera, context, questions, CHECK_ALL)) return kExitFailure;
    // Stands in when the context has no cancel flag. TerminalProgress keeps a reference to the
    // flag, so this must be declared before the bar and outlive it.
    std::atomic<bool> never{false};
    const std::atomic<bool>& cancel = context.cancel != nullptr ? *context.cancel : never;
    // Catches an interrupt during the connection check, before a folder is made.
    if (cancel.load()) return kExitInterrupted;

    camera->RefreshStatus();
    const unsigned total = camera->GetInternalImageCount();
    if (total == 0) {
        context.out << "No images found on camera\n";
        return 0;
    }

    std::string error;
    const std::string folder = jobs::CreateDownloadFolder(
        imageFolder, context.today ? context.today() : LocalToday(), &error);
    if (folder.empty()) {
        context.err << error << '\n';
        return kExitFailure;
    }
    context.out << "Downloading " << total << (total == 1 ? " picture" : " pictures") << " into "
                << folder << '\n';

    // The delete choice goes both to the source and to the options below; the two must agree.
    jobs::CameraDownloadSource source(*camera.camera, command.deleteAfter);
    TerminalProgress bar(context.out, context.liveProgress, cancel);
    CommandView view(bar, context);
    jobs::DownloadOptions options;
    options.targetFolder = folder;
    options.total = total;
    options.deleteAfter = command.deleteAfter;
    options.keepRaw = command.keepRaw;
    const jobs::DownloadResult result = jobs::RunDownload(source, view, options);
    // Ends the live line before messages are printed, or they would run on from the bar.
    bar.Finish();

    if (!result.error.empty()) context.err << "Error: " << result.error << '\n';
    // A short run still prints the summary: 3 of 5 gives the short-run message and then "Saved 3
    // pictures". The exit code follows `end`, not these counts.
    if (result.done != result.total) {
        context.err << jobs::ShortRunMessage(result.done, result.total) << '\n';
    }
    context.out << "Saved " << result.done << (result.done == 1 ? " picture" : " pictures")
                << " in " << folder << '\n';
    const bool complete = result.end == jobs::DownloadEnd::Complete;
    return complete ? 0 : kExitFailure;
}

}  // namespace lumacrest::cli
