/*
 * Runs the main window against a simulated camera on a simulated USB host. SetUp installs a
 * firmware pack, and OpenWithCamera gives the model the same image, starts the host, opens the
 * window and puts a FaultyPictures between the window and its picture source. Tests then change
 * the camera through the shared model, or make fetches and captures fail through the hooks of that
 * wrapper. FetchGate uses one of these hooks to hold a download at a chosen picture.
 */
#include "camera_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <wx/utils.h>
#include <wx/filefn.h>

#include "camera/camera.h"
#include "pack_fixtures.h"
#include "sim/scene.h"

namespace fs = std::filesystem;

void CameraWindowTest::SetUp() {
    MainWindowTest::SetUp();
    oldCwd = fs::current_path().string();
    // Installed packs are looked up in the folder current at start-up.
    fs::current_path(root);
    // Kept in a member because OpenWithCamera loads the same bytes into the camera. The file
    // name's 0x35 and 5 must match the device and revision set there, or the pack would not belong
    // to the camera.
    firmware = FooterPack{}.Build(PatternImage(1));
    std::ofstream(root + "/" + PackFileName(0x35, 5), std::ios::binary)
        .write(reinterpret_cast<const char*>(firmware.data()),
               static_cast<std::streamsize>(firmware.size()));
}

void CameraWindowTest::TearDown() {
    // The window is taken down while the host still runs, and the host is stopped only if a test
    // got as far as starting it.
    MainWindowTest::TearDown();
    if (hostStarted) host.Stop();
    fs::current_path(oldCwd);
}

void CameraWindowTest::OpenWithCamera(int count) {
    model = std::make_shared<sim::CameraModel>();
    model->With([this](sim::ModelState& s) {
        s.deviceId = 0x35;
        s.revision = 5;
        s.storedFirmware = firmware;
        s.runningFirmware = firmware;
        s.restartDelayMs = 100;
    });
    std::vector<std::shared_ptr<const sim::Scene>> scenes;
    for (const auto& name : sim::BuiltInSceneNames()) scenes.push_back(sim::MakeBuiltInScene(name));
    if (count > 0) model->AddPictures(1, count, scenes);
    lumacrest::usb::CameraHostOptions options;
    options.simulatedCameras = {model};
    std::string error;
    ASSERT_TRUE(host.Start(options, &error)) << error;
    hostStarted = true;
    // The host settles before the window opens, so the camera's arrival is already dealt with by
    // then.
    host.Settle();
    OpenWindow();
    auto source = std::make_unique<FaultyPictures>(std::move(frame->pictureSource));
    // The frame owns the wrapper. This plain pointer is taken before the move and is valid only as
    // long as the frame keeps that source.
    pictures = source.get();
    frame->pictureSource = std::move(source);
}

void CameraWindowTest::Unplug() {
    model->Unplug();
    // First the host works through the change, then Pump lets the window handle the events that
    // result.
    host.Settle();
    Pump();
}

void CameraWindowTest::Plug() {
    model->Plug();
    host.Settle();
    Pump();
}

std::vector<std::uint16_t> CameraWindowTest::StoredNumbers() {
    return Model([](sim::ModelState& s) {
        std::vector<std::uint16_t> numbers;
        for (const auto& p : s.internal.pictures) numbers.push_back(p.number);
        return numbers;
    });
}

void CameraWindowTest::Screenshot(wxWindow* window, const std::string& name) {
    const char* folder = std::getenv("LUMACREST_SCREENSHOTS");
    // Without the variable no picture is taken, and the tests that call this run on unchanged.
    if (!folder) return;
    fs::create_directories(folder);
    window->Raise();
    window->Refresh();
    window->Update();
    // Give the server time to map and paint the window.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    // Pumps in short steps, since one long sleep would keep the window from handling its paint
    // events.
    while (std::chrono::steady_clock::now() < until) {
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const wxRect rect = window->GetScreenRect();
    const std::string path = std::string(folder) + "/" + name;
    // ImageMagick reads the server's screen as it is now (the in-process
    // screen DC can return an older picture of the screen here).
    const wxString command =
        wxString::Format("import -window root -crop %dx%d+%d+%d +repage %s", rect.width,
                         rect.height, rect.x, rect.y, wxString::FromUTF8(path));
    wxArrayString output;
    wxArrayString errors;
    // The synchronous call returns the program's exit code, 0 for success. wxEXEC_NODISABLE keeps
    // the windows enabled, so they are not pictured greyed out.
    EXPECT_EQ(wxExecute(command, output, errors, wxEXEC_SYNC | wxEXEC_NODISABLE), 0) << command;
    EXPECT_TRUE(fs::exists(path)) << path;
}

std::vector<std::string> CameraWindowTest::FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(imageDir + "/" + folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted to make comparisons
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> CameraWindowTest::Folders() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(imageDir)) {
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool FaultyPictures::FetchNext(lumacrest::jobs::FetchedPicture& out, bool keepRaw,
                               const lumacrest::jobs::ReplyProgress& progress) {
    // Counted before anything can fail, so a failed fetch uses up its number too: if fetch 0
    // fails, the retry is fetch 1.
    const unsigned fetch = fetches_++;
    // A chosen failure returns before the real source is asked, so its position does not move.
    if (failFetch && failFetch(fetch)) return false;
    if (!inner_->FetchNext(out, keepRaw, progress)) return false;
    // The fetch still succeeds, but with an empty picture, so the trouble shows up later, when the
    // caller uses it.
    if (emptyPicture && emptyPicture(fetch)) out.picture = {};
    if (onFetch) onFetch(fetch);
    return true;
}

void FetchGate::Hook(FaultyPictures& source) {
    // Replaces any earlier `onFetch`, and keeps a pointer to this gate, which must outlive the
    // fetches. With `waitAt` at 1 the second fetch sets `reached` and then blocks its thread until
    // the test sets `release`. The initial -1 holds none of the normal fetch numbers.
    source.onFetch = [this](unsigned fetch) {
        if (static_cast<int>(fetch) != waitAt) return;
        reached = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
}
