// Process-wide table of the handles the Win32 calls hand out. A handle is an
// opaque number; the table keeps what it refers to alive while a call uses it.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace lumacrest::win32 {

class HandleObject {
  public:
    virtual ~HandleObject() = default;
};

class HandleTable {
  public:
    static HandleTable& Instance();

    HANDLE Add(std::shared_ptr<HandleObject> object);
    // The object behind `handle` if it is of type T, else nullptr.
    template <typename T>
    std::shared_ptr<T> Find(HANDLE handle) {
        return std::dynamic_pointer_cast<T>(FindAny(handle));
    }
    // Takes the object out of the table; nullptr when the handle is not valid.
    std::shared_ptr<HandleObject> Remove(HANDLE handle);

  private:
    std::shared_ptr<HandleObject> FindAny(HANDLE handle);

    std::mutex mutex_;
    std::uintptr_t next_ = 0x100;
    std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects_;
};

}  // namespace lumacrest::win32
