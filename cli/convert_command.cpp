// convert: saved raw replies developed again through the pipeline, with a given
// "correction.dat" or the defaults, into JPEG, PNG or TIFF.
#include "cli/commands.h"

#include "camera/camera_transport.h"
#include "camera/jobs/frame_picture.h"
#include "camera/jobs/picture_naming.h"
#include "imaging/correction_settings.h"
#include "imaging/image_reply.h"
#include "imaging/pipeline.h"
#include "imaging/raw_decoder.h"
#include "imaging/raw_frame.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace lumacrest::cli {

namespace {

// Compares in upper case, so "a.raw" and "a.RAW" both match. The cast to unsigned char is needed
// because toupper is undefined for negative values.
bool IsRawReplyName(const fs::path& path) {
    std::string ext = path.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext == ".RAW";
}

// The files named on the command line, with the raw replies of named folders.
std::vector<fs::path> CollectInputs(const std::vector<std::string>& inputs) {
    std::vector<fs::path> files;
    for (const auto& input : inputs) {
        std::error_code ec;
        // A path that is missing or cannot be examined also counts as no folder; it is kept as a
        // file, and LoadReply then reports it by name.
        if (fs::is_directory(input, ec)) {
            std::vector<fs::path> found;
            // Only the folder itself is listed, not its subfolders. A folder that cannot be opened
            // gives an empty range here and adds nothing.
            for (const auto& entry : fs::directory_iterator(input, ec)) {
                if (entry.is_regular_file(ec) && IsRawReplyName(entry.path())) {
                    found.push_back(entry.path());
                }
            }
            // Directory order is unspecified, so each folder's files are sorted to make runs
            // repeatable; the order of the command line is kept between inputs.
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else {
            files.emplace_back(input);
        }
    }
    return files;
}

// Reads a reply into the zeroed reply-sized buffer; false when it does not fit.
bool LoadReply(const fs::path& path, std::vector<std::uint8_t>& buffer, std::string& error) {
    // The buffer is shared by all files and decoded at its full size, so the end of a longer
    // earlier reply must be wiped first.
    std::fill(buffer.begin(), buffer.end(), 0);
    std::FILE* file = std::fopen(path.string().c_str(), "rb");
    if (file == nullptr) {
        error = "cannot be opened";
        return false;
    }
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    // After a full read, one more byte tells a file that just fits from one that is too long.
    const bool tooLong = std::fgetc(file) != EOF;
    std::fclose(file);
    if (n == 0 || tooLong) {
        error = n == 0 ? "is empty" : "is larger than any picture reply";
        return false;
    }
    return true;
}

}  // namespace

// A reply that fails is reported and counted, and the loop goes on with the next; an unreadable
// correction file ends the run, since the same file is used for every reply.
int RunConvertCommand(CliContext& context, const ConvertCommand& command) {
    // Any format other than "png" or "tiff" gives JPEG.
    const jobs::PictureFormat format = command.format == "png"    ? jobs::PictureFormat::Png
                                       : command.format == "tiff" ? jobs::PictureFormat::Tiff
                                                                  : jobs::PictureFormat::Jpeg;
    const char* extension = jobs::PictureExtension(format);
    const std::vector<fs::path> files = CollectInputs(command.inputs);
    if (files.empty()) {
        context.err << "No raw replies (.RAW) found\n";
        return kExitFailure;
    }

    std::vector<std::uint8_t> reply(REPLY_BUFFER_SIZE);
    RawDecoder decoder;
    std::unique_ptr<RawFrame> frame;
    // One set serves the whole run, because replies from different folders may share a stem and
    // end up in the same output folder.
    std::set<std::string> used;
    int failures = 0;
    for (const auto& file : files) {
        std::string error;
        if (!LoadReply(file, reply, error)) {
            context.err << file.string() << ": " << error << '\n';
            ++failures;
            continue;
        }
        // Each picture starts from the file's settings, as each download does:
        // the automatic white balance writes its gains back into them.
        CorrectionSettings settings;
        // Pictures saved before a failure here stay on disk.
        if (!command.correction.empty() && !settings.ReadFile(command.correction)) {
            context.err << command.correction << ": not a correction settings file\n";
            return kExitFailure;
        }
        if (!DecodeImageReply(nullptr, frame, reply.data(), reply.size(), decoder) || !frame) {
            context.err << file.string() << ": not a picture reply\n";
            ++failures;
            continue;
        }
        ProcessFrame(*frame, settings);
        jobs::RgbPicture picture;
        const std::string folder =
            command.outputFolder.empty() ? file.parent_path().string() : command.outputFolder;
        // A bare "shot.RAW" has an empty parent path, so without an output folder its name is
        // chosen in the current folder, ".".
        const std::string base = jobs::ChoosePictureBase(folder.empty() ? "." : folder,
                                                         file.stem().string(), used, {extension});
        const std::string path = jobs::JoinPath(folder, base + extension);
        // When no picture can be made, SavePicture is not called and `error` is still empty, which
        // is why the message falls back to "no picture".
        if (!jobs::FrameToPicture(*frame, picture) ||
            !jobs::SavePicture(picture, format, path, &error)) {
            context.err << path << ": " << (error.empty() ? "no picture" : error) << '\n';
            ++failures;
            continue;
        }
        context.out << path << '\n';
    }
    // One failed reply is enough for the failure code, even if all the others were saved.
    return failures == 0 ? 0 : kExitFailure;
}

}  // namespace lumacrest::cli
