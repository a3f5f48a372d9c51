/*
 * Converts pel rows between bit counts and hands compressed bitmaps to the codec decoders. A row
 * conversion takes one of four paths: a plain copy, a trip through 16-bit samples when either side
 * is deep, a palette lookup, or a byte shuffle between 24 and 32 bits. All but the copy leave the
 * output pointer just past the last pel, and a shared final step clears the padding from there.
 * Decompression keeps the bitmap's own bit count, so changing format as well takes a separate row
 * conversion.
 */
#include "gpi/convert.h"

#include "codec/huffman1d.h"
#include "codec/rle.h"

#include <cstring>

namespace pxl::gpi {
namespace {

// The leftmost pel sits in the highest bits of its byte. At 1 bit, x = 10 reads byte 1 shifted
// right by 5; at 4 bits, x = 5 reads the low nibble of byte 2.
inline uint32_t IndexAt(const uint8_t *row, uint32_t bits, uint32_t x) {
    switch (bits) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 4: return (x & 1) ? row[x >> 1] & 0x0Fu : row[x >> 1] >> 4;
    default: return row[x];
    }
}

}  // namespace

// A palette format is a target only for itself, since nothing here picks palette entries for
// colours.
bool CanConvert(uint32_t from, uint32_t to) {
    return from == to || to == 24 || to == 32 || DeepBitCount(to);
}

namespace {

// 16-bit samples to 8 bits, rounded to the nearest: (v * 255 + 32767) / 65535.
inline uint8_t To8(uint16_t v) { return static_cast<uint8_t>((uint32_t(v) * 255u + 32767u) / 65535u); }
inline uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void PutLe16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// One pel as four 16-bit samples B, G, R, A.
struct Pel16 {
    uint32_t b, g, r, a;
};

// Multiplying by 257 repeats the byte in both halves, so 0xAB becomes 0xABAB and 255 reaches
// exactly 65535. Any bit count not listed is read as 8-byte pels.
inline Pel16 ReadPel(const uint8_t *src, uint32_t from, std::span<const RGB2> palette, uint32_t x) {
    switch (from) {
    case 1:
    case 4:
    case 8: {
        const RGB2 &c = palette[IndexAt(src, from, x)];
        return {c.bBlue * 257u, c.bGreen * 257u, c.bRed * 257u, 65535u};
    }
    case 24: {
        const uint8_t *p = src + size_t(x) * 3;
        return {p[0] * 257u, p[1] * 257u, p[2] * 257u, 65535u};
    }
    case 32: {
        const uint8_t *p = src + size_t(x) * 4;
        return {p[0] * 257u, p[1] * 257u, p[2] * 257u, p[3] * 257u};
    }
    case 48: {
        const uint8_t *p = src + size_t(x) * 6;
        return {Le16(p), Le16(p + 2), Le16(p + 4), 65535u};
    }
    default: {
        const uint8_t *p = src + size_t(x) * 8;
        return {Le16(p), Le16(p + 2), Le16(p + 4), Le16(p + 6)};
    }
    }
}

}  // namespace

void ConvertRow(const uint8_t *src, uint32_t from, std::span<const RGB2> palette, uint8_t *dst,
                uint32_t to, uint32_t width) {
    const size_t rowBytes = static_cast<size_t>(RowBytes(width, to));
    if (from == to) {
        std::memcpy(dst, src, rowBytes);
        return;
    }
    // Holds only for pairs CanConvert accepts: a palette target would give 0 or 1 here.
    const size_t pelBytes = to / 8;  // 3, 4, 6 or 8
    uint8_t *out = dst;
    if (DeepBitCount(to) || DeepBitCount(from)) {
        // Through 16-bit samples: exact widening (v * 257), rounded narrowing.
        for (uint32_t x = 0; x < width; ++x, out += pelBytes) {
            const Pel16 p = ReadPel(src, from, palette, x);
            if (DeepBitCount(to)) {
                PutLe16(out, p.b);
                PutLe16(out + 2, p.g);
                PutLe16(out + 4, p.r);
                if (to == 64) PutLe16(out + 6, p.a);
            } else {
                // Rounding matters for small samples: 255 gives 97792 / 65535 = 1, where taking
                // the high byte would give 0.
                out[0] = To8(static_cast<uint16_t>(p.b));
                out[1] = To8(static_cast<uint16_t>(p.g));
                out[2] = To8(static_cast<uint16_t>(p.r));
                if (pelBytes == 4) out[3] = To8(static_cast<uint16_t>(p.a));
            }
        }
    } else if (from <= 8) {
        for (uint32_t x = 0; x < width; ++x, out += pelBytes) {
            const RGB2 &c = palette[IndexAt(src, from, x)];
            out[0] = c.bBlue;
            out[1] = c.bGreen;
            out[2] = c.bRed;
            if (pelBytes == 4) out[3] = 0xFF;
        }
    } else {
        // Equal formats have already returned, so this is 24 to 32 or 32 to 24; the input step
        // skips a source alpha byte.
        const size_t inBytes = from / 8;
        const uint8_t *in = src;
        for (uint32_t x = 0; x < width; ++x, out += pelBytes, in += inBytes) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            if (pelBytes == 4) out[3] = 0xFF;
        }
    }
    std::memset(out, 0, rowBytes - size_t(out - dst));
}

bool Decompress(const Format &format, std::span<const uint8_t> data, std::span<uint8_t> rows,
                size_t stride) {
    const codec::PelRows out{format.cx, format.cy, stride, rows};
    codec::DecodeResult r;
    switch (format.compression) {
    case BCA_RLE8: r = codec::DecodeRle8(data, out); break;
    case BCA_RLE4: r = codec::DecodeRle4(data, out); break;
    case BCA_RLE24: r = codec::DecodeRle24(data, out); break;
    case BCA_HUFFMAN1D: r = codec::DecodeHuffman1D(data, out); break;
    // Uncompressed data also ends here, with the rows untouched.
    default: return false;
    }
    return r.status == codec::Status::kOk;
}

}  // namespace pxl::gpi
