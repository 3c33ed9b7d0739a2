// The colour pipeline over decoded hostile frames under hostile settings: small
// type-255 frames of any size decoded from the reply in the input, or the frames
// of the VGA-family types with their samples taken from it. No stage may read or
// write outside a plane, whatever the frame's size and the settings say.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/imaging/frame_input.h"
#include "imaging/correction_settings.h"
#include "imaging/image_reply.h"
#include "imaging/pipeline.h"
#include "imaging/raw_frame.h"

namespace {

// Type-255 frames up to this many pixels keep each input quick.
constexpr std::size_t kMaxPixels = 96 * 96;
constexpr std::size_t kHeaderSize = 64;

// A plain reply of a VGA-family type: the header from the input (type, version and
// data offset fixed), the samples the input's remaining bytes over and over.
std::vector<std::uint8_t> VgaReply(std::uint8_t select, const std::uint8_t* data,
                                   std::size_t size) {
    static constexpr std::uint8_t kTypes[] = {1, 2, 6};
    static constexpr std::size_t kSamples[] = {482 * 644, 242 * 324, 150 * 644};
    const int which = (select - 1) % 3;
    std::vector<std::uint8_t> reply(kHeaderSize + kSamples[which] + 2048, 0);
    std::copy_n(data, std::min(size, kHeaderSize), reply.begin());
    reply[0] = kTypes[which];
    reply[2] = static_cast<std::uint8_t>(3 + reply[2] % 3);
    reply[3] &= static_cast<std::uint8_t>(~kReplyCompressed);
    reply[16] = kHeaderSize;
    reply[17] = 0;
    if (size > kHeaderSize) {
        const std::uint8_t* samples = data + kHeaderSize;
        const std::size_t n = size - kHeaderSize;
        for (std::size_t i = kHeaderSize; i < reply.size(); ++i)
            reply[i] = samples[(i - kHeaderSize) % n];
    }
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static RawDecoder decoder;
    static PipelineWorkspace workspace;
    if (size < fuzzframe::kPrefixBytes) return 0;
    CorrectionSettings settings;
    fuzzframe::ApplySettings(data, settings);
    const std::uint8_t select = data[fuzzframe::kSettingsBytes];
    const std::uint8_t* rest = data + fuzzframe::kPrefixBytes;
    const std::size_t rest_size = size - fuzzframe::kPrefixBytes;

    const std::size_t cap = fuzzframe::CampaignPixelCap();
    std::vector<std::uint8_t> reply;
    if (select == fuzzframe::kSelectDecoded || select > 3 || cap != 0) {
        const std::size_t pixels = fuzzframe::SmallReplyPixels(rest, rest_size);
        if (pixels == 0 || pixels > (cap != 0 ? std::min(cap, kMaxPixels) : kMaxPixels)) return 0;
        reply.assign(rest, rest + rest_size);
    } else {
        reply = VgaReply(select, rest, rest_size);
    }
    std::unique_ptr<RawFrame> current;
    if (!DecodeImageReply(nullptr, current, reply.data(), reply.size(), decoder, "/dev/null")) {
        return 0;
    }
    RawFrame& frame = *current;
    const int height = frame.height;
    const int width = frame.width;
    ProcessFrame(frame, settings, workspace);
    if (frame.height != height || frame.width != width || workspace.report() == nullptr) {
        __builtin_trap();
    }
    // The finished picture of the frame, into a buffer of exactly its size.
    const RgbSize rgb = FrameImageSize(frame);
    if (rgb.columns > 0 && rgb.rows > 0) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(rgb.columns) * rgb.rows * 3);
        FrameToRgb(frame, out.data(), out.size());
    }
    return 0;
}
