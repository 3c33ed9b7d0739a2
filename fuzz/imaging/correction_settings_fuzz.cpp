// Hostile "correction.dat" texts: Read takes what matches and never reads or
// stores outside its fields, and the file-writing switches take only what the
// text says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "imaging/correction_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // fmemopen wants room for at least one byte.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    std::FILE* file = fmemopen(text.data(), size == 0 ? 1 : size, "rb");
    if (file == nullptr) return 0;
    CorrectionSettings settings;
    const bool read = settings.Read(file);
    std::fclose(file);
    // The flag tells the result; a refused file leaves every default.
    if (settings.loaded != read) __builtin_trap();
    const CorrectionSettings defaults;
    if (!read && (settings.sharpen != defaults.sharpen || settings.matrix != defaults.matrix ||
                  settings.write_raw_file != defaults.write_raw_file)) {
        __builtin_trap();
    }
    return 0;
}
