#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "imaging/raw_decoder.h"
#include "imaging/raw_frame.h"

// Size of the camera's reply buffer; an image reply never exceeds it.
inline constexpr std::size_t kReplyBufferSize = 0x1F8000;

// Where the ancillary exposure log goes when a picture header asks for it.
#ifdef _WIN32
inline constexpr const char* kAncillaryLogPath = "c:\\ancillary.txt";
#else
inline constexpr const char* kAncillaryLogPath = "ancillary.txt";
#endif

// Image reply flags (header byte 3).
inline constexpr std::uint8_t kReplyNoiseRow = 0x01;
inline constexpr std::uint8_t kReplyDarkColumns = 0x02;
inline constexpr std::uint8_t kReplyAncillaryLog = 0x08;
inline constexpr std::uint8_t kReplyCompressed = 0x10;
inline constexpr std::uint8_t kReplyCompactNoiseRow = 0x20;

// Turns one image reply into a frame: size and exposure metadata from the
// header, decompression when the data are compressed, dark columns and the
// fixed-pattern-noise row split off, every sample (x 16) in all three planes.
//
// frame: the frame to fill (grown when too small), or null to use `current`,
// which is created, replaced when smaller than the picture, or reused.
// reply/reply_size: the reply as received; nothing outside it is read.
// Returns false for unknown types and versions, offsets that point outside the
// reply, and when a frame or the decoder's output cannot be allocated.
bool DecodeImageReply(RawFrame* frame, std::unique_ptr<RawFrame>& current,
                      const std::uint8_t* reply, std::size_t reply_size, RawDecoder& decoder,
                      const char* ancillary_log_path = kAncillaryLogPath);
