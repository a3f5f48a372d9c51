/*
 * Gives streams their shared seek, which works out the target in 64 bits and stores it only after
 * the range checks, and a default refusal of memory access.
 */
#include "stream.h"

#include <pxl/pxlutil.h>

namespace pxl::util {

APIRET Stream::Memory(const void *&, ULONG &) const { return ERROR_INVALID_FUNCTION; }

APIRET Stream::SetPos(LONG offset, ULONG method, ULONG &newPos) {
    if (method != GSI_SEEK_BEGIN && method != GSI_SEEK_CURRENT && method != GSI_SEEK_END)
        return ERROR_INVALID_PARAMETER;
    if (APIRET rc = BeforeSeek()) return rc;
    int64_t base = 0;
    if (method == GSI_SEEK_CURRENT) {
        base = pos_;
    } else if (method == GSI_SEEK_END) {
        ULONG size = 0;
        if (APIRET rc = Size(size)) return rc;
        base = size;
    }
    // The 64-bit sum cannot wrap: position 10 with offset -20 gives -10 and is refused.
    const int64_t target = base + offset;
    if (target < 0) return ERROR_NEGATIVE_SEEK;
    if (static_cast<uint64_t>(target) > kMaxPosition) return ERROR_INVALID_PARAMETER;
    pos_ = static_cast<ULONG>(target);
    newPos = pos_;
    return NO_ERROR;
}

}  // namespace pxl::util
