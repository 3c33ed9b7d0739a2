// Faults met by lumacrest-cli download: its exit status and its messages, and
// the same program run again once the fault is gone.
#include "../cli/cli_test_rig.h"
#include "disk_faults.h"

// Both tests run the command with --delete on three pictures, break the second, then rerun on the
// same rig, so the second run must fetch exactly the two pictures left.
TEST(CliFaults, CameraLostDuringTheSecondPicture) {
    Rig rig(3);
    rig.afterPicture = [&rig](unsigned done) {
        // The camera browns out part-way through the next picture's reply.
        if (done == 1)
            rig.model->With([](sim::ModelState& s) { s.faults.disconnectAfterBytes = 40000; });
    };
    EXPECT_EQ(rig.Run({"download", "--delete"}), kExitFailure);
    EXPECT_NE(rig.err.str().find("Error: Only 1 of 3 images downloaded"), std::string::npos)
        << rig.err.str();
    EXPECT_NE(rig.out.str().find("Saved 1 picture in"), std::string::npos) << rig.out.str();
    EXPECT_EQ(Files(rig.Download()), std::vector<std::string>{"IMG0001.JPG"});
    EXPECT_EQ(rig.PicturesOnCamera(), 2u) << "only the saved picture left the camera";

    // The second run also reaches a count of 1, so a hook left in place would cut off its last
    // picture.
    rig.afterPicture = nullptr;
    rig.WaitForCamera();
    EXPECT_EQ(rig.Run({"download", "--delete"}), 0) << rig.err.str();
    EXPECT_EQ(Files(rig.Download(2)), (std::vector<std::string>{"IMG0002.JPG", "IMG0003.JPG"}));
    EXPECT_EQ(rig.PicturesOnCamera(), 0u);
}

TEST(CliFaults, DiskFullDuringTheSecondPicture) {
    Rig rig(3);
    const jobs::SafeWriteCalls previous = jobs::SetSafeWriteCalls(faults::FullDiskAt(2, 3000));
    const int status = rig.Run({"download", "--delete"});
    // Restored before the rerun: the replacement remembers its failing descriptor with 3000 bytes
    // used up, so a later file given the same number would fail at once.
    jobs::SetSafeWriteCalls(previous);
    EXPECT_EQ(status, kExitFailure);
    const std::string err = rig.err.str();
    EXPECT_NE(err.find("Error: cannot write " + (rig.Download() / "IMG0002.JPG").string() +
                       ": No space left on device"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Error: Only 1 of 3 images downloaded"), std::string::npos) << err;
    EXPECT_EQ(Files(rig.Download()), std::vector<std::string>{"IMG0001.JPG"})
        << "no partial file is left";
    EXPECT_EQ(ReadJpeg(rig.Download() / "IMG0001.JPG").width, 640);
    EXPECT_EQ(rig.PicturesOnCamera(), 2u);

    // No wait is needed here, as the camera never left the bus.
    EXPECT_EQ(rig.Run({"download", "--delete"}), 0) << rig.err.str();
    EXPECT_EQ(Files(rig.Download(2)), (std::vector<std::string>{"IMG0002.JPG", "IMG0003.JPG"}));
    EXPECT_EQ(rig.PicturesOnCamera(), 0u);
}
