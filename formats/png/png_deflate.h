// The image data (IDAT stream) of a non-interlaced PNG made on several threads: the rows are
// converted to PNG's byte order, filtered, and deflated in segments of whole rows, each segment
// on a thread of its own with the 32 KiB of filtered data before it as its dictionary, the
// segments ending on a byte boundary (a sync flush) so that they join into one zlib stream
// with one adler32 combined from theirs. The result inflates to exactly what one deflate
// stream over all rows gives.
#pragma once

#include "handler_kit.h"

#include <cstdint>
#include <vector>

namespace pxl::png {

struct ImageDataJob {
    const kit::BitmapView *view = nullptr;  // 1/4/8 bits (indices or grey), 24, 32, 48, 64
    int level = -1;                         // zlib level 1-9; -1 zlib's default (6)
    // Per row the filter with the least sum of absolute differences, else none (libpng's
    // default: adaptive unless the image has a palette or fewer than 8 bits a sample).
    bool adaptive = true;
    unsigned maxThreads = 0;  // 0: the cores the library may use (see ThreadBudget)
};

// The pieces of the zlib stream in order (header and adler32 included); their concatenation is
// the IDAT data. IFH_ERR_NO_MEMORY when memory runs out, IFH_ERR_INTERNAL when zlib fails.
APIRET CompressImageData(const ImageDataJob &job, std::vector<std::vector<uint8_t>> *pieces);

// Filtered bytes of the image data above which more than one thread is used.
inline constexpr uint64_t kParallelBytes = 1u << 20;

}  // namespace pxl::png
