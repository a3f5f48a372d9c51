// Keeps exceptions on this side of the C boundary, for the exports of the platform layer and
// of the utility library (both speak the platform's codes).
#pragma once

#include <pxl/os2def.h>

#include <new>

namespace pxl::os2 {

// Runs fn() and gives its code; running out of memory becomes ERROR_NOT_ENOUGH_MEMORY and any
// other exception (a lock that cannot be taken) ERROR_INVALID_FUNCTION.
template <typename Fn>
APIRET Guarded(Fn &&fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_INVALID_FUNCTION;
    }
}

}  // namespace pxl::os2
