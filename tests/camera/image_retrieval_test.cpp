/*
 * Drives a Camera against the simulated camera model and checks how stored pictures are walked,
 * fetched, decoded and deleted, and how a fresh capture is read back. The retrieval tests share
 * one order: put pictures and settings into the model, call RefreshStatus, then call GetNextImage
 * for one picture at a time. Faults are injected only after a refresh, so the status exchange does
 * not use them up. Results are judged from both sides: by the frames returned, and by the commands
 * and pictures held in the model's state.
 */
#include "sim_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Rebuilds the requested names from the recorded 0x11 commands, as "area:name". Byte 1 gives the
// area, and the name runs from byte 3 to a zero byte or byte 15, so at most 13 characters are
// read.
std::vector<std::string> GetImageNames(SimRig& rig) {
    return rig.State([](sim::ModelState& s) {
        std::vector<std::string> names;
        for (const auto& b : s.commands) {
            if (b[0] != 0x11) continue;
            std::string name;
            for (std::size_t i = 3; i < 16 && b[i] != 0; ++i)
                name.push_back(static_cast<char>(b[i]));
            names.push_back(std::to_string(b[1]) + ":" + name);
        }
        return names;
    });
}

// Any storage value other than 1 counts the card.
std::size_t PictureCount(SimRig& rig, int storage) {
    return rig.State(
        [&](sim::ModelState& s) { return (storage == 1 ? s.internal : s.card).pictures.size(); });
}

// Internal memory with pictures 7, 2, 5 and a card with 11, 10; QVGA pictures keep it quick.
void TwoAreas(SimRig& rig, bool cardFirst = false) {
    rig.State([&](sim::ModelState& s) {
        s.card.present = true;
        s.cardListedFirst = cardFirst;
        s.resolution = 2;
    });
    // The numbers go in unsorted, so the ascending order the tests expect cannot come from
    // insertion order.
    for (std::uint16_t n : {7, 2, 5}) rig.model->AddPicture(1, {n, "", nullptr, {}});
    for (std::uint16_t n : {11, 10}) rig.model->AddPicture(2, {n, "", nullptr, {}});
}

}  // namespace

TEST(ImageRetrieval, WalksTheAreasInOrderAndStopsAfterTheLast) {
    SimRig rig;
    TwoAreas(rig);
    ASSERT_TRUE(rig.camera->RefreshStatus());
    std::vector<std::string> frames;
    for (int i = 0; i < 5; ++i) {
        // Three internal pictures and two on the card make five calls, so the last one here takes
        // the last picture without running past the end.
        RawFrame* frame = rig.camera->GetNextImage(FETCH_INTERNAL | FETCH_CARD);
        ASSERT_NE(frame, nullptr) << i;
        frames.push_back(frame->frame_name);
    }
    EXPECT_EQ(frames,
              (std::vector<std::string>{"IMG0002", "IMG0005", "IMG0007", "IMG0010", "IMG0011"}));
    // The area prefix shows that each picture was asked of the storage that holds it, which the
    // frame names alone cannot tell.
    EXPECT_EQ(GetImageNames(rig),
              (std::vector<std::string>{"1:IMG0002.RAW", "1:IMG0005.RAW", "1:IMG0007.RAW",
                                        "2:IMG0010.RAW", "2:IMG0011.RAW"}));
    const auto sent = rig.CommandCount();
    // Two calls check that the end is stable: the second must not wrap round to the first picture.
    EXPECT_EQ(rig.camera->GetNextImage(FETCH_INTERNAL | FETCH_CARD), nullptr);
    EXPECT_EQ(rig.camera->GetNextImage(FETCH_INTERNAL | FETCH_CARD), nullptr);
    EXPECT_EQ(rig.CommandCount(), sent);  // nothing sent past the end
}

// Each rig excludes the area its camera lists first, so the result must come from the second one:
// 10 is the card's lowest number and 2 the internal memory's.
TEST(ImageRetrieval, ExcludedFirstAreaIsSkipped) {
    SimRig rig;
    TwoAreas(rig);
    ASSERT_TRUE(rig.camera->RefreshStatus());
    RawFrame* frame = rig.camera->GetNextImage(FETCH_CARD);
    ASSERT_NE(frame, nullptr);
    EXPECT_STREQ(frame->frame_name, "IMG0010");
    SimRig cardFirst;
    TwoAreas(cardFirst, true);
    ASSERT_TRUE(cardFirst.camera->RefreshStatus());
    frame = cardFirst.camera->GetNextImage(FETCH_INTERNAL);
    ASSERT_NE(frame, nullptr);
    EXPECT_STREQ(frame->frame_name, "IMG0002");
}

TEST(ImageRetrieval, RestartFlagAndRefreshStartTheWalkAgain) {
    SimRig rig;
    rig.State([](sim::ModelState& s) { s.resolution = 2; });
    rig.model->AddPictures(1, 2, {});
    ASSERT_TRUE(rig.camera->RefreshStatus());
    ASSERT_NE(rig.camera->GetNextImage(FETCH_INTERNAL), nullptr);
    // A plain call would move on to picture 2 here, so a second IMG0001 shows that the flag took
    // the walk back.
    RawFrame* frame = rig.camera->GetNextImage(FETCH_INTERNAL | FETCH_RESTART);
    ASSERT_NE(frame, nullptr);
    EXPECT_STREQ(frame->frame_name, "IMG0001");
    // The walk continues from the restarted position, so this is picture 2 and the next two calls
    // lie past the end.
    ASSERT_NE(rig.camera->GetNextImage(FETCH_INTERNAL), nullptr);
    EXPECT_EQ(rig.camera->GetNextImage(FETCH_INTERNAL), nullptr);
    EXPECT_EQ(rig.camera->GetNextImage(FETCH_INTERNAL), nullptr);
    ASSERT_TRUE(rig.camera->RefreshStatus());
    frame = rig.camera->GetNextImage(FETCH_INTERNAL);
    ASSERT_NE(frame, nullptr);
    EXPECT_STREQ(frame->frame_name, "IMG0001");
}

TEST(ImageRetrieval, GetImageIsTriedFourTimes) {
    SimRig rig;
    rig.State([](sim::ModelState& s) { s.resolution = 2; });
    rig.model->AddPictures(1, 1, {});
    ASSERT_TRUE(rig.camera->RefreshStatus());
    // Three failures leave the last of the four tries to succeed, so the picture still arrives.
    rig.State([](sim::ModelState& s) { s.faults.failTransfers = 3; });
    EXPECT_NE(rig.camera->GetNextImage(FETCH_INTERNAL), nullptr);
    // Puts the walk back at the only picture. Without this, the null expected below could simply
    // mean the end of the list.
    ASSERT_TRUE(rig.camera->RefreshStatus());
    // Four failed sends: the reply read that follows finds nothing.
    rig.State([](sim::ModelState& s) { s.faults.failTransfers = 4; });
    EXPECT_EQ(rig.camera->GetNextImage(FETCH_INTERNAL), nullptr);
    // Zero left shows that all four tries were made. The single recorded request belongs to the
    // first fetch, as failed sends leave no entry in the commands.
    EXPECT_EQ(rig.State([](sim::ModelState& s) { return s.faults.failTransfers; }), 0);
    EXPECT_EQ(GetImageNames(rig).size(), 1u);
}

TEST(ImageRetrieval, DeleteAfterWaitsForTheCallersConfirmation) {
    SimRig rig;
    rig.State([](sim::ModelState& s) { s.resolution = 2; });
    rig.model->AddPictures(1, 3, {});
    ASSERT_TRUE(rig.camera->RefreshStatus());
    EXPECT_FALSE(rig.camera->DeleteFetchedImage());  // nothing fetched
    ASSERT_NE(rig.camera->GetNextImage(FETCH_INTERNAL | FETCH_DELETE), nullptr);
    EXPECT_EQ(PictureCount(rig, 1), 3u);  // fetched, not yet stored by the caller
    EXPECT_TRUE(rig.camera->DeleteFetchedImage());
    EXPECT_EQ(PictureCount(rig, 1), 2u);
    EXPECT_FALSE(rig.camera->DeleteFetchedImage());  // only once
    // A picture whose store was never confirmed stays when the walk goes on.
    ASSERT_NE(rig.camera->GetNextImage(FETCH_INTERNAL | FETCH_DELETE), nullptr);
    // Moving on to picture 3 drops the pending delete of picture 2, so the confirmation below
    // applies to picture 3 alone.
    ASSERT_NE(rig.camera->GetNextImage(FETCH_INTERNAL | FETCH_DELETE), nullptr);
    EXPECT_TRUE(rig.camera->DeleteFetchedImage());
    rig.State([](sim::ModelState& s) {
        // A failed ASSERT leaves only this lambda, which is enough to keep pictures[0] from being
        // read in an empty list. Pictures 1 and 3 were confirmed, so 2 remains.
        ASSERT_EQ(s.internal.pictures.size(), 1u);
        EXPECT_EQ(s.internal.pictures[0].number, 2);
    });
}

TEST(ImageRetrieval, PictureThatFailsToDecodeIsNeverDeleted) {
    SimRig rig;
    rig.State([](sim::ModelState& s) { s.resolution = 2; });
    rig.model->AddPictures(1, 1, {});
    ASSERT_TRUE(rig.camera->RefreshStatus());
    // The bad reply makes the fetch fail despite FETCH_DELETE, so no delete may become pending.
    rig.State([](sim::ModelState& s) { s.faults.wrongReplyType = 7; });
    EXPECT_EQ(rig.camera->GetNextImage(FETCH_INTERNAL | FETCH_DELETE), nullptr);
    EXPECT_FALSE(rig.camera->DeleteFetchedImage());
    EXPECT_EQ(PictureCount(rig, 1), 1u);
    rig.State([](sim::ModelState& s) {
        // The picture count cannot reveal a delete that was sent but refused, so the commands are
        // searched for its opcode as well.
        for (const auto& b : s.commands) EXPECT_NE(b[0], 0x22);
    });
}

TEST(ImageRetrieval, FailedDeleteIsReported) {
    SimRig rig;
    rig.State([](sim::ModelState& s) { s.resolution = 2; });
    rig.model->AddPictures(1, 1, {});
    ASSERT_TRUE(rig.camera->RefreshStatus());
    ASSERT_NE(rig.camera->GetNextImage(FETCH_INTERNAL | FETCH_DELETE), nullptr);
    // Set between fetch and delete, so the picture arrives normally and only the delete command
    // fails.
    rig.State([](sim::ModelState& s) { s.faults.failCommand = 0x22; });
    EXPECT_FALSE(rig.camera->DeleteFetchedImage());
    EXPECT_EQ(PictureCount(rig, 1), 1u);
}

TEST(ImageRetrieval, ProgressCountsTheFurtherBlocksOfAVgaPicture) {
    SimRig rig;
    rig.model->AddPictures(1, 1, {});
    ASSERT_TRUE(rig.camera->RefreshStatus());
    std::vector<std::pair<int, int>> calls;
    ASSERT_NE(rig.camera->GetNextImage(FETCH_INTERNAL,
                                       [&](int got, int all) { calls.emplace_back(got, all); }),
              nullptr);
    // Nine calls cover blocks 2 to 10, from 65536 to 327680 bytes; the first block is not reported
    // on its own. At one byte a pixel, 642 * 482 = 309444 bytes would overflow nine blocks
    // (294912) and fit in ten.
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(calls.front(), std::make_pair(2 * 0x8000, 10 * 0x8000));
    EXPECT_EQ(calls.back(), std::make_pair(10 * 0x8000, 10 * 0x8000));
    EXPECT_EQ(rig.camera->CurrentFrame()->width, 642);
    EXPECT_EQ(rig.camera->CurrentFrame()->height, 482);
}

TEST(ImageRetrieval, CorrectionRunsOnlyWhenAskedAndCompressedPicturesDecodeAlike) {
    SimRig rig;
    rig.State([](sim::ModelState& s) { s.resolution = 2; });
    // Both pictures get the same scene, which is what makes their pixels comparable below.
    rig.model->AddPictures(1, 2, {sim::MakeBuiltInScene("skin-sky")});
    int processed = 0;
    rig.camera->SetFrameProcessor([&](RawFrame&, CorrectionSettings&) { ++processed; });
    ASSERT_TRUE(rig.camera->RefreshStatus());
    RawFrame* plain = rig.camera->GetNextImage(FETCH_INTERNAL);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(processed, 0);
    // Copies the 77924 red values, so the comparison does not depend on what the next fetch does
    // to the frame behind plain.
    const std::vector<int> plainRed(plain->red.get(), plain->red.get() + 242 * 322);
    rig.State([](sim::ModelState& s) { s.imageFormat.compressed = true; });
    RawFrame* packed = rig.camera->GetNextImage(FETCH_INTERNAL | FETCH_CORRECT);
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(processed, 1);
    EXPECT_GT(packed->compression_per, 0.0);
    // The processor only counts its calls and changes no pixel, so even the frame fetched with
    // FETCH_CORRECT must match exactly.
    EXPECT_TRUE(std::equal(plainRed.begin(), plainRed.end(), packed->red.get()));
}

TEST(ImageRetrieval, LockedCameraFetchesNothing) {
    SimRig rig;
    rig.model->AddPictures(1, 1, {});
    rig.State([](sim::ModelState& s) {
        s.bootLoader = true;
        s.revision = 5;
    });
    ASSERT_TRUE(rig.camera->RefreshStatus());
    // Taken after the refresh, so a command sent by either refused call would raise the count.
    const auto sent = rig.CommandCount();
    EXPECT_EQ(rig.camera->GetNextImage(FETCH_INTERNAL), nullptr);
    RawFrame frame(242, 322);
    EXPECT_FALSE(rig.camera->Capture(&frame));
    EXPECT_EQ(rig.CommandCount(), sent);
}

TEST(ImageRetrieval, NamesFromTheCameraAreRequestedAsSent) {
    SimRig rig;
    rig.State([](sim::ModelState& s) {
        s.statusType = 17;
        s.resolution = 2;
    });
    rig.model->AddPicture(1, {0, "../../ev.SH", nullptr, {}});
    ASSERT_TRUE(rig.camera->RefreshStatus());
    RawFrame* frame = rig.camera->GetNextImage(FETCH_INTERNAL);
    ASSERT_NE(frame, nullptr);
    // The result is not a cut at the dot: the "v" before it is gone too. The request checked next
    // still carries all 11 characters.
    EXPECT_STREQ(frame->frame_name, "../../e");
    EXPECT_EQ(GetImageNames(rig), std::vector<std::string>{"1:../../ev.SH"});
}

TEST(Capture, TakesAPictureAndDecodesItIntoTheGivenFrame) {
    SimRig rig;
    rig.State([](sim::ModelState& s) {
        s.resolution = 2;
        s.liveScene = sim::MakeBuiltInScene("colour-bars");
    });
    int processed = 0;
    rig.camera->SetFrameProcessor([&](RawFrame&, CorrectionSettings&) { ++processed; });
    // RawFrame takes the rows first: (242, 322) gives a width of 322.
    RawFrame frame(242, 322);
    ASSERT_TRUE(rig.camera->Capture(&frame));
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(frame.width, 322);
    // The picture went into the caller's frame, so the camera has no current frame of its own.
    EXPECT_EQ(rig.camera->CurrentFrame(), nullptr);
    rig.State([](sim::ModelState& s) {
        ASSERT_GE(s.commands.size(), 2u);
        // The capture must come directly before the request that reads it back. The size check
        // above keeps size() - 2 from wrapping.
        const auto& capture = s.commands[s.commands.size() - 2];
        const auto& get = s.commands.back();
        EXPECT_EQ(capture[0], 0x10);
        EXPECT_EQ(get[0], 0x11);
        // Unlike a request made by the walk, this one names no area and no picture.
        for (std::size_t i = 1; i < 16; ++i) EXPECT_EQ(get[i], 0) << i;
    });
}

TEST(ImageNames, NumbersAndStoredNames) {
    StorageArea area;
    area.imageCount = 2;
    area.imageNumbers[0] = 42;
    std::snprintf(area.imageNames[1], AREA_NAME_SIZE, "%s", "ABC.JPG");
    // Index 0 was given no stored name, so its number is padded to four digits. A stored name is
    // used as it is, and index 2, equal to imageCount, yields an empty string.
    EXPECT_EQ(CameraImageName(area, 0), "IMG0042.RAW");
    EXPECT_EQ(CameraImageName(area, 1), "ABC.JPG");
    EXPECT_EQ(CameraImageName(area, 2), "");
    EXPECT_EQ(FrameNameOf("IMG0042.RAW"), "IMG0042");
    EXPECT_EQ(FrameNameOf("ABC."), "ABC.");
}
