// Runs a fuzz target without libFuzzer: seeds from the command line (files),
// then a fixed number of pseudo-random mutations of them, so the test suite
// can give every target a short, repeatable run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Seeds that the target provides for the driver.
std::vector<std::vector<std::uint8_t>> FuzzSeeds();

int main(int argc, char** argv) {
    const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
    std::mt19937 random(12345);
    std::vector<std::vector<std::uint8_t>> corpus = FuzzSeeds();
    corpus.push_back({});
    for (long i = 0; i < runs; ++i) {
        std::vector<std::uint8_t> input = corpus[random() % corpus.size()];
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
            switch (random() % 4) {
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
                default:
                    if (!input.empty()) input[random() % input.size()] ^= 0xFF;
                    break;
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%ld inputs\n", runs);
    return 0;
}
