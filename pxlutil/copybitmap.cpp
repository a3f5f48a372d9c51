// PxlCopyBitmap: a new bitmap with the same picture in another format.
//
// Works through the engine's public interface only, as an application would: the source is
// set into a presentation space of a memory device context, its bits are read in the target
// format and a new bitmap is created from them. The target format is what the engine can read
// a bitmap as: its own format, its bit count uncompressed, or 24/32/48/64 bits. The size cannot
// change (cx and cy must be the source's). The metadata blobs are copied with the pels.

#include <pxl/os2gpi.h>
#include <pxl/pxlutil.h>
#include <pxlguard.h>

#include "bitmap_meta.h"
#include "memory_ps.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace pxl::util {
namespace {

constexpr ULONG kCbFixWithCompression = 20;
constexpr ULONG kMaxColors = 256;

HBITMAP Copy(HBITMAP hbm, const BITMAPINFOHEADER2 *pbmih, ULONG mode) {
    if (mode != PXL_COPY_CONVERT || pbmih == nullptr) return 0;
    // The target header, as many bytes as its cbFix says.
    ULONG cbFix = 0;
    std::memcpy(&cbFix, pbmih, sizeof cbFix);
    if (cbFix < 16 || cbFix > sizeof(BITMAPINFOHEADER2)) return 0;
    BITMAPINFOHEADER2 target{};
    std::memcpy(&target, pbmih, cbFix);
    if (cbFix < kCbFixWithCompression) target.ulCompression = BCA_UNCOMP;

    BITMAPINFOHEADER2 source{};
    source.cbFix = sizeof source;
    if (!GpiQueryBitmapInfoHeader(hbm, &source)) return 0;
    if (target.cx != source.cx || target.cy != source.cy) return 0;

    // Header and colour table of the bits, in the target format.
    std::vector<BYTE> info(sizeof(BITMAPINFOHEADER2) + kMaxColors * sizeof(RGB2), 0);
    auto *bmi = reinterpret_cast<BITMAPINFO2 *>(info.data());
    bmi->cbFix = sizeof(BITMAPINFOHEADER2);
    bmi->cx = source.cx;
    bmi->cy = source.cy;
    bmi->cPlanes = 1;
    bmi->cBitCount = target.cBitCount;
    bmi->ulCompression = target.ulCompression;
    // The copy reports as many colours as the source when the palette is kept.
    if (target.cBitCount == source.cBitCount) bmi->cclrUsed = source.cclrUsed;

    ULONG bytes = 0;
    if (target.ulCompression != BCA_UNCOMP) {
        // Compressed data is copied as it is: only the source's own scheme.
        if (target.ulCompression != source.ulCompression ||
            target.cBitCount != source.cBitCount)
            return 0;
        bytes = source.cbImage;
    } else {
        const ULONG row = GpiRowBytes(source.cx, target.cBitCount);
        if (row == 0 || source.cy > GPI_MAX_BITMAP_BYTES / row) return 0;
        bytes = row * source.cy;
    }
    if (bytes == 0 || bytes > GPI_MAX_BITMAP_BYTES) return 0;
    // Every byte is written by the bits query.
    auto pels = std::make_unique_for_overwrite<BYTE[]>(bytes);

    {
        MemoryPs ps(source.cx, source.cy);
        if (!ps.Set(hbm)) return 0;
        const LONG lines = GpiQueryBitmapBits(ps.hps(), 0, static_cast<LONG>(source.cy),
                                              pels.get(), bmi);
        if (lines != static_cast<LONG>(source.cy)) return 0;
    }
    if (target.ulCompression != BCA_UNCOMP) bmi->cbImage = bytes;
    const HBITMAP copy = GpiCreateBitmap(0, pbmih, CBM_INIT, pels.get(), bmi);
    if (copy != 0 && !CopyMeta(hbm, copy)) {
        GpiDeleteBitmap(copy);
        return 0;
    }
    return copy;
}

}  // namespace
}  // namespace pxl::util

extern "C" PXLAPI HBITMAP PxlCopyBitmap(HBITMAP hbm, const BITMAPINFOHEADER2 *pbmih, ULONG mode) {
    return pxl::guard::GuardedValue<HBITMAP>(0, [&] { return pxl::util::Copy(hbm, pbmih, mode); });
}
