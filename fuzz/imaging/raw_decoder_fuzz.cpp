// Hostile compressed streams: Decode stays inside the stream it is given and its
// output buffer, and reports how much input it used truthfully. The same bytes
// taken as samples must come back unchanged through the encoder and the decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/raw_decoder.h"
#include "imaging/raw_encoder.h"

namespace {
// Keeps each input quick: the count decides how long a decode runs.
constexpr std::size_t kMaxCount = 1 << 12;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static RawDecoder decoder;
    if (size < 2) return 0;
    // 0xFFFF asks for more than the output holds, which must be refused.
    const std::size_t word = data[0] | (data[1] << 8);
    const std::size_t count =
        word == 0xFFFF ? RawDecoder::kOutputCapacity + 1 : word % (kMaxCount + 1);
    // Exactly as long as the stream: a read past it is a read past the buffer.
    const std::vector<std::uint8_t> stream(data + 2, data + size);
    const std::uint8_t* out = decoder.Decode(stream.data(), stream.size(), count);
    if (out != nullptr &&
        (count > RawDecoder::kOutputCapacity || decoder.input_used() > stream.size()))
        __builtin_trap();

    const std::vector<std::uint8_t> encoded = EncodeRaw(stream);
    const std::uint8_t* back = decoder.Decode(encoded.data(), encoded.size(), stream.size());
    if (back == nullptr) __builtin_trap();
    if (!stream.empty() && std::memcmp(back, stream.data(), stream.size()) != 0) __builtin_trap();
    return 0;
}
