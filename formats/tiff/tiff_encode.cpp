// TIFF encoding, a page at a time: palette for 1/4/8-bit bitmaps, RGB for 24 bits, RGBA
// (unassociated alpha) for 32 bits, 16-bit RGB and RGBA for 48 and 64 bits; no compression,
// LZW, deflate or PackBits; strips of about kStripBytes; the bitmap's ICC profile, XMP,
// comment, orientation and EXIF unless the save strips them.
#include "tiff_internal.h"

#include <algorithm>
#include <cstring>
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

APIRET EncodePage(TiffFile &file, HBITMAP bitmap, USHORT scheme, ULONG flags) {
    if (APIRET rc = CheckSaveParams(scheme, flags)) return rc;
    const uint16_t compression = CompressionOf(scheme);
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(bitmap, &view)) return rc;
    const uint32_t bits = view.bits;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32 && bits != 48 && bits != 64)
        return IFH_ERR_UNSUPPORTED;
    const bool indexed = bits <= 8;
    const bool deep = bits >= 48;
    const uint16_t spp = indexed ? 1 : static_cast<uint16_t>(bits == 32 || bits == 64 ? 4 : 3);
    const uint16_t bps = static_cast<uint16_t>(indexed ? bits : deep ? 16 : 8);

    TIFF *tif = file.get();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, view.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, view.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, indexed ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_RGB);
    if (spp == 4) {
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (!indexed && (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE))
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    std::vector<uint16_t> cmap;
    if (indexed) {
        // 2^bits entries of 16 bits (v * 257); entries the bitmap lacks are black.
        const size_t n = size_t{1} << bits;
        cmap.assign(3 * n, 0);
        for (size_t i = 0; i < n && i < view.palette.size(); ++i) {
            cmap[i] = kit::To16(view.palette[i].bRed);
            cmap[n + i] = kit::To16(view.palette[i].bGreen);
            cmap[2 * n + i] = kit::To16(view.palette[i].bBlue);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, cmap.data(), cmap.data() + n, cmap.data() + 2 * n);
    }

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

    const tmsize_t lineSize = TIFFScanlineSize(tif);
    if (lineSize <= 0) return IFH_ERR_INTERNAL;
    const uint64_t rowsPerStrip = std::clamp<uint64_t>(kStripBytes / static_cast<uint64_t>(lineSize), 1, view.height);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rowsPerStrip));
    std::vector<uint8_t> line(static_cast<size_t>(lineSize));
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t *s = view.RowFromTop(y);
        if (indexed) {
            std::memcpy(line.data(), s, line.size());
        } else if (deep) {
            // Little-endian B, G, R(, A) into the machine's R, G, B(, A).
            auto *d = reinterpret_cast<uint16_t *>(line.data());
            for (uint32_t x = 0; x < view.width; ++x, s += 2 * spp, d += spp) {
                d[0] = kit::Le16(s + 4), d[1] = kit::Le16(s + 2), d[2] = kit::Le16(s);
                if (spp == 4) d[3] = kit::Le16(s + 6);
            }
        } else {
            uint8_t *d = line.data();
            for (uint32_t x = 0; x < view.width; ++x, s += spp, d += spp) {
                d[0] = s[2], d[1] = s[1], d[2] = s[0];
                if (spp == 4) d[3] = s[3];
            }
        }
        if (TIFFWriteScanline(tif, line.data(), y, 0) < 0) return file.ioError ? IFH_ERR_IO : IFH_ERR_INTERNAL;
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
