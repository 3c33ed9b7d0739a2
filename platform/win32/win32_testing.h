// Hooks that let tests observe the Win32 layer without waiting on the clock.
#pragma once

#include <cstdint>
#include <functional>

namespace lumacrest::win32 {

// Replaces what Sleep does (nullptr: really sleep). Returns the previous hook.
using SleepHook = std::function<void(std::uint32_t milliseconds)>;
SleepHook SetSleepHook(SleepHook hook);

}  // namespace lumacrest::win32
