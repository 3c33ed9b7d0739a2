// After the first frame of a size, a pipeline run allocates nothing: every stage
// works in place or in scratch memory kept by the workspace.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "imaging/correction_settings.h"
#include "imaging/pipeline.h"
#include "imaging/raw_frame.h"
#include "tests/pipeline/scenes.h"

namespace {
// Atomic because operator new may run on any thread. Both are constant-initialised, so allocations
// made before main already find counting false.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// The replacements below pair malloc with free, which the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    // malloc(0) may return null, which would look like a failure here; asking for one byte avoids
    // that.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    // Forwards to the single-object form, so an array allocation is counted once.
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (counting) ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

TEST(PipelineAllocation, SecondFrameAllocatesNothing) {
    struct Case {
        int h, w, method;
    } cases[] = {{482, 642, 1}, {242, 322, 6}, {1028, 1288, 1}};
    for (const Case& c : cases) {
        auto frame = scenes::Make(c.h, c.w, scenes::Kind::Chart, 1);
        CorrectionSettings settings;
        settings.interpolation = c.method;
        settings.diagnostics_text = 1;
        // A new workspace for each case, so no scratch memory carries over from another frame
        // size.
        PipelineWorkspace ws;
        allocations = 0;
        counting = true;
        ProcessFrame(*frame, settings, ws);
        // Counting stops before the EXPECT lines, because gtest may allocate for itself.
        counting = false;
        // Also proves that the counter works; without it the zero expected below could pass with
        // nothing being counted.
        EXPECT_GT(allocations.load(), 0) << "the first frame sizes the scratch memory";

        // Refills the same frame with another scene while counting is off, so only the pipeline's
        // own allocations are measured.
        scenes::Fill(*frame, scenes::Kind::Gradient, 2);
        allocations = 0;
        counting = true;
        ProcessFrame(*frame, settings, ws);
        counting = false;
        EXPECT_EQ(allocations.load(), 0) << c.w << "x" << c.h;
    }
}
