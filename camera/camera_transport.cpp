/*
 * Builds whole-message writes and multi-block reads on the single virtual Transfer. ReadReply
 * fetches one block, takes the reply type and length from it, and lets ReplyBlockCount say how
 * many more to read. The optional queries answer "not supported" by default, so an implementation
 * has to supply only Transfer and IsPresent.
 */
#include "camera/camera_transport.h"

#include "camera/byte_order.h"

std::uint32_t ReplyBlockCount(std::uint8_t replyType, std::int32_t compressedLength) {
    switch (replyType) {
        case 1:
            return 10;
        case 2:
        case 6:
            return 3;
        case 9:
        case 16:
        case 17:
            return 2;
        case 255: {
            if (compressedLength < 0) return 0;
            // The shift divides by the block size and one is added, so 0x7FFF needs 1 block and
            // 0x8000 needs 2. The largest length accepted is 0x1F7FFF, which fills 63 blocks.
            const std::uint32_t blocks = (static_cast<std::uint32_t>(compressedLength) >> 15) + 1;
            return blocks <= REPLY_MAX_BLOCKS ? blocks : 0;
        }
        default:
            return 1;
    }
}

CameraTransport::~CameraTransport() = default;

namespace {
// Leaves an empty string behind, so a caller that ignores the result still has terminated text. A
// null buffer or size 0 is left untouched.
int EmptyText(char* text_out, std::size_t size) {
    if (text_out != nullptr && size > 0) text_out[0] = '\0';
    return TRANSPORT_NOT_SUPPORTED;
}
}  // namespace

int CameraTransport::GetDevicePath(char* text_out, std::size_t size) {
    return EmptyText(text_out, size);
}
int CameraTransport::GetConfigDescriptor(std::uint8_t*) {
    return TRANSPORT_NOT_SUPPORTED;
}
int CameraTransport::GetDeviceDescriptor(std::uint8_t*) {
    return TRANSPORT_NOT_SUPPORTED;
}
int CameraTransport::GetEndpointStatus(int) {
    return TRANSPORT_NOT_SUPPORTED;
}
int CameraTransport::ResetReadPipe() {
    return TRANSPORT_NOT_SUPPORTED;
}
int CameraTransport::GetDriverVersion(char* text_out, std::size_t size) {
    return EmptyText(text_out, size);
}
int CameraTransport::SetDownloadActive(std::uint8_t) {
    return TRANSPORT_NOT_SUPPORTED;
}

int CameraTransport::WriteData(const void* data, std::uint32_t length) {
    // Transfer takes one buffer for both directions; a write only reads from it.
    return Transfer(const_cast<void*>(data), length, TRANSFER_WRITE, nullptr);
}

int CameraTransport::ReadReply(std::uint8_t* buffer, const ProgressCallback& progress) {
    int rc = Transfer(buffer, REPLY_BLOCK_SIZE, TRANSFER_READ, nullptr);
    if (rc != 0) return rc;
    const auto length = static_cast<std::int32_t>(ReadLe32(buffer + 8));
    const std::uint32_t blocks = ReplyBlockCount(buffer[0], length);
    // Must come before the loop, as it keeps the writes below inside the 63-block buffer.
    if (blocks == 0) return REPLY_TOO_LARGE;
    const auto total = static_cast<std::int32_t>(blocks * REPLY_BLOCK_SIZE);
    // k counts from 1 and block 1 is already in, so block 2 lands at offset 0x8000. A one-block
    // reply therefore makes no progress call.
    for (std::uint32_t k = 2; k <= blocks; ++k) {
        rc =
            Transfer(buffer + (k - 1) * REPLY_BLOCK_SIZE, REPLY_BLOCK_SIZE, TRANSFER_READ, nullptr);
        if (rc != 0) return rc;
        if (progress) progress(static_cast<std::int32_t>(k * REPLY_BLOCK_SIZE), total);
    }
    return 0;
}
