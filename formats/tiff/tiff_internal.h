// Internals of pxltiff.dll: libtiff over a Gsi stream, the page analysis, decoding and encoding.
#pragma once

#include "handler_kit.h"
#include "tiff_table.h"

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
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
    // For reading bytes that stay put while the object lives (the whole TIFF from its header):
    // any number of these may read one snapshot on as many threads.
    APIRET OpenSnapshot(std::span<const uint8_t> bytes);
    // For reading a stream that other TiffFile objects read at the same time on other threads:
    // each read seeks and reads under `lock`, from a position of this object's own; `base` and
    // `size` are the TIFF's start and the stream's size.
    APIRET OpenShared(HGSI stream, uint64_t base, uint64_t size, std::mutex &lock);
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
    bool discard = false;  // writes refused (an abandoned page sequence writes nothing more)
    uint64_t errors = 0;  // messages through the error handler (warnings are not counted)
    std::span<const uint8_t> snapshot;  // read instead of the stream when it has data
    uint64_t snapshotPos = 0;           // of the snapshot or of the shared stream
    std::mutex *sharedLock = nullptr;   // the stream is shared with other threads
    uint64_t sharedSize = 0;

private:
    APIRET OpenLibtiff(const char *mode);
    TIFF *tif_ = nullptr;
};

// Threads for work in `pieces` independent pieces: up to the cores, 8, and half the pieces.
unsigned ThreadsForPieces(uint64_t pieces);
// Runs work(0) on the calling thread and work(1) to work(n - 1) on threads of their own, and
// waits for them all: n is at most `threads`, as many as the process's thread budget grants
// (kit::ThreadGrant). A thread that is not granted or cannot be started leaves its share to
// the others, so the work takes its pieces from a shared counter.
void RunOnThreads(unsigned threads, const std::function<void(unsigned)> &work);

// What a load of one page gives and how it is read.
//
// Two ways of reading samples: the narrow one (unsigned 1, 2, 4 or 8-bit samples, and libtiff's
// RGBA interface for the Generic kind) works in 8 bits and gives deep bitmaps by bit
// replication of its results (v * 257); the wide one (every other sample format: 3 to 16-bit
// and 32-bit integers, signed ones, 16/32/64-bit floating point) turns every sample into 16
// bits first and gives 24/32-bit bitmaps by rounding its 16-bit results.
struct Page {
    uint32_t index = 0;  // of the page in the file
    uint32_t width = 0, height = 0;
    uint16_t bps = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
    uint16_t storedPhotometric = PHOTOMETRIC_MINISBLACK;  // before JPEG's YCbCr is read as RGB
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    enum Kind { Palette, Grey, GreyAlpha, Rgb, RgbAlpha, Cmyk, CmykAlpha, Generic } kind = Grey;
    bool wide = false;             // read through 16-bit samples
    bool associatedAlpha = false;  // colour samples premultiplied by alpha
    bool mirrored = false;         // wide rows stored right to left: turned by the decode
    bool ownPredictor = false;     // horizontal differencing undone here (depths libtiff lacks)
    uint16_t colorSamples = 1;     // samples before the alpha one
    bool tiled = false;
    uint32_t bits = 8;             // natural bit count
    // The orientation the loaded bitmap still has: orientations 1 to 4 are turned upright by
    // the load, 5 to 8 (rows and columns exchanged) are left as stored and reported.
    uint32_t residualOrientation = 1;
    std::vector<RGB2> palette;     // for 1/4/8
    std::vector<uint16_t> deepPalette;  // palette images: the colour map as 16-bit r, g, b
};

// Selects page `index` and analyses it from its tags alone, at any size they give (the cap is
// DecodePage's). IFH_ERR_BAD_PARAM for a page beyond the count, IFH_ERR_UNSUPPORTED for a
// variant no path decodes (floating-point samples, ...).
// The number of pages: libtiff's count of the directory chain, but never fewer than the
// pages already read (a chain libtiff cannot count gives 0, although the first page was read
// on opening and loads). The image count and the index check both use it, so they agree.
uint32_t PageCount(TiffFile &file);

APIRET AnalysePage(TiffFile &file, uint32_t index, Page *page);

// What Page::residualOrientation is for the selected page: its orientation tag when that
// exchanges rows and columns (5 to 8), else 1 (every reading turns 1 to 4 upright).
uint32_t ResidualOrientation(TIFF *tif);

// Decodes the selected page into a new bitmap of `bits` (0: natural); IFH_ERR_TOO_LARGE for a
// bitmap beyond the engine's cap. An error libtiff reports while it decodes the page fails the
// decode (Failure(): IFH_ERR_CORRUPT unless the stream failed or ended), also where its read
// calls still return success, as they do for damaged fax codes; warnings do not.
APIRET DecodePage(TiffFile &file, const Page &page, uint32_t bits, kit::BitmapBuilder *out);

// What a page of the file stores, for IFH_PROP_FILE_INFO (no pels are read).
APIRET DescribeFile(TiffFile &file, IFHFILEINFO *info);

// The metadata of the selected page: ICC profile, XMP packet, description, and the EXIF block
// made from the page's EXIF and GPS directories (read raw from the stream, bounded by the
// engine's EXIF limit; empty when the page has no EXIF directory or it cannot be read). The
// stream's position is put back.
struct PageMeta {
    std::vector<uint8_t> icc, xmp, comment, exif;
};
PageMeta ReadPageMeta(TiffFile &file);
// The EXIF block alone, as ReadPageMeta makes it.
std::vector<uint8_t> ReadExifBlock(TiffFile &file, uint32_t orientation);

// Writes the EXIF and GPS directories of an EXIF block (either byte order) at the end of the
// file being written and points the current directory's EXIF and GPS tags at them; the block's
// first-directory text tags (Make, Model, ...) become the page's. A damaged block writes what
// could be read, or nothing. Call after the page's pels are written, before its directory.
APIRET WriteExifBlock(TiffFile &file, std::span<const uint8_t> exif);

// Writes one page: the bitmap (1/4/8-bit as palette, 24 as RGB, 32 as RGBA with unassociated
// alpha, 48/64 as 16-bit RGB(A)) with the scheme (IFH_TIFF_*) and, unless IFH_SAVE_STRIP is in
// flags, its metadata; then the page's directory.
APIRET EncodePage(TiffFile &file, HBITMAP bitmap, USHORT scheme, ULONG flags);
// IFH_ERR_BAD_PARAM unless scheme and flags are ones EncodePage takes.
APIRET CheckSaveParams(USHORT scheme, ULONG flags);

}  // namespace pxl::tiff
