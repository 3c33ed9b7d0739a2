#pragma once

#include <atomic>

#include <wx/thread.h>

// A joinable worker that the main thread stops and joins in one call.
// wxThread::Delete() does not join a joinable thread that has already ended on
// its own, which keeps that thread's stack mapped for the rest of the program;
// Stop() always joins.
class StoppableThread : public wxThread {
  public:
    StoppableThread() : wxThread(wxTHREAD_JOINABLE) {}

    // Asks the thread to end (TestDestroy() turns true) and waits until it has.
    // Blocking: waiting with yields would run the window's events in the middle.
    void Stop() {
        stop_.store(true);
        Wait(wxTHREAD_WAIT_BLOCK);
    }

    bool TestDestroy() override { return stop_.load() || wxThread::TestDestroy(); }

  private:
    std::atomic<bool> stop_{false};
};
