/*
 * Maps handle numbers to shared objects under one mutex. Lookups return a shared pointer, so an
 * object taken out by another thread lives on until its last user lets go.
 */
#include "platform/win32/handle_table.h"

namespace lumacrest::win32 {

HandleTable& HandleTable::Instance() {
    static HandleTable table;
    return table;
}

HANDLE HandleTable::Add(std::shared_ptr<HandleObject> object) {
    std::lock_guard lock(mutex_);
    // Handle values are multiples of 4 as on Windows; never 0 or INVALID_HANDLE_VALUE.
    next_ += 4;
    objects_.emplace(next_, std::move(object));
    return reinterpret_cast<HANDLE>(next_);
}

std::shared_ptr<HandleObject> HandleTable::FindAny(HANDLE handle) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> HandleTable::Remove(HANDLE handle) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == objects_.end()) return nullptr;
    // Moved out before the erase, so the destructor cannot run while the mutex is held.
    auto object = std::move(it->second);
    objects_.erase(it);
    return object;
}

}  // namespace lumacrest::win32
