// PxlOrientBitmap: a bitmap turned upright from its EXIF orientation.
//
// Works through the engine's public interface, like PxlCopyBitmap: the source's rows are read
// in its own (uncompressed) format, every pel is moved to where the upright picture has it, and
// a new bitmap is made from the result with the source's colour table and metadata. The EXIF
// blob's orientation tag and the orientation blob both say 1 afterwards, so that a save of the
// result does not make a viewer turn it a second time.

#include <pxl/os2gpi.h>
#include <pxl/pxlutil.h>
#include <pxlexif.h>
#include <pxlguard.h>

#include "bitmap_meta.h"
#include "memory_ps.h"

#include <cstring>
#include <memory>
#include <vector>

namespace pxl::util {
namespace {

constexpr ULONG kMaxColors = 256;

inline uint32_t IndexAt(const BYTE *row, uint32_t bits, uint32_t x) {
    switch (bits) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 4: return (x & 1) ? row[x >> 1] & 0x0Fu : row[x >> 1] >> 4;
    default: return row[x];
    }
}

inline void PutIndex(BYTE *row, uint32_t bits, uint32_t x, uint32_t v) {
    if (bits == 1) {
        const BYTE mask = BYTE(0x80u >> (x & 7));
        row[x >> 3] = BYTE(v ? row[x >> 3] | mask : row[x >> 3] & ~mask);
    } else {
        const bool low = x & 1;
        BYTE &b = row[x >> 1];
        b = low ? BYTE((b & 0xF0) | (v & 0x0F)) : BYTE((b & 0x0F) | (v << 4));
    }
}

// Where the upright picture's pel (x, y) comes from in the stored picture (both counted from
// the top left). w and h are the stored picture's sides.
inline void SourceOf(uint32_t o, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t *sx,
                     uint32_t *sy) {
    switch (o) {
    case 2: *sx = w - 1 - x; *sy = y; break;
    case 3: *sx = w - 1 - x; *sy = h - 1 - y; break;
    case 4: *sx = x; *sy = h - 1 - y; break;
    case 5: *sx = y; *sy = x; break;
    case 6: *sx = y; *sy = h - 1 - x; break;
    case 7: *sx = w - 1 - y; *sy = h - 1 - x; break;
    case 8: *sx = w - 1 - y; *sy = x; break;
    default: *sx = x; *sy = y; break;
    }
}

HBITMAP Orient(HBITMAP hbm, ULONG orientation) {
    if (orientation < 1 || orientation > 8) return 0;
    BITMAPINFOHEADER2 source{};
    source.cbFix = sizeof source;
    if (!GpiQueryBitmapInfoHeader(hbm, &source) || source.ulCompression != BCA_UNCOMP) return 0;
    const uint32_t w = source.cx, h = source.cy, bits = source.cBitCount;
    const bool turned = orientation >= 5;
    const uint32_t ow = turned ? h : w, oh = turned ? w : h;

    const ULONG inRow = GpiRowBytes(w, bits), outRow = GpiRowBytes(ow, bits);
    if (inRow == 0 || outRow == 0 || h > GPI_MAX_BITMAP_BYTES / inRow ||
        oh > GPI_MAX_BITMAP_BYTES / outRow)
        return 0;
    std::vector<BYTE> info(sizeof(BITMAPINFOHEADER2) + kMaxColors * sizeof(RGB2), 0);
    auto *bmi = reinterpret_cast<BITMAPINFO2 *>(info.data());
    bmi->cbFix = sizeof(BITMAPINFOHEADER2);
    bmi->cx = w;
    bmi->cy = h;
    bmi->cPlanes = 1;
    bmi->cBitCount = USHORT(bits);
    bmi->cclrUsed = source.cclrUsed;
    auto in = std::make_unique_for_overwrite<BYTE[]>(size_t(inRow) * h);
    {
        MemoryPs ps(w, h);
        if (!ps.Set(hbm)) return 0;
        if (GpiQueryBitmapBits(ps.hps(), 0, LONG(h), in.get(), bmi) != LONG(h)) return 0;
    }
    // Zeroed, so that the padding and the sub-byte pels not yet written are defined.
    std::vector<BYTE> out(size_t(outRow) * oh, 0);
    const size_t pel = bits / 8;
    for (uint32_t y = 0; y < oh; ++y) {
        BYTE *dst = out.data() + size_t(oh - 1 - y) * outRow;  // rows are stored bottom-up
        for (uint32_t x = 0; x < ow; ++x) {
            uint32_t sx = 0, sy = 0;
            SourceOf(orientation, x, y, w, h, &sx, &sy);
            const BYTE *src = in.get() + size_t(h - 1 - sy) * inRow;
            if (bits < 8) PutIndex(dst, bits, x, IndexAt(src, bits, sx));
            else std::memcpy(dst + x * pel, src + sx * pel, pel);
        }
    }
    BITMAPINFOHEADER2 target = source;
    target.cx = ow;
    target.cy = oh;
    bmi->cx = ow;
    bmi->cy = oh;
    const HBITMAP upright = GpiCreateBitmap(0, &target, CBM_INIT, out.data(), bmi);
    if (upright == 0) return 0;
    if (!CopyMeta(hbm, upright)) {
        GpiDeleteBitmap(upright);
        return 0;
    }
    // The picture is upright now: both records of its orientation say so.
    const BYTE one = 1;
    const LONG exifBytes = GpiQueryBitmapMeta(upright, GPI_META_EXIF, nullptr, 0);
    if (exifBytes > 0) {
        std::vector<BYTE> block(static_cast<size_t>(exifBytes));
        if (GpiQueryBitmapMeta(upright, GPI_META_EXIF, block.data(), ULONG(block.size())) ==
                exifBytes &&
            pxl::exif::SetOrientation(block, 1))
            GpiSetBitmapMeta(upright, GPI_META_EXIF, block.data(), ULONG(block.size()));
    }
    if (!GpiSetBitmapMeta(upright, GPI_META_ORIENTATION, &one, 1)) {
        GpiDeleteBitmap(upright);
        return 0;
    }
    return upright;
}

}  // namespace
}  // namespace pxl::util

extern "C" PXLAPI HBITMAP PxlOrientBitmap(HBITMAP hbm, ULONG orientation) {
    return pxl::guard::GuardedValue<HBITMAP>(0,
                                             [&] { return pxl::util::Orient(hbm, orientation); });
}
