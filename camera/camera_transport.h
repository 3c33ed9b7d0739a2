// The camera's transport: one read, one write or one control request at a time,
// and the two framing operations every camera command is built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Bytes received so far and bytes expected in all, while a multi-block reply
// arrives. Its result is ignored; it runs on the thread that reads the reply.
using ProgressCallback = std::function<void(std::int32_t received, std::int32_t expected)>;

// Replies are read in blocks of this size; the reply buffer holds 63 of them.
inline constexpr std::uint32_t REPLY_BLOCK_SIZE = 0x8000;
inline constexpr std::uint32_t REPLY_MAX_BLOCKS = 63;
inline constexpr std::uint32_t REPLY_BUFFER_SIZE = REPLY_BLOCK_SIZE * REPLY_MAX_BLOCKS;

// Transfer directions.
inline constexpr std::uint8_t TRANSFER_READ = 0;
inline constexpr std::uint8_t TRANSFER_WRITE = 1;

// Transport results besides 0 (success) and the system's positive error codes.
inline constexpr int TRANSPORT_NOT_SUPPORTED = -2;
inline constexpr int TRANSPORT_OPEN_FAILED = -3;
inline constexpr int TRANSPORT_TOO_MANY_BYTES = -4;
inline constexpr int TRANSPORT_TOO_FEW_BYTES = -5;
// ReadReply's own result for a reply whose announced size the buffer cannot hold.
inline constexpr int REPLY_TOO_LARGE = -6;

// Number of 0x8000-byte blocks a reply of this type occupies. `compressedLength`
// is the signed 32-bit value at reply offset 8 and matters only for type 255;
// for a type-255 length that is negative or needs more than 63 blocks the
// result is 0 (no valid reply of that size exists).
std::uint32_t ReplyBlockCount(std::uint8_t replyType, std::int32_t compressedLength);

// Abstract path to the camera. Slot order and default bodies are fixed: the
// defaults report "not supported" (-2).
class CameraTransport {
  public:
    virtual ~CameraTransport();

    // Moves exactly `length` bytes. direction 0 reads from the camera's bulk IN
    // pipe, anything else writes to its bulk OUT pipe. Results: 0 exact count,
    // -3 pipe not openable, -4 more bytes moved, -5 fewer, else a system error
    // code. When the pipe opened, `count_out` (if given) gets the bytes moved.
    virtual int Transfer(void* buffer, std::uint32_t length, std::uint8_t direction,
                         std::uint32_t* count_out) = 0;
    // True when the camera can be found and opened now.
    virtual bool IsPresent() = 0;
    virtual int GetDevicePath(char* text_out, std::size_t size);
    virtual int GetConfigDescriptor(std::uint8_t* out);  // 9 bytes
    virtual int GetDeviceDescriptor(std::uint8_t* out);  // 18 bytes
    virtual int GetEndpointStatus(int endpoint);
    virtual int ResetReadPipe();
    virtual int GetDriverVersion(char* text_out, std::size_t size);
    virtual int SetDownloadActive(std::uint8_t flag);

    // A write of `length` bytes (command blocks, firmware images).
    int WriteData(const void* data, std::uint32_t length);

    // Reads one whole reply into `buffer`, which holds REPLY_BUFFER_SIZE bytes:
    // the first block, then as many more as its type calls for. Returns 0, the
    // first non-zero Transfer result, or REPLY_TOO_LARGE when a type-255 reply
    // announces a length the buffer cannot hold (only its first block is read).
    int ReadReply(std::uint8_t* buffer, const ProgressCallback& progress);

  protected:
    CameraTransport() = default;
    CameraTransport(const CameraTransport&) = default;
    CameraTransport& operator=(const CameraTransport&) = default;
};
