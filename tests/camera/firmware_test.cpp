/*
 * Tests firmware packs from the file up to the camera: loading and checking the two pack layouts,
 * then UpdateFirmware, ReadFirmware and DeleteFirmwareFile on a simulated camera. The fixtures
 * build the bytes, with one property spoiled for a failing case, and TempFolder writes them out
 * because loading goes by path. FirmwarePack::Load answers 0 or a negative code, whereas
 * UpdateFirmware has its own numbering in which -1 and -2 are the good outcomes, so the two must
 * not be mixed up. The model keeps stored and running firmware apart, which is how a flash write
 * is told from an SRAM boot.
 */
#include "camera/firmware_pack.h"
#include "pack_fixtures.h"
#include "sim_rig.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The camera's stored firmware, and a pack image that differs from it.
const std::vector<std::uint8_t> kCameraImage = FooterPack{}.Build(PatternImage(1));
const std::vector<std::uint8_t> kNewImage = FooterPack{}.Build(PatternImage(2));

// The defaults suit a plain FooterPack, which passes the checks for device 0x35 and revision 5.
// The running image equals the stored one at the start, so a later difference must come from the
// update.
void LoadCamera(SimRig& rig, std::uint8_t revision = 5, std::uint16_t version = 8279) {
    rig.State([&](sim::ModelState& s) {
        s.storedFirmware = kCameraImage;
        s.runningFirmware = kCameraImage;
        s.revision = revision;
        s.versionCode = version;
        s.deviceId = 0x35;
        s.restartDelayMs = 1000;
    });
}

int Writes(SimRig& rig) {
    return rig.State([](sim::ModelState& s) { return s.firmwareWrites; });
}

}  // namespace

TEST(PackFileName, LowerCaseHexOfDeviceIdAndRevision) {
    EXPECT_EQ(PackFileName(0x35, 5), "t3505-fw.pack");
    EXPECT_EQ(PackFileName(0x1ab, 0x7f), "t1ab7f-fw.pack");
    // The device id is cut to its low 16 bits, so -1 gives ffff and -2 gives fffe. It is not
    // padded to four digits, as 0x35 and 0x1ab show, while the revision takes two, as in 05.
    EXPECT_EQ(PackFileName(-1, 2), "tffff02-fw.pack");
    EXPECT_EQ(PackFileName(-2, 2), "tfffe02-fw.pack");
}

TEST(FirmwareStatusText, ExactTextsIncludingTheirSpelling) {
    // -1 and -2 are the good outcomes and carry no error prefix. The texts are compared letter by
    // letter, so correcting a spelling on one side alone breaks this test.
    EXPECT_STREQ(FirmwareStatusText(-1), "Camera updated sucessfully");
    EXPECT_STREQ(FirmwareStatusText(-2), "Camera already contains the specified firmware");
    EXPECT_STREQ(FirmwareStatusText(0), "Error: File not found");
    EXPECT_STREQ(FirmwareStatusText(5),
                 "Error: The camera's VID is different than that specified in the firmware pack "
                 "file");
    EXPECT_STREQ(FirmwareStatusText(7),
                 "Error: The camera's ASIC is different than that specified in the firmware pack "
                 "file");
    EXPECT_STREQ(FirmwareStatusText(12), "ERROR: The firmware versions do not match correctly");
    EXPECT_STREQ(FirmwareStatusText(13), "ERROR: File name specifed is not valid");
    // UpdateFirmware returns 2 for a bad pack format, yet 2 has no text of its own and gets the
    // common one.
    for (int other : {2, 4, 18, -5, 1000}) {
        EXPECT_STREQ(FirmwareStatusText(other), "ERROR: Undefined error has occured") << other;
    }
}

TEST(FirmwarePackLoad, ResultsOfBothLayoutsAndTheirSizes) {
    TempFolder dir;
    FooterPack badFormat;
    badFormat.format = 2;
    FooterPack badSignature;
    badSignature.signature = "NRVX";
    FooterPack badSum;
    badSum.checksumDelta = 1;
    auto changed = FooterPack{}.Build(PatternImage(3));
    // One bit flipped after the pack was built, so the checksum in the file no longer fits the
    // image.
    changed[100] ^= 1;
    // A footer pack is exactly 32768 bytes, and the two sides fail differently: one byte over
    // gives -4, one byte under -6.
    auto tooLong = FooterPack{}.Build(PatternImage(3));
    tooLong.push_back(0);
    auto tooShort = FooterPack{}.Build(PatternImage(3));
    tooShort.pop_back();
    // The header adds 10 bytes to the image, so a full 32768 gives 32778 and an image of 1024
    // gives 1034. The extra byte goes in at position 20, behind the header, so the header's own
    // fields stay as they were.
    const auto header32778 = HeaderPack(WithLayoutWord(PatternImage(4)), 0x35);
    auto header32779 = header32778;
    header32779.insert(header32779.begin() + 20, 0);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int expected;
    } cases[] = {
        {"footer", FooterPack{}.Build(PatternImage(3)), 0},
        {"footer format", badFormat.Build(PatternImage(3)), -8},
        {"footer signature", badSignature.Build(PatternImage(3)), -9},
        {"footer checksum", badSum.Build(PatternImage(3)), -10},
        {"footer changed byte", changed, -10},
        {"footer 32769", tooLong, -4},
        {"footer 32767", tooShort, -6},
        {"header 32778", header32778, 0},
        {"header 1034", HeaderPack(WithLayoutWord(PatternImage(5, 1024)), 0x35), 0},
        {"header 32779", header32779, -6},
        {"header checksum", HeaderPack(WithLayoutWord(PatternImage(5, 1024)), 0x35, 1), -10},
        {"eleven bytes", std::vector<std::uint8_t>(11, 0), -6},
        {"empty", {}, -6},
    };
    for (const auto& c : cases) {
        FirmwarePack pack;
        EXPECT_EQ(pack.Load(dir.Write("p.pack", c.bytes)), c.expected) << c.name;
    }
    FirmwarePack pack;
    // A file that is not there has its own code, -7, apart from the -6 of an empty one.
    EXPECT_EQ(pack.Load(dir.Path() + "/missing.pack"), -7);
}

TEST(FirmwarePackLoad, HeaderLayoutFieldsAndZeroPaddedImage) {
    TempFolder dir;
    const auto image = WithLayoutWord(PatternImage(5, 1024));
    FirmwarePack pack;
    ASSERT_EQ(pack.Load(dir.Write("h.pack", HeaderPack(image, 0x1234))), 0);
    EXPECT_EQ(pack.VendorId(), PACK_VENDOR_ID);
    EXPECT_EQ(pack.DeviceId(), 0x1234);
    EXPECT_EQ(pack.Version(), 0x0203);
    EXPECT_EQ(pack.ChipRevision(), 2);
    EXPECT_EQ(pack.Format(), 1);
    EXPECT_EQ(pack.FlagByte(), 1);
    EXPECT_EQ(pack.Field16(), 12);
    EXPECT_EQ(pack.Signature(), 0u);
    // Filled with 0xEE so that untouched bytes would show: behind the 1024-byte image CopyImage
    // must write zeros up to 0x8000.
    std::vector<std::uint8_t> copy(0x8000, 0xEE);
    ASSERT_TRUE(pack.CopyImage(copy.data(), copy.size()));
    // The last two image bytes carry the checksum.
    EXPECT_TRUE(std::equal(image.begin(), image.end() - 2, copy.begin()));
    EXPECT_TRUE(std::all_of(copy.begin() + 1024, copy.end(), [](auto b) { return b == 0; }));
    // A buffer one byte short of 0x8000 is refused even though this image has only 1024 bytes,
    // since the copy includes the zeros behind it.
    EXPECT_FALSE(pack.CopyImage(copy.data(), copy.size() - 1));
}

TEST(FirmwarePackLoad, HeaderLengthPlacingTheChecksumOutsideTheFileIsInvalidSize) {
    TempFolder dir;
    auto file = HeaderPack(WithLayoutWord(PatternImage(5, 1024)), 0x35);
    // The covered length sits at offset 6, lowest byte first, and the two checksum bytes follow
    // the covered part. For a 1024-byte image 1022 is the most that fits: 1023 would put the
    // second checksum byte one past the end, 1024 both of them. The last value lies close to the
    // 32-bit limit, where careless adding of offsets could wrap round.
    for (std::uint32_t covered : {1023u, 1024u, 0xFFFFFFF0u}) {
        for (int i = 0; i < 4; ++i) file[6 + i] = static_cast<std::uint8_t>(covered >> (8 * i));
        FirmwarePack pack;
        EXPECT_EQ(pack.Load(dir.Write("h.pack", file)), -6) << covered;
    }
}

TEST(FirmwarePackLoad, FooterFields) {
    TempFolder dir;
    FooterPack f;
    f.chipRevision = 6;
    f.deviceId = 0x4142;
    f.version = 0x0506;
    FirmwarePack pack;
    ASSERT_EQ(pack.Load(dir.Write("f.pack", f.Build(PatternImage(9)))), 0);
    EXPECT_EQ(pack.ChipRevision(), 6);
    EXPECT_EQ(pack.DeviceId(), 0x4142);
    EXPECT_EQ(pack.VendorId(), PACK_VENDOR_ID);
    EXPECT_EQ(pack.Version(), 0x0506);
    EXPECT_EQ(pack.Format(), 3);
    // The footer's four characters are read as one number, so N, 0x4E, ends up in the lowest byte
    // and T, 0x54, in the highest.
    EXPECT_EQ(pack.Signature(), 0x5456524Eu);  // "NRVT", first byte lowest
}

TEST(UpdateFirmware, EveryOutcomeAgainstTheSimulatedCamera) {
    TempFolder dir;
    FooterPack otherDevice;
    otherDevice.deviceId = 0x36;
    FooterPack otherVendor;
    otherVendor.vendorId = 0x1111;
    FooterPack otherRevision;
    otherRevision.chipRevision = 6;
    FooterPack badSum;
    badSum.checksumDelta = 3;
    FooterPack badFormat;
    badFormat.format = 1;
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;  // empty: no file
        // A bit mask. 2 takes the file as a pack and checks it, and without it the bytes go out
        // raw; 8 starts the image from SRAM and leaves flash alone; 16 compares and writes
        // nothing. So 18 is 16 + 2 and 10 is 8 + 2.
        int options;
        std::uint16_t version;
        // A failure after 0x31, the device id query, gives 6, the same answer as a pack for
        // another device. After 0x30 the read-back fails with 9, and after 0x26 the write with 10.
        int failAfter;  // command whose following transfer fails, or -1
        // With 18 a difference is reported as 12, while 2 writes the new image and reports -1. An
        // image equal to the stored one gives -2 either way and is not written again.
        int expected;
        bool written;
    } cases[] = {
        {"same image", kCameraImage, 18, 8279, -1, -2, false},
        {"same image write", kCameraImage, 2, 8279, -1, -2, false},
        {"differs, compare only", kNewImage, 18, 8279, -1, 12, false},
        {"differs, write", kNewImage, 2, 8279, -1, -1, true},
        {"raw image", PatternImage(2), 0, 8279, -1, -1, true},
        {"sram boot", kNewImage, 10, 8279, -1, -1, true},
        {"sram boot too old", kNewImage, 10, 8276, -1, 11, false},
        {"no file", {}, 18, 8279, -1, 0, false},
        {"no raw file", {}, 0, 8279, -1, 0, false},
        {"wrong size", std::vector<std::uint8_t>(32767, 1), 18, 8279, -1, 3, false},
        {"vendor", otherVendor.Build(PatternImage(2)), 18, 8279, -1, 5, false},
        {"device", otherDevice.Build(PatternImage(2)), 18, 8279, -1, 6, false},
        {"revision", otherRevision.Build(PatternImage(2)), 18, 8279, -1, 7, false},
        {"checksum", badSum.Build(PatternImage(2)), 18, 8279, -1, 8, false},
        {"format", badFormat.Build(PatternImage(2)), 18, 8279, -1, 2, false},
        {"read fails", kNewImage, 18, 8279, 0x30, 9, false},
        {"device id fails", kNewImage, 18, 8279, 0x31, 6, false},
        {"write fails", kNewImage, 2, 8279, 0x26, 10, false},
    };
    for (const auto& c : cases) {
        // A new camera for each case, since a successful write would make the next comparison come
        // out equal.
        SimRig rig;
        LoadCamera(rig, 5, c.version);
        rig.State([&](sim::ModelState& s) { s.faults.failAfterCommand = c.failAfter; });
        const std::string path =
            c.file.empty() ? dir.Path() + "/none.pack" : dir.Write("t.pack", c.file);
        EXPECT_EQ(rig.camera->UpdateFirmware(path, c.options), c.expected) << c.name;
        // Checked apart from the result, so that an error returned after a write had already gone
        // through would not pass.
        EXPECT_EQ(Writes(rig) > 0, c.written) << c.name;
    }
}

TEST(UpdateFirmware, WrittenImageRunsAfterTheRestartAndSramBootLeavesFlashAlone) {
    TempFolder dir;
    const std::string path = dir.Write("t.pack", kNewImage);
    {
        SimRig rig;
        LoadCamera(rig);
        ASSERT_EQ(rig.camera->UpdateFirmware(path, 2), -1);
        // The camera left the bus during the wait (at most 20 x 100 ms).
        EXPECT_FALSE(rig.camera->IsPresent());
        EXPECT_LE(rig.now, 2000);
        // One restart delay later the camera is due back, now running the new image.
        rig.now += 1000;
        EXPECT_TRUE(rig.camera->IsPresent());
        rig.State([&](sim::ModelState& s) {
            EXPECT_EQ(s.storedFirmware, kNewImage);
            EXPECT_EQ(s.runningFirmware, kNewImage);
            EXPECT_FALSE(s.bootLoader);
        });
        // The stored image now equals the pack, so the comparison that gives 12 before an update
        // gives -2.
        EXPECT_EQ(rig.camera->UpdateFirmware(path, 18), -2);
    }
    {
        SimRig rig;
        LoadCamera(rig);
        // Needs a new rig, because the first camera already stores the new image. Afterwards the
        // stored and the running firmware differ, which a flash write does not leave behind.
        ASSERT_EQ(rig.camera->UpdateFirmware(path, 10), -1);
        rig.State([&](sim::ModelState& s) {
            EXPECT_EQ(s.storedFirmware, kCameraImage);
            EXPECT_EQ(s.runningFirmware, kNewImage);
            // No read-back before an SRAM boot.
            for (const auto& block : s.commands) EXPECT_NE(block[0], 0x30);
            EXPECT_EQ(s.commands.back()[0], 0x26);
            // SRAM boot uses the same command as the flash write; byte 2, the second parameter, is
            // 1 to ask for it.
            EXPECT_EQ(s.commands.back()[2], 1);
        });
    }
}

TEST(UpdateFirmware, DeviceMismatchIsFoundBeforeAnyImageIsRead) {
    TempFolder dir;
    FooterPack otherDevice;
    // The device query comes before the read-back, so a pack for another camera is turned down
    // without fetching the 0x8000-byte image.
    otherDevice.deviceId = 0x99;
    SimRig rig;
    LoadCamera(rig);
    EXPECT_EQ(
        rig.camera->UpdateFirmware(dir.Write("t.pack", otherDevice.Build(PatternImage(2))), 18), 6);
    rig.State([](sim::ModelState& s) {
        for (const auto& block : s.commands) EXPECT_NE(block[0], 0x30);
    });
}

TEST(UpdateFirmware, ShortRawImageIsWrittenWithZerosBehind) {
    TempFolder dir;
    SimRig rig;
    LoadCamera(rig);
    // Option 0 accepts a file shorter than the full 0x8000 bytes. The rest must be zeroed, or
    // whatever the transfer buffer held before could end up in flash.
    const auto raw = PatternImage(8, 1000);
    ASSERT_EQ(rig.camera->UpdateFirmware(dir.Write("f.rom", raw), 0), -1);
    rig.State([&](sim::ModelState& s) {
        ASSERT_EQ(s.storedFirmware.size(), 0x8000u);
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), s.storedFirmware.begin()));
        EXPECT_TRUE(std::all_of(s.storedFirmware.begin() + 1000, s.storedFirmware.end(),
                                [](auto b) { return b == 0; }));
    });
}

TEST(UpdateFirmware, HeaderPackPassesItsRevisionCheckOnlyOnRevisionTwo) {
    TempFolder dir;
    const std::string path = dir.Write("h.pack", HeaderPack(WithLayoutWord(PatternImage(4)), 0x35));
    // A header pack reports chip revision 2. On a revision 2 camera it passes that check and
    // reaches the comparison, which finds a different image and gives 12; on revision 5 it stops
    // earlier with 7.
    for (auto [revision, expected] : {std::pair{2, 12}, std::pair{5, 7}}) {
        SimRig rig;
        LoadCamera(rig, static_cast<std::uint8_t>(revision));
        EXPECT_EQ(rig.camera->UpdateFirmware(path, 18), expected) << revision;
    }
}

TEST(ReadFirmware, CopiesFromOffset256AndIsGuarded) {
    SimRig rig;
    LoadCamera(rig);
    // The guard works from the last status the camera object has read, so the status must be read
    // again after the model's flags are changed directly.
    ASSERT_TRUE(rig.camera->RefreshStatus());
    std::vector<std::uint8_t> out(0x8000);
    ASSERT_TRUE(rig.camera->ReadFirmware(out.data(), 0x8000, 0x30));
    EXPECT_EQ(out, kCameraImage);
    rig.State([](sim::ModelState& s) {
        s.bootLoader = true;
        // Revision 5 has bit 1 clear, so in the boot loader the guarded commands are locked.
        s.revision = 5;
    });
    ASSERT_TRUE(rig.camera->RefreshStatus());
    // Counted after the status read, which sends a command of its own. An unchanged count shows
    // that both calls gave up before sending anything.
    const auto sent = rig.CommandCount();
    EXPECT_FALSE(rig.camera->ReadFirmware(out.data(), 0x8000, 0x30));
    EXPECT_FALSE(rig.camera->DeleteFirmwareFile());
    EXPECT_EQ(rig.CommandCount(), sent);
}

TEST(DeleteFirmwareFile, SendsDeleteOfFirmwareBinOnTheInternalMemory) {
    SimRig rig;
    ASSERT_TRUE(rig.camera->DeleteFirmwareFile());
    rig.State([](sim::ModelState& s) {
        const auto& b = s.commands.back();
        EXPECT_EQ(b[0], 0x22);
        EXPECT_EQ(b[1], 1);
        // The name starts at byte 3, behind the code and the two parameters. Its 12 characters end
        // at byte 14, so byte 15, the last of the 13 name bytes, stays zero.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[3]), 12), "FIRMWARE.BIN");
        EXPECT_EQ(b[15], 0);
        EXPECT_FALSE(s.firmwareFilePresent);
    });
}
