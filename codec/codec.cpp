/*
 * Holds what picture decoders share: status texts, the size of a padded row, and the check and
 * clearing of an output buffer. RowsFit has to run before ClearRows, as DecodeHuffman1D does it,
 * so that bad sizes are refused before a byte is written. Nothing here keeps state between calls.
 */
#include "codec/codec.h"

#include <algorithm>

namespace pxl::codec {

std::string_view StatusText(Status status) {
    switch (status) {
    case Status::kOk: return "ok";
    case Status::kTruncated: return "the data ends before the picture is complete";
    case Status::kRunPastRow: return "a run reaches beyond the end of its row";
    case Status::kPastBitmap: return "pels follow after the last row";
    case Status::kDeltaOutside: return "a delta moves outside the picture";
    case Status::kUnknownCode: return "bits that form no valid code";
    case Status::kShortRow: return "an end-of-line code inside a row";
    case Status::kBadArgument: return "invalid picture size or output buffer";
    case Status::kNoSpace: return "the output buffer is too small";
    }
    return "unknown status";
}

uint64_t RowBytes(uint32_t width, uint32_t bits) {
    if (width == 0 || bits == 0) return 0;
    // Rounds up to whole 32-bit words: 33 pels of 1 bit give 64 / 32 * 4 = 8 bytes.
    const uint64_t bytes = (uint64_t{width} * bits + 31) / 32 * 4;
    return bytes > UINT32_MAX ? 0 : bytes;
}

namespace detail {

bool RowsFit(uint32_t width, uint32_t height, size_t stride, size_t spanBytes, uint32_t bits) {
    if (width == 0 || height == 0 || bits == 0) return false;
    // The pels of a row proper; the padding need not be there for the last row.
    const uint64_t used = (uint64_t{width} * bits + 7) / 8;
    if (stride < used) return false;
    const uint64_t before = uint64_t{height} - 1;
    // Dividing first keeps the product below from wrapping and passing a span that is too small.
    if (before != 0 && stride > (UINT64_MAX - used) / before) return false;
    return before * stride + used <= spanBytes;
}

void ClearRows(const PelRows &rows) {
    const size_t whole = (size_t(rows.height) - 1) * rows.stride + rows.stride;
    // The span may end without the last row's padding, hence the smaller of the two sizes.
    std::fill_n(rows.pels.data(), std::min(whole, rows.pels.size()), uint8_t{0});
}

}  // namespace detail

}  // namespace pxl::codec
