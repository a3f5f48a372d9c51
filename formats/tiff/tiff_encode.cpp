// TIFF encoding, a page at a time: palette for 1/4/8-bit bitmaps, RGB for 24 bits, RGBA
// (unassociated alpha) for 32 bits, 16-bit RGB and RGBA for 48 and 64 bits; no compression,
// LZW, deflate or PackBits; strips of about kStripBytes; the bitmap's ICC profile, XMP,
// comment, orientation and EXIF unless the save strips them.
#include "tiff_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

namespace pxl::tiff {
namespace {

// Uncompressed bytes of a strip: within the 8 to 64 KiB libtiff's documentation recommends,
// large enough that strip overhead is small, small enough that strips decode independently.
constexpr uint64_t kStripBytes = 64 * 1024;

uint16_t CompressionOf(USHORT scheme) {
    switch (scheme) {
    case IFH_TIFF_NONE: return COMPRESSION_NONE;
    case IFH_TIFF_DEFLATE: return COMPRESSION_ADOBE_DEFLATE;
    case IFH_TIFF_PACKBITS: return COMPRESSION_PACKBITS;
    default: return COMPRESSION_LZW;
    }
}

// Text of a blob up to its first NUL (a TIFF ASCII field ends there).
std::string TextOf(const std::vector<uint8_t> &blob) {
    const auto end = std::find(blob.begin(), blob.end(), uint8_t{0});
    return std::string(blob.begin(), end);
}

}  // namespace

APIRET CheckSaveParams(USHORT scheme, ULONG flags) {
    if (scheme > IFH_TIFF_PACKBITS) return IFH_ERR_BAD_PARAM;
    if (flags & ~ULONG{IFH_SAVE_STRIP | IFH_SAVE_MORE}) return IFH_ERR_BAD_PARAM;
    return NO_ERROR;
}

namespace {

// The tags that make a page's pels what they are, set alike on the file and on the handles
// that compress its strips on other threads.
struct Layout {
    uint32_t width = 0, height = 0, rowsPerStrip = 1;
    uint16_t bps = 8, spp = 3, compression = COMPRESSION_LZW;
    bool indexed = false, predictor = false;
    std::vector<uint16_t> cmap;  // r, g, b planes of 2^bps entries
};

void SetLayout(TIFF *tif, const Layout &l) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bps);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.spp);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.indexed ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_RGB);
    if (l.spp == 4) {
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (l.predictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (l.indexed) {
        const size_t n = l.cmap.size() / 3;
        TIFFSetField(tif, TIFFTAG_COLORMAP, l.cmap.data(), l.cmap.data() + n, l.cmap.data() + 2 * n);
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
}

// Row y (from the top) of the bitmap as the file's samples.
void ConvertRow(const kit::BitmapView &view, const Layout &l, uint32_t y, uint8_t *line, size_t lineSize) {
    const uint8_t *s = view.RowFromTop(y);
    if (l.indexed) {
        std::memcpy(line, s, lineSize);
    } else if (l.bps == 16) {
        // Little-endian B, G, R(, A) into the machine's R, G, B(, A).
        auto *d = reinterpret_cast<uint16_t *>(line);
        for (uint32_t x = 0; x < view.width; ++x, s += 2 * l.spp, d += l.spp) {
            d[0] = kit::Le16(s + 4), d[1] = kit::Le16(s + 2), d[2] = kit::Le16(s);
            if (l.spp == 4) d[3] = kit::Le16(s + 6);
        }
    } else {
        uint8_t *d = line;
        for (uint32_t x = 0; x < view.width; ++x, s += l.spp, d += l.spp) {
            d[0] = s[2], d[1] = s[1], d[2] = s[0];
            if (l.spp == 4) d[3] = s[3];
        }
    }
}

constexpr uint64_t kMinParallelBytes = 1u << 20;  // smaller pages are compressed on one thread

unsigned EncodeThreads(const Layout &l, uint32_t strips, uint64_t lineSize) {
    if (l.compression == COMPRESSION_NONE || strips < 4 || lineSize * l.height < kMinParallelBytes) return 1;
    return ThreadsForPieces(strips);
}

// Compresses the strips on `threads` threads, each with its own libtiff handle writing into a
// memory stream of its own, and writes them to the file in order as raw strips.
APIRET WriteStripsParallel(TiffFile &file, const kit::BitmapView &view, const Layout &l, size_t lineSize,
                           uint32_t strips, unsigned threads) {
    std::vector<std::vector<uint8_t>> compressed(strips);
    std::vector<APIRET> codes(threads, NO_ERROR);
    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&](unsigned t) noexcept {
        HGSI sink = 0;
        try {
            if (GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, "strips", &sink) != NO_ERROR) {
                codes[t] = IFH_ERR_NO_MEMORY;
                stop = true;
                return;
            }
            std::vector<uint32_t> mine;
            {
                TiffFile w;
                APIRET rc = w.Open(sink, "w");
                TIFF *wt = w.get();
                if (rc == NO_ERROR) SetLayout(wt, l);
                std::vector<uint8_t> raw(lineSize * l.rowsPerStrip);
                while (rc == NO_ERROR && !stop) {
                    const uint32_t strip = next++;
                    if (strip >= strips) break;
                    const uint32_t y0 = strip * l.rowsPerStrip;
                    const uint32_t rows = std::min(l.rowsPerStrip, l.height - y0);
                    for (uint32_t r = 0; r < rows; ++r) ConvertRow(view, l, y0 + r, raw.data() + r * lineSize, lineSize);
                    if (TIFFWriteEncodedStrip(wt, strip, raw.data(), static_cast<tmsize_t>(rows * lineSize)) < 0)
                        rc = w.ioError ? IFH_ERR_IO : IFH_ERR_INTERNAL;
                    else
                        mine.push_back(strip);
                }
                if (rc == NO_ERROR && !TIFFFlushData(wt)) rc = w.ioError ? IFH_ERR_IO : IFH_ERR_INTERNAL;
                const void *data = nullptr;
                ULONG size = 0;
                if (rc == NO_ERROR && GsiQueryMemory(sink, &data, &size) != NO_ERROR) rc = IFH_ERR_INTERNAL;
                for (uint32_t strip : mine) {
                    if (rc) break;
                    const uint64_t at = TIFFGetStrileOffset(wt, strip), n = TIFFGetStrileByteCount(wt, strip);
                    if (at > size || n > size - at) {
                        rc = IFH_ERR_INTERNAL;
                        break;
                    }
                    const auto *p = static_cast<const uint8_t *>(data) + at;
                    compressed[strip].assign(p, p + n);
                }
                w.discard = true;  // the handle's own directory is not wanted
                if (rc) {
                    codes[t] = rc;
                    stop = true;
                }
            }
        } catch (const std::bad_alloc &) {
            codes[t] = IFH_ERR_NO_MEMORY;
            stop = true;
        } catch (...) {
            codes[t] = IFH_ERR_INTERNAL;
            stop = true;
        }
        if (sink) GsiClose(sink);
    };
    RunOnThreads(threads, work);
    for (APIRET rc : codes)
        if (rc) return rc;
    TIFF *tif = file.get();
    for (uint32_t strip = 0; strip < strips; ++strip)
        if (TIFFWriteRawStrip(tif, strip, compressed[strip].data(), static_cast<tmsize_t>(compressed[strip].size())) < 0)
            return file.ioError ? IFH_ERR_IO : IFH_ERR_INTERNAL;
    return NO_ERROR;
}

}  // namespace

APIRET EncodePage(TiffFile &file, HBITMAP bitmap, USHORT scheme, ULONG flags) {
    if (APIRET rc = CheckSaveParams(scheme, flags)) return rc;
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(bitmap, &view)) return rc;
    const uint32_t bits = view.bits;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32 && bits != 48 && bits != 64)
        return IFH_ERR_UNSUPPORTED;
    Layout l;
    l.width = view.width;
    l.height = view.height;
    l.compression = CompressionOf(scheme);
    l.indexed = bits <= 8;
    l.spp = l.indexed ? 1 : static_cast<uint16_t>(bits == 32 || bits == 64 ? 4 : 3);
    l.bps = static_cast<uint16_t>(l.indexed ? bits : bits >= 48 ? 16 : 8);
    l.predictor = !l.indexed && (l.compression == COMPRESSION_LZW || l.compression == COMPRESSION_ADOBE_DEFLATE);
    if (l.indexed) {
        // 2^bits entries of 16 bits (v * 257); entries the bitmap lacks are black.
        const size_t n = size_t{1} << bits;
        l.cmap.assign(3 * n, 0);
        for (size_t i = 0; i < n && i < view.palette.size(); ++i) {
            l.cmap[i] = kit::To16(view.palette[i].bRed);
            l.cmap[n + i] = kit::To16(view.palette[i].bGreen);
            l.cmap[2 * n + i] = kit::To16(view.palette[i].bBlue);
        }
    }
    const uint64_t lineSize = (uint64_t{view.width} * l.spp * l.bps + 7) / 8;
    l.rowsPerStrip = static_cast<uint32_t>(std::clamp<uint64_t>(kStripBytes / lineSize, 1, view.height));
    TIFF *tif = file.get();
    SetLayout(tif, l);

    // The rows are written top-down as the bitmap holds them; its orientation says how they
    // are shown.
    const bool strip = (flags & IFH_SAVE_STRIP) != 0;
    TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(strip ? 1 : kit::QueryOrientation(bitmap)));
    std::vector<uint8_t> exif;
    if (!strip) {
        const std::vector<uint8_t> icc = kit::QueryMeta(bitmap, GPI_META_ICC);
        const std::vector<uint8_t> xmp = kit::QueryMeta(bitmap, GPI_META_XMP);
        const std::string comment = TextOf(kit::QueryMeta(bitmap, GPI_META_COMMENT));
        if (!icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc.size()), icc.data());
        if (!xmp.empty()) TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<uint32_t>(xmp.size()), xmp.data());
        if (!comment.empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, comment.c_str());
        exif = kit::ExifForSave(bitmap);
    }

    if (static_cast<uint64_t>(TIFFScanlineSize(tif)) != lineSize) return IFH_ERR_INTERNAL;
    const uint32_t strips = static_cast<uint32_t>((uint64_t{view.height} + l.rowsPerStrip - 1) / l.rowsPerStrip);
    if (const unsigned threads = EncodeThreads(l, strips, lineSize); threads > 1) {
        if (APIRET rc = WriteStripsParallel(file, view, l, static_cast<size_t>(lineSize), strips, threads)) return rc;
    } else {
        std::vector<uint8_t> line(static_cast<size_t>(lineSize));
        for (uint32_t y = 0; y < view.height; ++y) {
            ConvertRow(view, l, y, line.data(), line.size());
            if (TIFFWriteScanline(tif, line.data(), y, 0) < 0) return file.ioError ? IFH_ERR_IO : IFH_ERR_INTERNAL;
        }
    }
    if (!exif.empty()) {
        // The EXIF directories go after the pels, before the page's directory.
        if (!TIFFFlushData(tif)) return file.ioError ? IFH_ERR_IO : IFH_ERR_INTERNAL;
        if (APIRET rc = WriteExifBlock(file, exif)) return rc;
    }
    if (!TIFFWriteDirectory(tif)) return file.ioError ? IFH_ERR_IO : IFH_ERR_INTERNAL;
    return NO_ERROR;
}

}  // namespace pxl::tiff
