/*
 * Drives ConnectionCheck::EnsureCamera against a simulated camera and a scripted user, and checks
 * which messages come up, what is written and whether the caller may go on. ScriptedUi stands in
 * for both the dialogs and the event loop: while the check waits for a camera to return,
 * ProcessEvents moves the rig's clock, polls the model and passes queued arrivals and removals
 * back to the check. Waits of ten seconds therefore pass in simulated time. The fixture wires
 * these objects together, and two table tests build their own Ui and check for each row.
 */
#include "camera/connection_check.h"
#include "pack_fixtures.h"
#include "sim_rig.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// The user's side, scripted: answers come from a queue, messages are logged,
// and the poll timer's ticks advance the rig's clock. Device changes from the
// camera are queued like system notifications and handled in ProcessEvents.
class ScriptedUi : public ConnectionUi {
  public:
    explicit ScriptedUi(SimRig& rig) : rig_(rig) {}

    void SetBusy(bool busy) override { log.push_back(busy ? "busy" : "idle"); }
    void Warn(const char* message) override { log.push_back(std::string("warn: ") + message); }
    bool AskYesNo(const char* message, const char* caption) override {
        log.push_back(std::string("ask: ") + message + " | " + caption);
        // An empty queue answers no, so an unexpected question cannot start a firmware write, but
        // it still shows up in the log.
        const bool yes = !answers.empty() && answers.front();
        if (!answers.empty()) answers.pop_front();
        return yes;
    }
    void ShowError(const char* message) override {
        log.push_back(std::string("error: ") + message);
    }
    void ShowMessage(const char* format, int value, const char* caption) override {
        std::string text = format;
        const auto at = text.find("%d");
        // Fills in the first %d, which is enough for the single value passed.
        if (at != std::string::npos) text.replace(at, 2, std::to_string(value));
        log.push_back("message: " + text + " | " + caption);
    }
    void StartPollTimer(int intervalMs) override {
        timerMs = intervalMs;
        // Counts the waits that were started, which the tests compare with the number of restarts.
        ++waits;
    }
    void StopPollTimer() override { timerMs = 0; }
    void ProcessEvents() override {
        // Without a timer the clock still moves by 1 ms, so a loop that polls against a deadline
        // comes to an end. The clock moves before Poll so that a restart due by now is noticed in
        // the same round.
        rig_.now += timerMs > 0 ? timerMs : 1;
        rig_.model->Poll();
        while (!pending.empty()) {
            const bool present = pending.front();
            // Taken off the queue before the handler runs, so a notification would not be seen
            // twice if handling it led back into ProcessEvents.
            pending.pop_front();
            if (check == nullptr) continue;
            if (present) {
                check->OnDeviceArrival();
            } else {
                check->OnDeviceRemoval();
            }
        }
    }
    std::int64_t NowMs() override { return rig_.now; }

    // Messages only, without the busy cursor.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (const auto& l : log) {
            if (l != "busy" && l != "idle") out.push_back(l);
        }
        return out;
    }

    std::vector<std::string> log;
    std::deque<bool> answers;
    std::deque<bool> pending;
    // Not owned. It is set after construction because the check needs the Ui first; while it is
    // null, notifications are dropped.
    ConnectionCheck* check = nullptr;
    int timerMs = 0;
    int waits = 0;

  private:
    SimRig& rig_;
};

const std::vector<std::uint8_t> kCameraImage = FooterPack{}.Build(PatternImage(1));

class ConnectionCheckTest : public ::testing::Test {
  protected:
    ConnectionCheckTest() : ui(rig), check(*rig.camera, ui, dir.Path() + "/") {
        ui.check = &check;
        // The change is queued and not handed on at once, so the check hears of it when it runs
        // ProcessEvents.
        rig.model->SetPresenceListener([this](bool present) { ui.pending.push_back(present); });
        rig.State([](sim::ModelState& s) {
            // Stored and running firmware start out equal. The folder holds no pack yet, so a test
            // that expects no messages from a full check must install one.
            s.storedFirmware = kCameraImage;
            s.runningFirmware = kCameraImage;
            s.revision = 5;
            s.deviceId = 0x35;
            s.restartDelayMs = 1500;
        });
    }

    // Installs the pack for the camera (device 0x35, revision 5).
    void InstallPack(const std::vector<std::uint8_t>& bytes) { dir.Write("t3505-fw.pack", bytes); }
    // A boot loader of the given revision whose firmware matches its installed pack.
    void LoaderWithMatchingPack(std::uint8_t revision) {
        // File name, footer and camera must agree on the revision: 6 gives t3506-fw.pack with
        // chipRevision 6. Version 8288 is the newest at which a loader with bit 1 set still takes
        // guarded commands, so 8289 here would lock revision 6.
        FooterPack p;
        p.chipRevision = revision;
        const auto image = p.Build(PatternImage(1));
        dir.Write(PackFileName(0x35, revision), image);
        rig.State([&](sim::ModelState& s) {
            s.bootLoader = true;
            s.revision = revision;
            s.versionCode = 8288;
            s.storedFirmware = image;
        });
    }
    int Writes() {
        return rig.State([](sim::ModelState& s) { return s.firmwareWrites; });
    }
    bool ReadBackSent() {
        return rig.State([](sim::ModelState& s) {
            // Byte 0 of a command block is its code, and 0x30 is the one that fetches the stored
            // image for the comparison.
            for (const auto& b : s.commands) {
                if (b[0] == 0x30) return true;
            }
            return false;
        });
    }

    // The order of these members matters: ui refers to rig, and check is built from rig's camera,
    // ui and the folder's path. They are constructed in this order and destroyed in reverse, so
    // moving one up would hand out a reference to an object that does not exist yet.
    TempFolder dir;
    SimRig rig;
    ScriptedUi ui;
    ConnectionCheck check;
};

using Msgs = std::vector<std::string>;
const std::string kWarn = "warn: ";

}  // namespace

TEST_F(ConnectionCheckTest, NoCameraGivesOneMessageAndFalse) {
    rig.model->Unplug();
    EXPECT_FALSE(check.EnsureCamera(CHECK_ALL));
    EXPECT_EQ(ui.Messages(), Msgs{kWarn + check_text::NOT_DETECTED});
    // The busy state must be cleared when the check fails, too.
    EXPECT_EQ(ui.log.front(), "busy");
    EXPECT_EQ(ui.log.back(), "idle");
}

TEST_F(ConnectionCheckTest, MatchingPackGoesAheadSilently) {
    InstallPack(kCameraImage);
    EXPECT_TRUE(check.EnsureCamera(CHECK_ALL));
    EXPECT_TRUE(ui.Messages().empty());
    EXPECT_EQ(check.FirmwarePath(), dir.Path() + "/t3505-fw.pack");
    EXPECT_EQ(Writes(), 0);
}

TEST_F(ConnectionCheckTest, MissingPackWarnsAndGoesAheadInNormalMode) {
    EXPECT_TRUE(check.EnsureCamera(CHECK_ALL));
    EXPECT_EQ(ui.Messages(), Msgs{kWarn + check_text::NO_PACK});
}

// The fallback folder (the simulated camera's pack folder) is looked in only
// when it is given and the start-up folder holds no pack; a pack in the
// start-up folder is used even when it does not match and the fallback would.
TEST_F(ConnectionCheckTest, StartupFolderPackWinsOverTheFallbackFolder) {
    const auto other = FooterPack{}.Build(PatternImage(2));
    const Msgs kAsk{std::string("ask: ") + check_text::OUT_OF_SYNC + " | " +
                    check_text::UPDATE_CAPTION};
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>* startPack;  // null: none
        const std::vector<std::uint8_t>* fallbackPack;
        bool fallbackGiven;
        // Also false when neither folder holds a pack: FirmwarePath then still names the start-up
        // folder.
        bool usesFallback;
        Msgs messages;
    };
    const Case cases[] = {
        {"start matches, fallback differs", &kCameraImage, &other, true, false, {}},
        {"start differs, fallback matches", &other, &kCameraImage, true, false, kAsk},
        {"start missing, fallback matches", nullptr, &kCameraImage, true, true, {}},
        {"start missing, fallback differs", nullptr, &other, true, true, kAsk},
        {"start missing, fallback empty",
         nullptr,
         nullptr,
         true,
         false,
         {kWarn + check_text::NO_PACK}},
        {"start missing, no fallback given",
         nullptr,
         &kCameraImage,
         false,
         false,
         {kWarn + check_text::NO_PACK}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder start;
        TempFolder fallback;
        if (c.startPack) start.Write("t3505-fw.pack", *c.startPack);
        if (c.fallbackPack) fallback.Write("t3505-fw.pack", *c.fallbackPack);
        // This Ui gets no check pointer and would drop a device's return. That does no harm here,
        // because the update is declined in the rows that ask and no row restarts the camera.
        ScriptedUi caseUi(rig);
        // Meant for the rows that ask; in the others it stays in the queue.
        caseUi.answers = {false};
        ConnectionCheck caseCheck(*rig.camera, caseUi, start.Path() + "/",
                                  c.fallbackGiven ? fallback.Path() + "/" : "");
        EXPECT_TRUE(caseCheck.EnsureCamera(CHECK_ALL));
        EXPECT_EQ(caseUi.Messages(), c.messages);
        EXPECT_EQ(caseCheck.FirmwarePath(),
                  (c.usesFallback ? fallback.Path() : start.Path()) + "/t3505-fw.pack");
        EXPECT_EQ(Writes(), 0);
    }
}

TEST_F(ConnectionCheckTest, DeclinedUpdateGoesAheadWithoutWriting) {
    // The camera holds pattern 1, so a pack of pattern 2 is valid but differs, and that brings up
    // the question.
    InstallPack(FooterPack{}.Build(PatternImage(2)));
    ui.answers = {false};
    EXPECT_TRUE(check.EnsureCamera(CHECK_ALL));
    EXPECT_EQ(ui.Messages(), Msgs{std::string("ask: ") + check_text::OUT_OF_SYNC + " | " +
                                  check_text::UPDATE_CAPTION});
    EXPECT_EQ(Writes(), 0);
}

TEST_F(ConnectionCheckTest, AcceptedUpdateWritesWaitsForTheReturnAndChecksAgain) {
    const auto pack = FooterPack{}.Build(PatternImage(2));
    InstallPack(pack);
    // One answer is enough: the second check, once the camera is back, finds the new image equal
    // to the pack and asks nothing. A repeated question would be answered no and show up as a
    // second message.
    ui.answers = {true};
    EXPECT_TRUE(check.EnsureCamera(CHECK_ALL));
    EXPECT_EQ(Writes(), 1);
    EXPECT_EQ(ui.waits, 1);
    EXPECT_EQ(ui.Messages().size(), 1u);  // the question only
    rig.State([&](sim::ModelState& s) { EXPECT_EQ(s.storedFirmware, pack); });
}

TEST_F(ConnectionCheckTest, BootLoaderWithGoodFirmwareIsRebootedAndCheckedAgain) {
    LoaderWithMatchingPack(6);  // bit 1 set: guarded commands allowed
    EXPECT_TRUE(check.EnsureCamera(CHECK_ALL));
    EXPECT_TRUE(ui.Messages().empty());
    EXPECT_EQ(rig.State([](sim::ModelState& s) { return s.restarts; }), 1);
    EXPECT_FALSE(rig.camera->IsInBootLoader());
    EXPECT_EQ(ui.waits, 1);
}

TEST_F(ConnectionCheckTest, CameraThatKeepsReturningToItsBootLoaderFailsOnThe16thRestart) {
    LoaderWithMatchingPack(6);
    // The camera comes back in its loader after each restart, so without a limit the check would
    // go on rebooting it. It waits after the first 15 restarts and gives up on the 16th without
    // another wait, hence 16 restarts but 15 waits.
    rig.State([](sim::ModelState& s) { s.faults.stuckInBootLoader = true; });
    EXPECT_FALSE(check.EnsureCamera(CHECK_ALL));
    EXPECT_EQ(rig.State([](sim::ModelState& s) { return s.restarts; }), 16);
    EXPECT_EQ(ui.waits, 15);
    const Msgs msgs = ui.Messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), kWarn + check_text::FLASH_CORRUPT);
    EXPECT_EQ(msgs.size(), 1u);
}

TEST_F(ConnectionCheckTest, CameraThatDoesNotReturnWithinTenSecondsIsNotDetected) {
    LoaderWithMatchingPack(6);
    // A minute lies far beyond the 14 s that the reboot and the check wait together, so the camera
    // is still away when they give up.
    rig.State([](sim::ModelState& s) { s.restartDelayMs = 60000; });
    const std::int64_t start = rig.now;
    EXPECT_FALSE(check.EnsureCamera(CHECK_ALL));
    EXPECT_EQ(ui.Messages(), Msgs{kWarn + check_text::NOT_DETECTED});
    // The camera left at once; the reboot waited 4 s for its return, the check 10 s more.
    EXPECT_GE(rig.now - start, 10000 + 4000);
    // One second of slack for steps of the poll timer that run past a deadline.
    EXPECT_LT(rig.now - start, 10000 + 4000 + 1000);
}

TEST_F(ConnectionCheckTest, ArrivalWithoutRemovalDoesNotEndTheWait) {
    // An arrival on its own must not count, or the check could go on before the camera has even
    // left the bus for its restart.
    check.OnDeviceArrival();
    EXPECT_FALSE(check.DeviceReconnected());
    check.OnDeviceRemoval();
    check.OnDeviceArrival();
    EXPECT_TRUE(check.DeviceReconnected());
}

TEST_F(ConnectionCheckTest, BootLoaderFlagRefusesWhenTheFirmwareIsFine) {
    rig.State([](sim::ModelState& s) {
        s.bootLoader = true;
        s.revision = 6;
    });
    // Brings the changed flags into the camera object before the check is asked.
    ASSERT_TRUE(rig.camera->RefreshStatus());
    // The camera is in its loader, but its stored firmware is left good, unlike in the test that
    // clears storedFirmwareGood. Being in the loader is not enough to pass this flag.
    EXPECT_FALSE(check.EnsureCamera(CHECK_BOOT_LOADER));
    EXPECT_EQ(ui.Messages(), Msgs{kWarn + check_text::NOT_IN_LOADER});
}

TEST_F(ConnectionCheckTest, UnsupportedRevisionWarnsSkipsThePackAndGoesOn) {
    // Revision 1 is outside the supported set. The check warns but lets the caller go on, and the
    // absence of command 0x30 shows that no image was fetched for a comparison.
    rig.State([](sim::ModelState& s) { s.revision = 1; });
    EXPECT_TRUE(check.EnsureCamera(CHECK_ALL));
    EXPECT_EQ(ui.Messages(), Msgs{kWarn + check_text::INCOMPATIBLE});
    EXPECT_FALSE(ReadBackSent());
}

TEST_F(ConnectionCheckTest, EveryComparisonOutcomeTakesItsBranch) {
    FooterPack otherDevice;
    otherDevice.deviceId = 0x77;
    FooterPack otherVendor;
    otherVendor.vendorId = 0x1234;
    FooterPack otherRevision;
    // The file is still installed under the name for revision 5, so it is found and the mismatch
    // shows only in its footer. This row ends in a plain message and false, whereas a vendor or
    // device mismatch warns and goes on.
    otherRevision.chipRevision = 7;
    FooterPack badSum;
    badSum.checksumDelta = 1;
    FooterPack badFormat;
    badFormat.format = 4;
    const auto newer = FooterPack{}.Build(PatternImage(2));
    const struct {
        const char* name;
        std::vector<std::uint8_t> pack;  // empty: none installed
        std::deque<bool> answers;
        // Code of the command after which the next transfer fails, or -1 for none: 0x30 breaks the
        // read-back and 0x26 the write.
        int failAfter;
        // What EnsureCamera returns. A missing or invalid pack still lets the caller go on with
        // the camera as it is, while a failed write does not.
        bool expected;
        Msgs messages;
    } cases[] = {
        {"missing", {}, {}, -1, true, {kWarn + check_text::NO_PACK}},
        {"size",
         std::vector<std::uint8_t>(100, 1),
         {},
         -1,
         true,
         {kWarn + check_text::ROM_INVALID}},
        {"checksum",
         badSum.Build(PatternImage(2)),
         {},
         -1,
         true,
         {kWarn + check_text::ROM_INVALID}},
        {"format",
         badFormat.Build(PatternImage(2)),
         {},
         -1,
         true,
         {kWarn + check_text::ROM_INVALID}},
        {"vendor",
         otherVendor.Build(PatternImage(2)),
         {},
         -1,
         true,
         {kWarn + check_text::INCOMPATIBLE}},
        {"device",
         otherDevice.Build(PatternImage(2)),
         {},
         -1,
         true,
         {kWarn + check_text::INCOMPATIBLE}},
        {"read-back", newer, {}, 0x30, true, {kWarn + check_text::RETRIEVE_FAILED}},
        {"revision",
         otherRevision.Build(PatternImage(2)),
         {},
         -1,
         false,
         {std::string("message: Unknown Error 7 | ") + check_text::MESSAGE_CAPTION}},
        {"write fails",
         newer,
         {true},
         0x26,
         false,
         {std::string("ask: ") + check_text::OUT_OF_SYNC + " | " + check_text::UPDATE_CAPTION,
          kWarn + check_text::UPDATE_FAILED}},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        // A new rig for each row, since a fault or a write would carry over to the next. It has no
        // presence listener, which is enough because no row completes an update and waits for the
        // camera's return.
        SimRig caseRig;
        ScriptedUi caseUi(caseRig);
        ConnectionCheck caseCheck(*caseRig.camera, caseUi, folder.Path() + "/");
        caseUi.check = &caseCheck;
        caseRig.State([&](sim::ModelState& s) {
            s.storedFirmware = kCameraImage;
            s.revision = 5;
            s.deviceId = 0x35;
            s.faults.failAfterCommand = c.failAfter;
        });
        if (!c.pack.empty()) folder.Write("t3505-fw.pack", c.pack);
        caseUi.answers = c.answers;
        EXPECT_EQ(caseCheck.EnsureCamera(CHECK_ALL), c.expected) << c.name;
        EXPECT_EQ(caseUi.Messages(), c.messages) << c.name;
    }
}

TEST_F(ConnectionCheckTest, BootLoaderWithBadStoredFirmwareMustBeUpdated) {
    LoaderWithMatchingPack(6);
    // The pack still matches the stored image, so the refusal comes from this setting alone. The
    // user gets an error and no question, and the check fails.
    rig.State([](sim::ModelState& s) { s.storedFirmwareGood = false; });
    EXPECT_FALSE(check.EnsureCamera(CHECK_ALL));
    EXPECT_EQ(ui.Messages(), Msgs{std::string("error: ") + check_text::MUST_UPDATE});
}

TEST_F(ConnectionCheckTest, FailedRebootCommandIsReported) {
    LoaderWithMatchingPack(6);
    // 0x28 is the reboot command, which the check sends because the loader's firmware is good. Its
    // failure has a message of its own, apart from the one for a camera that does not come back.
    rig.State([](sim::ModelState& s) { s.faults.failCommand = 0x28; });
    EXPECT_FALSE(check.EnsureCamera(CHECK_ALL));
    EXPECT_EQ(ui.Messages(), Msgs{kWarn + check_text::REBOOT_FAILED});
}

TEST_F(ConnectionCheckTest, PresenceOnlyAndFirmwareOnlyFlags) {
    rig.State([](sim::ModelState& s) {
        s.bootLoader = true;
        s.revision = 5;  // a locked loader
    });
    // Even a locked loader passes, because CHECK_PRESENCE on its own looks at neither the mode nor
    // the firmware.
    EXPECT_TRUE(check.EnsureCamera(CHECK_PRESENCE));
    EXPECT_TRUE(ui.Messages().empty());
    rig.model->Unplug();
    EXPECT_FALSE(check.EnsureCamera(CHECK_FIRMWARE));  // absent: stop without a message
    EXPECT_TRUE(ui.Messages().empty());
}
