// lumacrest-cli convert: raw replies developed again into pictures.
#include "cli_test_rig.h"

#include "camera/jobs/frame_picture.h"
#include "imaging/correction_settings.h"
#include "imaging/image_reply.h"
#include "imaging/pipeline.h"
#include "imaging/raw_decoder.h"
#include "sim/image_reply.h"

#include <fstream>

namespace {

// Builds the bytes a camera would send for one picture, with everything but the format type left
// at its defaults. The scene pointer is dereferenced at once, so sceneName must be one of the
// built-in scenes.
std::vector<std::uint8_t> PictureReply(const char* sceneName) {
    sim::ImageFormat format;
    format.type = 1;
    return sim::BuildImageReply(format, *sim::MakeBuiltInScene(sceneName), sim::Exposure{},
                                sim::SensorSettings{}, sim::CameraIdentity{});
}

// Binary mode keeps the reply's bytes as they are, and the temporary stream closes the file before
// the function returns, so a command run next sees all of it.
void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The JPEG the download makes of a reply: decode, pipeline with default
// settings, quality 95.
std::string DevelopedJpeg(const std::vector<std::uint8_t>& reply) {
    // The decoder is given the whole zero-filled buffer and its full size, not the reply's length.
    // The copy does no bounds check, so a reply must fit in REPLY_BUFFER_SIZE.
    std::vector<std::uint8_t> buffer(REPLY_BUFFER_SIZE, 0);
    std::copy(reply.begin(), reply.end(), buffer.begin());
    RawDecoder decoder;
    std::unique_ptr<RawFrame> frame;
    // EXPECT and not ASSERT, since GoogleTest's fatal checks can only be used in functions
    // returning void.
    EXPECT_TRUE(DecodeImageReply(nullptr, frame, buffer.data(), buffer.size(), decoder));
    CorrectionSettings settings;
    // Corrects the frame in place, so it has to come before the conversion to RGB, which reads the
    // same frame.
    ProcessFrame(*frame, settings);
    jobs::RgbPicture picture;
    EXPECT_TRUE(jobs::FrameToPicture(*frame, picture));
    std::vector<std::uint8_t> jpeg;
    EXPECT_TRUE(jobs::EncodeJpeg(picture, jobs::kJpegQuality, jpeg));
    return std::string(jpeg.begin(), jpeg.end());
}

}  // namespace

// The expected JPEG comes from calling the decoder and pipeline directly, so the command must
// match that path byte for byte. Another quality or other default settings would fail the
// comparison.
TEST(CliConvert, RawRepliesDevelopAsTheDownloadDoes) {
    Rig rig(0);
    const fs::path raws = rig.folder / "raws";
    fs::create_directory(raws);
    const auto bars = PictureReply("colour-bars");
    ASSERT_FALSE(bars.empty());
    WriteFile(raws / "IMG0001.RAW", bars);
    WriteFile(raws / "IMG0002.RAW", PictureReply("skin-sky"));

    ASSERT_EQ(rig.Run({"convert", (raws / "IMG0001.RAW").string()}), 0) << rig.err.str();
    std::string converted;
    ASSERT_TRUE(jobs::ReadWholeFile((raws / "IMG0001.JPG").string(), converted));
    EXPECT_EQ(converted, DevelopedJpeg(bars));
    EXPECT_EQ(ReadJpeg(raws / "IMG0001.JPG").width, 640);

    // Beside the input again: the earlier picture is kept.
    ASSERT_EQ(rig.Run({"convert", (raws / "IMG0001.RAW").string()}), 0);
    EXPECT_TRUE(fs::exists(raws / "IMG0001_2.JPG"));

    // A folder, into another folder, in the other formats.
    const fs::path out = rig.folder / "out";
    fs::create_directory(out);
    for (const char* format : {"png", "TIFF"}) {
        ASSERT_EQ(rig.Run({"convert", raws.string(), "-o", out.string(), "--format", format}), 0)
            << rig.err.str();
    }
    // Two replies in two formats make four files. The folder also holds the JPEGs from the runs
    // above by now, and they must not show up as inputs.
    EXPECT_EQ(Files(out), (std::vector<std::string>{"IMG0001.PNG", "IMG0001.TIF", "IMG0002.PNG",
                                                    "IMG0002.TIF"}));
}

TEST(CliConvert, BadInputsAreReportedAndTheRestConverted) {
    Rig rig(0);
    const fs::path raws = rig.folder / "raws";
    fs::create_directory(raws);
    WriteFile(raws / "A.RAW", PictureReply("gradient"));
    std::ofstream(raws / "B.RAW") << "not a picture reply";
    std::ofstream(raws / "notes.txt") << "ignored";

    // One bad reply makes the status a failure but does not end the run: A.RAW is still converted,
    // and B.RAW leaves no output file behind.
    EXPECT_EQ(rig.Run({"convert", raws.string()}), kExitFailure);
    EXPECT_NE(rig.err.str().find("B.RAW: not a picture reply"), std::string::npos) << rig.err.str();
    EXPECT_TRUE(fs::exists(raws / "A.JPG"));
    EXPECT_FALSE(fs::exists(raws / "B.JPG"));

    const fs::path badSettings = rig.folder / "correction.dat";
    std::ofstream(badSettings) << "9.99\n";
    // A.RAW converted without trouble above, so the failure here can only come from the settings
    // file.
    EXPECT_EQ(rig.Run({"convert", (raws / "A.RAW").string(), "--correction", badSettings.string()}),
              kExitFailure);
    EXPECT_NE(rig.err.str().find("not a correction settings file"), std::string::npos);

    const fs::path empty = rig.folder / "empty";
    fs::create_directory(empty);
    // A folder that exists but has nothing to convert is a failure, while a path that does not
    // exist is a usage error.
    EXPECT_EQ(rig.Run({"convert", empty.string()}), kExitFailure);
    EXPECT_EQ(rig.Run({"convert", (rig.folder / "missing.RAW").string()}), kExitUsage);
}
