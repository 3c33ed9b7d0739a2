// Small builders for status replies, written field by field as the camera sends them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Type3Status reads only numbers and Type17Status only entries, so a list filled in for the other
// layout is ignored.
struct AreaFixture {
    std::uint16_t type;
    std::vector<std::uint16_t> numbers;  // type 3
    std::vector<std::string> entries;    // type 17: 16-byte directory entries "BASE    EXT"
};

struct StatusFixture {
    std::uint8_t flags = 0x05;
    std::uint16_t version = 8279;
    std::vector<AreaFixture> areas;
    std::uint16_t internalFree = 0;
    std::uint16_t cardFree = 0;
    std::uint16_t settings = 0;
    std::uint16_t counter = 0;
    std::uint8_t lockout = 0;
    std::uint8_t shutoff = 0;
    bool terminator = true;  // write the terminator word after fewer than two areas
};

// Appends the fields to a zeroed 256-byte block as 16-bit words, low byte first: version 8279
// (0x2057) becomes 57 20. With no areas the reply is 272 bytes long.
inline std::vector<std::uint8_t> Type3Status(const StatusFixture& s) {
    std::vector<std::uint8_t> r(256, 0);
    r[0] = 3;
    r[2] = s.flags;
    auto word = [&](std::uint16_t w) {
        r.push_back(static_cast<std::uint8_t>(w));
        r.push_back(static_cast<std::uint8_t>(w >> 8));
    };
    word(s.version);
    for (const auto& a : s.areas) {
        word(a.type);
        // The count comes from the list itself, so it cannot disagree with the numbers that
        // follow.
        word(static_cast<std::uint16_t>(a.numbers.size()));
        for (auto n : a.numbers) word(n);
    }
    word(0);  // terminator (skipped unread after two areas)
    word(s.internalFree);
    word(s.cardFree);
    word(s.settings);
    word(s.counter);
    word(s.lockout);
    word(s.shutoff);
    return r;
}

// Same field order as Type3Status, but words go high byte first, so version 8279 becomes 20 57.
inline std::vector<std::uint8_t> Type17Status(const StatusFixture& s) {
    std::vector<std::uint8_t> r(256, 0);
    r[0] = 17;
    r[2] = s.flags;
    auto be = [&](std::uint16_t w) {
        r.push_back(static_cast<std::uint8_t>(w >> 8));
        r.push_back(static_cast<std::uint8_t>(w));
    };
    be(s.version);
    for (const auto& a : s.areas) {
        be(a.type);
        be(static_cast<std::uint16_t>(a.entries.size()));
        for (const auto& e : a.entries) {
            std::string entry = e;
            // Pads or cuts to exactly 16 bytes; any other length would shift every field after it.
            entry.resize(16, '\0');
            r.insert(r.end(), entry.begin(), entry.end());
        }
    }
    be(0);
    be(s.internalFree);
    be(s.cardFree);
    be(s.settings);
    be(s.counter);
    // These two are single bytes here and words in Type3Status, so a reply without areas is 270
    // bytes, not 272.
    r.push_back(s.lockout);
    r.push_back(s.shutoff);
    return r;
}
