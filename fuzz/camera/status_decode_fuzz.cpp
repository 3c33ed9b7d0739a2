// Hostile status replies: the decode must stay inside the reply and the areas.
#include "camera/camera_state.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As the camera hands it over: the bytes at the start of a reply of exactly that length.
    std::vector<std::uint8_t> reply(data, data + size);
    CameraState state;
    if (state.DecodeStatus(reply.data(), reply.size())) {
        for (const auto& area : state.areas) {
            if (area.imageCount >= AREA_CAPACITY) __builtin_trap();
        }
    }
    return 0;
}
