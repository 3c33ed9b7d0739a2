// The shared download loop, naming rules, safe writing and picture encoding.
#include "camera/jobs/download_runner.h"
#include "camera/jobs/picture_files.h"
#include "camera/jobs/picture_naming.h"
#include "camera/jobs/safe_file.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace lumacrest::jobs;

namespace {

// Owns a fresh folder for one test and removes it with its contents on destruction, also when an
// ASSERT leaves the test early. A copy would delete the same folder, so keep a single owner.
struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "jobs_testXXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
        // writable buffer.
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path); }
    std::string str() const { return path.string(); }
};

// Pixels are stored as r, g, b bytes in a row without padding, so the picture holds w * h * 3
// bytes, the size the encoders expect.
RgbPicture Solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbPicture p;
    p.width = w;
    p.height = h;
    for (int i = 0; i < w * h; ++i) p.pixels.insert(p.pixels.end(), {r, g, b});
    return p;
}

std::vector<std::string> Files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted to make comparisons with a
    // fixed list reliable.
    std::sort(names.begin(), names.end());
    return names;
}

// A camera that hands out scripted pictures and records what it was asked.
class ScriptedCamera : public DownloadCamera {
  public:
    // FetchNext takes names from the front and a delete does not touch the list, so what is left
    // are the pictures never fetched.
    std::deque<std::string> names;  // pictures on the camera, in walk order
    // Compared with the fetch count before it goes up, which starts at 0, so -1 never matches.
    int failFetchAt = -1;           // fetch number (from 0) that fails
    bool failDelete = false;
    std::vector<std::string> log;
    std::string lastFetched;
    int fetches = 0;
    // Only needed where a test checks the order of save and delete. Left empty, DeleteFetched
    // looks in the wrong place and logs "before its save".
    fs::path folder;  // where the pictures are saved, to see the save came first

    void SetDownloadActive(bool active) override { log.push_back(active ? "active" : "idle"); }
    bool FetchNext(FetchedPicture& out, bool keepRaw, const ReplyProgress& progress) override {
        // The count goes up on every call, failed ones included, because the increment is
        // evaluated first. With failFetchAt = 1 the first call compares 0 and delivers, and the
        // second compares 1 and fails.
        if (fetches++ == failFetchAt || names.empty()) {
            log.push_back("fetch-failed");
            return false;
        }
        lastFetched = names.front();
        names.pop_front();
        progress(2 * 0x8000, 10 * 0x8000);
        progress(10 * 0x8000, 10 * 0x8000);
        out.frameName = lastFetched;
        out.picture = Solid(8, 6, 200, 100, 50);
        out.rawReply.clear();
        // The last byte is the number of the fetch, counted from 1, so two kept replies under the
        // same camera name can be told apart.
        if (keepRaw) out.rawReply.assign({1, 2, 3, static_cast<std::uint8_t>(fetches)});
        log.push_back("fetch " + lastFetched);
        return true;
    }
    bool DeleteFetched() override {
        // Looks for the JPEG at the moment of the delete. A picture not yet on disk changes the
        // log entry, which then no longer matches the order the test expects. This works only for
        // names that are saved unchanged.
        const bool onDisk = fs::exists(folder / (lastFetched + ".JPG"));
        log.push_back("delete " + lastFetched + (onDisk ? "" : " before its save"));
        return !failDelete;
    }
};

class RecordingView : public DownloadView {
  public:
    unsigned cancelAfter = 0;  // 0: never
    unsigned started = 0;
    std::vector<DownloadStep> steps;
    std::vector<std::pair<int, int>> progress;
    ScriptedCamera* camera = nullptr;
    fs::path folder;

    void Started(unsigned total) override { started = total; }
    void PictureProgress(int receivedKb, int expectedKb) override {
        progress.emplace_back(receivedKb, expectedKb);
    }
    void PictureSaved(const DownloadStep& step) override {
        steps.push_back(step);
        // The file is complete on disk when the view hears of it.
        EXPECT_TRUE(fs::exists(step.savedPath));
        // Writes into the camera's log, so that saves reported to the view and calls made on the
        // camera stand in one sequence.
        if (camera != nullptr)
            camera->log.push_back("saved " + fs::path(step.savedPath).filename().string());
    }
    // Turns true once cancelAfter pictures have been reported and stays true, as steps only grows.
    bool CancelRequested() override { return cancelAfter != 0 && steps.size() >= cancelAfter; }
};

// Returns a clock that gives 0, stepMs, 2 * stepMs and so on, one step per reading, which makes
// the time estimates exact. The time sits behind a shared pointer, so copies of the clock advance
// together.
MillisecondClock FixedStepClock(std::int64_t stepMs) {
    auto now = std::make_shared<std::int64_t>(0);
    return [now, stepMs] {
        const std::int64_t t = *now;
        *now += stepMs;
        return t;
    };
}

}  // namespace

// Leading dots, slashes, backslashes and control characters each become an underscore, while later
// dots stay. "../../etc" turns its first three characters into "___", keeps the inner "..", and
// replaces the second slash, giving "___.._etc".
TEST(DownloadNaming, SafeNamesNeverLeaveTheFolder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"IMG0042", "IMG0042"}, {"../../etc", "___.._etc"}, {"..", "__"},
        {"a/b\\c", "a_b_c"},    {".hidden", "_hidden"},     {std::string("x\x01y\x7f", 4), "x_y_"},
        {"", "untitled"},       {"NAME.", "NAME."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(MakeSafeFileName(in), out) << in;
}

TEST(DownloadNaming, DatedFoldersCountFromOneEachDay) {
    TempFolder tmp;
    std::tm date{};
    // std::tm counts years from 1900 and months from 0, so month 11 is December and appears as 12
    // in the folder name.
    date.tm_year = 2026 - 1900;
    date.tm_mon = 11;
    date.tm_mday = 16;
    EXPECT_EQ(DownloadFolderName(date, 7), "2026-12-16 - 007");
    const std::string first = CreateDownloadFolder(tmp.str(), date);
    const std::string second = CreateDownloadFolder(tmp.str(), date);
    EXPECT_EQ(fs::path(first).filename(), "2026-12-16 - 001");
    EXPECT_EQ(fs::path(second).filename(), "2026-12-16 - 002");
    EXPECT_TRUE(IsDirectory(second));

    std::string error;
    std::string failed;
    // The parent folder does not exist and is not created on the way: the call returns an empty
    // path and fills in both the message and the folder it tried.
    EXPECT_EQ(CreateDownloadFolder(tmp.str() + "/missing/deeper", date, &error, &failed), "");
    EXPECT_NE(error.find("couldn't be created"), std::string::npos);
    // The folder named is the one that could not be made, not the image folder.
    EXPECT_EQ(failed, tmp.str() + "/missing/deeper/2026-12-16 - 001");
}

TEST(DownloadNaming, CollidingNamesGetASuffix) {
    TempFolder tmp;
    std::set<std::string> used;
    EXPECT_EQ(ChoosePictureBase(tmp.str(), "IMG0001", used, {".JPG"}), "IMG0001");
    // No file was written in between, so the suffix comes from the set: the first call recorded
    // the name in used.
    EXPECT_EQ(ChoosePictureBase(tmp.str(), "IMG0001", used, {".JPG"}), "IMG0001_2");
    std::ofstream(tmp.path / "OTHER.RAW") << "x";
    // The name is not in the set this time, but OTHER.RAW is on disk. One taken extension rules
    // out the base name for all of them, so a picture and its raw reply keep matching names.
    EXPECT_EQ(ChoosePictureBase(tmp.str(), "OTHER", used, {".JPG", ".RAW"}), "OTHER_2");
    EXPECT_EQ(ChoosePictureBase(tmp.str(), "../x", used, {".JPG"}), "___x");
}

TEST(SnapshotNaming, FirstFreeNumberFillsGaps) {
    TempFolder tmp;
    EXPECT_EQ(NextSnapshotFileName(tmp.str()), "SNAP0000.JPG");
    std::ofstream(tmp.path / "SNAP0000.JPG") << "x";
    std::ofstream(tmp.path / "SNAP0002.JPG") << "x";
    EXPECT_EQ(NextSnapshotFileName(tmp.str()), "SNAP0001.JPG");
    // Fills the gaps up to 9, so the next free number is 10. The four digits are a minimum width,
    // as 10000 below shows with five.
    for (int i = 0; i < 10; ++i) std::ofstream(tmp.path / SnapshotFileName(i)) << "x";
    EXPECT_EQ(NextSnapshotFileName(tmp.str()), "SNAP0010.JPG");
    EXPECT_EQ(SnapshotFileName(10000), "SNAP10000.JPG");
}

// Elapsed time is divided by the pictures done in whole milliseconds, then multiplied by those
// left. For 1999 ms and 2 done that is 999 ms each; 1000 left give 999 s, shown as 16:39.
TEST(DownloadEstimate, DividesBeforeItMultiplies) {
    struct Case {
        std::int64_t elapsed;
        unsigned done, remaining;
        const char* shown;
    };
    const Case cases[] = {
        {12000, 2, 3, "00:18"},    // 6 s per picture, 3 left
        {1999, 2, 1000, "16:39"},  // 999 ms per picture
        {7000, 3, 0, "00:00"},
        {61000, 1, 2, "02:02"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatTimeLeft(TimeLeftMs(c.elapsed, c.done, c.remaining)), c.shown);
    }
    EXPECT_EQ(FormatCount(3, 5), "003/005");
    EXPECT_EQ(ShortRunMessage(3, 5), "Error: Only 3 of 5 images downloaded");
}

TEST(SafeFile, ReplacesWholeAndLeavesNothingOnFailure) {
    TempFolder tmp;
    const std::string path = (tmp.path / "a.bin").string();
    const std::vector<std::uint8_t> one{1, 2, 3}, two{9};
    ASSERT_TRUE(WriteFileSafely(path, one));
    ASSERT_TRUE(WriteFileSafely(path, two));
    std::string content;
    ASSERT_TRUE(ReadWholeFile(path, content));
    // The second content is shorter than the first, so exactly one byte must remain, with nothing
    // left over from the older three.
    EXPECT_EQ(content, std::string(1, '\x09'));
    // The folder must hold only the target, which shows that no temporary file stays behind after
    // a successful write either.
    EXPECT_EQ(Files(tmp.path), std::vector<std::string>{"a.bin"});

    // Renaming over a folder fails: the folder stays and no temporary is left.
    fs::create_directory(tmp.path / "dir");
    std::string error;
    EXPECT_FALSE(WriteFileSafely((tmp.path / "dir").string(), one, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Files(tmp.path), (std::vector<std::string>{"a.bin", "dir"}));
    EXPECT_FALSE(WriteFileSafely((tmp.path / "missing" / "x").string(), one));
}

TEST(PictureFiles, EncodedPicturesDecodeToTheirSize) {
    const RgbPicture p = Solid(64, 48, 250, 10, 128);
    std::vector<std::uint8_t> jpeg, png, tiff;
    ASSERT_TRUE(EncodeJpeg(p, kJpegQuality, jpeg));
    ASSERT_TRUE(EncodePng(p, png));
    ASSERT_TRUE(EncodeTiff(p, tiff));
    RgbPicture back;
    ASSERT_TRUE(DecodeJpeg(jpeg, back));
    EXPECT_EQ(back.width, 64);
    EXPECT_EQ(back.height, 48);
    // JPEG is lossy, so the colours are compared with a tolerance of 3 even for a picture of one
    // colour.
    EXPECT_NEAR(back.pixels[0], 250, 3);
    EXPECT_NEAR(back.pixels[1], 10, 3);
    // A PNG file starts with one non-text byte followed by these three letters, and "II" below
    // marks a little-endian TIFF.
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    EXPECT_EQ(std::string(tiff.begin(), tiff.begin() + 2), "II");

    RgbPicture bad = p;
    // One byte short of 64 * 48 * 3 = 9216, so the size no longer agrees with the width and
    // height, and the encoder must refuse it with a message.
    bad.pixels.pop_back();
    std::string error;
    EXPECT_FALSE(EncodeJpeg(bad, 95, jpeg, &error));
    EXPECT_FALSE(error.empty());
}

TEST(DownloadRunner, SavesEveryPictureAndDeletesOnlyAfterTheSave) {
    TempFolder tmp;
    ScriptedCamera camera;
    camera.names = {"IMG0001", "IMG0002", "IMG0003"};
    camera.folder = tmp.path;
    RecordingView view;
    view.camera = &camera;
    // In order: target folder, number of pictures, delete after saving, keep the raw replies.
    DownloadOptions options{tmp.str(), 3, true, false};
    const DownloadResult result = RunDownload(camera, view, options, FixedStepClock(1000));

    EXPECT_EQ(result.end, DownloadEnd::Complete);
    EXPECT_EQ(result.done, 3u);
    EXPECT_EQ(view.started, 3u);
    EXPECT_EQ(Files(tmp.path),
              (std::vector<std::string>{"IMG0001.JPG", "IMG0002.JPG", "IMG0003.JPG"}));
    // The view hears of a picture after its delete; the delete follows the save on disk.
    std::vector<std::string> order;
    for (const auto& e : camera.log) {
        // Drops the view's own entries, so that only the calls made on the camera are compared.
        if (e.rfind("saved", 0) != 0) order.push_back(e);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"active", "fetch IMG0001", "delete IMG0001",
                                               "fetch IMG0002", "delete IMG0002", "fetch IMG0003",
                                               "delete IMG0003", "idle"}));
    // Clock: start at 0, then one reading per picture 1000 ms later each.
    ASSERT_EQ(view.steps.size(), 3u);
    // After the first picture 1000 ms have passed with 1 done and 2 left, so 1000 / 1 * 2 = 2000
    // ms. After the last, nothing is left and the estimate is zero.
    EXPECT_EQ(view.steps[0].timeLeft, "00:02");
    EXPECT_EQ(view.steps[2].timeLeft, "00:00");
    // The camera reports bytes and the view receives kilobytes: 2 * 0x8000 = 65536 bytes are 64
    // KB, and 10 * 0x8000 are 320 KB.
    EXPECT_EQ(view.progress.front(), std::make_pair(64, 320));
    EXPECT_EQ(view.progress.back(), std::make_pair(320, 320));
}

TEST(DownloadRunner, CancelTakesEffectAfterThePictureInProgress) {
    TempFolder tmp;
    ScriptedCamera camera;
    camera.names = {"IMG0001", "IMG0002", "IMG0003", "IMG0004", "IMG0005"};
    RecordingView view;
    view.cancelAfter = 3;
    const DownloadResult result = RunDownload(camera, view, {tmp.str(), 5, false, false});
    EXPECT_EQ(result.end, DownloadEnd::Cancelled);
    EXPECT_EQ(result.done, 3u);
    EXPECT_EQ(Files(tmp.path).size(), 3u);
    // Two names left means that no fourth picture was requested once the view asked to cancel.
    EXPECT_EQ(camera.names.size(), 2u);
    // The camera is set back to idle on the cancelled path too, not only after a complete run.
    EXPECT_EQ(camera.log.back(), "idle");
}

TEST(DownloadRunner, FailuresEndTheRunAndKeepThePictureOnTheCamera) {
    {  // the camera stops delivering
        TempFolder tmp;
        ScriptedCamera camera;
        camera.names = {"IMG0001", "IMG0002", "IMG0003"};
        // The second fetch fails, so the picture saved before it still counts as done.
        camera.failFetchAt = 1;
        RecordingView view;
        const DownloadResult result = RunDownload(camera, view, {tmp.str(), 3, true, false});
        EXPECT_EQ(result.end, DownloadEnd::FetchFailed);
        EXPECT_EQ(result.done, 1u);
        EXPECT_EQ(camera.log.back(), "idle");
    }
    {  // the save fails: nothing is deleted
        TempFolder tmp;
        ScriptedCamera camera;
        camera.names = {"IMG0001", "IMG0002"};
        RecordingView view;
        const DownloadResult result =
            RunDownload(camera, view, {(tmp.path / "gone").string(), 2, true, false});
        EXPECT_EQ(result.end, DownloadEnd::SaveFailed);
        EXPECT_EQ(result.done, 0u);
        EXPECT_FALSE(result.error.empty());
        for (const auto& e : camera.log) EXPECT_EQ(e.rfind("delete", 0), std::string::npos) << e;
        // The run ends at the failed save without asking the camera for the second picture.
        EXPECT_EQ(camera.fetches, 1);
    }
    {  // the delete fails: the picture is saved, the run stops
        TempFolder tmp;
        ScriptedCamera camera;
        camera.names = {"IMG0001", "IMG0002"};
        camera.failDelete = true;
        RecordingView view;
        const DownloadResult result = RunDownload(camera, view, {tmp.str(), 2, true, false});
        EXPECT_EQ(result.end, DownloadEnd::DeleteFailed);
        // The picture counts as done because its file was written before the delete was tried. The
        // status alone tells that it is still on the camera.
        EXPECT_EQ(result.done, 1u);
        EXPECT_EQ(Files(tmp.path), std::vector<std::string>{"IMG0001.JPG"});
    }
}

TEST(DownloadRunner, CollidingNamesAndKeptRepliesStayApart) {
    TempFolder tmp;
    ScriptedCamera camera;
    camera.names = {"LONGNAM", "LONGNAM", "../evil"};
    RecordingView view;
    const DownloadResult result = RunDownload(camera, view, {tmp.str(), 3, false, true});
    EXPECT_EQ(result.end, DownloadEnd::Complete);
    // The suffix goes to the JPEG and its raw reply together, so each pair shares one base name,
    // and the name with a path in it stays inside the folder.
    EXPECT_EQ(Files(tmp.path),
              (std::vector<std::string>{"LONGNAM.JPG", "LONGNAM.RAW", "LONGNAM_2.JPG",
                                        "LONGNAM_2.RAW", "___evil.JPG", "___evil.RAW"}));
    std::string raw;
    ASSERT_TRUE(ReadWholeFile((tmp.path / "LONGNAM_2.RAW").string(), raw));
    // The final byte 2 marks the second fetch, so the reply saved under the suffixed name belongs
    // to the second picture and did not come from the first.
    EXPECT_EQ(raw, std::string("\x01\x02\x03\x02", 4));
}
