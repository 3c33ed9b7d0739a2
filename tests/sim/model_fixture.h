// Drives a camera model the way the host does: command blocks out, replies in.
#pragma once

#include "sim/camera_model.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct ModelHost {
    ModelHost() : model([this] { return now; }) {}

    // Unused bytes stay zero. The name starts at byte 3 and is cut at 13 characters; at that
    // length no zero follows it.
    sim::IoResult Command(std::uint8_t code, std::uint8_t p1 = 0, std::uint8_t p2 = 0,
                          const std::string& name = "") {
        std::array<std::uint8_t, 16> block{};
        block[0] = code;
        block[1] = p1;
        block[2] = p2;
        std::memcpy(&block[3], name.data(), std::min<std::size_t>(name.size(), 13));
        return model.BulkOut(block.data(), block.size());
    }

    // Reads whatever the camera has pending, in pieces of `piece` bytes.
    std::vector<std::uint8_t> ReadAll(std::size_t piece = 0x8000) {
        std::vector<std::uint8_t> out;
        std::vector<std::uint8_t> buffer(piece);
        for (;;) {
            const sim::IoResult r = model.BulkIn(buffer.data(), buffer.size());
            // Ends at the first read that is empty or not Ok. Bytes that came with a failing
            // status are dropped, so tests that count them call BulkIn directly.
            if (r.status != sim::IoStatus::Ok || r.count == 0) break;
            out.insert(out.end(), buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(r.count));
        }
        return out;
    }

    // Ignores the result of sending, so a failed command shows up only in what is read.
    std::vector<std::uint8_t> Ask(std::uint8_t code, std::uint8_t p1 = 0, std::uint8_t p2 = 0,
                                  const std::string& name = "") {
        Command(code, p1, p2, name);
        return ReadAll();
    }

    // Declared before model because the model's clock reads it through this.
    std::int64_t now = 0;
    sim::CameraModel model;
};
