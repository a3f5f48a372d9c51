// Calling a handler library's entry points as libpxlmain.so calls them, and reading a bitmap's
// pels as an application reads them. Shared by the tests, the fuzz programs and the benchmarks
// (no GoogleTest here).
#pragma once

#include <pxl/os2.h>
#include <pxl/pxlifh.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pxlcall {

// A memory device context with a presentation space of w x h pels, released in order (the
// bitmap set into it first).
class MemoryPs {
public:
    explicit MemoryPs(uint32_t w = 1, uint32_t h = 1) {
        DEVOPENSTRUC dop{};
        dop.pszDriverName = const_cast<PSZ>("DISPLAY");
        hdc = DevOpenDC(0, OD_MEMORY, "*", 5, &dop, 0);
        SIZEL size{static_cast<LONG>(w), static_cast<LONG>(h)};
        if (hdc) hps = GpiCreatePS(0, hdc, &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    }
    ~MemoryPs() {
        if (hps) {
            GpiSetBitmap(hps, 0);
            GpiDestroyPS(hps);
        }
        if (hdc) DevCloseDC(hdc);
    }
    MemoryPs(const MemoryPs &) = delete;
    MemoryPs &operator=(const MemoryPs &) = delete;
    HDC hdc = 0;
    HPS hps = 0;
};

// IfhLoadImage with the block the library builds: every byte 0 (padding included), then the
// stream and pointers to the handler id and the two load parameters (copies, so the handler's
// writes to them stay in the call), and `bitmap`, where 0 is stored before the call.
APIRET Load(PFN_IfhLoadImage load, HGSI stream, HBITMAP *bitmap, USHORT loadParam1 = 0,
            USHORT loadParam2 = 0, USHORT handlerId = 1);

// IfhSaveImage with the block the library builds: every byte 0, then the five values.
APIRET Save(PFN_IfhSaveImage save, HGSI stream, HBITMAP bitmap, USHORT handlerId = 1,
            USHORT saveParam1 = 0, ULONG saveParam2 = 0);

// IfhGetColorTable as the library calls it: a block holding the stream and 0 in every other
// byte, the third argument 0, the table the caller's (a ULONG count, then RGB2 entries).
APIRET ColorTable(PFN_IfhGetColorTable colorTable, HGSI stream, USHORT handlerId,
                  std::span<uint8_t, IFH_COLOR_TABLE_BYTES> table);

// What one read of a bitmap's pels gives.
struct Pels {
    uint32_t width = 0, height = 0;
    // Bottom row first, GpiRowBytes(width, bits) bytes a row; for a compressed request, the
    // compressed bytes (the bitmap's cbImage at most). Bytes the read leaves are 0xEE.
    std::vector<uint8_t> rows;
    // The BITMAPINFO2 of the request (room for 256 colours) as the read left it.
    std::vector<uint8_t> info;
};

// Every row of `hbm` as `bits` pels (1, 4, 8, 24 or 32; `compression` BCA_UNCOMP or an RLE the
// engine writes), through GpiQueryBitmapBits on a memory device context and presentation space
// with the bitmap set, as an application reads them. nullopt when they cannot be read all.
std::optional<Pels> ReadPels(HBITMAP hbm, USHORT bits = 32, ULONG compression = BCA_UNCOMP);

// Rows of a 32-bit read turned top row first (the layout of most reference decoders).
std::vector<uint8_t> TopDown(const Pels &pels);

}  // namespace pxlcall
