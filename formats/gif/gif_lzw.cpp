// GIF's LZW coder (see LzwCoder in gif_internal.h).
#include "gif_internal.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pxl::gif {
namespace {

constexpr uint32_t kMaxCodes = 4096;  // 12-bit codes
// The code the table never takes: once it is next, the string that would get it is not added
// and a clear follows (giflib's LZ_MAX_CODE).
constexpr uint32_t kLastCode = kMaxCodes - 1;

}  // namespace

int MinCodeSize(size_t mapEntries) {
    int bits = 1;
    while (bits < 8 && (size_t{1} << bits) < mapEntries) ++bits;
    return std::max(bits, 2);
}

size_t LzwCoder::MaxBytes(size_t pels) {
    // Each pel ends at most one string, so at most one code; a clear follows at the latest
    // every kLastCode - 258 codes; the first clear, the last string and the end code besides.
    // Every code has at most 12 bits.
    if (pels > SIZE_MAX / 16) throw std::length_error("image too large to code");  // codes * 12 below
    const size_t codes = pels + pels / (kLastCode - 258) + 4;
    return (codes * 12 + 7) / 8 + 1;
}

LzwCoder::LzwCoder(int minCodeSize, size_t pels)
    : minCodeSize_(std::clamp(minCodeSize, 2, 8)),
      mask_((1u << minCodeSize_) - 1),
      clear_(1u << minCodeSize_),
      end_(clear_ + 1),
      capacity_(pels) {
    // Codes that can be a string's prefix: the pels, then one new code for each pel put.
    const size_t rows = std::min<size_t>(kMaxCodes, size_t{end_} + 1 + pels);
    table_.assign(rows << minCodeSize_, 0);
    keys_.assign(kMaxCodes, 0);
    out_.reset(new uint8_t[MaxBytes(pels) + 8]);  // Put stores eight bytes at a time
    Reset();
    Emit(clear_);
}

void LzwCoder::Reset() {
    // Only the entries set since the last clear are undone, not the whole table.
    for (uint32_t code = end_ + 1; code < next_; ++code) table_[keys_[code]] = 0;
    next_ = end_ + 1;
    width_ = static_cast<uint32_t>(minCodeSize_) + 1;
    limit_ = 1u << width_;
}

inline void LzwCoder::Emit(uint32_t code) {
    bits_ |= uint64_t{code} << count_;
    count_ += width_;
    while (count_ >= 8) {
        out_[size_++] = static_cast<uint8_t>(bits_);
        bits_ >>= 8;
        count_ -= 8;
    }
    // The decoder widens its codes once the table has as many codes as they can name; the
    // code that will be added after this one is next_.
    if (next_ >= limit_) limit_ = 1u << ++width_;
}

void LzwCoder::Put(const uint8_t *pels, size_t n) {
    if (finished_ || n > capacity_ - put_) {
        overrun_ = true;
        return;
    }
    put_ += n;
    size_t i = 0;
    uint32_t cur = cur_;
    if (cur == kNone && n) cur = pels[i++] & mask_;
    // The state in locals: the output is bytes, which the compiler must otherwise assume
    // could alias the members and reload them after every store.
    uint16_t *const table = table_.data();
    uint32_t *const keys = keys_.data();
    uint8_t *const out = out_.get();
    const uint32_t mask = mask_, shift = static_cast<uint32_t>(minCodeSize_);
    uint64_t bits = bits_;
    uint32_t count = count_, next = next_, width = width_, limit = limit_;
    size_t size = size_;
    // Eight bytes stored, the whole ones kept (the buffer has the room).
    auto emit = [&](uint32_t code) {
        bits |= uint64_t{code} << count;
        count += width;
        std::memcpy(out + size, &bits, sizeof bits);
        size += count >> 3;
        bits >>= count & ~7u;
        count &= 7;
    };
    for (; i < n; ++i) {
        const uint32_t pel = pels[i] & mask;
        const uint32_t key = (cur << shift) | pel;
        if (const uint32_t longer = table[key]) {
            cur = longer;
            continue;
        }
        emit(cur);
        // The decoder widens its codes once the table has as many codes as they can name; the
        // code the new string gets is `next`.
        if (next >= limit) limit = 1u << ++width;
        cur = pel;
        if (next >= kLastCode) {
            emit(clear_);
            next_ = next;
            Reset();
            next = next_, width = width_, limit = limit_;
        } else {
            table[key] = static_cast<uint16_t>(next);
            keys[next++] = key;
        }
    }
    cur_ = cur, bits_ = bits, count_ = count, next_ = next, width_ = width, limit_ = limit, size_ = size;
}

void LzwCoder::Finish() {
    if (finished_) return;
    finished_ = true;
    if (cur_ != kNone) Emit(cur_);
    Emit(end_);
    if (count_ > 0) out_[size_++] = static_cast<uint8_t>(bits_);
    bits_ = 0, count_ = 0;
    // The table is not needed any more, only the codes.
    std::vector<uint16_t>().swap(table_);
    std::vector<uint32_t>().swap(keys_);
}

}  // namespace pxl::gif
