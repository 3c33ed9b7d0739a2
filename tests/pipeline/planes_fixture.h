// Small plane sets for stage tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/pipeline_types.h"

struct TestPlanes {
    int h, w;
    std::vector<int32_t> r, g, b;
    TestPlanes(int height, int width, int32_t value)
        : h(height), w(width), r(static_cast<size_t>(height) * width, value), g(r), b(r) {}
    pipeline::Planes view() { return {r.data(), g.data(), b.data(), h, w}; }
    size_t at(int row, int col) const { return static_cast<size_t>(row) * w + col; }
    // Sets all three planes at one pixel, as a unified mosaic holds it.
    void Set(int row, int col, int32_t v) {
        r[at(row, col)] = g[at(row, col)] = b[at(row, col)] = v;
    }
    // The plane of the site's own colour.
    std::vector<int32_t>& Own(int row, int col) {
        const pipeline::Site s = pipeline::SiteAt(row, col);
        return s == pipeline::Site::Red ? r : (s == pipeline::Site::Green ? g : b);
    }
};

struct TestDiag {
    std::array<char, 2048> buffer{};
    pipeline::DiagText diag{buffer.data(), buffer.size()};
    std::string text() const { return diag.c_str(); }
};
