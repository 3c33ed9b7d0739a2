// Hostile firmware pack files: Load must never read or store outside what it read.
#include "camera/firmware_pack.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/lumacrest-pack-fuzz-" + std::to_string(getpid());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    FirmwarePack pack;
    const int rc = pack.Load(path);
    if (rc > 0 || rc < -10) __builtin_trap();
    std::remove(path.c_str());
    return 0;
}
