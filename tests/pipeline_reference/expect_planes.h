// Value-by-value comparison of three planes with the model's, naming the first
// difference of each plane and how many values differ.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/pipeline/planes_fixture.h"

namespace reference {

// The loop length comes from the model's planes, so each pointer must reach at least that many
// values; any beyond them are not looked at.
inline void ExpectPlanes(const std::string& what, const TestPlanes& model, const int32_t* r,
                         const int32_t* g, const int32_t* b) {
    const char* names[3] = {"red", "green", "blue"};
    const std::vector<int32_t>* want[3] = {&model.r, &model.g, &model.b};
    const int32_t* got[3] = {r, g, b};
    for (int k = 0; k < 3; ++k) {
        // The count rises only where values differ, so first is set at the first difference alone.
        size_t first = 0, differing = 0;
        for (size_t i = 0; i < want[k]->size(); ++i)
            if ((*want[k])[i] != got[k][i] && differing++ == 0) first = i;
        if (differing == 0) continue;
        // Index 645 with width 322 is row 2, column 1. The failure is not fatal, so the remaining
        // planes are still compared.
        ADD_FAILURE() << what << ": plane " << names[k] << " row " << first / model.w << " column "
                      << first % model.w << ": model " << (*want[k])[first] << ", ours "
                      << got[k][first] << " (" << differing << " values differ)";
    }
}

inline void ExpectPlanes(const std::string& what, const TestPlanes& model, const TestPlanes& ours) {
    ExpectPlanes(what, model, ours.r.data(), ours.g.data(), ours.b.data());
}

}  // namespace reference
