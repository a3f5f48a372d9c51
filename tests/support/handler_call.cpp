/*
 * Builds parameter blocks for a handler's entry points and reads bitmaps back into byte vectors.
 * Load, Save and ColorTable share one pattern: a null entry point is answered with
 * ERROR_PROC_NOT_FOUND, otherwise a cleared block on the stack is filled and the handler's return
 * code is passed back unchanged. ReadPels sizes its buffer from the bitmap's header, and TopDown
 * flips what a 32-bit read gave.
 */
#include "handler_call.h"

#include <cstring>

namespace pxlcall {

APIRET Load(PFN_IfhLoadImage load, HGSI stream, HBITMAP *bitmap, USHORT loadParam1,
            USHORT loadParam2, USHORT handlerId) {
    if (!load) return ERROR_PROC_NOT_FOUND;
    USHORT p1 = loadParam1, p2 = loadParam2, id = handlerId;
    LoadImageBlock block;
    std::memset(&block, 0, sizeof block);
    block.stream = stream;
    block.pHandlerId = &id;
    block.pLoadParam2 = &p2;
    block.pLoadParam1 = &p1;
    block.pBitmap = bitmap;
    *bitmap = NULLHANDLE;
    return load(&block);
}

APIRET Save(PFN_IfhSaveImage save, HGSI stream, HBITMAP bitmap, USHORT handlerId,
            USHORT saveParam1, ULONG saveParam2) {
    if (!save) return ERROR_PROC_NOT_FOUND;
    SaveImageBlock block;
    std::memset(&block, 0, sizeof block);
    block.stream = stream;
    block.bitmap = bitmap;
    block.handlerId = handlerId;
    block.saveParam1 = saveParam1;
    block.saveParam2 = saveParam2;
    return save(&block);
}

APIRET ColorTable(PFN_IfhGetColorTable colorTable, HGSI stream, USHORT handlerId,
                  std::span<uint8_t, IFH_COLOR_TABLE_BYTES> table) {
    if (!colorTable) return ERROR_PROC_NOT_FOUND;
    LoadImageBlock block;
    std::memset(&block, 0, sizeof block);
    block.stream = stream;
    return colorTable(&block, handlerId, 0, table.data());
}

std::optional<Pels> ReadPels(HBITMAP hbm, USHORT bits, ULONG compression) {
    BITMAPINFOHEADER2 hdr{};
    hdr.cbFix = sizeof hdr;
    // The row count is passed and returned as a signed LONG, so a greater height could not be
    // compared below.
    if (!GpiQueryBitmapInfoHeader(hbm, &hdr) || hdr.cy > 0x7FFFFFFFu) return std::nullopt;
    size_t bytes = hdr.cbImage;
    if (compression == BCA_UNCOMP) {
        const uint64_t total = uint64_t{GpiRowBytes(hdr.cx, bits)} * hdr.cy;
        // A row size of 0 for a nonzero width would leave an empty buffer for a read of cy rows.
        if ((hdr.cx != 0 && GpiRowBytes(hdr.cx, bits) == 0) || total > SIZE_MAX) return std::nullopt;
        bytes = static_cast<size_t>(total);
    }
    MemoryPs ps(hdr.cx, hdr.cy);
    if (!ps.hps || GpiSetBitmap(ps.hps, hbm) == HBM_ERROR) return std::nullopt;
    Pels pels;
    pels.width = hdr.cx;
    pels.height = hdr.cy;
    // Room for 256 colours, enough for the colour table of an 8-bit read.
    pels.info.assign(sizeof(BITMAPINFOHEADER2) + 256 * sizeof(RGB2), 0);
    auto *bmi = reinterpret_cast<BITMAPINFO2 *>(pels.info.data());
    bmi->cbFix = sizeof(BITMAPINFOHEADER2);
    bmi->cx = hdr.cx;
    bmi->cy = hdr.cy;
    bmi->cPlanes = 1;
    bmi->cBitCount = bits;
    bmi->ulCompression = compression;
    pels.rows.assign(bytes, 0xEE);
    const LONG lines = GpiQueryBitmapBits(ps.hps, 0, static_cast<LONG>(hdr.cy), pels.rows.data(), bmi);
    if (lines != static_cast<LONG>(hdr.cy)) return std::nullopt;
    return pels;
}

std::vector<uint8_t> TopDown(const Pels &pels) {
    const size_t row = size_t(pels.width) * 4;
    std::vector<uint8_t> out(pels.rows.size());
    // Refuses anything but whole rows of 4-byte pels: 2 x 3 pels need exactly 24 bytes. Output row
    // 0 then comes from offset 16.
    if (row == 0 || out.size() != row * pels.height) return {};
    for (uint32_t y = 0; y < pels.height; ++y)
        std::memcpy(&out[size_t(y) * row], &pels.rows[size_t(pels.height - 1 - y) * row], row);
    return out;
}

}  // namespace pxlcall
