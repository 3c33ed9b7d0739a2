// lumacrest-cli download, snapshot and convert against the simulated camera:
// output, exit status and the files written.
#include "cli_test_rig.h"

#include <nlohmann/json.hpp>

#include "sim/simulated_pack.h"
#include "sim/packaged_firmware.h"

#include <fstream>

TEST(CliDownload, EveryPictureBecomesAJpegInADatedFolder) {
    Rig rig(3);
    ASSERT_EQ(rig.Run({"download"}), 0) << rig.err.str();
    EXPECT_EQ(Files(rig.Download()),
              (std::vector<std::string>{"IMG0001.JPG", "IMG0002.JPG", "IMG0003.JPG"}));
    for (const auto& f : Files(rig.Download())) {
        const auto p = ReadJpeg(rig.Download() / f);
        EXPECT_EQ(p.width, 640);
        EXPECT_EQ(p.height, 480);
    }
    EXPECT_NE(rig.out.str().find("003/003"), std::string::npos) << rig.out.str();
    EXPECT_NE(rig.out.str().find("Saved 3 pictures in " + rig.Download().string()),
              std::string::npos);
    EXPECT_EQ(rig.PicturesOnCamera(), 3u);

    // The second download of the day gets the next number.
    ASSERT_EQ(rig.Run({"download"}), 0);
    EXPECT_EQ(Files(rig.Download(2)).size(), 3u);
}

TEST(CliDownload, EmptyCameraCreatesNothing) {
    Rig rig(0);
    EXPECT_EQ(rig.Run({"download"}), 0);
    EXPECT_NE(rig.out.str().find("No images found on camera"), std::string::npos);
    EXPECT_FALSE(fs::exists(rig.Download()));
}

TEST(CliDownload, CancelStopsAfterThePictureInProgress) {
    Rig rig(5);
    rig.afterPicture = [&rig](unsigned done) {
        if (done == 2) rig.cancel = true;  // what Ctrl-C does during the third picture
    };
    EXPECT_EQ(rig.Run({"download"}), kExitFailure);
    EXPECT_NE(rig.err.str().find("Error: Only 2 of 5 images downloaded"), std::string::npos)
        << rig.err.str();
    EXPECT_EQ(Files(rig.Download()).size(), 2u);
}

TEST(CliDownload, CameraFailureGivesTheShortRunMessage) {
    Rig rig(3);
    rig.afterPicture = [&rig](unsigned done) {
        if (done == 1) rig.model->With([](sim::ModelState& s) { s.faults.failTransfers = 1000; });
    };
    EXPECT_EQ(rig.Run({"download"}), kExitFailure);
    EXPECT_NE(rig.err.str().find("Error: Only 1 of 3 images downloaded"), std::string::npos)
        << rig.err.str();
}

TEST(CliDownload, DeleteOnlyAfterASafeSave) {
    Rig rig(3);
    // The folder disappears after the first picture: the second cannot be saved.
    rig.afterPicture = [&rig](unsigned done) {
        if (done == 1) fs::remove_all(rig.Download());
    };
    EXPECT_EQ(rig.Run({"download", "--delete"}), kExitFailure);
    EXPECT_NE(rig.err.str().find("Error: Only 1 of 3 images downloaded"), std::string::npos);
    // The first was saved and deleted; the one whose save failed is still there.
    EXPECT_EQ(rig.PicturesOnCamera(), 2u);

    Rig all(2);
    EXPECT_EQ(all.Run({"download", "--delete"}), 0) << all.err.str();
    EXPECT_EQ(all.PicturesOnCamera(), 0u);
    EXPECT_EQ(Files(all.Download()).size(), 2u);
}

TEST(CliDownload, CollidingAndHostileNamesStayApartAndInside) {
    Rig rig(0);
    rig.model->With([](sim::ModelState& s) { s.statusType = 17; });
    // Type-17 names: base up to 8 characters, cut to 7 for the file.
    for (const char* name : {"LONGNAMA.RAW", "LONGNAMB.RAW", "../../X.RAW"}) {
        sim::StoredPicture p;
        p.name = name;
        p.scene = sim::MakeBuiltInScene("gradient");
        rig.model->AddPicture(1, p);
    }
    EXPECT_EQ(rig.Run({"download"}), 0) << rig.err.str();
    // The later "LONGNAM" gets a suffix; "../../X" stays in the folder.
    EXPECT_EQ(Files(rig.Download()),
              (std::vector<std::string>{"LONGNAM.JPG", "LONGNAM_2.JPG", "___.._X.JPG"}));
    EXPECT_EQ(Files(rig.folder).size(), 1u);  // nothing escaped into the image folder
}

TEST(CliConvert, KeptRawDevelopsToTheSamePicture) {
    Rig rig(2);
    ASSERT_EQ(rig.Run({"download", "--keep-raw"}), 0) << rig.err.str();
    const fs::path raw = rig.Download() / "IMG0002.RAW";
    ASSERT_TRUE(fs::exists(raw));
    const fs::path again = rig.folder / "again";
    fs::create_directory(again);
    ASSERT_EQ(rig.Run({"convert", raw.string(), "-o", again.string()}), 0) << rig.err.str();
    std::string downloaded, converted;
    ASSERT_TRUE(jobs::ReadWholeFile((rig.Download() / "IMG0002.JPG").string(), downloaded));
    ASSERT_TRUE(jobs::ReadWholeFile((again / "IMG0002.JPG").string(), converted));
    EXPECT_EQ(downloaded, converted);

    ASSERT_EQ(
        rig.Run({"convert", rig.Download().string(), "-o", again.string(), "--format", "png"}), 0);
    EXPECT_TRUE(fs::exists(again / "IMG0001.PNG"));
    EXPECT_TRUE(fs::exists(again / "IMG0002.PNG"));

    std::ofstream(again / "junk.RAW") << "not a reply";
    EXPECT_EQ(rig.Run({"convert", (again / "junk.RAW").string()}), kExitFailure);
    EXPECT_NE(rig.err.str().find("junk.RAW"), std::string::npos);
}

TEST(CliSnapshot, FirstFreeNumberInSnapshots) {
    Rig rig(0);
    ASSERT_EQ(rig.Run({"snapshot"}), 0) << rig.err.str();
    ASSERT_EQ(rig.Run({"snapshot"}), 0) << rig.err.str();
    EXPECT_EQ(Files(rig.folder / "Snapshots"),
              (std::vector<std::string>{"SNAP0000.JPG", "SNAP0001.JPG"}));
    EXPECT_EQ(ReadJpeg(rig.folder / "Snapshots" / "SNAP0001.JPG").width, 640);
    EXPECT_NE(rig.out.str().find("SNAP0001.JPG"), std::string::npos);
}

TEST(CliDownload, FirmwareQuestionAnsweredOnTheCommandLine) {
    Rig rig(2);
    ASSERT_NE(sim::WriteSimulatedFirmwarePack(rig.folder.string(), 0x35, 5), "");
    const auto writes = [&rig] {
        return rig.model->With([](sim::ModelState& s) { return s.firmwareWrites; });
    };

    // No: nothing is written and the download goes ahead.
    ASSERT_EQ(rig.Run({"download", "--no"}), 0) << rig.err.str();
    EXPECT_NE(rig.out.str().find("Camera firmware is out of sync. Update recommended. Update "
                                 "firmware? no"),
              std::string::npos)
        << rig.out.str();
    EXPECT_EQ(writes(), 0);

    // Yes: the pack is written, the check waits for the restarted camera to
    // leave and come back, finds it in step, and the download runs.
    ASSERT_EQ(rig.Run({"download", "--yes"}), 0) << rig.err.str();
    EXPECT_EQ(writes(), 1);
    EXPECT_EQ(Files(rig.Download(2)).size(), 2u);
    const auto inStep = rig.model->With(
        [](sim::ModelState& s) { return s.storedFirmware == sim::PackagedFirmwareImage(0x35, 5); });
    EXPECT_TRUE(inStep);
}
