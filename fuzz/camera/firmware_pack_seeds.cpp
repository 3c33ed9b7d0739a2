// Starting points for the pack reader: a header-layout pack around the sizes
// that matter; the footer layout is reached by changing the layout word.
#include "camera/firmware_pack.h"

#include <cstdint>
#include <vector>

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
    std::vector<std::vector<std::uint8_t>> seeds;
    for (std::size_t imageBytes : {std::size_t{14}, std::size_t{1024}}) {
        std::vector<std::uint8_t> pack(10 + imageBytes, 0);
        pack[0] = static_cast<std::uint8_t>(PACK_VENDOR_ID);
        pack[1] = static_cast<std::uint8_t>(PACK_VENDOR_ID >> 8);
        const auto covered = static_cast<std::uint32_t>(imageBytes - 2);
        for (int i = 0; i < 4; ++i) pack[6 + i] = static_cast<std::uint8_t>(covered >> (8 * i));
        pack[pack.size() - 12] = static_cast<std::uint8_t>(PACK_VENDOR_ID);
        pack[pack.size() - 11] = static_cast<std::uint8_t>(PACK_VENDOR_ID >> 8);
        seeds.push_back(pack);
    }
    return seeds;
}
