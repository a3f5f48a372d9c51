// Buffered Gsi stream access for the PNG codec: libpng asks for many small pieces (chunk
// headers, CRCs), so reads go through one 64 KiB buffer and writes are gathered the same way.
#pragma once

#include "handler_kit.h"
#include "png_table.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pxl::png {

inline constexpr size_t kIoBufferBytes = kTable.limits.ioBufferBytes;

// Reads from the stream's position at construction time (where the image begins). The reader
// knows how many bytes its user consumed, so it can leave the stream just past them, or give
// back everything and restore the starting position.
class BufferedSource {
public:
    explicit BufferedSource(HGSI stream) : reader_(stream) {}

    // Records the starting position; call once before any read.
    APIRET Begin();
    // Up to n bytes; *got is short only at the end of the stream.
    APIRET ReadSome(uint8_t *dst, size_t n, size_t *got);
    // Exactly n bytes: IFH_ERR_TRUNCATED when the stream ends first, IFH_ERR_IO on failure.
    APIRET Read(uint8_t *dst, size_t n);
    // Skips n bytes (by seeking when they lie beyond the buffer).
    APIRET Skip(uint64_t n);
    // The bytes the stream holds past those consumed so far.
    APIRET Remaining(uint64_t *n) const;
    // Puts the stream back where the image began.
    APIRET Restore();
    // Leaves the stream just past the bytes consumed so far.
    APIRET Settle();

private:
    APIRET Fill();

    kit::StreamReader reader_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, len_ = 0;
    uint64_t start_ = 0;
    uint64_t consumed_ = 0;  // bytes handed to the user since start_
    bool atEnd_ = false;
    bool begun_ = false;
};

// Gathers written bytes and writes them to the stream in 64 KiB pieces.
class BufferedSink {
public:
    explicit BufferedSink(HGSI stream) : writer_(stream) { buf_.reserve(kIoBufferBytes); }
    APIRET Write(const uint8_t *src, size_t n);
    APIRET Flush();

private:
    kit::StreamWriter writer_;
    std::vector<uint8_t> buf_;
};

}  // namespace pxl::png
