// Helpers of the tests over real bitmaps of the engine (the engine itself, PxlCopyBitmap,
// PxlQueryColorTable): BITMAPINFO2 blocks, memory presentation spaces, pictures. Needs the
// platform's private headers (the engine's test seam) and a build with the test seams.
#pragma once

#include <pxl/os2gpi.h>

#include "gpi/gpi_test_seam.h"
#include "handler_call.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace gpitest {

// A BITMAPINFO2 with room for 256 colours, built from a header of cbFix 64.
class Info {
public:
    Info(uint32_t cx, uint32_t cy, uint32_t bits, uint32_t compression = BCA_UNCOMP,
         const std::vector<RGB2> &palette = {})
        : bytes_(sizeof(BITMAPINFOHEADER2) + 256 * sizeof(RGB2), 0) {
        BITMAPINFO2 *b = get();
        b->cbFix = sizeof(BITMAPINFOHEADER2);
        b->cx = cx;
        b->cy = cy;
        b->cPlanes = 1;
        b->cBitCount = static_cast<USHORT>(bits);
        b->ulCompression = compression;
        b->cclrUsed = static_cast<ULONG>(palette.size());
        if (!palette.empty())
            std::memcpy(bytes_.data() + b->cbFix, palette.data(), palette.size() * sizeof(RGB2));
    }
    BITMAPINFO2 *get() { return reinterpret_cast<BITMAPINFO2 *>(bytes_.data()); }
    BITMAPINFOHEADER2 *header() { return reinterpret_cast<BITMAPINFOHEADER2 *>(bytes_.data()); }
    uint8_t *bytes() { return bytes_.data(); }
    // Colour entry i as placed after cbFix bytes.
    RGB2 Color(size_t i) const {
        RGB2 c;
        std::memcpy(&c, bytes_.data() + reinterpret_cast<const ULONG *>(bytes_.data())[0] +
                            i * sizeof(RGB2),
                    sizeof c);
        return c;
    }

private:
    std::vector<uint8_t> bytes_;
};

// A memory device context with a 1 x 1 presentation space.
using MemoryPs = pxlcall::MemoryPs;

// A bitmap handle deleted at the end of the scope.
class Owned {
public:
    explicit Owned(HBITMAP h = 0) : h_(h) {}
    ~Owned() {
        if (h_) GpiDeleteBitmap(h_);
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    HBITMAP get() const { return h_; }
    explicit operator bool() const { return h_ != 0; }

private:
    HBITMAP h_;
};

inline GPITESTCOUNTERS Counters() {
    GPITESTCOUNTERS c{};
    GpiTestQueryCounters(&c);
    return c;
}

inline size_t Stride(uint32_t cx, uint32_t bits) { return ((size_t(cx) * bits + 31) / 32) * 4; }

// A picture given as one value per pel (an index for 1/4/8 bits, 0xAARRGGBB for 24/32),
// bottom row first, packed into the engine's row layout.
inline std::vector<uint8_t> Pack(uint32_t cx, uint32_t cy, uint32_t bits,
                                 const std::vector<uint32_t> &pels) {
    const size_t stride = Stride(cx, bits);
    std::vector<uint8_t> rows(stride * cy, 0);
    for (uint32_t y = 0; y < cy; ++y) {
        uint8_t *row = rows.data() + y * stride;
        for (uint32_t x = 0; x < cx; ++x) {
            const uint32_t v = pels[size_t(y) * cx + x];
            switch (bits) {
            case 1: row[x / 8] |= uint8_t((v & 1) << (7 - x % 8)); break;
            case 4: row[x / 2] |= uint8_t(x % 2 ? v & 15 : (v & 15) << 4); break;
            case 8: row[x] = uint8_t(v); break;
            case 24: row[3 * x] = uint8_t(v), row[3 * x + 1] = uint8_t(v >> 8),
                     row[3 * x + 2] = uint8_t(v >> 16); break;
            default: std::memcpy(row + 4 * x, &v, 4); break;
            }
        }
    }
    return rows;
}

// Reads all rows of a bitmap as `bits` through a memory PS; empty on failure.
inline std::vector<uint8_t> ReadBits(HBITMAP hbm, uint32_t bits, uint32_t compression = BCA_UNCOMP,
                                     Info *infoOut = nullptr) {
    BITMAPINFOHEADER2 h{};
    h.cbFix = sizeof h;
    if (!GpiQueryBitmapInfoHeader(hbm, &h)) return {};
    MemoryPs ps;
    if (GpiSetBitmap(ps.hps, hbm) == HBM_ERROR) return {};
    Info info(h.cx, h.cy, bits, compression);
    const size_t bytes = compression != BCA_UNCOMP ? h.cbImage : Stride(h.cx, bits) * h.cy;
    std::vector<uint8_t> out(bytes, 0xEE);
    const LONG lines = GpiQueryBitmapBits(ps.hps, 0, LONG(h.cy), out.data(), info.get());
    if (lines != LONG(h.cy)) return {};
    if (infoOut) *infoOut = info;
    return out;
}

}  // namespace gpitest
