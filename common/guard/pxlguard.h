// The one boundary policy of every library here: no exception leaves a C entry point. Each
// exported function of libpxlos2, libpxlutil, libpxlmain and of the handler libraries runs its
// body through Guarded or GuardedValue.
//
// A call whose result is a code (APIRET) gives, for an exception that reaches it:
//
//   layer                                 std::bad_alloc            any other exception
//   platform (libpxlos2), PxlUtil         ERROR_NOT_ENOUGH_MEMORY   ERROR_INVALID_FUNCTION
//   libpxlmain                            PXL_ERR_NO_MEMORY         ERROR_INVALID_FUNCTION
//   handler libraries                     IFH_ERR_NO_MEMORY         IFH_ERR_INTERNAL
//
// "Any other exception" is a resource the call could not have (a lock, a thread) or an
// exception of C++ code the call ran (a handler library's); the call did not do its work.
// A call whose result is a value with one failure value (a BOOL, a handle, a count of scan
// lines) gives that value for every exception.
//
// Header only: the target pxlguard publishes this folder and nothing else.
#pragma once

#include <pxl/os2def.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>

#include <new>
#include <utility>

namespace pxl::guard {

// The two codes of one layer.
struct Codes {
    APIRET noMemory;
    APIRET other;
};

inline constexpr Codes kPlatformCodes{ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_FUNCTION};
inline constexpr Codes kMainCodes{PXL_ERR_NO_MEMORY, ERROR_INVALID_FUNCTION};
inline constexpr Codes kHandlerCodes{IFH_ERR_NO_MEMORY, IFH_ERR_INTERNAL};

// Runs fn() (which gives an APIRET) and gives its code, or the layer's code for an exception.
template <Codes kCodes, typename Fn>
APIRET Guarded(Fn &&fn) noexcept {
    try {
        return std::forward<Fn>(fn)();
    } catch (const std::bad_alloc &) {
        return kCodes.noMemory;
    } catch (...) {
        return kCodes.other;
    }
}

// Runs fn() and gives its value, or `failure` for any exception.
template <typename T, typename Fn>
T GuardedValue(T failure, Fn &&fn) noexcept {
    try {
        return std::forward<Fn>(fn)();
    } catch (...) {
        return failure;
    }
}

}  // namespace pxl::guard

namespace pxl::os2 {

// The platform's and PxlUtil's guard: ERROR_NOT_ENOUGH_MEMORY, else ERROR_INVALID_FUNCTION.
template <typename Fn>
APIRET Guarded(Fn &&fn) noexcept {
    return guard::Guarded<guard::kPlatformCodes>(std::forward<Fn>(fn));
}

}  // namespace pxl::os2
