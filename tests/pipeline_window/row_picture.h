// Three small planes of generated values for the row stages' tests.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/pipeline_types.h"

namespace row_picture {

struct Picture {
    int height, width;
    std::vector<int32_t> red, green, blue;
    pipeline::Planes view() { return {red.data(), green.data(), blue.data(), height, width}; }
    bool operator==(const Picture&) const = default;
};

// Each value is value(random 32 bits, row) with a fresh random number per value.
template <typename Value>
Picture Generate(int height, int width, uint32_t seed, Value value) {
    Picture p{height, width, {}, {}, {}};
    const size_t n = static_cast<size_t>(height) * width;
    for (std::vector<int32_t>* plane : {&p.red, &p.green, &p.blue}) {
        plane->resize(n);
        for (size_t i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            (*plane)[i] = value(seed, static_cast<int>(i / static_cast<size_t>(width)));
        }
    }
    return p;
}

}  // namespace row_picture
