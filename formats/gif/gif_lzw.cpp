// GIF's LZW coder (see LzwCoder in gif_internal.h).
#include "gif_internal.h"

#include <algorithm>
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
    if (pels > (SIZE_MAX - 64) / 2) throw std::length_error("image too large to code");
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
    out_.reset(new uint8_t[MaxBytes(pels)]);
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
    uint16_t *const table = table_.data();
    const int shift = minCodeSize_;
    for (; i < n; ++i) {
        const uint32_t pel = pels[i] & mask_;
        const uint32_t key = (cur << shift) | pel;
        if (const uint32_t longer = table[key]) {
            cur = longer;
            continue;
        }
        Emit(cur);
        cur = pel;
        if (next_ >= kLastCode) {
            Emit(clear_);
            Reset();
        } else {
            table[key] = static_cast<uint16_t>(next_);
            keys_[next_++] = key;
        }
    }
    cur_ = cur;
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
