/*
 * Pins down the bytes a Camera sends and how it collects a reply, against a FakeTransport that
 * logs writes and hands out queued reads. MakeRig builds a camera on such a transport and keeps a
 * raw pointer to it, so a test can queue results before the call and look at the log afterwards. A
 * reply is read in blocks of 0x8000 bytes, and the first block decides how many follow. The last
 * test calls the optional transport slots on the fake directly, with no camera.
 */
#include "camera/camera.h"
#include "fake_transport.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The camera owns the transport; the plain pointer is valid only as long as the camera lives.
struct Rig {
    FakeTransport* transport;
    std::unique_ptr<Camera> camera;
};

Rig MakeRig() {
    auto t = std::make_unique<FakeTransport>();
    // Taken before the move, which leaves t empty.
    FakeTransport* raw = t.get();
    return {raw, std::make_unique<Camera>("/nonexistent/correction.dat", std::move(t))};
}

std::vector<std::uint8_t> Block(std::vector<std::uint8_t> head) {
    head.resize(16, 0);
    return head;
}

}  // namespace

// Three bytes go to the code and the two parameters, so 13 of the 16 are left for the name. Eleven
// characters leave two zeros, 13 fill the block with no terminator, and the 14th, N, is dropped.
TEST(CommandBlock, NamesArePaddedCutAndUnterminatedAtThirteen) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> expected;
    } cases[] = {
        {nullptr, Block({0x12, 0, 0})},
        {"IMG0042.RAW", Block({0x11, 1, 0, 'I', 'M', 'G', '0', '0', '4', '2', '.', 'R', 'A', 'W'})},
        {"ABCDEFGHIJKLM",
         Block({0x11, 1, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M'})},
        {"ABCDEFGHIJKLMN",
         Block({0x11, 1, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M'})},
    };
    for (const auto& c : cases) {
        const std::uint8_t code = c.name == nullptr ? 0x12 : 0x11;
        const std::uint8_t p1 = c.name == nullptr ? 0 : 1;
        auto block = MakeCommandBlock(code, p1, 0, c.name);
        EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.end()), c.expected)
            << (c.name ? c.name : "(none)");
    }
}

TEST(CommandChannel, SendCommandWritesSixteenBytesAndKeepsOnlyTheLowByteOfParam2) {
    auto rig = MakeRig();
    const int value = 0x1234;
    EXPECT_TRUE(rig.camera->SendCommand(0x23, 0, static_cast<std::uint8_t>(value)));
    ASSERT_EQ(rig.transport->writes.size(), 1u);
    EXPECT_EQ(rig.transport->writes[0], Block({0x23, 0, 0x34}));
}

TEST(CommandChannel, SendCommandFailsOnAnyTransportError) {
    // 31 is in the list because a positive result counts as a failure too, not just a negative
    // one.
    for (int rc : {-3, -4, -5, 31}) {
        auto rig = MakeRig();
        rig.transport->writeResults.push_back(rc);
        EXPECT_FALSE(rig.camera->SendCommand(0x12)) << rc;
        EXPECT_EQ(rig.transport->writes.size(), 1u);  // no retry here
    }
}

TEST(CommandChannel, ReplyTypeDecidesTheBlockCount) {
    const struct {
        std::uint8_t type;
        // Type 255 needs length / 32768 + 1 blocks. A length of 32767 fits in one block, while
        // exactly 32768 asks for a second. The other types have a fixed count and ignore this
        // field.
        std::int32_t length;  // offset 8, for type 255
        std::uint32_t blocks;
    } cases[] = {
        {1, 0, 10},
        {2, 0, 3},
        {6, 0, 3},
        {9, 0, 2},
        {16, 0, 2},
        {17, 0, 2},
        {0, 0, 1},
        {3, 0, 1},
        {4, 0, 1},
        {18, 0, 1},
        {254, 0, 1},
        {255, 0, 1},
        {255, 32767, 1},
        {255, 32768, 2},
        {255, 65535, 2},
        {255, 65536, 3},
        {255, 62 * 32768 + 32767, 63},
    };
    for (const auto& c : cases) {
        auto rig = MakeRig();
        std::vector<std::uint8_t> head(12, 0);
        head[0] = c.type;
        for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<std::uint8_t>(c.length >> (8 * i));
        rig.transport->QueueReply(head, c.blocks);
        rig.transport->reads.push_back({{0xEE}, 0});  // must stay unread
        std::vector<std::pair<int, int>> calls;
        // Progress starts with the second block, so a one-block reply makes no call and n blocks
        // make n - 1. With three blocks the calls report 0x10000 and then 0x18000, both out of
        // 0x18000.
        EXPECT_EQ(rig.camera->ReadReply([&](int got, int all) { calls.emplace_back(got, all); }),
                  0);
        EXPECT_EQ(rig.transport->readLengths.size(), c.blocks) << int(c.type) << " " << c.length;
        for (auto len : rig.transport->readLengths) EXPECT_EQ(len, 0x8000u);
        ASSERT_EQ(calls.size(), c.blocks - 1);
        if (!calls.empty()) {
            EXPECT_EQ(calls.front(), std::make_pair(2 * 0x8000, int(c.blocks) * 0x8000));
            EXPECT_EQ(calls.back(), std::make_pair(int(c.blocks) * 0x8000, int(c.blocks) * 0x8000));
        }
    }
}

TEST(CommandChannel, OversizedOrNegativeType255LengthIsRejectedAfterTheFirstBlock) {
    // 63 * 32768 would need 64 blocks, one more than the 63 accepted in the test above.
    for (std::int32_t length : {63 * 32768, -1, std::numeric_limits<std::int32_t>::min()}) {
        auto rig = MakeRig();
        std::vector<std::uint8_t> head(12, 0);
        head[0] = 255;
        for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        rig.transport->QueueReply(head, 1);
        EXPECT_EQ(rig.camera->ReadReply(), REPLY_TOO_LARGE) << length;
        EXPECT_EQ(rig.transport->readLengths.size(), 1u);
    }
}

TEST(CommandChannel, FailedBlockStopsTheReadKeepsEarlierBlocksAndSkipsItsProgress) {
    auto rig = MakeRig();
    // Blocks land one behind the other, so the second starts at 0x8000 in the reply buffer. It
    // alone reports progress, since the first block makes no call and the third fails.
    rig.transport->reads.push_back({{1, 0xA1}, 0});
    rig.transport->reads.push_back({{0xB2}, 0});
    rig.transport->reads.push_back({{0xC3}, -5});
    int progressCalls = 0;
    EXPECT_EQ(rig.camera->ReadReply([&](int, int) { ++progressCalls; }), -5);
    EXPECT_EQ(progressCalls, 1);
    EXPECT_EQ(rig.transport->readLengths.size(), 3u);
    EXPECT_EQ(rig.camera->ReplyBuffer()[1], 0xA1);
    EXPECT_EQ(rig.camera->ReplyBuffer()[0x8000], 0xB2);
}

TEST(CommandChannel, FirstBlockFailureIsReturnedUnchanged) {
    auto rig = MakeRig();
    rig.transport->reads.push_back({{}, -3});
    EXPECT_EQ(rig.camera->ReadReply(), -3);
}

TEST(CameraTransportDefaults, OptionalSlotsReportNotSupportedAndEmptyText) {
    FakeTransport t;
    // Filled beforehand so that the empty text seen later must have been written by the call.
    char text[8] = "xxxxxxx";
    EXPECT_EQ(t.GetDevicePath(text, sizeof text), -2);
    EXPECT_STREQ(text, "");
    text[0] = 'x';
    // With length 0 there is no room even for the terminator, so the x just put back must survive.
    EXPECT_EQ(t.GetDriverVersion(text, 0), -2);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(t.GetDriverVersion(nullptr, 8), -2);
    EXPECT_EQ(t.GetDriverVersion(text, sizeof text), -2);
    EXPECT_STREQ(text, "");
    std::uint8_t d[18];
    EXPECT_EQ(t.GetConfigDescriptor(d), -2);
    EXPECT_EQ(t.GetDeviceDescriptor(d), -2);
    EXPECT_EQ(t.GetEndpointStatus(1), -2);
    EXPECT_EQ(t.ResetReadPipe(), -2);
    EXPECT_EQ(t.SetDownloadActive(1), -2);
}
