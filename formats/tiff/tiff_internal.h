// Internals of pxltiff.dll: libtiff over a Gsi stream, the page analysis, decoding and encoding.
#pragma once

#include "handler_kit.h"
#include "tiff_table.h"

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pxl::tiff {

// Declines unless the stream begins with a TIFF or BigTIFF header of either byte order (the
// handlers' signatures, and BigTIFF's 43 in place of 42); the position is put back, *start
// receives it.
APIRET CheckSignature(HGSI stream, uint64_t *start);

// libtiff open on a Gsi stream, offsets counted from the stream position at Open. Errors and
// warnings go to handlers of this object (nothing is printed); what they report is kept to
// choose the handler's code.
class TiffFile {
public:
    TiffFile() = default;
    ~TiffFile();
    TiffFile(const TiffFile &) = delete;
    TiffFile &operator=(const TiffFile &) = delete;

    // mode "r" or "w".
    APIRET Open(HGSI stream, const char *mode);
    // Writes what is pending and closes; the code of a failure on the way.
    APIRET Close();
    TIFF *get() const { return tif_; }

    // The code for a libtiff call that failed: stream failure, data that ended early, or
    // corrupt data.
    APIRET Failure() const;

    // Called by the stream procedures and message handlers.
    HGSI stream = 0;
    uint64_t base = 0;
    bool ioError = false;
    bool endMet = false;
    bool allocRefused = false;
    bool writing = false;
    uint64_t errors = 0;  // messages through the error handler (warnings are not counted)

private:
    TIFF *tif_ = nullptr;
};

// What a load of one page gives and how it is read.
struct Page {
    uint32_t width = 0, height = 0;
    uint16_t bps = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    enum Kind { Palette, Grey, GreyAlpha, Rgb, RgbAlpha, Generic } kind = Grey;
    bool associatedAlpha = false;  // colour samples premultiplied by alpha
    uint16_t colorSamples = 1;     // samples before the alpha one
    bool tiled = false;
    uint32_t bits = 8;             // natural bit count
    std::vector<RGB2> palette;     // for 1/4/8
};

// Selects page `index` and analyses it from its tags alone, at any size they give (the cap is
// DecodePage's). IFH_ERR_BAD_PARAM for a page beyond the count, IFH_ERR_UNSUPPORTED for a
// variant no path decodes (floating-point samples, ...).
// The number of pages: libtiff's count of the directory chain, but never fewer than the
// pages already read (a chain libtiff cannot count gives 0, although the first page was read
// on opening and loads). The image count and the index check both use it, so they agree.
uint32_t PageCount(TiffFile &file);

APIRET AnalysePage(TiffFile &file, uint32_t index, Page *page);

// Decodes the selected page into a new bitmap of `bits` (0: natural); IFH_ERR_TOO_LARGE for a
// bitmap beyond the engine's cap. An error libtiff reports while it decodes the page fails the
// decode (Failure(): IFH_ERR_CORRUPT unless the stream failed or ended), also where its read
// calls still return success, as they do for damaged fax codes; warnings do not.
APIRET DecodePage(TiffFile &file, const Page &page, uint32_t bits, kit::BitmapBuilder *out);

// Writes the bitmap as a one-page TIFF with the given scheme (IFH_TIFF_*).
APIRET Encode(HGSI stream, HBITMAP bitmap, USHORT scheme, ULONG flags);

}  // namespace pxl::tiff
