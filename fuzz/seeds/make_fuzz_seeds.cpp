// Writes the seed corpus of every fuzz target into <folder>/<target>/, from the
// simulated camera: status replies of both layouts as the camera model sends
// them, picture replies of every type and header version plain and compressed,
// compressed sample streams, firmware packs of both layouts, correction.dat texts,
// pipeline inputs and control requests; and picture files for the thumbnail loader.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "camera/jobs/exif_preview.h"
#include "camera/jobs/picture_files.h"
#include "camera_contract.h"
#include "fuzz/imaging/frame_input.h"
#include "imaging/image_reply.h"
#include "imaging/raw_decoder.h"
#include "imaging/raw_encoder.h"
#include "sim/camera_model.h"
#include "sim/image_reply.h"
#include "sim/scene.h"
#include "sim/sensor.h"
#include "tests/camera/pack_fixtures.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Owns one target's folder below the root. Constructing it deletes whatever that folder held, so
// seeds from an earlier run, or files put there by hand, do not survive, and a second writer for
// the same target would erase the first one's seeds. Filesystem errors here throw and end the
// program.
class CorpusWriter {
  public:
    CorpusWriter(fs::path root, const std::string& target) : folder_(std::move(root) / target) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    // Names must be unique within a target: opening the stream truncates, so a repeated name
    // replaces the earlier seed.
    void Add(const std::string& name, const Bytes& bytes) {
        std::ofstream out(folder_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

  private:
    fs::path folder_;
};

// The camera pads its replies to whole blocks; the seeds keep the meaningful front
// so that the fuzzer's mutations land where the decoders look.
Bytes TrimPadding(Bytes reply, std::size_t keep_at_least) {
    // Only trailing zeros beyond keep_at_least are dropped. A reply already that short skips the
    // loop and comes back whole.
    std::size_t end = reply.size();
    while (end > keep_at_least && reply[end - 1] == 0) --end;
    // Up to 16 of the zeros stay, and the minimum keeps the reply from growing. With a floor of
    // 256, a 512-byte reply whose last non-zero byte is at 299 gives end = 300 and is cut to 316
    // bytes.
    reply.resize(std::min(reply.size(), end + 16));
    return reply;
}

// Sends a 16-byte block holding the code and fifteen zeros, then reads the answer into a 64 KiB
// buffer cut to the count received. The write has to come first, since the read collects the reply
// to it. A failed read yields an empty vector.
Bytes Command(sim::CameraModel& model, std::uint8_t code) {
    std::uint8_t block[16] = {code};
    model.BulkOut(block, sizeof block);
    Bytes reply(0x10000);
    const sim::IoResult r = model.BulkIn(reply.data(), reply.size());
    reply.resize(r.status == sim::IoStatus::Ok ? r.count : 0);
    return reply;
}

void StatusSeeds(const fs::path& root) {
    CorpusWriter out(root, "status_decode_fuzz");
    const auto scenes = std::vector<std::shared_ptr<const sim::Scene>>{
        sim::MakeBuiltInScene("grey"), sim::MakeBuiltInScene("colour-bars")};
    int n = 0;
    // Three layouts for each type give status-0 to status-2 for type 3 and status-3 to status-5
    // for type 17. Layout 0 has no card, layout 1 a card, and layout 2 a card listed first with
    // the boot loader flag set. A new model each time keeps pictures from piling up.
    for (std::uint8_t type : {3, 17}) {
        for (int layout = 0; layout < 3; ++layout) {
            sim::CameraModel model;
            model.With([&](sim::ModelState& s) {
                s.statusType = type;
                s.card.present = layout > 0;
                s.cardListedFirst = layout == 2;
                s.bootLoader = layout == 2;
            });
            model.AddPictures(1, layout == 0 ? 0 : 3, scenes);
            if (layout > 0) model.AddPictures(2, 2 * layout, scenes);
            model.AddPicture(1, sim::StoredPicture{0, "LONGNAME.JPG", nullptr, {}});
            // The floor of 300 keeps the start of the reply at full length even where it is all
            // zeros, as it may be with few pictures stored.
            out.Add("status-" + std::to_string(n++), TrimPadding(Command(model, 0x12), 300));
        }
    }
}

void ImageSeeds(const fs::path& root) {
    CorpusWriter replies(root, "image_reply_fuzz");
    CorpusWriter frames(root, "process_frame_fuzz");
    const auto scene = sim::MakeBuiltInScene("colour-bars");
    RawDecoder decoder;
    std::unique_ptr<RawFrame> current;
    const sim::Compressor compressor = [](const std::uint8_t* s, std::size_t n) {
        return EncodeRaw(s, n);
    };
    int n = 0;
    // Five types, four versions, plain and compressed make 40 combinations. The counter n varies
    // the remaining fields without further loops. It is even for plain replies and odd for
    // compressed ones, so the noise row is asked for in plain replies only, and the compact form
    // only in plain version 4.
    for (std::uint8_t type : {1, 2, 6, 16, 255}) {
        for (std::uint8_t version = 2; version <= 5; ++version) {
            for (bool compressed : {false, true}) {
                sim::ImageFormat format;
                format.type = type;
                format.version = version;
                format.compressed = compressed;
                // Gives 0 to 2 dark columns for versions 2 and 3, and 1 to 3 from version 4 on.
                format.darkColumns = (n % 3) + (version >= 4 ? 1 : 0);
                format.noiseRow = n % 2 == 0;
                format.compactNoiseRow = version >= 3 && n % 4 == 0;
                // Rows run from 5 to 15 and columns over the odd numbers 17 to 29. At most 435
                // pixels keeps the type-255 frames far below the 96 x 96 limit of the pipeline
                // target.
                format.rows = static_cast<std::uint16_t>(5 + n % 11);
                format.columns = static_cast<std::uint16_t>(17 + 2 * (n % 7));
                Bytes reply = sim::BuildImageReply(format, *scene, {}, {}, {}, compressor);
                // Counted before the empty check, so a format that yields no reply does not shift
                // the variations of those after it.
                ++n;
                if (reply.empty()) continue;
                // Trimmed when the picture still decodes without the padding.
                Bytes trimmed = TrimPadding(reply, 256);
                // Zeros at the end may be picture data rather than padding. If the shortened reply
                // no longer decodes, the full one is stored instead.
                if (DecodeImageReply(nullptr, current, trimmed.data(), trimmed.size(), decoder,
                                     "/dev/null")) {
                    reply = trimmed;
                }
                const std::string name = "t" + std::to_string(type) + "-v" +
                                         std::to_string(version) + (compressed ? "-c" : "-p");
                replies.Add(name, reply);
                // The pipeline target takes only type-255 replies behind the decoded selector;
                // another type counts as 0 pixels there and is dropped.
                if (type == 255) {
                    Bytes frame(fuzzframe::kPrefixBytes, 80 + 40);  // parameters of 1.0
                    // The fill value 120 reads as 1.0 for a parameter, (120 - 80) / 40, and as off
                    // for a switch, being even. A 1 in every third byte turns on the switches it
                    // lands on, such as bytes 0, 3 and 24, and makes a parameter -1.975, as in the
                    // last entry of each matrix row.
                    for (std::size_t i = 0; i < fuzzframe::kSettingsBytes; i += 3) frame[i] = 1;
                    frame[fuzzframe::kSettingsBytes] = fuzzframe::kSelectDecoded;
                    frame.insert(frame.end(), reply.begin(), reply.end());
                    frames.Add(name, frame);
                }
            }
        }
    }
    // The VGA-family frames filled from a short run of bytes.
    for (std::uint8_t select : {1, 2, 3}) {
        // Every settings byte is 1, so all the switches are on and every parameter is (1 - 80) /
        // 40 = -1.975.
        Bytes frame(fuzzframe::kPrefixBytes, 1);
        frame[fuzzframe::kSettingsBytes] = select;
        for (int i = 0; i < 64; ++i) frame.push_back(static_cast<std::uint8_t>(i * 37));
        frames.Add("vga-" + std::to_string(select), frame);
    }
}

void RawStreamSeeds(const fs::path& root) {
    CorpusWriter out(root, "raw_decoder_fuzz");
    const auto scenes = sim::BuiltInSceneNames();
    int n = 0;
    for (const std::string& name : scenes) {
        // Each scene gets a larger mosaic than the one before: 8 x 4, 14 x 7, 20 x 10 and so on.
        const int width = 8 + 6 * n, height = 4 + 3 * n;
        const sim::Mosaic mosaic =
            sim::RenderMosaic(*sim::MakeBuiltInScene(name), width, height, {}, {});
        const Bytes stream = EncodeRaw(mosaic.codes);
        // Two bytes of the sample count, then the stream.
        Bytes seed = {static_cast<std::uint8_t>(mosaic.codes.size()),
                      static_cast<std::uint8_t>(mosaic.codes.size() >> 8)};
        // The target reduces the count modulo 4097, so a seed is decoded in full only while its
        // mosaic has at most 4096 codes.
        seed.insert(seed.end(), stream.begin(), stream.end());
        out.Add(name, seed);
        ++n;
    }
}

void PackSeeds(const fs::path& root) {
    CorpusWriter out(root, "firmware_pack_fuzz");
    sim::CameraModel model;
    Bytes firmware = model.With([](sim::ModelState& s) { return s.storedFirmware; });
    // The XOR makes the packed image differ from the firmware the model stores, and works on a
    // copy, so the model is unchanged. PatternImage(3) must be at least as long as that firmware,
    // because i runs over the firmware's size.
    for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] ^= PatternImage(3)[i];
    out.Add("header", HeaderPack(WithLayoutWord(firmware), 0x35));
    out.Add("header-small", HeaderPack(WithLayoutWord(PatternImage(9, 64)), 0x35));
    out.Add("header-bad-sum", HeaderPack(WithLayoutWord(PatternImage(1, 200)), 0x35, 1));
    out.Add("footer", FooterPack{}.Build(firmware));
    // A pack that Load turns down is still a useful seed: the target accepts any result from -10
    // to 0.
    FooterPack odd;
    odd.signature = "XXXX";
    odd.format = 7;
    out.Add("footer-odd", odd.Build(PatternImage(5)));
}

void CorrectionSeeds(const fs::path& root) {
    // The body leaves out the version line so that "full" and "old-version" differ in nothing but
    // that line. It also ends without a newline, which makes the last setting run up to the end of
    // the file.
    CorpusWriter out(root, "correction_settings_fuzz");
    const std::string body =
        "COLOR CORRECTION WRITE RAW FILE: 0\n"
        "COLOR CORRECTION WRITE TEMP FILES: 0\n"
        "COLOR CORRECTION NOISE - REMOVE FPN: 1\n"
        "COLOR CORRECTION NOISE - ROW COLUMN: 1\n"
        "COLOR CORRECTION NOISE - DARK CURRENT: 1\n"
        "COLOR CORRECTION NOISE - PRE-GAIN: 1\n"
        "COLOR CORRECTION NOISE - STAR KILLER RAW: 1, 1.5, 0\n"
        "COLOR CORRECTION NOISE - DIRECTIONAL: 1, 8, 50, 0.7\n"
        "COLOR CORRECTION NOISE - FRAME FILTER: 1\n"
        "COLOR CORRECTION NOISE - CROSSTALK: 1\n"
        "COLOR CORRECTION INTERPOLATION: 1\n"
        "COLOR CORRECTION WHITE BALANCE: 1, 1.0, 1.0, 1.0\n"
        "COLOR CORRECTION NOISE - RANDOM: 1\n"
        "COLOR CORRECTION EXPOSURE CONTROL: 1\n"
        "COLOR CORRECTION HISTOGRAM STRETCH: 1\n"
        "COLOR CORRECTION MATRIX: 1\n"
        "COLOR CORRECTION RED ROW: 1.6, -0.5, -0.1\n"
        "COLOR CORRECTION GREEN ROW: -0.2, 1.6, -0.4\n"
        "COLOR CORRECTION BLUE ROW: -0.3, -0.5, 1.8\n"
        "COLOR CORRECTION STAR KILLER FINAL: 1\n"
        "COLOR CORRECTION SHARPEN: 1, 0.008, 0.4\n"
        "COLOR CORRECTION DIAGNOSTICS TEXT: 0";
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    out.Add("full", text("COLOR CORRECTION VERSION: 2.15\n" + body));
    out.Add("crlf", text("COLOR CORRECTION VERSION: 2.15\r\nCOLOR CORRECTION MATRIX: 0\r\n"));
    // Values that do not fit their fields: 99999999999 is beyond a 32-bit int, 1e400 is beyond a
    // double, and nan is not a number at all.
    out.Add("extreme", text("COLOR CORRECTION VERSION: 2.15\n"
                            "COLOR CORRECTION WRITE RAW FILE: 99999999999\n"
                            "COLOR CORRECTION WRITE TEMP FILES: -1\n"
                            "COLOR CORRECTION NOISE - REMOVE FPN: 1e400\n"
                            "COLOR CORRECTION NOISE - ROW COLUMN: nan\n"));
    out.Add("old-version", text("COLOR CORRECTION VERSION: 2.14\n" + body));
}

// Control requests: code selector, lengths, buffer flags, then the input bytes
// (the layout the control-code target reads).
void ControlSeeds(const fs::path& root) {
    CorpusWriter out(root, "control_code_fuzz");
    struct Seed {
        std::uint8_t code;  // index of a camera code
        std::uint16_t in;
        std::uint16_t out;
        Bytes data;
    };
    // The lengths are stated apart from the data and need not match it: code 6 declares 16 input
    // bytes and supplies none. The seven bytes given for code 3 follow VendorRequest, so the first
    // such entry is request 0x40, value 1, index 0, device-to-host.
    const Seed seeds[] = {
        {0, 0, 64, {}},
        {1, 0, 0, {}},
        {2, 1, 1, {1}},
        {2, 1, 1, {0}},
        {3, 7, 16, {0, 0x40, 0x01, 0, 0, 0, 1}},
        {3, 7, 0, {0, 0x41, 0x02, 0, 0, 0, 0}},
        {4, 0, 0, {}},
        {5, 0, 0, {}},
        {6, 16, 16, {}},
        {7, 2, 2, {0x81, 0}},
        {8, 0, 18, {}},
    };
    int n = 0;
    for (const Seed& s : seeds) {
        // A ten-byte prefix with both lengths low byte first. The entry {8, 0, 18} becomes 8, four
        // zeros, 0, 0, 18, 0 and a final 0. The order must stay in step with what the control-code
        // target reads.
        Bytes seed = {s.code,
                      0,
                      0,
                      0,
                      0,
                      static_cast<std::uint8_t>(s.in),
                      static_cast<std::uint8_t>(s.in >> 8),
                      static_cast<std::uint8_t>(s.out),
                      static_cast<std::uint8_t>(s.out >> 8),
                      0};
        seed.insert(seed.end(), s.data.begin(), s.data.end());
        out.Add("code-" + std::to_string(n++), seed);
    }
}

// Picture files for the thumbnail loader: JPEGs as the download writes them
// (with the EXIF preview), one without a preview, and an EXIF block alone.
void ThumbnailSeeds(const fs::path& root) {
    CorpusWriter out(root, "thumbnail_fuzz");
    // Red follows the column and green the row, with blue fixed at 90. Columns past 255 wrap, so
    // in the 320-wide picture column 300 has red 44.
    const auto picture = [](int w, int h) {
        lumacrest::jobs::RgbPicture p;
        p.width = w;
        p.height = h;
        for (int i = 0; i < w * h; ++i) {
            p.pixels.insert(p.pixels.end(), {static_cast<std::uint8_t>(i % w),
                                             static_cast<std::uint8_t>(i / w), 90});
        }
        return p;
    };
    Bytes jpeg;
    if (lumacrest::jobs::EncodeJpeg(picture(200, 150), 75, jpeg)) out.Add("landscape.jpg", jpeg);
    if (lumacrest::jobs::EncodeJpeg(picture(170, 240), 75, jpeg)) out.Add("portrait.jpg", jpeg);
    if (lumacrest::jobs::EncodeJpeg(picture(150, 100), 75, jpeg)) out.Add("plain.jpg", jpeg);
    Bytes app1;
    // The target also passes its whole input straight to ReadExifPreview, so a bare block reaches
    // that reader without a JPEG around it.
    if (lumacrest::jobs::MakeExifPreview(picture(320, 240), app1)) out.Add("exif-block", app1);
}

}  // namespace

// The argument count is checked before any writer exists, so a wrong call deletes nothing. The
// seed functions share no state and fill separate target folders, so their order does not matter.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds <folder>\n");
        return 2;
    }
    const fs::path root = argv[1];
    StatusSeeds(root);
    ImageSeeds(root);
    RawStreamSeeds(root);
    PackSeeds(root);
    CorrectionSeeds(root);
    ControlSeeds(root);
    ThumbnailSeeds(root);
    return 0;
}
