// Workers that end on their own before the window stops them must still be
// joined: an unjoined thread keeps its stack mapped for the rest of the program.
#include "app/stoppable_thread.h"

#include <wx/init.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define LUMACREST_SANITIZED_RUNTIME 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define LUMACREST_SANITIZED_RUNTIME 1
#endif

namespace {

// The sanitizers' runtimes map large areas per thread of their own, so only a plain
// build counts stacks; ThreadSanitizer reports an unjoined thread by itself at exit.
#ifdef LUMACREST_SANITIZED_RUNTIME
constexpr bool kCountStacks = false;
#else
constexpr bool kCountStacks = true;
#endif

class QuickThread : public StoppableThread {
  public:
    ExitCode Entry() override {
        ended = true;
        return nullptr;
    }
    std::atomic<bool> ended{false};
};

class WaitingThread : public StoppableThread {
  public:
    ExitCode Entry() override {
        while (!TestDestroy()) Sleep(1);
        return nullptr;
    }
};

// Mappings of at least the default thread stack size: the stacks of threads
// that ended without a join stay among them.
int LargeMappings() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line)) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && to - from >= 8000000) ++count;
    }
    return count;
}

}  // namespace

TEST(StoppableThread, StopJoinsAThreadThatAlreadyEnded) {
    wxInitializer init;
    ASSERT_TRUE(init.IsOk());
    const int before = LargeMappings();
    for (int i = 0; i < 24; ++i) {
        auto* thread = new QuickThread;
        ASSERT_EQ(thread->Run(), wxTHREAD_NO_ERROR);
        while (!thread->ended || thread->IsRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        thread->Stop();
        delete thread;
    }
    // Joined stacks are reused or freed; 24 unjoined ones would all stay.
    if (kCountStacks) {
        EXPECT_LT(LargeMappings() - before, 4);
    }
}

TEST(StoppableThread, StopEndsARunningThread) {
    wxInitializer init;
    ASSERT_TRUE(init.IsOk());
    auto* thread = new WaitingThread;
    ASSERT_EQ(thread->Run(), wxTHREAD_NO_ERROR);
    thread->Stop();
    EXPECT_FALSE(thread->IsAlive());
    delete thread;
}
