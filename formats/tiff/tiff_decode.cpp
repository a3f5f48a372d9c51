// TIFF decoding. The usual pages (palette, grey, grey+alpha, RGB, RGBA; 1 to 16 bits; strips or
// tiles; contiguous or separate planes; any compression libtiff decodes to plain samples, JPEG
// upsampled to RGB by libtiff) are read scanline by scanline or tile by tile straight into the
// bitmap rows. Other photometric variants (YCbCr without JPEG, CMYK, CIE L*a*b*, LogLuv,
// old-style JPEG...) go through libtiff's RGBA interface one strip or tile row at a time.
#include "tiff_internal.h"

#include <algorithm>
#include <cstring>

namespace pxl::tiff {
namespace {

uint32_t Fetch(const uint8_t *row, size_t i, uint16_t bps) {
    switch (bps) {
    case 8: return row[i];
    case 16: {
        uint16_t v;  // libtiff has already put 16-bit samples in the machine's byte order
        std::memcpy(&v, row + 2 * i, sizeof v);
        return v;
    }
    default: {
        const size_t bit = i * bps;
        return (row[bit >> 3] >> (8 - bps - (bit & 7))) & ((1u << bps) - 1);
    }
    }
}

// A sample scaled to 8 bits, rounded (16-bit values: v / 257).
uint8_t To8(uint32_t v, uint16_t bps) {
    if (bps == 8) return static_cast<uint8_t>(v);
    if (bps == 16) return static_cast<uint8_t>((v + 128) / 257);
    return static_cast<uint8_t>(v * 255 / ((1u << bps) - 1));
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

uint8_t OverWhite(uint8_t c, uint8_t a) { return static_cast<uint8_t>((c * a + 255 * (255 - a) + 127) / 255); }
uint8_t Unpremultiply(uint8_t c, uint8_t a) {
    if (a == 0) return 0;
    return static_cast<uint8_t>(std::min(255, (c * 255 + a / 2) / a));
}

// Converts spans of decoded samples into bitmap rows.
class Converter {
public:
    Converter(const Page &page, uint32_t outBits) : p_(page), out_(outBits) {}
    uint32_t bits() const { return out_; }

    // `planes` hold the samples of pel 0 of the span (one plane when contiguous).
    void Span(const uint8_t *const *planes, uint32_t count, uint8_t *dst, uint32_t dstX) const {
        const bool indexed = p_.kind == Page::Palette || p_.kind == Page::Grey;
        // One sample a pel in the plane read: contiguous pels of one sample, or a separate
        // plane. Contiguous grey with extra samples interleaves them and is read sample by sample.
        const bool oneSample = p_.spp == 1 || p_.planar == PLANARCONFIG_SEPARATE;
        if (indexed && out_ <= 8) {
            if (oneSample && p_.bps == out_ && (uint64_t{dstX} * p_.bps) % 8 == 0) {
                std::memcpy(dst + uint64_t{dstX} * p_.bps / 8, planes[0], (uint64_t{count} * p_.bps + 7) / 8);
                return;
            }
            for (uint32_t x = 0; x < count; ++x) {
                uint32_t v = Sample(planes, x, 0);
                if (p_.bps == 16) v = To8(v, 16);
                PutIndex(dst, dstX + x, out_, static_cast<uint8_t>(v));
            }
            return;
        }
        if (p_.kind == Page::Rgb && p_.bps == 8 && p_.planar == PLANARCONFIG_CONTIG && out_ == 24) {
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
                uint32_t v = Sample(planes, x, 0);
                if (p_.bps == 16) v = To8(v, 16);
                if (v < p_.palette.size()) {
                    const RGB2 &c = p_.palette[v];
                    r = c.bRed, g = c.bGreen, b = c.bBlue;
                }
                break;
            }
            case Page::GreyAlpha: {
                uint8_t v = To8(Sample(planes, x, 0), p_.bps);
                a = To8(Sample(planes, x, 1), p_.bps);
                if (p_.photometric == PHOTOMETRIC_MINISWHITE) v = static_cast<uint8_t>(255 - v);
                r = g = b = v;
                break;
            }
            default: {
                r = To8(Sample(planes, x, 0), p_.bps);
                g = To8(Sample(planes, x, 1), p_.bps);
                b = To8(Sample(planes, x, 2), p_.bps);
                if (p_.kind == Page::RgbAlpha) a = To8(Sample(planes, x, 3), p_.bps);
                break;
            }
            }
            if (p_.associatedAlpha) r = Unpremultiply(r, a), g = Unpremultiply(g, a), b = Unpremultiply(b, a);
            if (out_ == 32) {
                d[0] = b, d[1] = g, d[2] = r, d[3] = a;
            } else {
                d[0] = OverWhite(b, a), d[1] = OverWhite(g, a), d[2] = OverWhite(r, a);
            }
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

// True when a contiguous scanline already has the bitmap's pel layout (up to red and blue
// changing places): indices of the bitmap's bit count, 8-bit RGB into 24 bits, 8-bit RGBA with
// unassociated alpha into 32.
bool InPlace(const Page &page, uint32_t bits) {
    if (page.planar != PLANARCONFIG_CONTIG) return false;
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
    const uint16_t used = page.kind == Page::RgbAlpha ? 4 : page.kind == Page::Rgb ? 3 : page.kind == Page::GreyAlpha ? 2 : 1;
    return std::min(used, page.spp);
}

// Bitmap row for row y of the page as stored.
uint8_t *Row(kit::BitmapBuilder &bmp, const Page &page, uint32_t y) {
    return page.orientation == ORIENTATION_BOTLEFT ? bmp.RowFromBottom(y) : bmp.RowFromTop(y);
}

APIRET CheckBuffer(tmsize_t size) {
    if (size <= 0) return IFH_ERR_CORRUPT;
    if (static_cast<uint64_t>(size) > GPI_MAX_BITMAP_BYTES) return IFH_ERR_TOO_LARGE;
    return NO_ERROR;
}

APIRET DecodeStrips(TiffFile &file, const Page &page, const Converter &conv, kit::BitmapBuilder &bmp) {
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
        std::vector<uint8_t> line(static_cast<size_t>(lineSize));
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
    std::vector<std::vector<uint8_t>> bufs(planes, std::vector<uint8_t>(static_cast<size_t>(stripSize)));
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

APIRET DecodeTiles(TiffFile &file, const Page &page, const Converter &conv, kit::BitmapBuilder &bmp) {
    TIFF *tif = file.get();
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0) return IFH_ERR_CORRUPT;
    const uint16_t planes = PlanesRead(page);
    const tmsize_t tileSize = TIFFTileSize(tif), rowSize = TIFFTileRowSize(tif);
    if (APIRET rc = CheckBuffer(tileSize)) return rc;
    if (APIRET rc = CheckBuffer(rowSize)) return rc;
    std::vector<std::vector<uint8_t>> bufs(planes, std::vector<uint8_t>(static_cast<size_t>(tileSize)));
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

// libtiff's RGBA interface, a strip or tile row at a time, into 24 or 32 bits.
APIRET DecodeGeneric(TiffFile &file, const Page &page, uint32_t outBits, kit::BitmapBuilder &bmp) {
    TIFF *tif = file.get();
    char emsg[1024] = {};
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) return IFH_ERR_UNSUPPORTED;
    img.req_orientation = ORIENTATION_TOPLEFT;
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
    const uint16_t o = page.orientation;
    const bool flipped = o == ORIENTATION_BOTLEFT || o == ORIENTATION_BOTRIGHT || o == ORIENTATION_LEFTBOT ||
                         o == ORIENTATION_RIGHTBOT;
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
            for (uint32_t x = 0; x < page.width; ++x) {
                const uint32_t p = s[x];
                uint8_t red = static_cast<uint8_t>(TIFFGetR(p)), green = static_cast<uint8_t>(TIFFGetG(p)),
                        blue = static_cast<uint8_t>(TIFFGetB(p)), a = static_cast<uint8_t>(TIFFGetA(p));
                if (!alpha) a = 255;
                else red = Unpremultiply(red, a), green = Unpremultiply(green, a), blue = Unpremultiply(blue, a);
                if (outBits == 32) {
                    d[0] = blue, d[1] = green, d[2] = red, d[3] = a;
                    d += 4;
                } else {
                    d[0] = OverWhite(blue, a), d[1] = OverWhite(green, a), d[2] = OverWhite(red, a);
                    d += 3;
                }
            }
        }
    }
    TIFFRGBAImageEnd(&img);
    return rc;
}

bool IsAlpha(uint16_t extra) { return extra == EXTRASAMPLE_ASSOCALPHA || extra == EXTRASAMPLE_UNASSALPHA; }

}  // namespace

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
    uint16_t extraCount = 0;
    uint16_t *extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    const bool firstExtraAlpha = extraCount >= 1 && extra && IsAlpha(extra[0]);
    page->associatedAlpha = firstExtraAlpha && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    page->tiled = TIFFIsTiled(tif) != 0;
    if (page->width == 0 || page->height == 0) return IFH_ERR_CORRUPT;

    // libtiff's JPEG codec turns YCbCr into RGB itself, whatever the subsampling.
    if (compression == COMPRESSION_JPEG && page->photometric == PHOTOMETRIC_YCBCR) {
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        page->photometric = PHOTOMETRIC_RGB;
    }

    const bool plain = (sampleFormat == SAMPLEFORMAT_UINT || sampleFormat == SAMPLEFORMAT_VOID) &&
                       (page->orientation == ORIENTATION_TOPLEFT || page->orientation == ORIENTATION_BOTLEFT) &&
                       compression != COMPRESSION_OJPEG &&
                       (page->planar == PLANARCONFIG_CONTIG || page->planar == PLANARCONFIG_SEPARATE);
    const uint16_t bps = page->bps, spp = page->spp;
    page->kind = Page::Generic;
    page->palette.clear();
    if (plain && page->photometric == PHOTOMETRIC_PALETTE && (bps == 1 || bps == 2 || bps == 4 || bps == 8) &&
        spp == 1) {
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return IFH_ERR_CORRUPT;
        const size_t n = size_t{1} << bps;
        // Some writers store 8-bit values in the 16-bit entries; libtiff's readers accept that.
        bool eightBit = true;
        for (size_t i = 0; i < n; ++i) eightBit = eightBit && r[i] < 256 && g[i] < 256 && b[i] < 256;
        auto cvt = [&](uint16_t v) { return static_cast<BYTE>(eightBit ? v : (v + 128u) / 257u); };
        for (size_t i = 0; i < n; ++i) page->palette.push_back(RGB2{cvt(b[i]), cvt(g[i]), cvt(r[i]), 0});
        page->kind = Page::Palette;
        page->colorSamples = 1;
        page->associatedAlpha = false;
        page->bits = bps == 1 ? 1 : bps <= 4 ? 4 : 8;
    } else if (plain &&
               (page->photometric == PHOTOMETRIC_MINISBLACK || page->photometric == PHOTOMETRIC_MINISWHITE) &&
               (bps == 1 || bps == 2 || bps == 4 || bps == 8 || bps == 16) && (spp == 1 || bps >= 8)) {
        page->colorSamples = 1;
        if (spp >= 2 && firstExtraAlpha) {
            page->kind = Page::GreyAlpha;
            page->bits = 32;
        } else {
            page->kind = Page::Grey;
            page->associatedAlpha = false;
            const uint32_t levels = bps >= 8 ? 256 : (1u << bps);
            const bool white = page->photometric == PHOTOMETRIC_MINISWHITE;
            for (uint32_t i = 0; i < levels; ++i) {
                const auto v = static_cast<BYTE>(i * 255 / (levels - 1));
                const auto shown = static_cast<BYTE>(white ? 255 - v : v);
                page->palette.push_back(RGB2{shown, shown, shown, 0});
            }
            page->bits = bps == 1 ? 1 : bps <= 4 ? 4 : 8;
        }
    } else if (plain && page->photometric == PHOTOMETRIC_RGB && (bps == 8 || bps == 16) && spp >= 3) {
        page->colorSamples = 3;
        const bool alpha = spp >= 4 && firstExtraAlpha;
        page->kind = alpha ? Page::RgbAlpha : Page::Rgb;
        if (!alpha) page->associatedAlpha = false;
        page->bits = alpha ? 32 : 24;
    } else {
        char emsg[1024] = {};
        if (sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_VOID &&
            page->photometric != PHOTOMETRIC_LOGLUV && page->photometric != PHOTOMETRIC_LOGL)
            return IFH_ERR_UNSUPPORTED;  // floating-point, signed or complex samples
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
        rc = out->Create(page.width, page.height, bits, page.palette);
        if (rc) return rc;
        // Packed rows are written a few pels at a time; their padding starts out zero.
        if (bits < 8)
            for (uint32_t y = 0; y < page.height; ++y) std::memset(out->RowFromBottom(y), 0, out->stride());
        const Converter conv(page, bits);
        rc = page.tiled ? DecodeTiles(file, page, conv, *out) : DecodeStrips(file, page, conv, *out);
    }
    if (rc == NO_ERROR && file.errors != errorsBefore) rc = file.Failure();
    return rc;
}

}  // namespace pxl::tiff
