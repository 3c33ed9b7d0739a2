// lumacrest-cli's camera commands against the simulated camera: output, exit
// status and what changes on the camera.
#include "cli_test_rig.h"

#include <nlohmann/json.hpp>

#include "sim/simulated_pack.h"
#include "sim/packaged_firmware.h"

#include <fstream>

// Checks one camera state through both output forms, then the same commands with the camera gone.
// The expected values are the model's defaults, apart from the picture count that Rig(3) sets.
TEST(CliStatus, TextAndJson) {
    Rig rig(3);
    // ASSERT stops the test here on failure, because the parse on the next line would throw on
    // text that is not JSON.
    ASSERT_EQ(rig.Run({"status", "--json"}), 0) << rig.err.str();
    const auto j = nlohmann::json::parse(rig.out.str());
    EXPECT_EQ(j["present"], true);
    EXPECT_EQ(j["images"], 3);
    EXPECT_EQ(j["capacity"], 40);
    EXPECT_EQ(j["battery"]["text"], "Charge Complete");
    EXPECT_EQ(j["battery"]["level"], 100);
    EXPECT_EQ(j["hardware_version"], "0x2057");
    EXPECT_EQ(j["type"], "0x35");
    EXPECT_EQ(j["settings"]["beep"], "On");
    EXPECT_EQ(j["settings"]["resolution"], "VGA");
    EXPECT_EQ(j["settings"]["auto_shutoff"], "Long");

    ASSERT_EQ(rig.Run({"status"}), 0);
    // The padding between label and value is part of the match, so changing the column width of
    // the text output breaks this line.
    EXPECT_NE(rig.out.str().find("Images:             3/40"), std::string::npos) << rig.out.str();

    // No camera: every value unknown, the check's message, a failure status.
    rig.model->Unplug();
    EXPECT_EQ(rig.Run({"status"}), kExitFailure);
    EXPECT_NE(rig.out.str().find("Battery:            Unknown"), std::string::npos);
    EXPECT_NE(rig.err.str().find("Camera not detected. Check connection and try again"),
              std::string::npos);
    EXPECT_EQ(rig.Run({"status", "--json"}), kExitFailure);
    // The parser accepts exactly one document, so this also relies on rig.out holding the last
    // run's output alone, without the text run before it.
    EXPECT_EQ(nlohmann::json::parse(rig.out.str())["present"], false);
}

TEST(CliStatus, CounterPast9500IsResetAsThePanelDoes) {
    Rig rig(1);
    // One past the limit, so the smallest counter that must be reset. The command has to report
    // the new value, 0, and say that it did the reset.
    rig.model->With([](sim::ModelState& s) { s.fileCounter = 9501; });
    ASSERT_EQ(rig.Run({"status", "--json"}), 0);
    const auto j = nlohmann::json::parse(rig.out.str());
    EXPECT_EQ(j["counter"], 0);
    EXPECT_EQ(j["counter_reset"], true);
}

// Sends three settings in one command and reads them back from the model's state, not from the
// output. The mixed "off" and "ON" show that the case of a value does not matter.
TEST(CliSet, ValuesAsThePanelSendsThem) {
    Rig rig(1);
    ASSERT_EQ(
        rig.Run({"set", "--beep", "off", "--auto-shutoff", "short", "--low-light-lockout", "ON"}),
        0)
        << rig.err.str();
    rig.model->With([](sim::ModelState& s) {
        EXPECT_EQ(s.beep, 0);
        EXPECT_EQ(s.autoShutoff, 0);
        EXPECT_EQ(s.lowLightLockout, 24);
    });
    // Older firmware refuses the late settings.
    rig.model->With([](sim::ModelState& s) { s.versionCode = 8278; });
    // A setting the camera refuses is a failure at run time, while the two commands below are
    // wrong in themselves and give the usage status.
    EXPECT_EQ(rig.Run({"set", "--auto-shutoff", "long"}), kExitFailure);
    EXPECT_NE(rig.err.str().find("Error setting Auto Shutoff"), std::string::npos);
    EXPECT_EQ(rig.Run({"set"}), kExitUsage);
    EXPECT_EQ(rig.Run({"set", "--beep", "loud"}), kExitUsage);
}

// The steps share one camera and build on each other: the count must still be 3 after each
// refusal, or the final drop to 0 would prove nothing about the "y".
TEST(CliStorage, DeleteAllAndFormatNeedAYes) {
    Rig rig(3);
    EXPECT_EQ(rig.Run({"delete-all"}), kExitFailure);  // no terminal, no --yes: not done
    EXPECT_EQ(rig.PicturesOnCamera(), 3u);
    EXPECT_EQ(rig.Run({"delete-all"}, "n\n"), kExitFailure);
    EXPECT_EQ(rig.PicturesOnCamera(), 3u);
    EXPECT_EQ(rig.Run({"delete-all"}, "y\n"), 0) << rig.err.str();
    EXPECT_EQ(rig.PicturesOnCamera(), 0u);
    EXPECT_EQ(rig.Run({"format", "--yes"}), 0);
    EXPECT_NE(rig.out.str().find("Internal storage formatted"), std::string::npos);
}

// Takes the check through its three outcomes in order: no pack, a pack that differs from the
// camera, and a camera holding the pack's own image.
TEST(CliFirmware, CheckAgainstThePackBesideTheProgram) {
    Rig rig(0);
    EXPECT_EQ(rig.Run({"firmware", "check"}), kExitFailure);
    EXPECT_NE(rig.err.str().find("Error: File not found"), std::string::npos) << rig.err.str();

    ASSERT_NE(sim::WriteSimulatedFirmwarePack(rig.folder.string(), 0x35, 5), "");
    EXPECT_EQ(rig.Run({"firmware", "check"}), kExitFailure);
    EXPECT_NE(rig.err.str().find("ERROR: The firmware versions do not match correctly"),
              std::string::npos)
        << rig.err.str();
    // The type and version given here must equal those the pack was written with above, or the
    // images differ and the check fails again.
    rig.model->With([](sim::ModelState& s) {
        s.storedFirmware = s.runningFirmware = sim::PackagedFirmwareImage(0x35, 5);
    });
    EXPECT_EQ(rig.Run({"firmware", "check"}), 0);
    EXPECT_NE(rig.out.str().find("Camera already contains the specified firmware"),
              std::string::npos);
}

TEST(CliFirmware, OutcomesInTheFirmwareTexts) {
    Rig rig(0);
    const fs::path rom = rig.folder / "new.rom";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(rom, std::ios::binary) << std::string(0x8000, '\x5a');
    EXPECT_EQ(rig.Run({"firmware", "update", rom.string()}), 0) << rig.err.str();
    EXPECT_NE(rig.out.str().find("Camera updated sucessfully"), std::string::npos) << rig.out.str();
    // The update restarts the camera, so the next command must wait until it is back. The second
    // run then finds the same image in place.
    rig.WaitForCamera();
    EXPECT_EQ(rig.Run({"firmware", "update", rom.string()}), 0) << rig.err.str();
    EXPECT_NE(rig.out.str().find("Camera already contains the specified firmware"),
              std::string::npos);

    rig.model->With([](sim::ModelState& s) { s.versionCode = 8276; });
    EXPECT_EQ(rig.Run({"firmware", "sram-boot", rom.string()}), kExitFailure);
    EXPECT_NE(rig.err.str().find("The camera's firmware does not support the SRAM boot"),
              std::string::npos);

    EXPECT_EQ(rig.Run({"firmware", "reboot"}), 0);
    rig.model->Unplug();
    EXPECT_EQ(rig.Run({"firmware", "reboot"}), kExitFailure);
    EXPECT_NE(rig.err.str().find("Error rebooting camera"), std::string::npos);
    // The camera is still unplugged here, yet the status is the usage one: a missing ROM file
    // counts as a wrong argument, not as a camera failure.
    EXPECT_EQ(rig.Run({"firmware", "update", (rig.folder / "missing.rom").string()}), kExitUsage);
}

TEST(CliFirmware, DeleteFirmwareFile) {
    Rig rig(0);
    EXPECT_EQ(rig.Run({"firmware", "delete-file"}), 0) << rig.err.str();
    // With hands back what the lambda returns, so the flag is read from the model itself and does
    // not depend on what the command printed.
    EXPECT_FALSE(rig.model->With([](sim::ModelState& s) { return s.firmwareFilePresent; }));
    rig.model->Unplug();
    EXPECT_EQ(rig.Run({"firmware", "delete-file"}), kExitFailure);
    EXPECT_NE(rig.err.str().find("Camera not detected. Check connection and try again"),
              std::string::npos);
}

// Help that was asked for goes to the output with status 0. A missing command only points to
// --help on the error stream and fails, as do an unknown command and contradictory answers.
TEST(CliUsage, ErrorsAndHelpFollowTheConventions) {
    Rig rig(0);
    EXPECT_EQ(rig.Run({}), kExitUsage);
    EXPECT_NE(rig.err.str().find("--help"), std::string::npos);
    EXPECT_EQ(rig.Run({"fly"}), kExitUsage);
    EXPECT_EQ(rig.Run({"--help"}), 0);
    EXPECT_NE(rig.out.str().find("firmware"), std::string::npos);
    EXPECT_EQ(rig.Run({"status", "--yes", "--no"}), kExitUsage);
}
