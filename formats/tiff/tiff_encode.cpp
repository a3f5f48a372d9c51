// TIFF encoding: one page, palette for 1/4/8-bit bitmaps, RGB for 24 bits, RGBA (unassociated
// alpha) for 32 bits; no compression, LZW, deflate or PackBits.
#include "tiff_internal.h"

#include <cstring>

namespace pxl::tiff {

APIRET Encode(HGSI stream, HBITMAP bitmap, USHORT scheme, ULONG flags) {
    uint16_t compression = COMPRESSION_LZW;
    switch (scheme) {
    case IFH_TIFF_DEFAULT:
    case IFH_TIFF_LZW: compression = COMPRESSION_LZW; break;
    case IFH_TIFF_NONE: compression = COMPRESSION_NONE; break;
    case IFH_TIFF_DEFLATE: compression = COMPRESSION_ADOBE_DEFLATE; break;
    case IFH_TIFF_PACKBITS: compression = COMPRESSION_PACKBITS; break;
    default: return IFH_ERR_BAD_PARAM;
    }
    if (flags != 0) return IFH_ERR_BAD_PARAM;
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(bitmap, &view)) return rc;
    const uint32_t bits = view.bits;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return IFH_ERR_UNSUPPORTED;
    const bool indexed = bits <= 8;
    const uint16_t spp = indexed ? 1 : static_cast<uint16_t>(bits / 8);

    TiffFile file;
    if (APIRET rc = file.Open(stream, "w")) return rc;
    TIFF *tif = file.get();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, view.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, view.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(indexed ? bits : 8));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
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
            cmap[i] = static_cast<uint16_t>(view.palette[i].bRed * 257);
            cmap[n + i] = static_cast<uint16_t>(view.palette[i].bGreen * 257);
            cmap[2 * n + i] = static_cast<uint16_t>(view.palette[i].bBlue * 257);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, cmap.data(), cmap.data() + n, cmap.data() + 2 * n);
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));

    const tmsize_t lineSize = TIFFScanlineSize(tif);
    if (lineSize <= 0) return IFH_ERR_INTERNAL;
    std::vector<uint8_t> line(static_cast<size_t>(lineSize));
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t *s = view.RowFromTop(y);
        if (indexed) {
            std::memcpy(line.data(), s, line.size());
        } else {
            uint8_t *d = line.data();
            for (uint32_t x = 0; x < view.width; ++x, s += spp, d += spp) {
                d[0] = s[2], d[1] = s[1], d[2] = s[0];
                if (spp == 4) d[3] = s[3];
            }
        }
        if (TIFFWriteScanline(tif, line.data(), y, 0) < 0) return file.ioError ? IFH_ERR_IO : IFH_ERR_INTERNAL;
    }
    if (!TIFFWriteDirectory(tif)) return file.ioError ? IFH_ERR_IO : IFH_ERR_INTERNAL;
    return file.Close();
}

}  // namespace pxl::tiff
