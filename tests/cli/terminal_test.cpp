// The terminal side of lumacrest-cli: settings file, questions, progress line.
#include "cli/progress_bar.h"
#include "cli/settings_store.h"
#include "cli/status_report.h"
#include "cli/terminal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
using namespace lumacrest::cli;

namespace {

// Each instance owns a freshly created directory, and the destructor deletes it with everything in
// it, so a test can leave its files behind even when an expectation fails.
struct TempFolder {
    fs::path path;
    TempFolder() {
        // mkdtemp overwrites the six X characters in place and returns a pointer into the same
        // buffer, so the pattern has to be a writable string that lives until path has copied the
        // result.
        std::string pattern = (fs::temp_directory_path() / "cli_testXXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path); }
};

}  // namespace

TEST(SettingsStore, ReadsTheImageFolderTheApplicationWrote) {
    TempFolder tmp;
    const fs::path conf = tmp.path / "PIXAVERA Digital Camera.conf";
    struct Case {
        const char* text;
        const char* folder;
    };
    // A key counts only inside [Options]: the same key under [Other], or text with no section at
    // all, gives an empty folder.
    const Case cases[] = {
        {"[Options]\nImageDir=/home/ann/Pictures\nLanguage=en\n", "/home/ann/Pictures"},
        // wxFileConfig quotes values with outer spaces and escapes backslashes.
        {"[Options]\nImageDir=\" /odd name \"\n", " /odd name "},
        {"[Options]\nImageDir=/a\\\\b\n", "/a\\b"},
        {"[Other]\nImageDir=/not/this\n", ""},
        {"garbage without sections\n", ""},
    };
    for (const auto& c : cases) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before it is read back. Opening truncates, so one case leaves nothing for the next.
        std::ofstream(conf) << c.text;
        EXPECT_EQ(ReadImageFolderSetting(conf.string()), c.folder) << c.text;
    }
    EXPECT_EQ(ReadImageFolderSetting((tmp.path / "missing.conf").string()), "");
}

TEST(SettingsStore, FileFollowsXdgConfigHome) {
    // The value is copied because a later setenv may invalidate the pointer getenv returned. An
    // empty optional means the variable was unset, which differs from set but empty.
    const auto saved = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto restore = [](const char* name, const std::optional<std::string>& v) {
        if (v) {
            ::setenv(name, v->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    };
    const auto xdg = saved("XDG_CONFIG_HOME");
    const auto home = saved("HOME");
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(SettingsFilePath(), "/cfg/PIXAVERA Digital Camera.conf");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/h", 1);
    EXPECT_EQ(SettingsFilePath(), "/h/.config/PIXAVERA Digital Camera.conf");
    // The checks above are EXPECTs, which carry on after a failure, so the environment is put back
    // for later tests in either case.
    restore("XDG_CONFIG_HOME", xdg);
    restore("HOME", home);
}

TEST(Questions, PresetAnswersTerminalAndNoTerminal) {
    struct Case {
        PresetAnswer preset;
        bool interactive;
        const char* input;
        bool yesByDefault;
        bool answer;
    };
    // A preset beats both the typed input and the default. Without one, an empty line takes the
    // default, an unknown word such as "maybe" makes Ask read another line, and end of input means
    // no even where the default is yes.
    const Case cases[] = {
        {PresetAnswer::Yes, false, "", false, true},
        {PresetAnswer::No, true, "y\n", true, false},
        {PresetAnswer::None, false, "y\n", true, false},  // no terminal: never yes unasked
        {PresetAnswer::None, true, "\n", true, true},
        {PresetAnswer::None, true, "\n", false, false},
        {PresetAnswer::None, true, "maybe\nyes\n", false, true},
        {PresetAnswer::None, true, "", true, false},  // end of input
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        Questions q(in, out, c.interactive, c.preset);
        EXPECT_EQ(q.Ask("Update firmware?", c.yesByDefault), c.answer) << c.input;
        EXPECT_NE(out.str().find("Update firmware?"), std::string::npos);
    }
}

TEST(Interrupt, FirstCtrlCOnlySetsTheFlag) {
    std::atomic<bool> flag{false};
    InstallInterruptFlag(&flag);
    // raise returns after the handler has run, so the flag can be checked at once without waiting.
    std::raise(SIGINT);
    EXPECT_TRUE(flag.load());
    // The flag is a local variable, so the handler must be gone before it goes out of scope.
    std::signal(SIGINT, SIG_DFL);
}

TEST(ProgressBar, LinePerPictureOffATerminalAndLiveLineOnOne) {
    std::atomic<bool> cancel{false};
    {
        std::ostringstream out;
        TerminalProgress bar(out, false, cancel);
        bar.Started(5);
        bar.PictureProgress(64, 320);
        bar.PictureSaved({3, 5, "00:18", "/x/2026-12-16 - 001/IMG0003.JPG"});
        bar.Finish();
        // The 64/320 progress leaves no trace here. Picture 3 of 5 becomes 003/005, and the path
        // is cut down to its file name.
        EXPECT_EQ(out.str(), "003/005  IMG0003.JPG  00:18 left\n");
    }
    {
        std::ostringstream out;
        TerminalProgress bar(out, true, cancel);
        bar.Started(4);
        bar.PictureProgress(64, 320);
        bar.PictureSaved({2, 4, "01:05", "/x/IMG0002.JPG"});
        bar.Finish();
        const std::string s = out.str();
        // Before the first picture is saved there is no time estimate, so the placeholder appears.
        EXPECT_NE(s.find("000/004  64/320 KB  - -:- - left"), std::string::npos) << s;
        // Saving a picture resets the byte counters to 0/0 for the next one.
        EXPECT_NE(s.find("002/004  0/0 KB  01:05 left"), std::string::npos) << s;
        EXPECT_EQ(s.back(), '\n');
    }
    // One of four parts over eight cells fills 1 * 8 / 4 = 2 of them. A total of zero gives an
    // empty bar.
    EXPECT_EQ(TerminalProgress::Bar(1, 4, 8), "[##......]");
    EXPECT_EQ(TerminalProgress::Bar(0, 0, 4), "[....]");
    EXPECT_FALSE(TerminalProgress(std::cout, false, cancel).CancelRequested());
    cancel = true;
    EXPECT_TRUE(TerminalProgress(std::cout, false, cancel).CancelRequested());
}

TEST(StatusReport, ChoicesAsTheConfigurationPanelMapsThem) {
    EXPECT_EQ(BeepChoice(1), "On");
    EXPECT_EQ(BeepChoice(0), "Off");
    EXPECT_EQ(BeepChoice(7), "Unknown");
    EXPECT_EQ(ResolutionChoice(1), "VGA");
    EXPECT_EQ(ResolutionChoice(0), "QVGA");
    EXPECT_EQ(LowLightLockoutChoice(0), "Off");
    EXPECT_EQ(LowLightLockoutChoice(24), "On");
    // Both 0 and 20 map to Short, and 40 to Long.
    EXPECT_EQ(AutoShutoffChoice(20), "Short");
    EXPECT_EQ(AutoShutoffChoice(0), "Short");
    EXPECT_EQ(AutoShutoffChoice(40), "Long");

    StatusReport absent;
    std::ostringstream json;
    PrintStatusJson(absent, json);
    EXPECT_EQ(json.str(), "{\n  \"present\": false\n}\n");
}
