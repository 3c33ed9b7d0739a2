// Arrivals and removals of the camera as the system (or the simulated bus)
// reports them, queued until the connection check's wait looks at them: a
// camera may leave and come back while the program sleeps in a reboot.
#pragma once

#include <mutex>
#include <vector>

namespace lumacrest::cli {

class DeviceEventQueue {
  public:
    // Safe from any thread: notifications come from the bus's own threads.
    void Push(bool arrived) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(arrived);
    }
    // The events since the last call, oldest first (true = arrival).
    std::vector<bool> Drain() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<bool> out;
        out.swap(events_);
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<bool> events_;
};

}  // namespace lumacrest::cli
