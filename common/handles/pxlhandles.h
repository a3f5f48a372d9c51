// A thread-safe table that hands out 32-bit handles for objects a service owns.
//
// Handles are never 0 and are not reused while the table lives, so a stale handle fails
// cleanly instead of naming a newer object. Objects are held by shared_ptr: a caller that looked
// an object up keeps it alive while it works on it, even if another thread frees the handle.
//
// Header only: the target pxlhandles publishes this folder and nothing else; the platform layer
// and PxlUtil link it.
#pragma once

#include <pxl/os2def.h>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace pxl::os2 {

template <typename T>
class HandleTable {
public:
    // `first` is the first handle given out (some services reserve low numbers).
    explicit HandleTable(ULONG first = 1) : next_(first) {}

    // Returns 0 when the handle space is used up.
    ULONG Add(std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        if (next_ == 0 || next_ == 0xFFFFFFFFu) return 0;
        ULONG handle = next_++;
        objects_.emplace(handle, std::move(object));
        return handle;
    }

    // Stores an object under a handle chosen by the caller (reserved handles).
    void Put(ULONG handle, std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        objects_[handle] = std::move(object);
    }

    std::shared_ptr<T> Get(ULONG handle) const {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }

    // Removes the handle and gives its object back (null when the handle was not there).
    std::shared_ptr<T> Remove(ULONG handle) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(handle);
        if (it == objects_.end()) return nullptr;
        auto object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

    // Runs fn(handle, object&) under the table's lock; fn must not call back into the table.
    template <typename Fn>
    void ForEach(Fn &&fn) const {
        std::lock_guard lock(mutex_);
        for (auto &[handle, object] : objects_) fn(handle, *object);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<ULONG, std::shared_ptr<T>> objects_;
    ULONG next_;
};

}  // namespace pxl::os2
