/*
 * Turns the bytes of one icon or cursor entry into top-down BGRA pels, and those into an engine
 * bitmap. PNG entries are told apart by IsPng and passed to the PNG code, while bitmap entries go
 * through ReadDib, whose checked header gives the size, depth and colour-table length that the
 * rest relies on. DecodeEntry fills a Picture, which MakeBitmap then copies, or composites over
 * white for 24 bits. The size and file-info queries stop at the header, so they can be given just
 * the head of an entry.
 */
#include "ico_decode.h"

#include "ico_png.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace pxl::ico {
namespace {

// A bitmap row as the file stores it: whole 32-bit words.
uint64_t FileRowBytes(uint32_t width, uint32_t bits) { return (uint64_t{width} * bits + 31) / 32 * 4; }

struct DibHeader {
    uint32_t size = 0;  // bytes of the header
    uint32_t width = 0, height = 0;  // height of the picture (half the stored one)
    uint32_t bits = 0;
    uint32_t colors = 0;  // colour-table entries stored
};

// Uses only fields within the first 40 bytes, which longer headers share, but keeps the stated
// size because the colour table starts after the whole header. That size is not compared with the
// bytes at hand here, as callers may pass only a head; DecodeDib does it.
APIRET ReadDib(std::span<const uint8_t> b, DibHeader *h) {
    if (b.size() < 4) return IFH_ERR_TRUNCATED;
    h->size = kit::Le32(b.data());
    // A 12-byte header is the old core form with 16-bit dimensions: a known layout that is not
    // read, hence unsupported rather than corrupt.
    if (h->size < 40) return h->size == 12 ? IFH_ERR_UNSUPPORTED : IFH_ERR_CORRUPT;
    if (b.size() < 40) return IFH_ERR_TRUNCATED;
    const auto width = static_cast<int32_t>(kit::Le32(b.data() + 4));
    const auto height = static_cast<int32_t>(kit::Le32(b.data() + 8));
    const uint16_t planes = kit::Le16(b.data() + 12);
    h->bits = kit::Le16(b.data() + 14);
    const uint32_t compression = kit::Le32(b.data() + 16);
    const uint32_t used = kit::Le32(b.data() + 32);
    // The stored height counts the XOR pels and the AND mask, so a 32-row icon says 64. Less than
    // 2 would leave no rows after halving, and the signed test also turns away negative, top-down
    // heights.
    if (width <= 0 || height < 2 || planes > 1) return IFH_ERR_CORRUPT;
    h->width = static_cast<uint32_t>(width);
    h->height = static_cast<uint32_t>(height) / 2;
    switch (h->bits) {
    case 1: case 4: case 8:
        // A count of 0 means a full table, 16 entries for 4 bits. A larger count than the depth
        // can index is refused, which also keeps the table at 256 entries or fewer.
        if (used > (1u << h->bits)) return IFH_ERR_CORRUPT;
        h->colors = used ? used : 1u << h->bits;
        break;
    case 16: case 24: case 32: h->colors = 0; break;
    default: return IFH_ERR_CORRUPT;
    }
    if (compression != 0) return IFH_ERR_UNSUPPORTED;  // icons store their pels uncompressed
    return NO_ERROR;
}

// The palette entry's colour, or black for an index beyond the table.
void PutIndexed(const uint8_t *table, uint32_t colors, uint32_t index, uint8_t *out) {
    // A table may be shorter than the depth allows: with 10 colours in a 4-bit entry, index 12
    // would otherwise read pel bytes as a colour.
    if (index < colors) {
        out[0] = table[4 * index], out[1] = table[4 * index + 1], out[2] = table[4 * index + 2];
    } else {
        out[0] = out[1] = out[2] = 0;
    }
    out[3] = 0xFF;
}

// Lays out table, XOR rows and mask from the header, converts the XOR rows, then takes alpha from
// the mask unless a 32-bit entry brings its own.
APIRET DecodeDib(std::span<const uint8_t> b, Picture *pic) {
    DibHeader h;
    if (APIRET rc = ReadDib(b, &h)) return rc;
    // The dimensions come straight from the file, so they are checked before the pel buffer is
    // sized from them.
    if (APIRET rc = kit::CheckDimensions(h.width, h.height, 32)) return rc;
    // Offsets are 64-bit so that large header values cannot wrap. For 32x32 at 4 bits with a
    // 40-byte header, the table is at 40, the XOR pels at 104 with 16-byte rows, the mask at 616
    // with 4-byte rows, and the end at 744.
    const uint64_t tableAt = h.size, xorAt = tableAt + uint64_t{4} * h.colors;
    const uint64_t xorRow = FileRowBytes(h.width, h.bits), andRow = FileRowBytes(h.width, 1);
    const uint64_t andAt = xorAt + xorRow * h.height;
    if (tableAt > b.size() || andAt > b.size()) return IFH_ERR_TRUNCATED;
    // A missing or short mask is only noted here; whether it matters is known once the alpha bytes
    // have been seen.
    const bool hasMask = andAt + andRow * h.height <= b.size();

    pic->width = h.width;
    pic->height = h.height;
    pic->icc = EntryProfile(b);
    pic->bgra.assign(size_t{h.width} * h.height * 4, 0);
    const uint8_t *table = b.data() + tableAt;
    bool anyAlpha = false;
    for (uint32_t y = 0; y < h.height; ++y) {
        const uint8_t *src = b.data() + xorAt + xorRow * (h.height - 1 - y);  // rows bottom-up
        uint8_t *dst = pic->bgra.data() + size_t{y} * h.width * 4;
        for (uint32_t x = 0; x < h.width; ++x, dst += 4) {
            switch (h.bits) {
            case 1: PutIndexed(table, h.colors, (src[x / 8] >> (7 - x % 8)) & 1, dst); break;
            // The even pel is in the high four bits, the odd one in the low four.
            case 4: PutIndexed(table, h.colors, (src[x / 2] >> (x % 2 ? 0 : 4)) & 0xF, dst); break;
            case 8: PutIndexed(table, h.colors, src[x], dst); break;
            case 16: {  // 5-5-5
                const uint16_t v = kit::Le16(src + 2 * x);
                // Repeats the top bits at the bottom so that the full range is reached: 31 gives
                // 255 and 16 gives 132, where a plain shift would stop at 248.
                const auto scale = [](unsigned c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); };
                dst[0] = scale(v & 31), dst[1] = scale((v >> 5) & 31), dst[2] = scale((v >> 10) & 31);
                dst[3] = 0xFF;
                break;
            }
            case 24: std::memcpy(dst, src + 3 * x, 3), dst[3] = 0xFF; break;
            default:
                std::memcpy(dst, src + 4 * x, 4);
                // One alpha byte other than 0 shows that the channel is in use; if all are 0 the
                // mask decides, or the whole icon would come out invisible.
                anyAlpha |= dst[3] != 0;
                break;
            }
        }
    }
    if (h.bits == 32 && anyAlpha) return NO_ERROR;
    if (!hasMask) return IFH_ERR_TRUNCATED;
    for (uint32_t y = 0; y < h.height; ++y) {
        // Mask rows are bottom-up like the XOR rows and padded to 32 bits on their own, so a
        // 33-pel row takes 8 bytes.
        const uint8_t *mask = b.data() + andAt + andRow * (h.height - 1 - y);
        uint8_t *dst = pic->bgra.data() + size_t{y} * h.width * 4;
        for (uint32_t x = 0; x < h.width; ++x)
            dst[4 * x + 3] = (mask[x / 8] >> (7 - x % 8)) & 1 ? 0 : 0xFF;
    }
    return NO_ERROR;
}

}  // namespace

APIRET EntrySize(std::span<const uint8_t> head, uint32_t *width, uint32_t *height) {
    if (IsPng(head)) return PngSize(head, width, height);
    DibHeader h;
    if (APIRET rc = ReadDib(head, &h)) return rc;
    *width = h.width;
    *height = h.height;
    return NO_ERROR;
}

std::vector<uint8_t> EntryProfile(std::span<const uint8_t> b) {
    // A 124-byte header whose colour space is "MBED"; the offset counts from the header's start.
    if (IsPng(b) || b.size() < 124 || kit::Le32(b.data()) < 124 || kit::Le32(b.data() + 56) != 0x4D424544) return {};
    const uint64_t at = kit::Le32(b.data() + 112), n = kit::Le32(b.data() + 116);
    // The offset is tested first so that the subtraction cannot wrap. With 1000 bytes and offset
    // 900, a length of 100 fits and 101 gives no profile.
    if (!n || at > b.size() || n > b.size() - at) return {};
    return {b.data() + at, b.data() + at + n};
}

APIRET EntryFileInfo(std::span<const uint8_t> head, IFHFILEINFO *info) {
    info->ulSampleFormat = IFH_SAMPLE_UINT;
    info->fAlpha = 1;  // a bitmap entry's AND mask, a PNG entry's alpha or transparent colour
    if (IsPng(head)) {
        uint32_t width = 0, height = 0;
        if (APIRET rc = PngSize(head, &width, &height)) return rc;
        // PngSize covers the dimensions only. Depth and colour type follow them at bytes 24 and
        // 25, after the 8-byte signature, the 8-byte chunk start and two 4-byte sizes.
        if (head.size() < 26) return IFH_ERR_TRUNCATED;
        const unsigned depth = head[24], type = head[25];
        // Indexed by PNG colour type. Types 1 and 5 do not exist and have 0 samples, which the
        // test below refuses along with types past the end.
        static constexpr struct { ULONG samples, space; } kTypes[] = {
            {1, IFH_CS_GREY}, {0, 0}, {3, IFH_CS_RGB}, {1, IFH_CS_PALETTE}, {2, IFH_CS_GREY}, {0, 0}, {4, IFH_CS_RGB}};
        if (type >= std::size(kTypes) || !kTypes[type].samples) return IFH_ERR_CORRUPT;
        info->ulBitsPerSample = depth;
        info->ulSamples = kTypes[type].samples;
        info->ulColorSpace = kTypes[type].space;
        std::strncpy(info->szCompression, "deflate", sizeof info->szCompression - 1);
        return NO_ERROR;
    }
    DibHeader h;
    if (APIRET rc = ReadDib(head, &h)) return rc;
    const bool indexed = h.bits <= 8;
    // A 16-bit pel holds three 5-bit samples, so 5 is reported; the 24 and 32-bit depths have 8
    // bits a sample.
    info->ulBitsPerSample = indexed ? h.bits : h.bits == 16 ? 5 : 8;
    info->ulSamples = indexed ? 1 : h.bits == 32 ? 4 : 3;
    info->ulColorSpace = indexed ? IFH_CS_PALETTE : IFH_CS_RGB;
    std::strncpy(info->szCompression, "none", sizeof info->szCompression - 1);
    return NO_ERROR;
}

APIRET DecodeEntry(std::span<const uint8_t> bytes, Picture *picture) {
    if (IsPng(bytes)) return DecodePng(bytes, &picture->width, &picture->height, &picture->bgra);
    return DecodeDib(bytes, picture);
}

APIRET MakeBitmap(const Picture &pic, uint32_t wantBits, HBITMAP *out) {
    // Any request other than 24 gives the natural 32 bits; no value is refused here.
    const uint32_t bits = wantBits == 24 ? 24 : 32;
    kit::BitmapBuilder bm;
    if (APIRET rc = bm.Create(pic.width, pic.height, bits)) return rc;
    for (uint32_t y = 0; y < pic.height; ++y) {
        const uint8_t *src = pic.bgra.data() + size_t{y} * pic.width * 4;
        uint8_t *dst = bm.RowFromTop(y);
        if (bits == 32) {
            std::memcpy(dst, src, size_t{pic.width} * 4);
        } else {
            for (uint32_t x = 0; x < pic.width; ++x, src += 4, dst += 3) {
                const uint8_t a = src[3];
                if (a == 255) {  // over white at full alpha: the pel itself, without the arithmetic
                    dst[0] = src[0], dst[1] = src[1], dst[2] = src[2];
                    continue;
                }
                dst[0] = kit::OverWhite(src[0], a), dst[1] = kit::OverWhite(src[1], a), dst[2] = kit::OverWhite(src[2], a);
            }
        }
        const size_t used = size_t{pic.width} * (bits / 8);
        // Clears the bytes between the last pel and the stride, which neither branch above writes.
        std::memset(bm.RowFromTop(y) + used, 0, bm.stride() - used);
    }
    *out = bm.Release();
    return NO_ERROR;
}

}  // namespace pxl::ico
