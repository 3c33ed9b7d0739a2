// The input layout of the pipeline target, shared with the seed generator: a
// block of settings bytes, one selector byte, then an image reply.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "imaging/correction_settings.h"

namespace fuzzframe {

inline constexpr std::size_t kSettingsBytes = 40;
// Selector values: 1, 2 and 3 choose one of the VGA-family frames filled from the
// reply's bytes (large, so rare); any other a decoded type-255 reply.
inline constexpr std::uint8_t kSelectDecoded = 0;
inline constexpr std::size_t kPrefixBytes = kSettingsBytes + 1;

// A long campaign may keep to small frames: with FUZZ_MAX_PIXELS=N in the
// environment, only type-255 replies of at most N pixels are decoded. Whole
// VGA-family frames take milliseconds to seconds each under the sanitizers; the
// seed replay of every run still decodes them. 0 when no cap is set.
inline std::size_t CampaignPixelCap() {
    static const std::size_t cap = [] {
        const char* v = std::getenv("FUZZ_MAX_PIXELS");
        return v != nullptr ? static_cast<std::size_t>(std::strtoul(v, nullptr, 10)) : 0;
    }();
    return cap;
}

// The pixels a type-255 reply's header asks for; 0 for any other reply.
inline std::size_t SmallReplyPixels(const std::uint8_t* reply, std::size_t size) {
    if (size < 16 || reply[0] != 255) return 0;
    const std::size_t rows = reply[12] | (reply[13] << 8);
    const std::size_t columns = reply[14] | (reply[15] << 8);
    return rows * columns;
}

// False when a campaign's cap leaves this reply out.
inline bool WithinCampaignCap(const std::uint8_t* reply, std::size_t size) {
    const std::size_t cap = CampaignPixelCap();
    if (cap == 0) return true;
    const std::size_t pixels = SmallReplyPixels(reply, size);
    return pixels > 0 && pixels <= cap;
}

// A switch: 0, 1 or one of the values a hostile file may hold.
inline int SwitchValue(std::uint8_t b) {
    static constexpr int kOdd[] = {-1, 2, 3, 255, -2147483647 - 1, 2147483647};
    return b < 250 ? b % 2 : kOdd[b - 250];
}

// A parameter: a small value near the usual range, or one a hostile file may hold.
inline double ParameterValue(std::uint8_t b) {
    static const double kOdd[] = {0.0,
                                  -0.0,
                                  1e-300,
                                  -1e-300,
                                  1e300,
                                  -1e300,
                                  65536.0,
                                  -65536.0,
                                  2147483648.0,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  4.9e-324,
                                  1e9,
                                  -1e9,
                                  0.5};
    return b < 240 ? (static_cast<int>(b) - 80) / 40.0 : kOdd[b - 240];
}

// Fills every field from the block; the file-writing switches stay off.
inline void ApplySettings(const std::uint8_t* b, CorrectionSettings& s) {
    std::size_t i = 0;
    auto sw = [&] { return SwitchValue(b[i++]); };
    auto par = [&] { return ParameterValue(b[i++]); };
    s.noise_remove_fpn = sw();
    s.noise_row_column = sw();
    s.diagnostics_text = sw();
    s.interpolation = sw();
    s.noise_dark_current = sw();
    s.noise_pre_gain = sw();
    s.noise_star_killer_raw = sw();
    s.star_raw_level = par();
    s.star_raw_option = sw();
    s.noise_directional = sw();
    s.directional_base = b[i++];
    s.directional_cap = b[i++];
    s.directional_level = par();
    s.noise_frame_filter = sw();
    s.noise_crosstalk = sw();
    s.noise_picnic = sw();
    s.picnic_strength = par();
    s.white_balance = sw();
    s.wb_red = par();
    s.wb_green = par();
    s.wb_blue = par();
    s.noise_random = sw();
    s.histogram_stretch = sw();
    s.exposure_control = sw();
    s.matrix = sw();
    for (auto& row : s.matrix_rows) {
        for (double& v : row) v = par();
    }
    s.star_killer_final = sw();
    s.sharpen = sw();
    s.sharpen_log = par();
    s.sharpen_3pt = par();
    s.write_temp_files = 0;
    s.write_raw_file = 0;
    static_assert(kSettingsBytes >= 39);
}

}  // namespace fuzzframe
