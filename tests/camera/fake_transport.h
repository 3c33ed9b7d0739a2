// A transport that records every write and serves scripted reads, so tests see
// exactly which bytes a camera operation sends and how it reacts to each reply.
#pragma once

#include "camera/camera_transport.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

class FakeTransport : public CameraTransport {
  public:
    struct Read {
        std::vector<std::uint8_t> bytes;  // copied to the start of the read buffer
        int result = 0;
    };

    int Transfer(void* buffer, std::uint32_t length, std::uint8_t direction,
                 std::uint32_t* count_out) override {
        ++transfers;
        if (direction != 0) {
            const auto* p = static_cast<const std::uint8_t*>(buffer);
            writes.emplace_back(p, p + length);
            if (count_out) *count_out = length;
            int rc = 0;
            if (!writeResults.empty()) {
                rc = writeResults.front();
                writeResults.pop_front();
            }
            return rc;
        }
        readLengths.push_back(length);
        if (reads.empty()) return -5;
        Read r = std::move(reads.front());
        reads.pop_front();
        std::memset(buffer, 0, length);
        // An empty reply has no bytes to copy (and memcpy may not be given a null source).
        const std::size_t n = std::min<std::size_t>(r.bytes.size(), length);
        if (n) std::memcpy(buffer, r.bytes.data(), n);
        if (count_out) *count_out = length;
        return r.result;
    }
    bool IsPresent() override {
        ++presenceChecks;
        if (!presence.empty()) {
            const bool p = presence.front();
            presence.pop_front();
            return p;
        }
        return present;
    }

    // Queues one reply of `blocks` blocks whose first block starts with `head`.
    void QueueReply(std::vector<std::uint8_t> head, std::uint32_t blocks = 1) {
        reads.push_back({std::move(head), 0});
        for (std::uint32_t i = 1; i < blocks; ++i) reads.push_back({{}, 0});
    }

    std::vector<std::vector<std::uint8_t>> writes;
    std::deque<int> writeResults;
    std::deque<Read> reads;
    std::vector<std::uint32_t> readLengths;
    std::deque<bool> presence;
    bool present = true;
    int transfers = 0;
    int presenceChecks = 0;
};
