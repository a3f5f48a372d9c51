// Bitmaps: creation, deletion, header and colour queries, and reading and writing pels.
//
// Formats that GpiQueryBitmapBits and GpiSetBitmapBits accept (the bit count and compression
// of the BITMAPINFO2 passed): the bitmap's own format; its bit count uncompressed; and 24 or
// 32 bits uncompressed from any format, palettes expanded (32-bit pels so made are opaque,
// alpha 255). Rows always have the bitmap's width, whatever cx the BITMAPINFO2 holds. The
// colour table of a palette format sits right after the header's cbFix bytes. Compressed data
// moves only as a whole: a compressed request reads all of the stored data (cbImage bytes, the
// size GpiQueryBitmapInfoHeader reports) and sets cbImage when cbFix holds it.
//
// A compressed bitmap keeps its stored data unchanged and is decoded on every uncompressed
// read; malformed data then makes the read fail with GPI_ALTERROR. Huffman 1D is kept
// compressed like the RLE schemes (1-bit bitmaps only). A compressed bitmap cannot be written
// with GpiSetBitmapBits (GPI_ALTERROR). A call with no scan lines handles only the colour
// table: GpiQueryBitmapBits fills the table of the BITMAPINFO2 (it also does so when it reads
// lines in a palette format), GpiSetBitmapBits takes it as the bitmap's (as it does with lines
// of the bitmap's palette format).

#include <pxl/os2gpi.h>
#include <pxlguard.h>

#include "gpi/convert.h"
#include "gpi/engine.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace pxl::gpi {
namespace {

// A requested pel format of a BITMAPINFO2 (bits and compression only).
struct Request {
    uint32_t bits = 0;
    uint32_t compression = BCA_UNCOMP;
};

std::optional<Request> RequestOf(const BITMAPINFOHEADER2 &h) {
    Request r;
    r.bits = h.cBitCount;
    r.compression = h.cbFix >= kCbFixWithCompression ? h.ulCompression : BCA_UNCOMP;
    if (h.cPlanes != 1 || !ValidBitCount(r.bits)) return std::nullopt;
    if (CompressionBits(r.compression, r.bits) != r.bits) return std::nullopt;
    return r;
}

// The compressed data size a header declares, 0 when it declares none or too much.
size_t DeclaredCbImage(const BITMAPINFOHEADER2 &h) {
    if (h.cbFix < kCbFixWithCbImage || h.cbImage == 0 || h.cbImage > GPI_MAX_BITMAP_BYTES) return 0;
    return h.cbImage;
}

std::shared_ptr<Bitmap> NewBitmap(const Format &format, const BITMAPINFOHEADER2 &creator,
                                  size_t bytes, PelMemory::Fill fill) {
    PelMemory memory;
    if (!memory.Allocate(bytes, fill)) return nullptr;
    return std::make_shared<Bitmap>(format, creator, std::move(memory), bytes);
}

HBITMAP Register(std::shared_ptr<Bitmap> bitmap) {
    if (!bitmap) return GPI_ERROR;
    Engine &e = TheEngine();
    const HBITMAP hbm = e.bitmaps.Add(std::move(bitmap));
    if (hbm != 0) e.bitmapsLive.fetch_add(1, std::memory_order_relaxed);
    return hbm;
}

// Uncompressed rows of a bitmap in its own bit count: its memory, or a decoded copy.
class OwnRows {
public:
    bool Open(const Bitmap &bm) {
        const Format &f = bm.format();
        stride_ = static_cast<size_t>(f.RowBytes());
        if (!bm.compressed()) {
            rows_ = bm.data();
            return true;
        }
        const size_t bytes = static_cast<size_t>(f.ImageBytes());
        if (!temp_.Allocate(bytes, PelMemory::Fill::kUndefined)) return false;
        if (!Decompress(f, {bm.data(), bm.dataBytes()}, {temp_.data(), bytes}, stride_))
            return false;
        rows_ = temp_.data();
        return true;
    }
    const uint8_t *Row(uint32_t y) const { return rows_ + size_t(y) * stride_; }

private:
    PelMemory temp_;
    const uint8_t *rows_ = nullptr;
    size_t stride_ = 0;
};

// Writes rows [start, start + count) of an uncompressed bitmap from data in format `from`
// (with `palette` for a palette format). Compressed data must cover the whole bitmap.
bool WritePels(const Bitmap &bm, uint32_t start, uint32_t count, const uint8_t *src,
               const Request &from, size_t srcBytes, std::span<const RGB2> palette) {
    const Format &f = bm.format();
    const size_t dstRow = static_cast<size_t>(f.RowBytes());
    if (from.compression != BCA_UNCOMP) {
        if (start != 0 || count != f.cy || srcBytes == 0) return false;
        const Format srcFormat{f.cx, f.cy, from.bits, from.compression};
        std::span<const uint8_t> data(src, srcBytes);
        if (from.bits == f.bits)
            return Decompress(srcFormat, data, {bm.data(), bm.dataBytes()}, dstRow);
        const size_t srcRow = static_cast<size_t>(srcFormat.RowBytes());
        const size_t tempBytes = static_cast<size_t>(srcFormat.ImageBytes());
        PelMemory temp;
        if (!temp.Allocate(tempBytes, PelMemory::Fill::kUndefined)) return false;
        if (!Decompress(srcFormat, data, {temp.data(), tempBytes}, srcRow)) return false;
        for (uint32_t y = 0; y < f.cy; ++y)
            ConvertRow(temp.data() + size_t(y) * srcRow, from.bits, palette,
                       bm.data() + size_t(y) * dstRow, f.bits, f.cx);
        return true;
    }
    const size_t srcRow = static_cast<size_t>(RowBytes(f.cx, from.bits));
    for (uint32_t i = 0; i < count; ++i)
        ConvertRow(src + size_t(i) * srcRow, from.bits, palette,
                   bm.data() + size_t(start + i) * dstRow, f.bits, f.cx);
    return true;
}

HBITMAP CreateBitmap(HPS hps, const BITMAPINFOHEADER2 *pbmpNew, ULONG flOptions,
                     const BYTE *pbInitData, const BITMAPINFO2 *pbmiInfoTable) {
    const auto header = ReadHeader(pbmpNew);
    if (!header) return GPI_ERROR;
    const auto format = CheckFormat(*header);
    if (!format) return GPI_ERROR;
    if (hps != 0 && !TheEngine().spaces.Get(hps)) return GPI_ERROR;

    if ((flOptions & CBM_INIT) == 0) {
        if (format->compression != BCA_UNCOMP) return GPI_ERROR;  // no data to keep
        return Register(NewBitmap(*format, *header, static_cast<size_t>(format->ImageBytes()),
                                  PelMemory::Fill::kZero));
    }

    if (pbInitData == nullptr) return GPI_ERROR;
    const auto info = ReadHeader(pbmiInfoTable);
    if (!info) return GPI_ERROR;
    const auto from = RequestOf(*info);
    if (!from || info->cx != format->cx || info->cy != format->cy) return GPI_ERROR;
    std::vector<RGB2> table;
    const uint32_t used = ReadColorTable(pbmiInfoTable, *info, from->bits, &table);

    std::shared_ptr<Bitmap> bitmap;
    if (format->compression != BCA_UNCOMP) {
        // Kept as it is: the data must be in the bitmap's own scheme.
        const size_t bytes = DeclaredCbImage(*info);
        if (from->compression != format->compression || bytes == 0) return GPI_ERROR;
        bitmap = NewBitmap(*format, *header, bytes, PelMemory::Fill::kUndefined);
        if (!bitmap) return GPI_ERROR;
        std::memcpy(bitmap->data(), pbInitData, bytes);
    } else {
        if (!CanConvert(from->bits, format->bits)) return GPI_ERROR;
        const size_t srcBytes = from->compression != BCA_UNCOMP ? DeclaredCbImage(*info) : 0;
        if (from->compression != BCA_UNCOMP && srcBytes == 0) return GPI_ERROR;
        bitmap = NewBitmap(*format, *header, static_cast<size_t>(format->ImageBytes()),
                           PelMemory::Fill::kUndefined);
        if (!bitmap) return GPI_ERROR;
        if (!WritePels(*bitmap, 0, format->cy, pbInitData, *from, srcBytes, table))
            return GPI_ERROR;
    }
    if (format->bits <= 8) bitmap->SetPalette(std::move(table), used);
    return Register(std::move(bitmap));
}

HBITMAP CreateBitmapInPlace(const BITMAPINFOHEADER2 *pbmih, const BITMAPINFO2 *pbmiColors,
                            PBYTE *ppBits) {
    if (ppBits == nullptr) return GPI_ERROR;
    *ppBits = nullptr;
    const auto header = ReadHeader(pbmih);
    if (!header) return GPI_ERROR;
    const auto format = CheckFormat(*header);
    if (!format || format->compression != BCA_UNCOMP) return GPI_ERROR;
    std::vector<RGB2> table;
    uint32_t used = format->PaletteSize();
    if (pbmiColors != nullptr && format->bits <= 8) {
        const auto info = ReadHeader(pbmiColors);
        if (!info) return GPI_ERROR;
        used = ReadColorTable(pbmiColors, *info, format->bits, &table);
    }
    auto bitmap = NewBitmap(*format, *header, static_cast<size_t>(format->ImageBytes()),
                            PelMemory::Fill::kUndefined);
    if (!bitmap) return GPI_ERROR;
    if (!table.empty()) bitmap->SetPalette(std::move(table), used);

    // The caller writes every row's pels but maybe not the padding after them: a heap block
    // gets zero padding so that reads never return stale bytes (a fresh mapping is zero).
    const size_t stride = static_cast<size_t>(format->RowBytes());
    const size_t used8 = (size_t(format->cx) * format->bits + 7) / 8;
    if (used8 < stride && !bitmap->DataStartsZeroed()) {
        for (uint32_t y = 0; y < format->cy; ++y)
            std::memset(bitmap->data() + size_t(y) * stride + used8, 0, stride - used8);
    }
    PBYTE bits = bitmap->data();
    const HBITMAP hbm = Register(std::move(bitmap));
    if (hbm != 0) *ppBits = bits;
    return hbm;
}

BOOL DeleteBitmap(HBITMAP hbm) {
    Engine &e = TheEngine();
    std::lock_guard lock(e.assoc);
    auto bitmap = e.bitmaps.Get(hbm);
    if (!bitmap || bitmap->owner != 0) return FALSE;  // a bitmap set into a PS stays
    e.bitmaps.Remove(hbm);
    e.bitmapsLive.fetch_sub(1, std::memory_order_relaxed);
    return TRUE;
}

BOOL QueryInfoHeader(HBITMAP hbm, BITMAPINFOHEADER2 *pbmpData) {
    if (pbmpData == nullptr) return FALSE;
    ULONG cbFix = 0;
    std::memcpy(&cbFix, pbmpData, sizeof cbFix);
    if (cbFix < kMinCbFix || cbFix > kMaxCbFix) return FALSE;
    auto bitmap = TheEngine().bitmaps.Get(hbm);
    if (!bitmap) return FALSE;
    BITMAPINFOHEADER2 h = bitmap->Header();
    h.cbFix = cbFix;
    std::memcpy(pbmpData, &h, cbFix);
    return TRUE;
}

LONG QueryBits(HPS hps, LONG lScanStart, LONG lScans, PBYTE pbBuffer, BITMAPINFO2 *pbmi) {
    auto bitmap = TheEngine().BitmapOf(hps);
    if (!bitmap) return GPI_ALTERROR;
    const auto info = ReadHeader(pbmi);
    if (!info) return GPI_ALTERROR;
    const auto want = RequestOf(*info);
    if (!want || lScanStart < 0 || lScans < 0) return GPI_ALTERROR;
    const Format &own = bitmap->format();
    const bool ownFormat = want->bits == own.bits && want->compression == own.compression;
    if (!ownFormat && (want->compression != BCA_UNCOMP || !CanConvert(own.bits, want->bits)))
        return GPI_ALTERROR;
    if (lScans > 0 && pbBuffer == nullptr) return GPI_ALTERROR;

    if (want->bits <= 8) WriteColorTable(pbmi, info->cbFix, bitmap->Palette());
    if (lScans == 0 || uint32_t(lScanStart) >= own.cy) return 0;
    const uint32_t start = uint32_t(lScanStart);
    const uint32_t count = std::min<uint32_t>(uint32_t(lScans), own.cy - start);

    if (want->compression != BCA_UNCOMP) {
        if (start != 0 || count != own.cy) return GPI_ALTERROR;
        std::memcpy(pbBuffer, bitmap->data(), bitmap->dataBytes());
        if (info->cbFix >= kCbFixWithCbImage) {
            const ULONG cbImage = static_cast<ULONG>(bitmap->dataBytes());
            std::memcpy(reinterpret_cast<uint8_t *>(pbmi) + offsetof(BITMAPINFOHEADER2, cbImage),
                        &cbImage, sizeof cbImage);
        }
        return LONG(count);
    }
    OwnRows rows;
    if (!rows.Open(*bitmap)) return GPI_ALTERROR;
    const std::vector<RGB2> palette = own.bits <= 8 ? bitmap->Palette() : std::vector<RGB2>{};
    const size_t outRow = static_cast<size_t>(RowBytes(own.cx, want->bits));
    for (uint32_t i = 0; i < count; ++i)
        ConvertRow(rows.Row(start + i), own.bits, palette, pbBuffer + size_t(i) * outRow,
                   want->bits, own.cx);
    return LONG(count);
}

LONG SetBits(HPS hps, LONG lScanStart, LONG lScans, const BYTE *pbBuffer,
             const BITMAPINFO2 *pbmi) {
    auto bitmap = TheEngine().BitmapOf(hps);
    if (!bitmap || bitmap->compressed()) return GPI_ALTERROR;
    const auto info = ReadHeader(pbmi);
    if (!info) return GPI_ALTERROR;
    const auto from = RequestOf(*info);
    if (!from || lScanStart < 0 || lScans < 0) return GPI_ALTERROR;
    const Format &own = bitmap->format();
    if (!CanConvert(from->bits, own.bits)) return GPI_ALTERROR;
    if (lScans == 0) {  // no scan lines: only the colour table
        if (own.bits <= 8) {
            std::vector<RGB2> table;
            const uint32_t used = ReadColorTable(pbmi, *info, from->bits, &table);
            bitmap->SetPalette(std::move(table), used);
        }
        return 0;
    }
    if (pbBuffer == nullptr) return GPI_ALTERROR;
    if (uint32_t(lScanStart) >= own.cy) return 0;
    const uint32_t start = uint32_t(lScanStart);
    const uint32_t count = std::min<uint32_t>(uint32_t(lScans), own.cy - start);

    const size_t srcBytes = from->compression != BCA_UNCOMP ? DeclaredCbImage(*info) : 0;
    if (from->compression != BCA_UNCOMP && (srcBytes == 0 || start != 0 || count != own.cy))
        return GPI_ALTERROR;
    std::vector<RGB2> table;
    const uint32_t used = ReadColorTable(pbmi, *info, from->bits, &table);
    if (!WritePels(*bitmap, start, count, pbBuffer, *from, srcBytes, table)) return GPI_ALTERROR;
    // Palette data brings its colour table with it.
    if (own.bits <= 8) bitmap->SetPalette(std::move(table), used);
    return LONG(count);
}

BOOL QueryPointer(HBITMAP hbm, PBYTE *ppBits, PULONG pcbBits) {
    if (ppBits == nullptr || pcbBits == nullptr) return FALSE;
    auto bitmap = TheEngine().bitmaps.Get(hbm);
    if (!bitmap) return FALSE;
    *ppBits = bitmap->data();
    *pcbBits = static_cast<ULONG>(bitmap->dataBytes());
    return TRUE;
}

LONG QueryColors(HBITMAP hbm, RGB2 *pargb, ULONG cMax) {
    auto bitmap = TheEngine().bitmaps.Get(hbm);
    if (!bitmap) return GPI_ALTERROR;
    if (bitmap->format().bits > 8) return 0;
    const std::vector<RGB2> palette = bitmap->Palette();
    const uint32_t used = bitmap->ColorsUsed();
    const uint32_t n = std::min<uint32_t>(used, cMax);
    if (n > 0) {
        if (pargb == nullptr) return GPI_ALTERROR;
        std::memcpy(pargb, palette.data(), size_t(n) * sizeof(RGB2));
    }
    return LONG(used);
}

}  // namespace
}  // namespace pxl::gpi

using namespace pxl::gpi;

using pxl::guard::GuardedValue;

// Each export reports every exception as its failure value (pxlguard.h).
extern "C" {

PXLAPI HBITMAP GpiCreateBitmap(HPS hps, const BITMAPINFOHEADER2 *pbmpNew, ULONG flOptions,
                               const BYTE *pbInitData, const BITMAPINFO2 *pbmiInfoTable) {
    return GuardedValue<HBITMAP>(GPI_ERROR, [&] {
        return CreateBitmap(hps, pbmpNew, flOptions, pbInitData, pbmiInfoTable);
    });
}

PXLAPI BOOL GpiDeleteBitmap(HBITMAP hbm) {
    return GuardedValue<BOOL>(FALSE, [&] { return DeleteBitmap(hbm); });
}

PXLAPI BOOL GpiQueryBitmapInfoHeader(HBITMAP hbm, BITMAPINFOHEADER2 *pbmpData) {
    return GuardedValue<BOOL>(FALSE, [&] { return QueryInfoHeader(hbm, pbmpData); });
}

PXLAPI LONG GpiQueryBitmapBits(HPS hps, LONG lScanStart, LONG lScans, PBYTE pbBuffer,
                               BITMAPINFO2 *pbmiInfoTable) {
    return GuardedValue<LONG>(
        GPI_ALTERROR, [&] { return QueryBits(hps, lScanStart, lScans, pbBuffer, pbmiInfoTable); });
}

PXLAPI LONG GpiSetBitmapBits(HPS hps, LONG lScanStart, LONG lScans, const BYTE *pbBuffer,
                             const BITMAPINFO2 *pbmiInfoTable) {
    return GuardedValue<LONG>(
        GPI_ALTERROR, [&] { return SetBits(hps, lScanStart, lScans, pbBuffer, pbmiInfoTable); });
}

PXLAPI ULONG GpiRowBytes(ULONG cx, ULONG cBitCount) {
    return static_cast<ULONG>(pxl::gpi::RowBytes(cx, cBitCount));
}

PXLAPI HBITMAP GpiCreateBitmapInPlace(const BITMAPINFOHEADER2 *pbmih,
                                      const BITMAPINFO2 *pbmiColors, PBYTE *ppBits) {
    // *ppBits is cleared before anything can fail and set only with the handle.
    return GuardedValue<HBITMAP>(
        GPI_ERROR, [&] { return CreateBitmapInPlace(pbmih, pbmiColors, ppBits); });
}

PXLAPI BOOL GpiQueryBitmapPointer(HBITMAP hbm, PBYTE *ppBits, PULONG pcbBits) {
    return GuardedValue<BOOL>(FALSE, [&] { return QueryPointer(hbm, ppBits, pcbBits); });
}

PXLAPI LONG GpiQueryBitmapColors(HBITMAP hbm, RGB2 *pargb, ULONG cMax) {
    return GuardedValue<LONG>(GPI_ALTERROR, [&] { return QueryColors(hbm, pargb, cMax); });
}

}  // extern "C"
