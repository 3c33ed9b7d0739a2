// Runs the application's window tests inside a real wxWidgets application.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>
#include <wx/log.h>
#include <wx/wx.h>

#include "app/camera_app.h"
#include "test_kernel_port.h"

namespace {

// The application object of the tests: names and picture formats as the
// program sets them, but no window until a test opens one.
class TestApp : public CameraApp {
  public:
    bool OnInit() override {
        NameSettingsStore(*this);
        AddImageHandlers();
        return true;
    }
};

// A failed wx assertion fails the test instead of opening a dialog nobody answers.
void ThrowingAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                    const wxString& msg) {
    throw std::runtime_error(
        wxString::Format("wx assertion %s in %s (%s:%d): %s", cond, func, file, line, msg)
            .utf8_string());
}

}  // namespace

TestKernelPort& TestKernel() {
    static auto port = std::make_shared<TestKernelPort>();
    return *port;
}

namespace {
std::shared_ptr<TestKernelPort> SharedTestKernel() {
    // The port lives as long as the run; the platform layer holds a share.
    static std::shared_ptr<TestKernelPort> shared(&TestKernel(), [](TestKernelPort*) {});
    return shared;
}
}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Settings and home folder of the run live in a temporary folder.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumacrest-home-XXXXXX").string();
    const std::string home = mkdtemp(pattern.data());
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);

    // A kernel without devices: the main window registers for the camera's
    // notifications with it, and tests report arrivals and removals through it.
    lumacrest::win32::InstallKernelPort(SharedTestKernel());

    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) return 2;
    wxSetAssertHandler(ThrowingAssert);
    delete wxLog::SetActiveTarget(new wxLogStderr);
    const int rc = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    lumacrest::win32::InstallKernelPort(nullptr);
    std::filesystem::remove_all(home);
    return rc;
}
