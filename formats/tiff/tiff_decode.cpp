// TIFF decoding. The usual pages (palette, grey, grey+alpha, RGB, RGBA, CMYK; unsigned, signed
// and floating-point samples of 1 to 16, 32 or 64 bits; strips or tiles; contiguous or
// separate planes; any compression libtiff decodes to plain samples, JPEG upsampled to RGB by
// libtiff) are read scanline by scanline or tile by tile straight into the bitmap rows. Other
// photometric variants (YCbCr without JPEG, 8-bit CMYK, CIE L*a*b*, LogLuv, old-style JPEG...)
// go through libtiff's RGBA interface one strip or tile row at a time.
//
// Sample scaling (the wide reading): unsigned integers to 16 bits by bit replication (3, 5, 12
// bits...) or rounding (32 bits); signed integers offset by half their range first, so that the
// most negative value is 0; floating point clamped to 0..1 (NaN as 0) and rounded.
#include "tiff_internal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

namespace pxl::tiff {
namespace {

// Bytes read past a sample's first byte by the bit reader; buffers the wide reading decodes
// into carry this many spare bytes.
constexpr size_t kSlack = 8;

uint32_t Fetch(const uint8_t *row, size_t i, uint16_t bps) {
    if (bps == 8) return row[i];
    const size_t bit = i * bps;
    return (row[bit >> 3] >> (8 - bps - (bit & 7))) & ((1u << bps) - 1);
}

// A sample of `bits` (1..16) widened to 16 bits by repeating its bits.
uint16_t Replicate(uint32_t v, uint32_t bits) {
    uint32_t out = 0;
    for (int shift = 16 - static_cast<int>(bits);; shift -= static_cast<int>(bits)) {
        if (shift >= 0) {
            out |= v << shift;
        } else {
            out |= v >> -shift;
            break;
        }
        if (shift == 0) break;
    }
    return static_cast<uint16_t>(out);
}

uint16_t FromUnit(double f) {
    if (!(f > 0.0)) return 0;  // also NaN
    if (f >= 1.0) return 65535;
    return static_cast<uint16_t>(f * 65535.0 + 0.5);
}

float HalfToFloat(uint16_t h) {
    const int exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    float v;
    if (exponent == 0) v = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31) v = mantissa ? NAN : INFINITY;
    else v = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
    return (h & 0x8000) ? -v : v;
}

void PutIndex(uint8_t *row, uint32_t x, uint32_t bits, uint8_t v) {
    if (bits == 8) {
        row[x] = v;
    } else if (bits == 4) {
        const int shift = (x & 1) ? 0 : 4;
        row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & ~(0xF << shift)) | ((v & 0xF) << shift));
    } else {
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
        row[x >> 3] = v ? (row[x >> 3] | mask) : (row[x >> 3] & ~mask);
    }
}

using kit::OverWhite;
using kit::OverWhite16;
uint8_t Unpremultiply(uint8_t c, uint8_t a) {
    if (a == 0) return 0;
    return static_cast<uint8_t>(std::min(255, (c * 255 + a / 2) / a));
}
uint16_t Unpremultiply16(uint32_t c, uint32_t a) {
    if (a == 0) return 0;
    return static_cast<uint16_t>(std::min<uint64_t>(65535, (uint64_t{c} * 65535 + a / 2) / a));
}

void Put16(uint8_t *d, uint16_t v) {
    d[0] = static_cast<uint8_t>(v);
    d[1] = static_cast<uint8_t>(v >> 8);
}

// Writes one pel of r, g, b, a (8-bit) into a 24/32/48/64-bit row; deep formats take the
// values bit-replicated, 24 and 48 bits alpha composited over white.
void PutPel8(uint8_t *d, uint32_t bits, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    switch (bits) {
    case 32: d[0] = b, d[1] = g, d[2] = r, d[3] = a; break;
    case 24: d[0] = OverWhite(b, a), d[1] = OverWhite(g, a), d[2] = OverWhite(r, a); break;
    case 64: Put16(d, kit::To16(b)), Put16(d + 2, kit::To16(g)), Put16(d + 4, kit::To16(r)), Put16(d + 6, kit::To16(a)); break;
    default:
        Put16(d, kit::To16(OverWhite(b, a))), Put16(d + 2, kit::To16(OverWhite(g, a))),
            Put16(d + 4, kit::To16(OverWhite(r, a)));
        break;
    }
}

// The same from 16-bit values (straight alpha); 24 and 32 bits take them rounded.
void PutPel16(uint8_t *d, uint32_t bits, uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
    switch (bits) {
    case 64: Put16(d, b), Put16(d + 2, g), Put16(d + 4, r), Put16(d + 6, a); break;
    case 48: Put16(d, OverWhite16(b, a)), Put16(d + 2, OverWhite16(g, a)), Put16(d + 4, OverWhite16(r, a)); break;
    case 32: d[0] = kit::To8(b), d[1] = kit::To8(g), d[2] = kit::To8(r), d[3] = kit::To8(a); break;
    default:
        d[0] = kit::To8(OverWhite16(b, a)), d[1] = kit::To8(OverWhite16(g, a)), d[2] = kit::To8(OverWhite16(r, a));
        break;
    }
}

uint16_t ColourSamples(const Page &p) {
    switch (p.kind) {
    case Page::Rgb:
    case Page::RgbAlpha: return 3;
    case Page::Cmyk:
    case Page::CmykAlpha: return 4;
    default: return 1;
    }
}
bool HasAlpha(const Page &p) {
    return p.kind == Page::GreyAlpha || p.kind == Page::RgbAlpha || p.kind == Page::CmykAlpha;
}
// Samples of a pel the decode uses: the colour ones and alpha.
uint16_t UsedSamples(const Page &p) { return static_cast<uint16_t>(ColourSamples(p) + (HasAlpha(p) ? 1 : 0)); }

// Converts spans of decoded samples of the narrow kinds (unsigned 1, 2, 4, 8 bits) into
// bitmap rows.
class NarrowConverter {
public:
    NarrowConverter(const Page &page, uint32_t outBits) : p_(page), out_(outBits) {}
    uint32_t bits() const { return out_; }

    // `planes` hold the samples of pel 0 of the span (one plane when contiguous).
    void Span(const uint8_t *const *planes, uint32_t count, uint8_t *dst, uint32_t dstX) {
        const bool indexed = p_.kind == Page::Palette || p_.kind == Page::Grey;
        // One sample a pel in the plane read: contiguous pels of one sample, or a separate
        // plane. Contiguous grey with extra samples interleaves them and is read sample by sample.
        const bool oneSample = p_.spp == 1 || p_.planar == PLANARCONFIG_SEPARATE;
        if (indexed && out_ <= 8) {
            if (oneSample && p_.bps == out_ && (uint64_t{dstX} * p_.bps) % 8 == 0) {
                std::memcpy(dst + uint64_t{dstX} * p_.bps / 8, planes[0], (uint64_t{count} * p_.bps + 7) / 8);
                return;
            }
            for (uint32_t x = 0; x < count; ++x) PutIndex(dst, dstX + x, out_, static_cast<uint8_t>(Sample(planes, x, 0)));
            return;
        }
        if (p_.kind == Page::Rgb && p_.planar == PLANARCONFIG_CONTIG && out_ == 24) {
            const uint8_t *s = planes[0];
            uint8_t *d = dst + size_t{dstX} * 3;
            for (uint32_t x = 0; x < count; ++x, s += p_.spp, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
            return;
        }
        const uint32_t bpp = out_ / 8;
        uint8_t *d = dst + size_t{dstX} * bpp;
        for (uint32_t x = 0; x < count; ++x, d += bpp) {
            uint8_t r = 0, g = 0, b = 0, a = 255;
            switch (p_.kind) {
            case Page::Palette:
            case Page::Grey: {
                const uint32_t v = Sample(planes, x, 0);
                if (p_.kind == Page::Palette && out_ >= 48 && 3 * size_t{v} + 2 < p_.deepPalette.size()) {
                    // The colour map's own 16 bits.
                    const uint16_t *c = &p_.deepPalette[3 * size_t{v}];
                    PutPel16(d, out_, c[0], c[1], c[2], 65535);
                    continue;
                }
                if (v < p_.palette.size()) {
                    const RGB2 &c = p_.palette[v];
                    r = c.bRed, g = c.bGreen, b = c.bBlue;
                }
                break;
            }
            case Page::GreyAlpha: {
                uint8_t v = static_cast<uint8_t>(Sample(planes, x, 0));
                a = static_cast<uint8_t>(Sample(planes, x, 1));
                if (p_.photometric == PHOTOMETRIC_MINISWHITE) v = static_cast<uint8_t>(255 - v);
                r = g = b = v;
                break;
            }
            default: {
                r = static_cast<uint8_t>(Sample(planes, x, 0));
                g = static_cast<uint8_t>(Sample(planes, x, 1));
                b = static_cast<uint8_t>(Sample(planes, x, 2));
                if (p_.kind == Page::RgbAlpha) a = static_cast<uint8_t>(Sample(planes, x, 3));
                break;
            }
            }
            if (p_.associatedAlpha) r = Unpremultiply(r, a), g = Unpremultiply(g, a), b = Unpremultiply(b, a);
            PutPel8(d, out_, r, g, b, a);
        }
    }

private:
    uint32_t Sample(const uint8_t *const *planes, uint32_t x, uint16_t s) const {
        if (p_.planar == PLANARCONFIG_SEPARATE) return Fetch(planes[s], x, p_.bps);
        return Fetch(planes[0], size_t{x} * p_.spp + s, p_.bps);
    }

    const Page &p_;
    uint32_t out_;
};

// Converts spans of the wide kinds: every used sample to 16 bits, then the pels.
class WideConverter {
public:
    WideConverter(const Page &page, uint32_t outBits) : p_(page), out_(outBits), used_(UsedSamples(page)) {}
    uint32_t bits() const { return out_; }

    void Span(const uint8_t *const *planes, uint32_t count, uint8_t *dst, uint32_t dstX) {
        values_.resize(size_t{count} * used_);
        for (uint16_t s = 0; s < used_; ++s) {
            const uint8_t *base = p_.planar == PLANARCONFIG_SEPARATE ? planes[s] : planes[0];
            const size_t step = p_.planar == PLANARCONFIG_SEPARATE ? 1 : p_.spp;
            const size_t first = p_.planar == PLANARCONFIG_SEPARATE ? 0 : s;
            uint64_t previous = 0;
            for (uint32_t x = 0; x < count; ++x) {
                uint64_t raw = Raw(base, first + x * step);
                if (p_.ownPredictor) {
                    // Horizontal differencing, modulo the sample's range, restarted each row.
                    raw = (raw + previous) & ((1u << p_.bps) - 1);
                    previous = raw;
                }
                values_[size_t{x} * used_ + s] = Widen(raw);
            }
        }
        if (out_ <= 8) {
            // Natural grey: the index of a grey level.
            for (uint32_t x = 0; x < count; ++x) {
                const uint16_t v = values_[x];
                PutIndex(dst, dstX + x, out_, static_cast<uint8_t>(p_.bps <= 8 && p_.sampleFormat != SAMPLEFORMAT_IEEEFP ? v >> (16 - p_.bps) : kit::To8(v)));
            }
            return;
        }
        const uint32_t bpp = out_ / 8;
        uint8_t *d = dst + size_t{dstX} * bpp;
        const bool alpha = HasAlpha(p_);
        const uint16_t colours = ColourSamples(p_);
        for (uint32_t x = 0; x < count; ++x, d += bpp) {
            const uint16_t *v = &values_[size_t{x} * used_];
            uint32_t r, g, b;
            const uint32_t a = alpha ? v[colours] : 65535;
            if (colours == 1) {
                r = g = b = p_.photometric == PHOTOMETRIC_MINISWHITE ? 65535u - v[0] : v[0];
            } else if (colours == 3) {
                r = v[0], g = v[1], b = v[2];
            } else {
                // Inks: each colour is what its ink and black leave of white.
                const uint32_t k = 65535u - v[3];
                r = ((65535u - v[0]) * k + 32767) / 65535;
                g = ((65535u - v[1]) * k + 32767) / 65535;
                b = ((65535u - v[2]) * k + 32767) / 65535;
            }
            if (alpha && p_.associatedAlpha) r = Unpremultiply16(r, a), g = Unpremultiply16(g, a), b = Unpremultiply16(b, a);
            PutPel16(d, out_, static_cast<uint16_t>(r), static_cast<uint16_t>(g), static_cast<uint16_t>(b),
                     static_cast<uint16_t>(a));
        }
    }

private:
    // Sample i of a row: its stored bits (integers), or its bit pattern (floating point).
    uint64_t Raw(const uint8_t *row, size_t i) const {
        switch (p_.bps) {
        case 8: return row[i];
        case 16: {
            uint16_t v;  // libtiff has already put 16, 32 and 64-bit samples in the machine's order
            std::memcpy(&v, row + 2 * i, sizeof v);
            return v;
        }
        case 32: {
            uint32_t v;
            std::memcpy(&v, row + 4 * i, sizeof v);
            return v;
        }
        case 64: {
            uint64_t v;
            std::memcpy(&v, row + 8 * i, sizeof v);
            return v;
        }
        default: {
            // 1..15 bits, most significant first, across byte boundaries.
            const size_t bit = i * p_.bps;
            const uint8_t *p = row + (bit >> 3);
            const uint32_t word = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
            return (word >> (24 - p_.bps - (bit & 7))) & ((1u << p_.bps) - 1);
        }
        }
    }

    uint16_t Widen(uint64_t raw) const {
        const uint16_t bps = p_.bps;
        if (p_.sampleFormat == SAMPLEFORMAT_IEEEFP) {
            if (bps == 16) return FromUnit(HalfToFloat(static_cast<uint16_t>(raw)));
            if (bps == 32) {
                const auto bits = static_cast<uint32_t>(raw);
                float f;
                std::memcpy(&f, &bits, sizeof f);
                return FromUnit(f);
            }
            double f;
            std::memcpy(&f, &raw, sizeof f);
            return FromUnit(f);
        }
        auto v = static_cast<uint32_t>(raw);
        if (p_.sampleFormat == SAMPLEFORMAT_INT) v ^= bps == 32 ? 0x80000000u : 1u << (bps - 1);
        if (bps == 32) return static_cast<uint16_t>((uint64_t{v} * 65535 + 2147483647u) / 4294967295u);
        return Replicate(v, bps);
    }

    const Page &p_;
    uint32_t out_;
    uint16_t used_;
    std::vector<uint16_t> values_;
};

// True when a contiguous scanline already has the bitmap's pel layout (up to red and blue
// changing places): indices of the bitmap's bit count, 8-bit RGB into 24 bits, 8-bit RGBA with
// unassociated alpha into 32.
bool InPlace(const Page &page, uint32_t bits) {
    if (page.planar != PLANARCONFIG_CONTIG || page.wide) return false;
    switch (page.kind) {
    case Page::Palette:
    case Page::Grey: return page.bps == bits && page.spp == 1;
    case Page::Rgb: return page.bps == 8 && page.spp == 3 && bits == 24;
    case Page::RgbAlpha: return page.bps == 8 && page.spp == 4 && bits == 32 && !page.associatedAlpha;
    default: return false;
    }
}

void SwapRedBlue(uint8_t *row, uint32_t width, uint16_t step) {
    for (uint32_t x = 0; x < width; ++x, row += step) std::swap(row[0], row[2]);
}

// Planes read of a page stored in separate planes: the colour samples and alpha, no further
// extra samples.
uint16_t PlanesRead(const Page &page) {
    if (page.planar != PLANARCONFIG_SEPARATE) return 1;
    return std::min(UsedSamples(page), page.spp);
}

// Bitmap row for row y of the page as stored.
uint8_t *Row(kit::BitmapBuilder &bmp, const Page &page, uint32_t y) {
    const bool bottomUp = page.orientation == ORIENTATION_BOTLEFT || (page.wide && page.orientation == ORIENTATION_BOTRIGHT);
    return bottomUp ? bmp.RowFromBottom(y) : bmp.RowFromTop(y);
}

APIRET CheckBuffer(tmsize_t size) {
    if (size <= 0) return IFH_ERR_CORRUPT;
    if (static_cast<uint64_t>(size) > GPI_MAX_BITMAP_BYTES) return IFH_ERR_TOO_LARGE;
    return NO_ERROR;
}

template <typename Conv>
APIRET DecodeStrips(TiffFile &file, const Page &page, Conv &conv, kit::BitmapBuilder &bmp) {
    TIFF *tif = file.get();
    const uint16_t planes = PlanesRead(page);
    const tmsize_t lineSize = TIFFScanlineSize(tif);
    if (APIRET rc = CheckBuffer(lineSize)) return rc;
    if (page.planar == PLANARCONFIG_CONTIG && InPlace(page, conv.bits()) && static_cast<uint64_t>(lineSize) <= bmp.stride()) {
        // The samples are laid out as the bitmap's pels: decode into the row itself.
        for (uint32_t y = 0; y < page.height; ++y) {
            uint8_t *row = Row(bmp, page, y);
            if (TIFFReadScanline(tif, row, y, 0) < 0) return file.Failure();
            if (page.kind == Page::Rgb || page.kind == Page::RgbAlpha) SwapRedBlue(row, page.width, page.spp);
        }
        return NO_ERROR;
    }
    if (page.planar == PLANARCONFIG_CONTIG) {
        std::vector<uint8_t> line(static_cast<size_t>(lineSize) + kSlack);
        const uint8_t *src[1] = {line.data()};
        for (uint32_t y = 0; y < page.height; ++y) {
            if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return file.Failure();
            conv.Span(src, page.width, Row(bmp, page, y), 0);
        }
        return NO_ERROR;
    }
    // Separate planes: one strip of each plane at a time.
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::clamp<uint32_t>(rowsPerStrip, 1, page.height);
    const tmsize_t stripSize = TIFFStripSize(tif);
    if (APIRET rc = CheckBuffer(stripSize)) return rc;
    std::vector<std::vector<uint8_t>> bufs(planes, std::vector<uint8_t>(static_cast<size_t>(stripSize) + kSlack));
    std::vector<const uint8_t *> src(planes);
    for (uint32_t y0 = 0; y0 < page.height; y0 += rowsPerStrip) {
        const uint32_t rows = std::min(rowsPerStrip, page.height - y0);
        for (uint16_t s = 0; s < planes; ++s) {
            const tmsize_t n = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y0, s), bufs[s].data(), stripSize);
            if (n < 0) return file.Failure();
            if (static_cast<uint64_t>(n) < uint64_t{rows} * static_cast<uint64_t>(lineSize)) return IFH_ERR_TRUNCATED;
        }
        for (uint32_t r = 0; r < rows; ++r) {
            for (uint16_t s = 0; s < planes; ++s) src[s] = bufs[s].data() + size_t{r} * static_cast<size_t>(lineSize);
            conv.Span(src.data(), page.width, Row(bmp, page, y0 + r), 0);
        }
    }
    return NO_ERROR;
}

template <typename Conv>
APIRET DecodeTiles(TiffFile &file, const Page &page, Conv &conv, kit::BitmapBuilder &bmp) {
    TIFF *tif = file.get();
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0) return IFH_ERR_CORRUPT;
    const uint16_t planes = PlanesRead(page);
    const tmsize_t tileSize = TIFFTileSize(tif), rowSize = TIFFTileRowSize(tif);
    if (APIRET rc = CheckBuffer(tileSize)) return rc;
    if (APIRET rc = CheckBuffer(rowSize)) return rc;
    std::vector<std::vector<uint8_t>> bufs(planes, std::vector<uint8_t>(static_cast<size_t>(tileSize) + kSlack));
    std::vector<const uint8_t *> src(planes);
    // 64-bit steps: a tile size near 2^32 cannot wrap around.
    for (uint64_t y0 = 0; y0 < page.height; y0 += th) {
        const auto rows = static_cast<uint32_t>(std::min<uint64_t>(th, page.height - y0));
        for (uint64_t x0 = 0; x0 < page.width; x0 += tw) {
            const auto cols = static_cast<uint32_t>(std::min<uint64_t>(tw, page.width - x0));
            for (uint16_t s = 0; s < planes; ++s)
                if (TIFFReadTile(tif, bufs[s].data(), static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), 0, s) < 0)
                    return file.Failure();
            for (uint32_t r = 0; r < rows; ++r) {
                for (uint16_t s = 0; s < planes; ++s) src[s] = bufs[s].data() + size_t{r} * static_cast<size_t>(rowSize);
                conv.Span(src.data(), cols, Row(bmp, page, static_cast<uint32_t>(y0) + r), static_cast<uint32_t>(x0));
            }
        }
    }
    return NO_ERROR;
}

// ---- Strips and tiles on several threads ---------------------------------------------------
//
// Pages of several strips or tiles in a compression whose pieces decode on their own are
// decoded on up to 8 threads, each with its own libtiff handle over the file (a memory
// stream's bytes in place, another stream through a lock around each read), writing its pieces' rows straight into the bitmap (pieces never share a row's
// bytes: strips hold whole rows, tiles are 16-pel multiples wide). Pieces are handed out in
// order, so the failure reported is that of the first failing piece, as one thread reports it.

constexpr uint32_t kMinPieces = 4;
constexpr uint64_t kMinParallelBytes = 1u << 20;      // smaller bitmaps decode on one thread

bool IndependentPieces(uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_JPEG: return true;
    default: return false;
    }
}

// The settings a decode of the page needs on a libtiff handle beyond its tags.
void PrepareForDecode(TIFF *tif, const Page &page) {
    if (page.compression == COMPRESSION_JPEG && page.storedPhotometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (page.ownPredictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE);
}

// The bytes of a memory stream from the TIFF's header, which threads read without a copy;
// false for other streams.
bool MemoryBytes(TiffFile &file, std::span<const uint8_t> *bytes) {
    const void *data = nullptr;
    ULONG size = 0;
    if (GsiQueryMemory(file.stream, &data, &size) != NO_ERROR || !data || size < file.base) return false;
    *bytes = {static_cast<const uint8_t *>(data) + file.base, size - file.base};
    return true;
}

unsigned ThreadsFor(const Page &page, uint32_t bits, uint32_t pieces, tmsize_t pieceSize) {
    if (page.planar != PLANARCONFIG_CONTIG || !IndependentPieces(page.compression) || pieces < kMinPieces ||
        pieceSize <= 0 || kit::ImageBytes(page.width, page.height, bits) < kMinParallelBytes)
        return 1;
    // Each thread holds one decoded piece.
    const uint64_t threads = std::min<uint64_t>(ThreadsForPieces(pieces), GPI_MAX_BITMAP_BYTES / static_cast<uint64_t>(pieceSize));
    return static_cast<unsigned>(std::max<uint64_t>(threads, 1));
}

template <typename Conv>
APIRET DecodeParallel(TiffFile &file, const Page &page, uint32_t bits, kit::BitmapBuilder &bmp, unsigned threads) {
    TIFF *tif = file.get();
    // Memory streams are read in place; other streams through one lock, each read a seek and
    // a read of the piece's compressed bytes (the decode itself runs outside the lock).
    std::span<const uint8_t> bytes;
    const bool inMemory = MemoryBytes(file, &bytes);
    std::mutex streamLock;
    uint64_t streamSize = 0;
    if (!inMemory && kit::StreamReader(file.stream).Size(&streamSize)) return IFH_ERR_IO;
    uint32_t rowsPer = 0, tw = 0, th = 0;
    if (page.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        if (tw == 0 || th == 0) return IFH_ERR_CORRUPT;
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPer);
        rowsPer = std::clamp<uint32_t>(rowsPer, 1, page.height);
    }
    const uint32_t across = page.tiled ? static_cast<uint32_t>((uint64_t{page.width} + tw - 1) / tw) : 1;
    const uint32_t pieces = page.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const tmsize_t pieceSize = page.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    const tmsize_t rowSize = page.tiled ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
    if (APIRET rc = CheckBuffer(pieceSize)) return rc;
    if (APIRET rc = CheckBuffer(rowSize)) return rc;
    const bool inPlace = !page.tiled && InPlace(page, bits) && static_cast<uint64_t>(rowSize) <= bmp.stride();

    struct Failure {
        uint32_t piece = UINT32_MAX;
        APIRET rc = NO_ERROR;
    };
    std::vector<Failure> failures(threads);
    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&](unsigned t) noexcept {
        uint32_t piece = 0;
        try {
            TiffFile w;
            APIRET rc = inMemory ? w.OpenSnapshot(bytes) : w.OpenShared(file.stream, file.base, streamSize, streamLock);
            if (rc == NO_ERROR && page.index != TIFFCurrentDirectory(w.get()) &&
                !TIFFSetDirectory(w.get(), static_cast<tdir_t>(page.index)))
                rc = w.Failure();
            if (rc) {
                failures[t] = {0, rc};
                stop = true;
                return;
            }
            TIFF *wt = w.get();
            PrepareForDecode(wt, page);
            Conv conv(page, bits);
            std::vector<uint8_t> buf(static_cast<size_t>(pieceSize) + kSlack);
            const uint64_t errorsBefore = w.errors;
            while (!stop) {
                piece = next++;
                if (piece >= pieces) return;
                if (page.tiled) {
                    const uint64_t x0 = uint64_t{piece % across} * tw, y0 = uint64_t{piece / across} * th;
                    if (x0 >= page.width || y0 >= page.height) continue;
                    if (TIFFReadEncodedTile(wt, piece, buf.data(), pieceSize) < 0) rc = w.Failure();
                    const auto rows = static_cast<uint32_t>(std::min<uint64_t>(th, page.height - y0));
                    const auto cols = static_cast<uint32_t>(std::min<uint64_t>(tw, page.width - x0));
                    for (uint32_t r = 0; r < rows && rc == NO_ERROR; ++r) {
                        const uint8_t *src[1] = {buf.data() + size_t{r} * static_cast<size_t>(rowSize)};
                        conv.Span(src, cols, Row(bmp, page, static_cast<uint32_t>(y0) + r), static_cast<uint32_t>(x0));
                    }
                } else {
                    const uint64_t y0 = uint64_t{piece} * rowsPer;
                    if (y0 >= page.height) continue;
                    const auto rows = static_cast<uint32_t>(std::min<uint64_t>(rowsPer, page.height - y0));
                    const tmsize_t n = TIFFReadEncodedStrip(wt, piece, buf.data(), pieceSize);
                    if (n < 0) rc = w.Failure();
                    else if (static_cast<uint64_t>(n) < uint64_t{rows} * static_cast<uint64_t>(rowSize)) rc = IFH_ERR_TRUNCATED;
                    for (uint32_t r = 0; r < rows && rc == NO_ERROR; ++r) {
                        const uint8_t *line = buf.data() + size_t{r} * static_cast<size_t>(rowSize);
                        uint8_t *dst = Row(bmp, page, static_cast<uint32_t>(y0) + r);
                        if (inPlace) {
                            std::memcpy(dst, line, static_cast<size_t>(rowSize));
                            if (page.kind == Page::Rgb || page.kind == Page::RgbAlpha) SwapRedBlue(dst, page.width, page.spp);
                        } else {
                            const uint8_t *src[1] = {line};
                            conv.Span(src, page.width, dst, 0);
                        }
                    }
                }
                if (rc == NO_ERROR && w.errors != errorsBefore) rc = w.Failure();
                if (rc) {
                    failures[t] = {piece, rc};
                    stop = true;
                    return;
                }
            }
        } catch (const std::bad_alloc &) {
            failures[t] = {piece, IFH_ERR_NO_MEMORY};
            stop = true;
        } catch (...) {
            failures[t] = {piece, IFH_ERR_INTERNAL};
            stop = true;
        }
    };
    RunOnThreads(threads, work);
    const auto first = std::min_element(failures.begin(), failures.end(),
                                        [](const Failure &a, const Failure &b) { return a.piece < b.piece; });
    return first->rc;
}

// Decodes the page's strips or tiles, on several threads where that pays.
template <typename Conv>
APIRET DecodePieces(TiffFile &file, const Page &page, uint32_t bits, kit::BitmapBuilder &bmp) {
    TIFF *tif = file.get();
    const uint32_t pieces = page.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const tmsize_t pieceSize = page.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    unsigned threads = ThreadsFor(page, bits, pieces, pieceSize);
    // Uncompressed pieces of a stream not in memory are all reading, which the threads would
    // do one at a time under the stream's lock, plus a copy of each piece: one thread reads
    // them straight into the rows.
    std::span<const uint8_t> inMemory;
    if (threads > 1 && page.compression == COMPRESSION_NONE && !MemoryBytes(file, &inMemory)) threads = 1;
    if (threads > 1) return DecodeParallel<Conv>(file, page, bits, bmp, threads);
    Conv conv(page, bits);
    return page.tiled ? DecodeTiles(file, page, conv, bmp) : DecodeStrips(file, page, conv, bmp);
}

// Turns every row of a 24 to 64-bit bitmap right to left.
void MirrorRows(kit::BitmapBuilder &bmp) {
    const uint32_t bpp = bmp.bits() / 8;
    for (uint32_t y = 0; y < bmp.height(); ++y) {
        uint8_t *row = bmp.RowFromBottom(y);
        for (uint32_t l = 0, r = bmp.width() - 1; l < r; ++l, --r)
            std::swap_ranges(row + size_t{l} * bpp, row + size_t{l + 1} * bpp, row + size_t{r} * bpp);
    }
}

// libtiff's RGBA interface, a strip or tile row at a time, into 24 to 64 bits.
APIRET DecodeGeneric(TiffFile &file, const Page &page, uint32_t outBits, kit::BitmapBuilder &bmp) {
    TIFF *tif = file.get();
    char emsg[1024] = {};
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) return IFH_ERR_UNSUPPORTED;
    // Orientations 1 to 4 are turned upright; 5 to 8 are asked for as stored (libtiff would
    // only flip them), their orientation reported with the bitmap.
    const uint16_t o = page.orientation;
    const bool exchanged = o >= ORIENTATION_LEFTTOP && o <= ORIENTATION_LEFTBOT;
    img.req_orientation = exchanged ? o : ORIENTATION_TOPLEFT;
    uint32_t chunk = 0;
    if (page.tiled) TIFFGetField(tif, TIFFTAG_TILELENGTH, &chunk);
    else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &chunk);
    chunk = std::clamp<uint32_t>(chunk, 1, page.height);
    uint64_t cells = 0;
    if (!kit::CheckedMul(page.width, chunk, &cells) || cells * 4 > GPI_MAX_BITMAP_BYTES) {
        TIFFRGBAImageEnd(&img);
        return IFH_ERR_TOO_LARGE;
    }
    std::vector<uint32_t> raster(static_cast<size_t>(cells));
    const bool alpha = img.alpha != 0;  // libtiff delivers colour premultiplied by alpha
    // Rows stored bottom-up come flipped within each piece asked for: pieces of stored rows
    // [y0, y0 + n) then fill the picture from its bottom.
    const bool flipped = o == ORIENTATION_BOTLEFT || o == ORIENTATION_BOTRIGHT;
    const uint32_t bpp = outBits / 8;
    APIRET rc = NO_ERROR;
    for (uint32_t y0 = 0; y0 < page.height && rc == NO_ERROR; y0 += chunk) {
        const uint32_t rows = std::min(chunk, page.height - y0);
        img.row_offset = static_cast<int>(y0);
        img.col_offset = 0;
        if (!TIFFRGBAImageGet(&img, raster.data(), page.width, rows)) {
            rc = file.Failure();
            break;
        }
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t *s = raster.data() + size_t{r} * page.width;
            uint8_t *d = bmp.RowFromTop(flipped ? page.height - y0 - rows + r : y0 + r);
            for (uint32_t x = 0; x < page.width; ++x, d += bpp) {
                const uint32_t p = s[x];
                uint8_t red = static_cast<uint8_t>(TIFFGetR(p)), green = static_cast<uint8_t>(TIFFGetG(p)),
                        blue = static_cast<uint8_t>(TIFFGetB(p)), a = static_cast<uint8_t>(TIFFGetA(p));
                if (!alpha) a = 255;
                else red = Unpremultiply(red, a), green = Unpremultiply(green, a), blue = Unpremultiply(blue, a);
                PutPel8(d, outBits, red, green, blue, a);
            }
        }
    }
    TIFFRGBAImageEnd(&img);
    return rc;
}

bool IsAlpha(uint16_t extra) { return extra == EXTRASAMPLE_ASSOCALPHA || extra == EXTRASAMPLE_UNASSALPHA; }

// Sample formats the wide reading takes.
bool WideSamples(uint16_t format, uint16_t bps) {
    switch (format) {
    case SAMPLEFORMAT_UINT:
    case SAMPLEFORMAT_VOID:
    case SAMPLEFORMAT_INT: return (bps >= 1 && bps <= 16) || bps == 32;
    case SAMPLEFORMAT_IEEEFP: return bps == 16 || bps == 32 || bps == 64;
    default: return false;
    }
}

// The grey levels of a natural grey bitmap: 2^bps of them for integers of up to 8 bits, else
// 256; min-is-white turns them round.
void GreyPalette(Page *page, bool levelsOfSamples) {
    const uint32_t levels = levelsOfSamples ? (1u << page->bps) : 256;
    const bool white = page->photometric == PHOTOMETRIC_MINISWHITE;
    page->palette.clear();
    for (uint32_t i = 0; i < levels; ++i) {
        const auto v = static_cast<BYTE>(levelsOfSamples ? kit::To8(Replicate(i, page->bps)) : i);
        const auto shown = static_cast<BYTE>(white ? 255 - v : v);
        page->palette.push_back(RGB2{shown, shown, shown, 0});
    }
}

uint32_t IndexBits(uint32_t levels) { return levels <= 2 ? 1 : levels <= 16 ? 4 : 8; }

}  // namespace

uint32_t ResidualOrientation(TIFF *tif) {
    uint16_t o = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &o);
    return o >= ORIENTATION_LEFTTOP && o <= ORIENTATION_LEFTBOT ? o : 1;
}

uint32_t PageCount(TiffFile &file) {
    TIFF *tif = file.get();
    const uint32_t counted = TIFFNumberOfDirectories(tif);
    const uint32_t read = static_cast<uint32_t>(TIFFCurrentDirectory(tif)) + 1;
    return std::max(counted, read);
}

APIRET AnalysePage(TiffFile &file, uint32_t index, Page *page) {
    TIFF *tif = file.get();
    if (index != TIFFCurrentDirectory(tif)) {
        if (index >= PageCount(file)) return IFH_ERR_BAD_PARAM;
        if (!TIFFSetDirectory(tif, static_cast<tdir_t>(index))) return file.Failure();
    }
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page->width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page->height))
        return IFH_ERR_CORRUPT;
    uint16_t sampleFormat = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &page->bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &page->spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &page->planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &page->orientation);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &page->photometric))
        page->photometric = page->spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    page->storedPhotometric = page->photometric;
    page->sampleFormat = sampleFormat == SAMPLEFORMAT_VOID ? SAMPLEFORMAT_UINT : sampleFormat;
    page->compression = compression;
    if (page->orientation < ORIENTATION_TOPLEFT || page->orientation > ORIENTATION_LEFTBOT)
        page->orientation = ORIENTATION_TOPLEFT;
    uint16_t extraCount = 0;
    uint16_t *extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    const bool firstExtraAlpha = extraCount >= 1 && extra && IsAlpha(extra[0]);
    page->associatedAlpha = firstExtraAlpha && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    page->tiled = TIFFIsTiled(tif) != 0;
    page->index = index;
    page->wide = page->mirrored = page->ownPredictor = false;
    page->residualOrientation = ResidualOrientation(tif);
    page->deepPalette.clear();
    if (page->width == 0 || page->height == 0) return IFH_ERR_CORRUPT;

    // libtiff's JPEG codec turns YCbCr into RGB itself, whatever the subsampling.
    if (compression == COMPRESSION_JPEG && page->photometric == PHOTOMETRIC_YCBCR) {
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        page->photometric = PHOTOMETRIC_RGB;
    }

    const uint16_t o = page->orientation;
    const bool layoutOk = compression != COMPRESSION_OJPEG &&
                          (page->planar == PLANARCONFIG_CONTIG || page->planar == PLANARCONFIG_SEPARATE);
    const bool narrowSamples = page->sampleFormat == SAMPLEFORMAT_UINT;
    // The narrow reading turns rows stored bottom-up; the wide one also mirrored rows.
    const bool narrowOrientation = o == ORIENTATION_TOPLEFT || o == ORIENTATION_BOTLEFT;
    const uint16_t bps = page->bps, spp = page->spp;
    const bool wideOk = layoutOk && WideSamples(page->sampleFormat, bps);
    const bool grey = page->photometric == PHOTOMETRIC_MINISBLACK || page->photometric == PHOTOMETRIC_MINISWHITE;
    uint16_t inkSet = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
    page->kind = Page::Generic;
    page->palette.clear();
    if (layoutOk && narrowSamples && narrowOrientation && page->photometric == PHOTOMETRIC_PALETTE &&
        (bps == 1 || bps == 2 || bps == 4 || bps == 8) && spp == 1) {
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return IFH_ERR_CORRUPT;
        const size_t n = size_t{1} << bps;
        // Some writers store 8-bit values in the 16-bit entries; libtiff's readers accept that.
        bool eightBit = true;
        for (size_t i = 0; i < n; ++i) eightBit = eightBit && r[i] < 256 && g[i] < 256 && b[i] < 256;
        auto cvt = [&](uint16_t v) { return static_cast<BYTE>(eightBit ? v : (v + 128u) / 257u); };
        auto deep = [&](uint16_t v) { return static_cast<uint16_t>(eightBit ? v * 257u : v); };
        for (size_t i = 0; i < n; ++i) {
            page->palette.push_back(RGB2{cvt(b[i]), cvt(g[i]), cvt(r[i]), 0});
            page->deepPalette.insert(page->deepPalette.end(), {deep(r[i]), deep(g[i]), deep(b[i])});
        }
        page->kind = Page::Palette;
        page->colorSamples = 1;
        page->associatedAlpha = false;
        page->bits = bps == 1 ? 1 : bps <= 4 ? 4 : 8;
    } else if (layoutOk && narrowSamples && narrowOrientation && grey && (bps == 1 || bps == 2 || bps == 4 || bps == 8) &&
               (spp == 1 || bps >= 8)) {
        page->colorSamples = 1;
        if (spp >= 2 && firstExtraAlpha) {
            page->kind = Page::GreyAlpha;
            page->bits = 32;
        } else {
            page->kind = Page::Grey;
            page->associatedAlpha = false;
            GreyPalette(page, true);
            page->bits = IndexBits(1u << bps);
        }
    } else if (layoutOk && narrowSamples && narrowOrientation && page->photometric == PHOTOMETRIC_RGB && bps == 8 &&
               spp >= 3) {
        page->colorSamples = 3;
        const bool alpha = spp >= 4 && firstExtraAlpha;
        page->kind = alpha ? Page::RgbAlpha : Page::Rgb;
        if (!alpha) page->associatedAlpha = false;
        page->bits = alpha ? 32 : 24;
    } else if (wideOk && (grey || (page->photometric == PHOTOMETRIC_RGB && spp >= 3) ||
                          (page->photometric == PHOTOMETRIC_SEPARATED && inkSet == INKSET_CMYK && spp >= 4 &&
                           !(narrowSamples && bps == 8)))) {
        // Wide samples of grey, RGB and CMYK pages, every orientation.
        page->wide = true;
        page->colorSamples = grey ? 1 : page->photometric == PHOTOMETRIC_RGB ? 3 : 4;
        const bool alpha = spp > page->colorSamples && firstExtraAlpha;
        if (!alpha) page->associatedAlpha = false;
        page->kind = grey ? (alpha ? Page::GreyAlpha : Page::Grey)
                   : page->colorSamples == 3 ? (alpha ? Page::RgbAlpha : Page::Rgb)
                                             : (alpha ? Page::CmykAlpha : Page::Cmyk);
        page->mirrored = o == ORIENTATION_TOPRIGHT || o == ORIENTATION_BOTRIGHT;
        // Predictors libtiff has no code for (depths other than 8, 16, 32, 64) are undone here.
        uint16_t predictor = PREDICTOR_NONE;
        if ((compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
             compression == COMPRESSION_DEFLATE) &&
            TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor) && predictor == PREDICTOR_HORIZONTAL &&
            bps != 8 && bps != 16 && bps != 32 && bps != 64) {
            if (page->sampleFormat == SAMPLEFORMAT_IEEEFP) return IFH_ERR_UNSUPPORTED;
            TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE);
            page->ownPredictor = true;
        }
        // Grey pages are grey levels in their natural format where the narrow reading would
        // give that too (rows top-down or bottom-up), else 24 bits as libtiff's RGBA reading
        // gives them.
        if (page->kind == Page::Grey && narrowOrientation) {
            const bool levels = bps <= 8 && page->sampleFormat != SAMPLEFORMAT_IEEEFP;
            GreyPalette(page, levels);
            page->bits = IndexBits(static_cast<uint32_t>(page->palette.size()));
        } else {
            page->bits = alpha ? 32 : 24;
        }
    } else {
        char emsg[1024] = {};
        if (!narrowSamples && page->photometric != PHOTOMETRIC_LOGLUV && page->photometric != PHOTOMETRIC_LOGL)
            return IFH_ERR_UNSUPPORTED;  // complex samples, or a photometric of no wide reading
        if (!TIFFRGBAImageOK(tif, emsg)) return IFH_ERR_UNSUPPORTED;
        TIFFRGBAImage img;
        if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) return IFH_ERR_UNSUPPORTED;
        page->bits = img.alpha ? 32 : 24;
        TIFFRGBAImageEnd(&img);
    }
    return NO_ERROR;
}

APIRET DecodePage(TiffFile &file, const Page &page, uint32_t bits, kit::BitmapBuilder *out) {
    if (!bits) bits = page.bits;
    // Refused before libtiff reads any strip or tile.
    if (APIRET rc = kit::CheckDimensions(page.width, page.height, bits)) return rc;
    // Errors reported while the directories were read (another page's tags, say) are not this
    // page's decode.
    const uint64_t errorsBefore = file.errors;
    APIRET rc = NO_ERROR;
    if (page.kind == Page::Generic) {
        rc = out->Create(page.width, page.height, bits);
        if (rc == NO_ERROR) rc = DecodeGeneric(file, page, bits, *out);
    } else {
        rc = out->Create(page.width, page.height, bits, bits <= 8 ? std::span<const RGB2>(page.palette) : std::span<const RGB2>());
        if (rc) return rc;
        // Packed rows are written a few pels at a time; their padding starts out zero.
        if (bits < 8)
            for (uint32_t y = 0; y < page.height; ++y) std::memset(out->RowFromBottom(y), 0, out->stride());
        if (page.wide) {
            rc = DecodePieces<WideConverter>(file, page, bits, *out);
            if (rc == NO_ERROR && page.mirrored) MirrorRows(*out);
        } else {
            rc = DecodePieces<NarrowConverter>(file, page, bits, *out);
        }
    }
    if (rc == NO_ERROR && file.errors != errorsBefore) rc = file.Failure();
    return rc;
}

}  // namespace pxl::tiff
