/*
 * Buffers the codec's stream access in both directions. BufferedSource reads ahead into one buffer
 * but counts the bytes it hands out, so start_ + consumed_ is the user's position wherever the
 * stream itself stands, and Restore and Settle seek by these two. Begin has to come first, since
 * it records start_. BufferedSink writes whenever its buffer is full, and the remainder goes out
 * only when its user calls Flush.
 */
#include "png_io.h"

#include <algorithm>
#include <cstring>

namespace pxl::png {

APIRET BufferedSource::Begin() {
    pos_ = len_ = 0;
    consumed_ = 0;
    atEnd_ = false;
    const APIRET rc = reader_.Tell(&start_);
    begun_ = rc == NO_ERROR;
    return rc;
}

APIRET BufferedSource::Fill() {
    if (buf_.empty()) buf_.resize(kIoBufferBytes);
    size_t got = 0;
    if (APIRET rc = reader_.ReadSome(buf_.data(), buf_.size(), &got)) return rc;
    pos_ = 0;
    len_ = got;
    // A read of no bytes marks the end, and ReadSome then stops asking the stream until a seek
    // clears the mark.
    if (got == 0) atEnd_ = true;
    return NO_ERROR;
}

APIRET BufferedSource::ReadSome(uint8_t *dst, size_t n, size_t *got) {
    *got = 0;
    while (n > 0) {
        if (pos_ == len_) {
            if (atEnd_) return NO_ERROR;
            if (APIRET rc = Fill()) return rc;
            if (len_ == 0) return NO_ERROR;
        }
        const size_t take = std::min(n, len_ - pos_);
        std::memcpy(dst, buf_.data() + pos_, take);
        pos_ += take;
        consumed_ += take;
        dst += take;
        n -= take;
        *got += take;
    }
    return NO_ERROR;
}

APIRET BufferedSource::Read(uint8_t *dst, size_t n) {
    size_t got = 0;
    if (APIRET rc = ReadSome(dst, n, &got)) return rc;
    return got == n ? NO_ERROR : IFH_ERR_TRUNCATED;
}

APIRET BufferedSource::Skip(uint64_t n) {
    const size_t inBuffer = len_ - pos_;
    if (n <= inBuffer) {
        pos_ += static_cast<size_t>(n);
        consumed_ += n;
        return NO_ERROR;
    }
    // Past the buffer: seek to the target, which must lie within the stream.
    uint64_t size = 0;
    if (APIRET rc = reader_.Size(&size)) return rc;
    const uint64_t target = start_ + consumed_ + n;
    // The first test catches a sum that wraps around 64 bits, which would otherwise look like a
    // small, valid target.
    if (target < start_ + consumed_ || target > size) return IFH_ERR_TRUNCATED;
    if (APIRET rc = reader_.Seek(target)) return rc;
    consumed_ += n;
    // The target lies past everything buffered, so the buffer is dropped and the next read fills
    // it afresh.
    pos_ = len_ = 0;
    atEnd_ = false;
    return NO_ERROR;
}

APIRET BufferedSource::Remaining(uint64_t *n) const {
    uint64_t size = 0;
    if (APIRET rc = reader_.Size(&size)) return rc;
    const uint64_t at = start_ + consumed_;
    *n = size > at ? size - at : 0;
    return NO_ERROR;
}

APIRET BufferedSource::Restore() {
    if (!begun_) return NO_ERROR;  // the start was never known: nothing was read
    pos_ = len_ = 0;
    consumed_ = 0;
    atEnd_ = false;
    return reader_.Seek(start_);
}

APIRET BufferedSource::Settle() {
    pos_ = len_ = 0;
    atEnd_ = false;
    return reader_.Seek(start_ + consumed_);
}

APIRET BufferedSink::Write(const uint8_t *src, size_t n) {
    while (n > 0) {
        const size_t room = kIoBufferBytes - buf_.size();
        const size_t take = std::min(n, room);
        buf_.insert(buf_.end(), src, src + take);
        src += take;
        n -= take;
        // Flushing as soon as the buffer is full keeps room above 0 at the top of the loop.
        if (buf_.size() == kIoBufferBytes) {
            if (APIRET rc = Flush()) return rc;
        }
    }
    return NO_ERROR;
}

APIRET BufferedSink::Flush() {
    if (buf_.empty()) return NO_ERROR;
    APIRET rc = writer_.Write(buf_.data(), buf_.size());
    // Cleared after a failed write too, so a later Flush does not send the same bytes again.
    buf_.clear();
    return rc;
}

}  // namespace pxl::png
