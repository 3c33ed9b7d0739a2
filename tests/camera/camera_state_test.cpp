/*
 * Checks how a raw status reply becomes a CameraState and what the state's rule methods conclude
 * from it. The tests fill a StatusFixture, let Type3Status or Type17Status lay it out as bytes,
 * and pass these through Decode, which puts them at the start of a full-size buffer. Both layouts
 * share the limits on version, picture count and length, so several tests loop over the two
 * builders. The rule test further down skips the decoding and sets modeFlags and versionCode
 * directly, and the battery test needs no state at all.
 */
#include "camera/camera_state.h"
#include "status_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

// The decode always sees the whole reply buffer; the fixture sits at its start.
bool Decode(CameraState& s, const std::vector<std::uint8_t>& head) {
    // 0x1F8000 bytes are 63 blocks of 0x8000, the largest reply the channel tests let through. The
    // zeros behind the fixture count as part of the reply, so a test that needs a short buffer
    // must call DecodeStatus itself.
    std::vector<std::uint8_t> buffer(0x1F8000, 0);
    std::copy(head.begin(), head.end(), buffer.begin());
    return s.DecodeStatus(buffer.data(), buffer.size());
}

}  // namespace

TEST(DecodeStatus, Type3SortsNumbersAndHandsOutFreeCountsBySorageType) {
    StatusFixture f;
    f.flags = 0x05;
    f.version = 8279;
    // Two orders are tested at once. Areas stay as sent, type 100 before type 1, while the numbers
    // inside an area come out ascending: 7, 2, 5 is read back as 2, 5, 7. The free counts follow
    // the storage type and not the position, so type 100 gets cardFree 222 although it comes
    // first.
    f.areas = {{100, {9, 1}, {}}, {1, {7, 2, 5}, {}}};
    f.internalFree = 11;
    f.cardFree = 222;
    f.settings = 0x3;  // beep on, bits 1-2 = 01: VGA
    f.counter = 4321;
    f.lockout = 24;
    f.shutoff = 40;
    CameraState s;
    ASSERT_TRUE(Decode(s, Type3Status(f)));
    EXPECT_EQ(s.modeFlags, 0x05);
    EXPECT_EQ(s.versionCode, 8279);
    ASSERT_EQ(s.areaCount, 2);
    EXPECT_EQ(s.areas[0].storageType, 100);
    EXPECT_EQ(s.areas[0].freeCount, 222);
    EXPECT_EQ(s.areas[1].storageType, 1);
    EXPECT_EQ(s.areas[1].freeCount, 11);
    ASSERT_EQ(s.areas[1].imageCount, 3);
    EXPECT_EQ(s.areas[1].imageNumbers[0], 2);
    EXPECT_EQ(s.areas[1].imageNumbers[1], 5);
    EXPECT_EQ(s.areas[1].imageNumbers[2], 7);
    EXPECT_EQ(s.beep, 1);
    EXPECT_EQ(s.resolution, 1);
    EXPECT_EQ(s.fileCounter, 4321);
    EXPECT_EQ(s.lowLightLockout, 24);
    EXPECT_EQ(s.autoShutoff, 40);
}

TEST(DecodeStatus, SettingsBitsOtherThan01InBits1And2MeanQvga) {
    // Bits 1 and 2 read 00 for 0x0 and 0x1, 10 for 0x4 and 11 for 0x6. Looking at bit 1 alone
    // would take 0x6 for VGA, so both bits have to be compared.
    for (std::uint16_t settings : {0x0, 0x4, 0x6, 0x1}) {
        StatusFixture f;
        f.settings = settings;
        CameraState s;
        ASSERT_TRUE(Decode(s, Type3Status(f)));
        EXPECT_EQ(s.resolution, 0) << settings;
        EXPECT_EQ(s.beep, settings & 1);
    }
}

TEST(DecodeStatus, LateSettingsOnlyAboveVersion8278) {
    for (auto [fixture, version, expected] :
         {std::tuple{&Type3Status, 8278, 0}, std::tuple{&Type3Status, 8279, 24},
          std::tuple{&Type17Status, 8278, 0}, std::tuple{&Type17Status, 8279, 24}}) {
        StatusFixture f;
        f.version = static_cast<std::uint16_t>(version);
        f.areas = {{1, {1}, {"IMG0001 RAW"}}};
        f.lockout = 24;
        f.shutoff = 24;
        CameraState s;
        // A value left from before shows that a decode at 8278 writes 0 instead of leaving the
        // field alone.
        s.lowLightLockout = 99;
        ASSERT_TRUE(Decode(s, fixture(f)));
        EXPECT_EQ(s.lowLightLockout, expected) << version;
        EXPECT_EQ(s.autoShutoff, expected) << version;
    }
}

TEST(DecodeStatus, AreaAnnouncing1024PicturesIsRejectedInBothLayouts) {
    StatusFixture f;
    // Numbers and entries both hold 1024 items because one fixture feeds both layouts: type 3
    // carries the numbers, type 17 the entries.
    f.areas = {
        {1, std::vector<std::uint16_t>(1024, 3), std::vector<std::string>(1024, "IMG0001 RAW")}};
    for (auto fixture : {Type3Status, Type17Status}) {
        CameraState s;
        EXPECT_FALSE(Decode(s, fixture(f)));
        EXPECT_EQ(s.areas[0].imageCount, 0);
        EXPECT_EQ(s.areaCount, 0);
    }
    // 1023 is the most an area may hold.
    f.areas[0].numbers.resize(1023);
    f.areas[0].entries.resize(1023);
    for (auto fixture : {Type3Status, Type17Status}) {
        CameraState s;
        EXPECT_TRUE(Decode(s, fixture(f)));
        EXPECT_EQ(s.areas[0].imageCount, 1023);
    }
}

TEST(DecodeStatus, Type17BuildsNamesFromDirectoryEntriesAndKeepsThemAsSent) {
    StatusFixture f;
    f.flags = 0x86;
    f.version = 0x2060;
    // An entry is eight name characters padded with spaces, then three for the extension. The
    // padding goes and a dot is put between the parts, and a blank extension still leaves the dot,
    // as in "NOEXT.".
    f.areas = {{1, {}, {"ABC     JPG", "IMG0042 RAW", "NOEXT      "}}, {100, {}, {"../../evTXT"}}};
    f.internalFree = 0x0102;
    f.cardFree = 0x0304;
    f.settings = 0x0003;  // second byte holds the bits
    f.counter = 0x0A0B;
    CameraState s;
    ASSERT_TRUE(Decode(s, Type17Status(f)));
    EXPECT_EQ(s.versionCode, 0x2060);
    ASSERT_EQ(s.areaCount, 2);
    EXPECT_STREQ(s.areas[0].imageNames[0], "ABC.JPG");
    EXPECT_STREQ(s.areas[0].imageNames[1], "IMG0042.RAW");
    EXPECT_STREQ(s.areas[0].imageNames[2], "NOEXT.");
    // Type 17 sends directory entries and no numbers, so the number array stays 0 here.
    EXPECT_EQ(s.areas[0].imageNumbers[1], 0);
    EXPECT_STREQ(s.areas[1].imageNames[0], "../../ev.TXT");
    EXPECT_EQ(s.areas[0].freeCount, 0x0102);
    EXPECT_EQ(s.areas[1].freeCount, 0x0304);
    EXPECT_EQ(s.beep, 1);
    EXPECT_EQ(s.resolution, 1);
    EXPECT_EQ(s.fileCounter, 0x0A0B);
}

TEST(DecodeStatus, OtherReplyTypesOnlyTakeTheFlags) {
    StatusFixture f;
    f.areas = {{1, {1, 2}, {}}};
    CameraState s;
    // A good decode comes first so that the areas hold something the refused reply could
    // overwrite.
    ASSERT_TRUE(Decode(s, Type3Status(f)));
    std::vector<std::uint8_t> other = Type3Status(f);
    // Byte 0 is the reply type and byte 2 the mode flags, which are taken over even though the
    // decode then returns false.
    other[0] = 4;
    other[2] = 0x85;
    EXPECT_FALSE(Decode(s, other));
    EXPECT_EQ(s.modeFlags, 0x85);
    EXPECT_EQ(s.areaCount, 1);
    EXPECT_EQ(s.areas[0].imageCount, 2);
}

TEST(DecodeStatus, FieldsRunningPastTheLengthAreRejectedNotRead) {
    StatusFixture f;
    f.areas = {{1, {1, 2, 3}, {"A       RAW", "B       RAW", "C       RAW"}}};
    for (auto fixture : {Type3Status, Type17Status}) {
        const auto reply = fixture(f);
        // Every cut short of the full reply fails; the decode reads only `length` bytes.
        for (std::size_t cut = 0; cut < reply.size() - 2; ++cut) {
            // A vector of exactly cut bytes, unlike the padded buffer in Decode, lets a memory
            // checker catch a read past the length.
            std::vector<std::uint8_t> exact(reply.begin(), reply.begin() + cut);
            CameraState s;
            EXPECT_FALSE(s.DecodeStatus(exact.data(), exact.size())) << cut;
        }
        CameraState s;
        EXPECT_TRUE(s.DecodeStatus(reply.data(), reply.size()));
    }
}

TEST(CameraStateRules, RevisionLockAndSupportFollowFlagsAndVersion) {
    // Bit 7 marks the boot loader and the lower seven bits give the revision, with 0 and 0x7F both
    // read as 2. The lock looks at bit 1 of that mapped revision: 0x80 has the bit clear, yet at
    // version 8000 it is not locked because it counts as revision 2.
    const struct {
        std::uint8_t flags;
        std::uint16_t version;
        int revision;
        bool locked;
        bool supported;
        bool loader;
    } cases[] = {
        {0x85, 8000, 5, true, true, true},   // boot loader, bit 1 clear
        {0x86, 8288, 6, false, true, true},  // bit 1 set: allowed up to 8288
        {0x86, 8289, 6, true, true, true},   // newer loader: locked
        {0xFF, 8288, 2, false, true, true},  // all ones counts as revision 2
        {0xFF, 8289, 2, true, true, true},
        {0x80, 8000, 2, false, true, true},   // low bits 0 count as revision 2
        {0x05, 9999, 5, false, true, false},  // normal mode never locks
        {0x01, 8000, 1, false, false, false},
        {0x02, 8000, 2, false, true, false},
        {0x08, 8000, 8, false, false, false},
    };
    for (const auto& c : cases) {
        CameraState s;
        s.modeFlags = c.flags;
        s.versionCode = c.version;
        EXPECT_EQ(s.Revision(), c.revision) << int(c.flags);
        EXPECT_EQ(s.CommandLocked(), c.locked) << int(c.flags) << " " << c.version;
        EXPECT_EQ(s.IsSupportedRevision(), c.supported) << int(c.flags);
        EXPECT_EQ(s.IsInBootLoader(), c.loader) << int(c.flags);
    }
}

// Codes 1 to 3 and 4 to 6 run through the same levels 0, 33 and 66 and differ in the text. Codes
// past 7 and negative ones must fall back to Unknown and level 0.
TEST(Battery, CodesMapToTextAndLevel) {
    const struct {
        int code;
        const char* text;
        int level;
    } cases[] = {
        {0, "Charging...", 0},   {1, "Charging...", 0},       {2, "Charging...", 33},
        {3, "Charging...", 66},  {4, "Not Charging", 0},      {5, "Not Charging", 33},
        {6, "Not Charging", 66}, {7, "Charge Complete", 100}, {8, "Unknown", 0},
        {0xFF, "Unknown", 0},    {-1, "Unknown", 0},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(BatteryText(c.code), c.text) << c.code;
        EXPECT_EQ(BatteryLevel(c.code), c.level) << c.code;
    }
}
