// Hostile image replies, whole: whatever the header and data say, a decode either
// fails or leaves a frame whose size fits its planes, and nothing outside the
// reply or the frame is read or written.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/imaging/frame_input.h"
#include "imaging/image_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static RawDecoder decoder;
    if (!fuzzframe::WithinCampaignCap(data, size)) return 0;
    // A frame of its own per input, so that each input decodes alone.
    std::unique_ptr<RawFrame> current;
    // Exactly as long as the reply: a read past it is a read past the buffer.
    const std::vector<std::uint8_t> reply(data, data + size);
    if (!DecodeImageReply(nullptr, current, reply.data(), reply.size(), decoder, "/dev/null")) {
        return 0;
    }
    const RawFrame& f = *current;
    if (f.height <= 0 || f.width <= 0 || !f.ok()) __builtin_trap();
    if (static_cast<std::size_t>(f.height) * static_cast<std::size_t>(f.width) >
        f.plane_capacity()) {
        __builtin_trap();
    }
    if (f.num_dark_columns < 0 ||
        static_cast<std::size_t>(f.num_dark_columns) * static_cast<std::size_t>(f.height) >
            f.dark_col_capacity) {
        __builtin_trap();
    }
    if (f.fpnRow && f.fpn_row_capacity < static_cast<std::size_t>(f.width)) __builtin_trap();
    // Every plane value is a sample x 16.
    const std::size_t pixels = static_cast<std::size_t>(f.height) * f.width;
    for (std::size_t i = 0; i < pixels; ++i) {
        if (f.red[i] < 0 || f.red[i] > 255 * 16) __builtin_trap();
    }
    return 0;
}
