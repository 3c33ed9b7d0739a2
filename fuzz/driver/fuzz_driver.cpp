// Runs a fuzz target without libFuzzer, with libFuzzer's command line:
//   target [-runs=N] [-flag=value ...] file-or-folder ...
// Every file given (or found in a folder given) runs once as it is, then N
// pseudo-random mutations of them run from a fixed seed, so the test suite gives
// every target a short, repeatable run. Other -flags are libFuzzer's and ignored.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Input = std::vector<std::uint8_t>;

void AddFile(const std::filesystem::path& path, std::vector<Input>& corpus) {
    std::ifstream in(path, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files of a folder in name order, so the run is the same on every machine.
bool AddPath(const std::filesystem::path& path, std::vector<Input>& corpus) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
            if (entry.is_regular_file(error)) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) AddFile(file, corpus);
        return true;
    }
    if (std::filesystem::is_regular_file(path, error)) {
        AddFile(path, corpus);
        return true;
    }
    return false;
}

void Mutate(std::mt19937& random, Input& input) {
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
        switch (random() % 5) {
            case 0:
                if (!input.empty())
                    input[random() % input.size()] = static_cast<std::uint8_t>(random());
                break;
            case 1:
                input.resize(random() % (input.size() + 64));
                break;
            case 2:
                input.push_back(static_cast<std::uint8_t>(random()));
                break;
            case 3:
                // Header bytes, where the types, sizes and offsets of most formats live.
                if (!input.empty())
                    input[random() % std::min<std::size_t>(input.size(), 64)] =
                        static_cast<std::uint8_t>(random());
                break;
            default:
                if (!input.empty()) input[random() % input.size()] ^= 0xFF;
                break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    long runs = 2000;
    std::vector<Input> corpus;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-runs=", 6) == 0) {
            runs = std::strtol(argv[i] + 6, nullptr, 10);
        } else if (argv[i][0] == '-') {
            continue;
        } else if (!AddPath(argv[i], corpus)) {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
    }
    const std::size_t given = corpus.size();
    for (const Input& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
    corpus.push_back({});
    std::mt19937 random(12345);
    for (long i = 0; i < runs; ++i) {
        Input input = corpus[random() % corpus.size()];
        Mutate(random, input);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%zu inputs given, %ld mutations\n", given, runs);
    return 0;
}
