// The registry lock, the handler cache and the pel conversions between bitmaps and arrays.
#include "library.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pxlpy {

// Moves pels between bitmaps, whose rows are stored bottom-up, and plain byte arrays, whose rows
// run top-down, and keeps the process's cached handler list with its lock. CopyTopDown reads a
// PelView, as ViewOf builds one, and BitmapFromTopDown fills a new bitmap; both pass single rows
// through ConvertRow, which picks the layout by bit count. The cache is empty until
// RefreshHandlers runs. The functions here do not take the lock themselves, so holding it is up to
// the caller.
std::shared_mutex &RegistryLock() {
    static std::shared_mutex lock;
    return lock;
}

namespace {
std::vector<pxl::Handler> &HandlerCache() {
    static std::vector<pxl::Handler> list;
    return list;
}
}  // namespace

const std::vector<pxl::Handler> &Handlers() { return HandlerCache(); }

// Replaces the contents of the one cached vector. A reference from Handlers stays valid and shows
// the new list, but pointers that FindHandler gave out earlier point at elements that are gone.
void RefreshHandlers() {
    HandlerCache() = pxl::handlers();
    pxl::warmUp();
}

const pxl::Handler *FindHandler(USHORT id) {
    for (const pxl::Handler &h : HandlerCache())
        if (h.id == id) return &h;
    return nullptr;
}

// The view borrows the bitmap's memory and owns nothing, so it must not outlive the bitmap.
PelView ViewOf(const pxl::Bitmap &bitmap) {
    const BITMAPINFOHEADER2 h = bitmap.header();
    if (h.ulCompression != BCA_UNCOMP) throw pxl::Error(PXL_ERR_BITMAP, "compressed bitmap");
    PBYTE data = nullptr;
    ULONG size = 0;
    if (!GpiQueryBitmapPointer(bitmap.get(), &data, &size) || data == nullptr)
        throw pxl::Error(PXL_ERR_BITMAP, "bitmap pels");
    PelView v{h.cx, h.cy, h.cBitCount, GpiRowBytes(h.cx, h.cBitCount), data};
    // Dividing instead of multiplying cannot overflow. With 16-byte rows and a height of 3, a size
    // of 47 gives 2 and is refused, while 48 passes.
    if (v.rowBytes == 0 || size / v.rowBytes < v.height) throw pxl::Error(PXL_ERR_BITMAP, "bitmap pels");
    return v;
}

// Bit counts below 24 take one byte per pel because ConvertRow unpacks 1-bit and 4-bit indices to
// whole bytes.
size_t ArrayPelBytes(USHORT bits) {
    switch (bits) {
    case 24: return 3;
    case 32: return 4;
    case 48: return 6;
    case 64: return 8;
    default: return 1;
    }
}

size_t ArrayChannels(USHORT bits) {
    switch (bits) {
    case 24: case 48: return 3;
    case 32: case 64: return 4;
    default: return 1;
    }
}

namespace {

// One row of pels with the first and third sample swapped (B,G,R <-> R,G,B), or copied.
template <typename Sample, size_t Channels>
void SwapRow(const uint8_t *src, uint8_t *dst, uint32_t width, bool swap) {
    const size_t bytes = size_t(width) * Channels * sizeof(Sample);
    if (!swap) {
        std::memcpy(dst, src, bytes);
        return;
    }
    // The masks expect the first byte in the low bits, hence the little-endian condition; other
    // machines take the bytewise branch.
    if constexpr (sizeof(Sample) == 1 && Channels == 4 && std::endian::native == std::endian::little) {
        // Whole pels as words: the first and third byte swap places (vectorised).
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t v;
            std::memcpy(&v, src + size_t(x) * 4, 4);
            // Bytes 10 20 30 40 (hex) read as 0x40302010: the mask keeps 0x40002000, the shifts
            // add 0x30 and 0x100000, and 0x40102030 is stored as 30 20 10 40.
            v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
            std::memcpy(dst + size_t(x) * 4, &v, 4);
        }
    } else if constexpr (sizeof(Sample) == 1) {
        for (uint32_t x = 0; x < width; ++x, src += Channels, dst += Channels) {
            const uint8_t b = src[0], g = src[1], r = src[2];
            dst[0] = r;
            dst[1] = g;
            dst[2] = b;
            if constexpr (Channels == 4) dst[3] = src[3];
        }
    } else {
        Sample in[Channels], outPel[Channels];
        for (uint32_t x = 0; x < width; ++x) {
            // Copying through a local array avoids 16-bit reads at addresses that may be odd.
            std::memcpy(in, src + size_t(x) * sizeof in, sizeof in);
            outPel[0] = in[2];
            outPel[1] = in[1];
            outPel[2] = in[0];
            if constexpr (Channels == 4) outPel[3] = in[3];
            std::memcpy(dst + size_t(x) * sizeof in, outPel, sizeof in);
        }
    }
}

void ConvertRow(USHORT bits, const uint8_t *src, uint8_t *dst, uint32_t width, bool swap) {
    switch (bits) {
    case 24: SwapRow<uint8_t, 3>(src, dst, width, swap); break;
    case 32: SwapRow<uint8_t, 4>(src, dst, width, swap); break;
    case 48: SwapRow<uint16_t, 3>(src, dst, width, swap); break;
    case 64: SwapRow<uint16_t, 4>(src, dst, width, swap); break;
    case 8: std::memcpy(dst, src, width); break;
    case 4:
        // The left pel sits in the high half: byte 0x12 gives 1, then 2.
        for (uint32_t x = 0; x < width; ++x) dst[x] = (src[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F;
        break;
    case 1:
        // The leftmost pel is the top bit: byte 0xA0 gives 1, 0, 1 and then zeros.
        for (uint32_t x = 0; x < width; ++x) dst[x] = (src[x / 8] >> (7 - x % 8)) & 1;
        break;
    default: throw pxl::Error(PXL_ERR_BITMAP, "bit count");
    }
}

}  // namespace

void CopyTopDown(const PelView &v, bool rgbOrder, std::span<uint8_t> out) {
    const size_t row = pxl::detail::mulChecked(v.width, ArrayPelBytes(v.bits));
    if (out.size() != pxl::detail::mulChecked(row, v.height)) throw pxl::Error(PXL_ERR_BITMAP, "array size");
    for (uint32_t y = 0; y < v.height; ++y)
        ConvertRow(v.bits, v.data + size_t(v.height - 1 - y) * v.rowBytes, out.data() + size_t(y) * row,
                   v.width, rgbOrder);
}

pxl::Bitmap BitmapFromTopDown(uint32_t width, uint32_t height, USHORT bits, bool rgbOrder,
                              std::span<const uint8_t> pels, std::span<const uint8_t> palette) {
    // The 1-bit and 4-bit counts are refused because ConvertRow only unpacks them; it has no
    // packing direction.
    if (bits != 8 && bits != 24 && bits != 32 && bits != 48 && bits != 64)
        throw pxl::Error(ERROR_INVALID_PARAMETER, "bit count");
    const size_t row = pxl::detail::mulChecked(width, ArrayPelBytes(bits));
    if (width == 0 || height == 0 || pels.size() != pxl::detail::mulChecked(row, height))
        throw pxl::Error(ERROR_INVALID_PARAMETER, "array size");
    if (palette.size() % 3 != 0 || palette.size() > 256 * 3)
        throw pxl::Error(ERROR_INVALID_PARAMETER, "palette");
    // The header, then room for a whole colour table.
    std::vector<std::byte> info(sizeof(BITMAPINFO2) + 256 * sizeof(RGB2));
    auto *bmi = reinterpret_cast<BITMAPINFO2 *>(info.data());
    const BITMAPINFOHEADER2 header = pxl::makeHeader(width, height, bits);
    std::memcpy(bmi, &header, sizeof header);
    if (bits == 8) {
        const size_t n = palette.size() / 3;
        bmi->cclrUsed = static_cast<ULONG>(n == 0 ? 256 : n);
        for (size_t i = 0; i < 256; ++i) {
            RGB2 &c = bmi->argbColor[i];
            // Palette bytes come as R, G, B and are stored blue first. Entries from n on keep the
            // zeros of the fresh vector, so they are black.
            if (n == 0) c = RGB2{BYTE(i), BYTE(i), BYTE(i), 0};  // a grey ramp
            else if (i < n) c = RGB2{palette[i * 3 + 2], palette[i * 3 + 1], palette[i * 3], 0};
        }
    }
    PBYTE rows = nullptr;
    const HBITMAP hbm = GpiCreateBitmapInPlace(&header, bmi, &rows);
    if (hbm == 0 || rows == nullptr) throw pxl::Error(IFH_ERR_BITMAP, "create bitmap");
    pxl::Bitmap bitmap(hbm);
    const size_t stride = GpiRowBytes(width, bits);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t *dst = rows + size_t(height - 1 - y) * stride;
        ConvertRow(bits, pels.data() + size_t(y) * row, dst, width, rgbOrder);
        // Five 24-bit pels fill 15 bytes of a 16-byte row, leaving one byte to clear.
        std::memset(dst + row, 0, stride - row);  // the padding, which savers may write out
    }
    return bitmap;
}

}  // namespace pxlpy
