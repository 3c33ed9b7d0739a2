// One simulated camera, an image folder and the streams of one run of
// lumacrest-cli, for the command tests.
#pragma once

#include "cli/cli_context.h"

#include "camera/jobs/picture_files.h"
#include "camera/jobs/safe_file.h"
#include "cli_test_transport.h"
#include "sim/camera_model.h"
#include "sim/scene.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace lumacrest;
using namespace lumacrest::cli;

namespace cli_test {

// A missing folder gives an empty list. Directory iteration has no fixed order, so the names are
// sorted to let tests compare whole lists.
inline std::vector<std::string> Files(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Read and decode failures are recorded with EXPECT, so the test goes on and a picture is returned
// even then.
inline jobs::RgbPicture ReadJpeg(const fs::path& path) {
    std::string bytes;
    EXPECT_TRUE(jobs::ReadWholeFile(path.string(), bytes)) << path;
    jobs::RgbPicture picture;
    EXPECT_TRUE(jobs::DecodeJpeg(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), picture));
    return picture;
}

// One simulated camera, an image folder and the streams of one program run.
class Rig {
  public:
    explicit Rig(int pictures) {
        std::string pattern = (fs::temp_directory_path() / "cli_cmdXXXXXX").string();
        // mkdtemp writes the unique suffix into the string it is given, which is why pattern must
        // be modifiable.
        folder = ::mkdtemp(pattern.data());
        model = std::make_shared<sim::CameraModel>();
        // Keeps restarts well inside the roughly two seconds that WaitForCamera allows.
        model->With([](sim::ModelState& s) { s.restartDelayMs = 100; });
        std::vector<std::shared_ptr<const sim::Scene>> scenes;
        for (const char* name : {"colour-bars", "skin-sky", "gradient"}) {
            scenes.push_back(sim::MakeBuiltInScene(name));
        }
        if (pictures > 0) model->AddPictures(1, pictures, scenes);
    }
    ~Rig() { fs::remove_all(folder); }

    int Run(std::vector<std::string> args, const std::string& input = "") {
        // Clearing both streams first means out and err hold the text of the latest run only.
        out.str("");
        err.str("");
        std::istringstream in(input);
        CliContext context{out, err, in};
        // Passing input is what makes a run interactive; an empty string means nobody answers
        // prompts.
        context.interactive = !input.empty();
        context.cancel = &cancel;
        context.programFolder = folder.string();
        // A fixed date keeps dated names predictable. Months count from 0, so 11 is December, and
        // Download builds its names from the same day.
        context.today = [] {
            std::tm t{};
            t.tm_year = 2026 - 1900;
            t.tm_mon = 11;
            t.tm_mday = 16;
            return t;
        };
        context.afterPicture = afterPicture;
        if (!programCamera) {
            context.openTransport = [this](const CameraChoice&, std::ostream&, std::ostream&) {
                // Every transport opened works on the same model, so changes to the camera carry
                // over from one Run to the next.
                return MakeTestTransport(model);
            };
        }
        args.insert(args.begin(), {"lumacrest-cli", "--image-dir", folder.string()});
        std::vector<const char*> argv;
        // argv borrows its pointers from args, so args must not change after this loop.
        for (const auto& a : args) argv.push_back(a.c_str());
        return RunCli(static_cast<int>(argv.size()), argv.data(), context);
    }

    // Waits for a restarting camera to come back.
    void WaitForCamera() {
        // Gives up after 200 waits of 10 ms without reporting it, so a camera that stays away
        // shows up only in the caller's next check.
        for (int i = 0; i < 200 && !model->IsPresent(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Counts internal memory only, which is where the constructor puts its pictures.
    unsigned PicturesOnCamera() {
        return model->With([](sim::ModelState& s) { return unsigned(s.internal.pictures.size()); });
    }
    fs::path Download(int n = 1) {
        char name[32];
        // Download(1) ends in "2026-12-16 - 001", with no extension.
        std::snprintf(name, sizeof name, "2026-12-16 - %03d", n);
        return folder / name;
    }

    fs::path folder;
    std::shared_ptr<sim::CameraModel> model;
    std::ostringstream out, err;
    // Run does not reset this, so a test that sets it must clear it before a run that should not
    // start cancelled.
    std::atomic<bool> cancel{false};
    std::function<void(unsigned)> afterPicture;
    // The program's own camera choice (--camera) instead of `model`.
    bool programCamera = false;
};

}  // namespace cli_test

using namespace cli_test;
