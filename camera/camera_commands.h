// The camera's command codes and the 16-byte command block that carries them.
#pragma once

#include <array>
#include <cstdint>

namespace cmd {
inline constexpr std::uint8_t CAPTURE = 0x10;
inline constexpr std::uint8_t GET_IMAGE = 0x11;
inline constexpr std::uint8_t GET_STATUS = 0x12;
inline constexpr std::uint8_t GET_BATTERY = 0x15;
inline constexpr std::uint8_t DELETE_ALL = 0x18;
inline constexpr std::uint8_t FORMAT_STORAGE = 0x19;
inline constexpr std::uint8_t DELETE_FILE = 0x22;
inline constexpr std::uint8_t SET_BEEP = 0x23;
inline constexpr std::uint8_t SET_RESOLUTION = 0x24;
inline constexpr std::uint8_t RESET_FILE_COUNTER = 0x25;
inline constexpr std::uint8_t WRITE_FIRMWARE = 0x26;
inline constexpr std::uint8_t REBOOT = 0x28;
inline constexpr std::uint8_t CHECK_STORED_FIRMWARE = 0x29;
inline constexpr std::uint8_t READ_FIRMWARE = 0x30;
inline constexpr std::uint8_t GET_DEVICE_ID = 0x31;
inline constexpr std::uint8_t SET_LOW_LIGHT_LOCKOUT = 0x45;
inline constexpr std::uint8_t SET_AUTO_SHUTOFF = 0x46;
}  // namespace cmd

inline constexpr std::size_t COMMAND_BLOCK_SIZE = 16;
inline constexpr std::size_t COMMAND_NAME_SIZE = 13;

// Wire form: code, param1, param2, then up to 13 name characters (no
// terminator when all 13 are used), the rest zero.
using CommandBlock = std::array<std::uint8_t, COMMAND_BLOCK_SIZE>;

inline CommandBlock MakeCommandBlock(std::uint8_t code, std::uint8_t param1, std::uint8_t param2,
                                     const char* name) {
    CommandBlock block{};
    block[0] = code;
    block[1] = param1;
    block[2] = param2;
    if (name != nullptr) {
        for (std::size_t i = 0; i < COMMAND_NAME_SIZE && name[i] != '\0'; ++i) {
            block[3 + i] = static_cast<std::uint8_t>(name[i]);
        }
    }
    return block;
}
