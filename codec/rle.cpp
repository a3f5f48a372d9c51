/*
 * Decodes and encodes run-length coded bitmap rows. Both directions are templates over the pel
 * size; the public functions at the end only pick an instantiation. Decoding checks the output's
 * dimensions, clears it, then walks the input with one input offset and one pel position, testing
 * each code against the input left and the picture before it writes. Encoding goes row by row: a
 * row function splits the pels into encoded and absolute runs and puts bytes into a bounded sink,
 * and the caller adds the closing code of each row.
 */
#include "codec/rle.h"

#include <algorithm>
#include <cstring>

namespace pxl::codec {
namespace {

enum class Kind { k8, k4, k24 };

constexpr uint32_t BitsOf(Kind k) { return k == Kind::k8 ? 8 : k == Kind::k4 ? 4 : 24; }
// Bytes that follow the count of an encoded run: the value (one pel, or two nibbles).
constexpr size_t ValueBytes(Kind k) { return k == Kind::k24 ? 3 : 1; }
// Bytes an absolute run of n pels occupies, before the pad.
constexpr size_t AbsoluteBytes(Kind k, size_t n) {
    return k == Kind::k8 ? n : k == Kind::k4 ? (n + 1) / 2 : 3 * n;
}

// Even x is the high nibble, odd x the low one. The other nibble is kept, since a run may start or
// end in the middle of a byte.
inline void SetNibble(uint8_t *row, uint32_t x, uint8_t nibble) {
    uint8_t &b = row[x >> 1];
    b = (x & 1) ? uint8_t((b & 0xF0) | (nibble & 0x0F)) : uint8_t((b & 0x0F) | (nibble << 4));
}

inline uint8_t GetNibble(const uint8_t *row, uint32_t x) {
    return (x & 1) ? row[x >> 1] & 0x0F : row[x >> 1] >> 4;
}

template <Kind K>
void WriteEncoded(uint8_t *row, uint32_t x, uint32_t n, const uint8_t *value) {
    if constexpr (K == Kind::k8) {
        std::memset(row + x, value[0], n);
    } else if constexpr (K == Kind::k4) {
        const uint8_t hi = value[0] >> 4, lo = value[0] & 0x0F;
        // The alternation follows the index within the run, not x, so a run starting at an odd x
        // still begins with the high nibble of the value.
        for (uint32_t i = 0; i < n; ++i) SetNibble(row, x + i, (i & 1) ? lo : hi);
    } else {
        for (uint32_t i = 0; i < n; ++i) std::memcpy(row + 3 * size_t(x + i), value, 3);
    }
}

template <Kind K>
void WriteAbsolute(uint8_t *row, uint32_t x, uint32_t n, const uint8_t *src) {
    if constexpr (K == Kind::k4) {
        // Copied nibble by nibble because the source starts in a high nibble while x may be odd,
        // so whole bytes need not line up.
        for (uint32_t i = 0; i < n; ++i) SetNibble(row, x + i, GetNibble(src, i));
    } else {
        std::memcpy(row + (K == Kind::k8 ? x : 3 * size_t(x)), src, AbsoluteBytes(K, n));
    }
}

template <Kind K>
DecodeResult Decode(std::span<const uint8_t> in, const PelRows &out, RunPastRow runPastRow) {
    const uint32_t w = out.width, h = out.height;
    // Must come before the clearing and the loop, which rely on the rows lying inside the span.
    if (!detail::RowsFit(w, h, out.stride, out.pels.size(), BitsOf(K)))
        return {Status::kBadArgument, 0};
    detail::ClearRows(out);

    const bool cut = runPastRow == RunPastRow::kCut;
    bool runsCut = false;
    // runsCut is captured by reference, so each return reports its value at that moment. For a
    // fault, `consumed` is the offset of the offending code's first byte.
    const auto end = [&runsCut](Status status, size_t consumed) {
        return DecodeResult{status, consumed, runsCut};
    };
    // *n: the pels of a run of `count` from x that the row holds; false when it is refused.
    const auto fitting = [&](uint32_t x, uint32_t count, uint32_t *n) {
        // x never exceeds w, so w - x cannot wrap. With w = 10 and x = 8, a count of 5 is refused,
        // or cut to n = 2.
        if (count <= w - x) {
            *n = count;
        } else {
            if (!cut) return false;
            *n = w - x;
            runsCut = true;
        }
        return true;
    };

    const size_t size = in.size();
    size_t pos = 0;
    uint32_t x = 0, y = 0;
    // Every pass consumes at least two bytes, so the loop ends within size / 2 passes.
    for (;;) {
        if (size - pos < 2) return end(Status::kTruncated, pos);
        const uint8_t count = in[pos];
        if (count != 0) {
            if (size - pos < 1 + ValueBytes(K)) return end(Status::kTruncated, pos);
            if (y >= h) return end(Status::kPastBitmap, pos);
            uint32_t n = 0;
            if (!fitting(x, count, &n)) return end(Status::kRunPastRow, pos);
            // n is 0 only when cutting with x already at the row's end.
            if (n != 0)
                WriteEncoded<K>(out.pels.data() + size_t(y) * out.stride, x, n, &in[pos + 1]);
            x += n;
            pos += 1 + ValueBytes(K);
            continue;
        }
        const uint8_t escape = in[pos + 1];
        if (escape == 0) {  // end of line
            x = 0;
            // y stops at h, the state "after the last row": further end-of-line codes change
            // nothing, while a run or delta there is a fault.
            if (y < h) ++y;
            pos += 2;
        } else if (escape == 1) {  // end of bitmap
            return end(Status::kOk, pos + 2);
        } else if (escape == 2) {  // delta
            if (size - pos < 4) return end(Status::kTruncated, pos);
            const uint32_t dx = in[pos + 2], dy = in[pos + 3];
            // dx may bring x exactly to w, but y must stay on a row. y >= h is tested before h - y
            // is formed, which would otherwise be 0 or wrap.
            if (dx > w - x || y >= h || dy >= h - y) return end(Status::kDeltaOutside, pos);
            x += dx;
            y += dy;
            pos += 4;
        } else {  // absolute run
            const size_t bytes = AbsoluteBytes(K, escape);
            // The pad depends on the bytes, not the pels: 5 pels take 5 + 1 bytes in RLE8, 3 + 1
            // in RLE4 and 15 + 1 in RLE24.
            const size_t padded = bytes + (bytes & 1);
            if (y >= h) return end(Status::kPastBitmap, pos);
            uint32_t n = 0;
            if (!fitting(x, escape, &n)) return end(Status::kRunPastRow, pos);
            if (size - pos - 2 < padded) return end(Status::kTruncated, pos);
            if (n != 0)
                WriteAbsolute<K>(out.pels.data() + size_t(y) * out.stride, x, n, &in[pos + 2]);
            x += n;
            // Skips the whole stored run even when fewer pels were written, so the next code is
            // read from its proper place.
            pos += 2 + padded;
        }
    }
}

// Bounded output of the encoders.
class Sink {
public:
    explicit Sink(std::span<uint8_t> out) : out_(out) {}
    void Put(uint8_t b) {
        // Bytes beyond the span are dropped but still counted; that count is how Overflowed()
        // notices, and the row functions need no checks of their own.
        if (n_ < out_.size()) out_[n_] = b;
        ++n_;
    }
    bool Overflowed() const { return n_ > out_.size(); }
    size_t Size() const { return n_; }

private:
    std::span<uint8_t> out_;
    size_t n_ = 0;
};

// Pels 5 5 5 1 2 3 3 become 3 5, 1 1, 1 2, 2 3. A stretch of one or two literals is written as
// runs of 1, because 0 1 and 0 2 are escapes.
void EncodeRow8(const uint8_t *p, uint32_t w, Sink &sink) {
    uint32_t i = 0;
    while (i < w) {
        uint32_t r = 1;
        while (i + r < w && r < 255 && p[i + r] == p[i]) ++r;
        if (r >= 2) {
            sink.Put(uint8_t(r));
            sink.Put(p[i]);
            i += r;
            continue;
        }
        // A literal stretch ends where two equal pels begin a run.
        uint32_t j = i + 1;
        while (j < w && j - i < 255 && !(j + 1 < w && p[j] == p[j + 1])) ++j;
        const uint32_t len = j - i;
        if (len >= 3) {
            sink.Put(0);
            sink.Put(uint8_t(len));
            for (uint32_t k = i; k < j; ++k) sink.Put(p[k]);
            if (len & 1) sink.Put(0);
        } else {
            for (uint32_t k = i; k < j; ++k) {
                sink.Put(1);
                sink.Put(p[k]);
            }
        }
        i = j;
    }
}

// Length of the run of alternating nibbles from x, counting no further than `limit`.
uint32_t AltRun(const uint8_t *row, uint32_t x, uint32_t w, uint32_t limit) {
    // Two neighbouring pels count as alternating whatever their values; from the third on, each
    // must equal the pel two before it. 1 2 1 2 2 gives 4, and equal pels qualify too.
    uint32_t r = 1;
    if (x + 1 < w) r = 2;
    while (x + r < w && r < limit && GetNibble(row, x + r) == GetNibble(row, x + r - 2)) ++r;
    return std::min(r, limit);
}

void EncodeRow4(const uint8_t *p, uint32_t w, Sink &sink) {
    constexpr uint32_t kMinRun = 4;  // shorter alternating runs go into absolute runs
    uint32_t i = 0;
    while (i < w) {
        const uint32_t r = AltRun(p, i, w, 255);
        if (r >= kMinRun) {
            sink.Put(uint8_t(r));
            sink.Put(uint8_t(GetNibble(p, i) << 4 | (r > 1 ? GetNibble(p, i + 1) : 0)));
            i += r;
            continue;
        }
        // The literal stretch grows until an alternating run of kMinRun pels starts. Using kMinRun
        // as the limit keeps each probe short.
        uint32_t j = i + 1;
        while (j < w && j - i < 255 && AltRun(p, j, w, kMinRun) < kMinRun) ++j;
        const uint32_t len = j - i;
        if (len >= 3) {
            sink.Put(0);
            sink.Put(uint8_t(len));
            const uint32_t bytes = (len + 1) / 2;
            for (uint32_t b = 0; b < bytes; ++b) {
                const uint32_t k = i + 2 * b;
                const uint8_t hi = GetNibble(p, k);
                const uint8_t lo = k + 1 < j ? GetNibble(p, k + 1) : 0;
                sink.Put(uint8_t(hi << 4 | lo));
            }
            // Here too the byte count decides: 5 pels fill 3 bytes and need a pad, 3 pels fill 2
            // and need none.
            if (bytes & 1) sink.Put(0);
        } else {
            // One or two pels fit a single encoded run, as its two nibbles may differ: 7 9 becomes
            // 2 0x79.
            sink.Put(uint8_t(len));
            sink.Put(uint8_t(GetNibble(p, i) << 4 | (len > 1 ? GetNibble(p, i + 1) : 0)));
        }
        i = j;
    }
}

uint64_t Bound(uint32_t width, uint32_t height) {
    // At most two bytes per pel plus the row's closing code.
    const uint64_t perRow = 2 * uint64_t{width} + 2;
    // perRow is at most 2^33, but its product with the height can pass 64 bits, so the division
    // tests that first.
    if (height != 0 && perRow > UINT64_MAX / height) return 0;
    return perRow * height;
}

template <Kind K>
EncodeResult Encode(const ConstPelRows &in, std::span<uint8_t> out) {
    if (!detail::RowsFit(in.width, in.height, in.stride, in.pels.size(), BitsOf(K)))
        return {Status::kBadArgument, 0};
    Sink sink(out);
    for (uint32_t y = 0; y < in.height; ++y) {
        const uint8_t *row = in.pels.data() + size_t(y) * in.stride;
        if constexpr (K == Kind::k8)
            EncodeRow8(row, in.width, sink);
        else
            EncodeRow4(row, in.width, sink);
        sink.Put(0);
        sink.Put(y + 1 == in.height ? 1 : 0);
        // Checked once per row, which suffices because the sink never writes outside the span.
        if (sink.Overflowed()) return {Status::kNoSpace, out.size()};
    }
    return {Status::kOk, sink.Size()};
}

}  // namespace

DecodeResult DecodeRle8(std::span<const uint8_t> in, const PelRows &out) {
    return Decode<Kind::k8>(in, out, RunPastRow::kRefuse);
}
DecodeResult DecodeRle4(std::span<const uint8_t> in, const PelRows &out) {
    return Decode<Kind::k4>(in, out, RunPastRow::kRefuse);
}
DecodeResult DecodeRle24(std::span<const uint8_t> in, const PelRows &out) {
    return Decode<Kind::k24>(in, out, RunPastRow::kRefuse);
}

DecodeResult DecodeRle(RleScheme scheme, std::span<const uint8_t> in, const PelRows &out,
                       RunPastRow runPastRow) {
    switch (scheme) {
    case RleScheme::k8: return Decode<Kind::k8>(in, out, runPastRow);
    case RleScheme::k4: return Decode<Kind::k4>(in, out, runPastRow);
    case RleScheme::k24: return Decode<Kind::k24>(in, out, runPastRow);
    }
    // Reached only by a scheme value outside the three enumerators.
    return {Status::kBadArgument, 0};
}

uint64_t Rle8EncodedBound(uint32_t width, uint32_t height) { return Bound(width, height); }
uint64_t Rle4EncodedBound(uint32_t width, uint32_t height) { return Bound(width, height); }

EncodeResult EncodeRle8(const ConstPelRows &in, std::span<uint8_t> out) {
    return Encode<Kind::k8>(in, out);
}
EncodeResult EncodeRle4(const ConstPelRows &in, std::span<uint8_t> out) {
    return Encode<Kind::k4>(in, out);
}

}  // namespace pxl::codec
