#include "gpi/convert.h"

#include "codec/huffman1d.h"
#include "codec/rle.h"

#include <cstring>

namespace pxl::gpi {
namespace {

inline uint32_t IndexAt(const uint8_t *row, uint32_t bits, uint32_t x) {
    switch (bits) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 4: return (x & 1) ? row[x >> 1] & 0x0Fu : row[x >> 1] >> 4;
    default: return row[x];
    }
}

}  // namespace

bool CanConvert(uint32_t from, uint32_t to) { return from == to || to == 24 || to == 32; }

void ConvertRow(const uint8_t *src, uint32_t from, std::span<const RGB2> palette, uint8_t *dst,
                uint32_t to, uint32_t width) {
    const size_t rowBytes = static_cast<size_t>(RowBytes(width, to));
    if (from == to) {
        std::memcpy(dst, src, rowBytes);
        return;
    }
    const size_t pelBytes = to / 8;  // 3 or 4
    uint8_t *out = dst;
    if (from <= 8) {
        for (uint32_t x = 0; x < width; ++x, out += pelBytes) {
            const RGB2 &c = palette[IndexAt(src, from, x)];
            out[0] = c.bBlue;
            out[1] = c.bGreen;
            out[2] = c.bRed;
            if (pelBytes == 4) out[3] = 0xFF;
        }
    } else {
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
    default: return false;
    }
    return r.status == codec::Status::kOk;
}

}  // namespace pxl::gpi
