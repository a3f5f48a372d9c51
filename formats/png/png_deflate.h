// The image data (IDAT stream) of a non-interlaced PNG made on several threads: the rows are
// converted to PNG's byte order, filtered, and deflated in segments of whole rows, each segment
// on a thread of its own, the segments ending on a byte boundary so that they join into one
// zlib stream with one adler32 combined from theirs. A segment's filtered rows are deflated at
// once by libdeflate (its last block then made non-final and followed by an empty stored block,
// as a sync flush ends); a segment too big to hold whole is deflated by zlib as a stream with
// the 32 KiB before it as its dictionary. The segments depend on the image alone, so the file
// is the same whatever the threads; the extra threads come from the process's budget
// (kit::ThreadGrant).
#pragma once

#include "handler_kit.h"

#include <cstdint>
#include <vector>

namespace pxl::png {

struct ImageDataJob {
    const kit::BitmapView *view = nullptr;  // 1/4/8 bits (indices or grey), 24, 32, 48, 64
    int level = -1;                         // level 1-9; -1 the default (kDefaultLevel in png_deflate.cpp)
    // Per row the filter with the least sum of absolute differences, else none (libpng's
    // default: adaptive unless the image has a palette or fewer than 8 bits a sample).
    bool adaptive = true;
    unsigned maxThreads = 0;  // 0: the cores the process may use (granted by kit::ThreadGrant)
};

// The pieces of the zlib stream in order (header and adler32 included); their concatenation is
// the IDAT data. IFH_ERR_NO_MEMORY when memory runs out, IFH_ERR_INTERNAL when zlib or
// libdeflate fails.
APIRET CompressImageData(const ImageDataJob &job, std::vector<std::vector<uint8_t>> *pieces);

// Filtered bytes of the image data above which more than one thread is used.
inline constexpr uint64_t kParallelBytes = 1u << 20;

}  // namespace pxl::png
