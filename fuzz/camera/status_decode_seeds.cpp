// Starting points for the status decode: one reply of each type with two areas.
#include <cstdint>
#include <vector>

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
    std::vector<std::uint8_t> type3(256, 0);
    type3[0] = 3;
    type3[2] = 0x05;
    // Each word goes out low byte first: 8279 is 0x2057, so 0x57 then 0x20. Fifteen words after
    // 256 header bytes make a 286-byte reply.
    for (unsigned w : {8279u, 1u, 2u, 9u, 4u, 100u, 1u, 3u, 0u, 10u, 20u, 3u, 7u, 24u, 40u}) {
        type3.push_back(static_cast<std::uint8_t>(w));
        type3.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    std::vector<std::uint8_t> type17(256, 0);
    type17[0] = 17;
    type17[2] = 0x86;
    // This layout is high byte first: 8288, 0x2060, becomes 0x20, 0x60.
    auto be = [&](unsigned w) {
        type17.push_back(static_cast<std::uint8_t>(w >> 8));
        type17.push_back(static_cast<std::uint8_t>(w));
    };
    be(8288);
    be(1);
    be(1);
    const char entry[] = "IMG0001 RAW\0\0\0\0";
    // Fifteen written characters plus the literal's own terminator fill the 16 bytes copied.
    type17.insert(type17.end(), entry, entry + 16);
    be(0);
    be(5);
    be(0);
    be(3);
    be(9);
    type17.push_back(24);
    type17.push_back(40);
    return {type3, type17};
}
