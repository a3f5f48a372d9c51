/*
 * Converts rows of pels from a file's depth and channel layout to that of the output bitmap.
 * RowConverter::Init picks one conversion kind for the whole image and prepares the colour table
 * or the channel tables; Convert then only switches on that kind for each row. Init must have
 * succeeded first, and since Convert changes no state, rows may be converted in any order.
 */
#include "bmp_pels.h"

#include <bit>
#include <cstring>

namespace pxl::bmp {
namespace {

constexpr Masks kStandard32{0x00FF0000, 0x0000FF00, 0x000000FF, 0};

// These masks put blue, green and red in bytes 0, 1 and 2 of the little-endian word, the output's
// own order, so Init can avoid the slower masked path.
bool Standard32(const Masks &m) {
    return m.red == kStandard32.red && m.green == kStandard32.green && m.blue == kStandard32.blue &&
           (m.alpha == 0 || m.alpha == 0xFF000000u);
}

// The leftmost pel sits in the highest bits: with 2 bits, x = 5 is byte 1 shifted right by 4.
inline uint32_t IndexAt(const uint8_t *row, uint32_t bits, uint32_t x) {
    switch (bits) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 0x1u;
    case 2: return (row[x >> 2] >> (6 - 2 * (x & 3))) & 0x3u;
    case 4: return (row[x >> 1] >> (x & 1 ? 0 : 4)) & 0xFu;
    default: return row[x];
    }
}

}  // namespace

// Relies on the mask being one run of bits, as the bit count serves as the channel's width. Mask
// 0x07E0 gives shift 5 and max 63, and its value 31 maps to (31 * 255 + 31) / 63 = 125, rounded to
// nearest. A zero mask leaves max at 0, which ConvertMasked takes as "no alpha".
void RowConverter::Channel::Init(uint32_t m) {
    mask = m;
    lut.clear();
    if (m == 0) {
        shift = 0;
        max = 0;
        return;
    }
    shift = std::countr_zero(m);
    const int bits = std::popcount(m);
    // Shifting a 32-bit value by 32 is undefined, hence the separate case.
    max = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    if (bits <= 16) {
        lut.resize(size_t(max) + 1);
        for (uint32_t v = 0; v <= max; ++v)
            lut[v] = static_cast<uint8_t>((uint64_t(v) * 255 + max / 2) / max);
    }
}

APIRET RowConverter::Init(uint32_t width, uint32_t inBits, const Masks &masks,
                          std::span<const RGB2> palette, uint32_t outBits) {
    width_ = width;
    inBits_ = inBits;
    outBits_ = outBits;
    // Indices beyond a short palette read as black, not as entries left from an earlier Init.
    table_.fill(RGB2{0, 0, 0, 0});
    for (size_t i = 0; i < palette.size() && i < table_.size(); ++i) table_[i] = palette[i];

    const bool direct = outBits == 24 || outBits == 32;
    if (inBits <= 8) {
        if (outBits == inBits) kind_ = Kind::kCopy;
        else if (inBits == 2 && outBits == 4) kind_ = Kind::kIndex2To4;
        else if (direct) kind_ = Kind::kIndexToDirect;
        else return IFH_ERR_INTERNAL;
        return NO_ERROR;
    }
    if (!direct) return IFH_ERR_INTERNAL;
    if (inBits == 24) {
        kind_ = outBits == 24 ? Kind::kCopy : Kind::kBgrToBgra;
        return NO_ERROR;
    }
    // Must come before the masked case, which would accept these pels too. Without an alpha mask
    // the fourth byte is ignored and written as 255.
    if (inBits == 32 && Standard32(masks)) {
        if (masks.alpha) kind_ = outBits == 32 ? Kind::kCopy : Kind::kBgraToBgr;
        else kind_ = outBits == 32 ? Kind::kBgrxToBgra : Kind::kBgrxToBgr;
        return NO_ERROR;
    }
    if (inBits != 16 && inBits != 32) return IFH_ERR_INTERNAL;
    kind_ = Kind::kMasked;
    red_.Init(masks.red);
    green_.Init(masks.green);
    blue_.Init(masks.blue);
    alpha_.Init(masks.alpha);
    return NO_ERROR;
}

void RowConverter::ConvertMasked(const uint8_t *in, uint8_t *out) const {
    const bool wide = inBits_ == 32;
    const bool alpha = alpha_.max != 0;
    for (uint32_t x = 0; x < width_; ++x) {
        const uint32_t w = wide ? kit::Le32(in) : kit::Le16(in);
        in += wide ? 4 : 2;
        uint8_t b = blue_.Get(w), g = green_.Get(w), r = red_.Get(w);
        const uint8_t a = alpha ? alpha_.Get(w) : 255;
        if (outBits_ == 32) {
            out[0] = b, out[1] = g, out[2] = r, out[3] = a;
            out += 4;
        } else {
            // A 24-bit output cannot keep alpha, so it is composited over white here.
            if (alpha) b = OverWhite(b, a), g = OverWhite(g, a), r = OverWhite(r, a);
            out[0] = b, out[1] = g, out[2] = r;
            out += 3;
        }
    }
}

void RowConverter::Convert(const uint8_t *in, uint8_t *out) const {
    switch (kind_) {
    case Kind::kCopy:
        // Copies the padding too, so both buffers must hold a whole padded row.
        std::memcpy(out, in, static_cast<size_t>(kit::RowBytes(width_, outBits_)));
        return;
    case Kind::kIndex2To4:
        for (uint32_t x = 0; x < width_; x += 2) {
            const uint32_t hi = IndexAt(in, 2, x);
            // With an odd width the last byte has no second pel and its low half is 0; indices 3
            // and 1 pack to 0x31.
            const uint32_t lo = x + 1 < width_ ? IndexAt(in, 2, x + 1) : 0;
            out[x >> 1] = static_cast<uint8_t>(hi << 4 | lo);
        }
        return;
    case Kind::kIndexToDirect: {
        const size_t step = outBits_ / 8;
        for (uint32_t x = 0; x < width_; ++x, out += step) {
            const RGB2 &c = table_[IndexAt(in, inBits_, x)];
            out[0] = c.bBlue, out[1] = c.bGreen, out[2] = c.bRed;
            if (step == 4) out[3] = 255;
        }
        return;
    }
    case Kind::kBgrToBgra:
        for (uint32_t x = 0; x < width_; ++x, in += 3, out += 4)
            out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 255;
        return;
    case Kind::kBgrxToBgr:
        for (uint32_t x = 0; x < width_; ++x, in += 4, out += 3)
            out[0] = in[0], out[1] = in[1], out[2] = in[2];
        return;
    case Kind::kBgrxToBgra:
        for (uint32_t x = 0; x < width_; ++x, in += 4, out += 4)
            out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 255;
        return;
    case Kind::kBgraToBgr:
        kit::FlattenOverWhite(in, out, width_);
        return;
    case Kind::kMasked: ConvertMasked(in, out); return;
    }
}

}  // namespace pxl::bmp
