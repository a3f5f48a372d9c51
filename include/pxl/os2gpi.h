/* Graphics engine of the platform layer (libpxlos2.so): bitmaps, memory device contexts and
 * presentation spaces.
 *
 * Pel data is laid out as in OS/2 bitmaps: rows bottom-up (the first row in memory is the
 * bottom of the picture), each row padded to a multiple of 4 bytes; 24-bit pels are blue, green,
 * red; 32-bit pels blue, green, red, alpha. Bit counts 1, 4, 8, 24 and 32, and the deep formats
 * 48 and 64 (see "Deep bitmaps" below). A bitmap's data is
 * capped at GPI_MAX_BITMAP_BYTES; larger requests fail cleanly. Handles come from one
 * thread-safe table. */
#ifndef PXL_OS2GPI_H
#define PXL_OS2GPI_H

#include "os2def.h"

PXL_BEGIN_DECLS

typedef LHANDLE HMF;

typedef struct _SIZEL {
    LONG cx;
    LONG cy;
} SIZEL;

typedef struct _RGB2 {
    BYTE bBlue;
    BYTE bGreen;
    BYTE bRed;
    BYTE fcOptions;
} RGB2;
PXL_STATIC_ASSERT(sizeof(RGB2) == 4, "RGB2 is 4 bytes");

/* Compression schemes (ulCompression). */
#define BCA_UNCOMP 0
#define BCA_RLE8 1
#define BCA_RLE4 2
#define BCA_HUFFMAN1D 3
#define BCA_RLE24 4

/* cbFix may be 16 to 64: only that many bytes of the header are read or written. */
typedef struct _BITMAPINFOHEADER2 {
    ULONG cbFix;
    ULONG cx;
    ULONG cy;
    USHORT cPlanes;
    USHORT cBitCount;
    ULONG ulCompression;
    ULONG cbImage;
    ULONG cxResolution;
    ULONG cyResolution;
    ULONG cclrUsed;
    ULONG cclrImportant;
    USHORT usUnits;
    USHORT usReserved;
    USHORT usRecording;
    USHORT usRendering;
    ULONG cSize1;
    ULONG cSize2;
    ULONG ulColorEncoding;
    ULONG ulIdentifier;
} BITMAPINFOHEADER2;
PXL_STATIC_ASSERT(sizeof(BITMAPINFOHEADER2) == 64, "BITMAPINFOHEADER2 is 64 bytes");

/* The header followed by its colour table (as many entries as the bitmap has). The fields
 * repeat the header's so that a BITMAPINFO2 can be passed where a header is expected. */
typedef struct _BITMAPINFO2 {
    ULONG cbFix;
    ULONG cx;
    ULONG cy;
    USHORT cPlanes;
    USHORT cBitCount;
    ULONG ulCompression;
    ULONG cbImage;
    ULONG cxResolution;
    ULONG cyResolution;
    ULONG cclrUsed;
    ULONG cclrImportant;
    USHORT usUnits;
    USHORT usReserved;
    USHORT usRecording;
    USHORT usRendering;
    ULONG cSize1;
    ULONG cSize2;
    ULONG ulColorEncoding;
    ULONG ulIdentifier;
    RGB2 argbColor[1];
} BITMAPINFO2;
PXL_STATIC_ASSERT(sizeof(BITMAPINFO2) == 68, "BITMAPINFO2 is 68 bytes");

#define GPI_ERROR 0L
#define GPI_OK 1L
#define GPI_ALTERROR (-1L)
#define HBM_ERROR ((HBITMAP)0xFFFFFFFF)
#define DEV_ERROR 0L
#define DEV_OK 1L

#define GPI_MAX_BITMAP_BYTES (1UL << 30) /* 1 GiB of pel data */

/* ---- Device contexts and presentation spaces ------------------------------------------ */

#define OD_MEMORY 8L

typedef struct _DEVOPENSTRUC {
    PSZ pszLogAddress;
    PSZ pszDriverName; /* "DISPLAY" */
    PVOID pdriv;
    PSZ pszDataType;
    PSZ pszComment;
    PSZ pszQueueProcName;
    PSZ pszQueueProcParams;
    PSZ pszSpoolerParams;
    PSZ pszNetworkParams;
} DEVOPENSTRUC;

/* Page units and options of GpiCreatePS. */
#define PU_PELS 0x0008L
#define GPIT_MICRO 0x1000L
#define GPIA_ASSOC 0x4000L

#define CBM_INIT 0x0004L

/* Memory device contexts only (lType OD_MEMORY, driver "DISPLAY"); 0 (DEV_ERROR) otherwise. */
PXLAPI HDC DevOpenDC(HAB hab, LONG lType, PCSZ pszToken, LONG lCount, PVOID pdopData,
                     HDC hdcComp);
PXLAPI HMF DevCloseDC(HDC hdc);

PXLAPI HPS GpiCreatePS(HAB hab, HDC hdc, SIZEL *psizlSize, ULONG flOptions);
PXLAPI BOOL GpiDestroyPS(HPS hps);

/* Sets a bitmap into a presentation space and returns the one set before (0 when none), or
 * HBM_ERROR. A bitmap is set into at most one presentation space at a time; 0 releases. */
PXLAPI HBITMAP GpiSetBitmap(HPS hps, HBITMAP hbm);

/* ---- Bitmaps -------------------------------------------------------------------------- */

/* Creates a bitmap of the header's size and format; with CBM_INIT the pels come from
 * pbInitData in the layout pbmiInfoTable describes (which also gives the colour table). A header
 * with RLE8/RLE4/RLE24 compression and CBM_INIT keeps the compressed data (cbImage bytes) and
 * reports the compression in its header. hps may be 0. Returns GPI_ERROR (0) on failure. */
PXLAPI HBITMAP GpiCreateBitmap(HPS hps, const BITMAPINFOHEADER2 *pbmpNew, ULONG flOptions,
                               const BYTE *pbInitData, const BITMAPINFO2 *pbmiInfoTable);
PXLAPI BOOL GpiDeleteBitmap(HBITMAP hbm);
/* Fills cbFix bytes (16 to 64, set by the caller) of the bitmap's header. */
PXLAPI BOOL GpiQueryBitmapInfoHeader(HBITMAP hbm, BITMAPINFOHEADER2 *pbmpData);

/* Reads scan lines of the bitmap set into hps, in the format pbmiInfoTable asks for: the
 * bitmap's own, uncompressed, or 24/32-bit from any format (palettes expanded). Returns the
 * number of lines read or GPI_ALTERROR. With no scan lines and no buffer only the colour table
 * of pbmiInfoTable is filled. */
PXLAPI LONG GpiQueryBitmapBits(HPS hps, LONG lScanStart, LONG lScans, PBYTE pbBuffer,
                               BITMAPINFO2 *pbmiInfoTable);
PXLAPI LONG GpiSetBitmapBits(HPS hps, LONG lScanStart, LONG lScans, const BYTE *pbBuffer,
                             const BITMAPINFO2 *pbmiInfoTable);

/* ---- Extensions of this engine for handler libraries ---------------------------------- */

/* Bytes of one uncompressed row: ((cx * bits + 31) / 32) * 4; 0 when it would overflow. */
PXLAPI ULONG GpiRowBytes(ULONG cx, ULONG cBitCount);

/* Creates an uncompressed bitmap whose pels the caller writes in place: *ppBits receives the
 * address of row 0 (the bottom row), rows GpiRowBytes apart, valid until GpiDeleteBitmap. The
 * memory is not cleared (the caller writes every row). The colour table comes from
 * pbmiColors when given (cclrUsed entries, or 2^bits when cclrUsed is 0), else black. */
PXLAPI HBITMAP GpiCreateBitmapInPlace(const BITMAPINFOHEADER2 *pbmih,
                                      const BITMAPINFO2 *pbmiColors, PBYTE *ppBits);

/* Direct access to a bitmap's stored data (compressed data for a compressed bitmap):
 * *ppBits and *pcbBits describe it until GpiDeleteBitmap. */
PXLAPI BOOL GpiQueryBitmapPointer(HBITMAP hbm, PBYTE *ppBits, PULONG pcbBits);

/* Copies up to cMax entries of the bitmap's colour table; returns the number of entries the
 * bitmap has (0 for 24/32-bit bitmaps), or GPI_ALTERROR for a handle that is no bitmap. */
PXLAPI LONG GpiQueryBitmapColors(HBITMAP hbm, RGB2 *pargb, ULONG cMax);

/* ---- Deep bitmaps --------------------------------------------------------------------- */

/* cBitCount 48: three 16-bit samples a pel, blue, green, red; 64: blue, green, red, alpha.
 * Samples are little-endian, 0..65535, rows bottom-up and padded to 4 bytes like every other
 * format (GpiRowBytes). Deep bitmaps are uncompressed and have no colour table; they are made
 * by GpiCreateBitmap and GpiCreateBitmapInPlace like the others. Conversions in
 * GpiQueryBitmapBits / GpiSetBitmapBits and PxlCopyBitmap:
 *   deep to 24/32 bits: v8 = (v16 * 255 + 32767) / 65535 (rounded);
 *   any format to 48/64 bits: v16 = v8 * 257 (palettes expanded; alpha 65535 when the source
 *   has none);
 *   48 <-> 64 bits: alpha added as 65535, or dropped.
 * A bitmap made with 1 to 32 bits never becomes deep unless a caller asks for it. */
#define GPI_BITCOUNT_DEEP 48
#define GPI_BITCOUNT_DEEP_ALPHA 64

/* ---- Metadata of a bitmap ------------------------------------------------------------- */

/* Named byte blobs attached to a bitmap: they travel with it (PxlCopyBitmap copies them), are
 * kept as given (the engine never reads them) and are freed by GpiDeleteBitmap. Names are 1 to
 * GPI_META_MAX_NAME - 1 characters of a-z, 0-9 and "-". The names below have a fixed meaning;
 * each has a size limit (GPI_META_MAX_* bytes, GPI_META_MAX_OTHER for any other name), and one
 * bitmap holds at most GPI_META_MAX_TOTAL bytes of blobs. */
#define GPI_META_MAX_NAME 32

#define GPI_META_ICC "icc"   /* the ICC profile, as the file stores it (uncompressed) */
#define GPI_META_EXIF "exif" /* the EXIF block from its TIFF header ("II*\0" or "MM\0*"), without
                              * JPEG's "Exif\0\0" prefix */
#define GPI_META_XMP "xmp"   /* the XMP packet, UTF-8 */
#define GPI_META_COMMENT "comment" /* the file's comment text, UTF-8 or Latin-1 as stored */
#define GPI_META_ORIENTATION "orientation" /* one byte, 1..8, EXIF's Orientation values: 1 the
                                            * rows as stored are upright; the pels are never
                                            * turned by a load */
#define GPI_META_FRAME "frame" /* a GPIFRAMEINFO: the timing of one image of an animation */

#define GPI_META_MAX_ICC (4UL << 20)
#define GPI_META_MAX_EXIF (1UL << 20)
#define GPI_META_MAX_XMP (4UL << 20)
#define GPI_META_MAX_COMMENT (64UL << 10)
#define GPI_META_MAX_OTHER (64UL << 10)
#define GPI_META_MAX_TOTAL (16UL << 20)

/* Disposal of a frame before the next one is drawn (GPIFRAMEINFO.usDisposal). Loads give every
 * frame composed on the whole canvas, so a frame's pels are what a viewer shows; the disposal
 * and blending are reported for information and used by saves that write frames as given. */
#define GPI_DISPOSE_NONE 0       /* leave the frame in place */
#define GPI_DISPOSE_BACKGROUND 1 /* clear its area to transparent */
#define GPI_DISPOSE_PREVIOUS 2   /* restore what was there before it */

typedef struct _GPIFRAMEINFO {
    ULONG cbFix;        /* sizeof(GPIFRAMEINFO), 16 */
    ULONG ulDelayMs;    /* how long the frame is shown, milliseconds */
    USHORT usDisposal;  /* GPI_DISPOSE_* */
    USHORT usReserved;  /* 0 */
    ULONG ulLoopCount;  /* plays of the whole animation, 0 for ever (the same in every frame) */
} GPIFRAMEINFO;
PXL_STATIC_ASSERT(sizeof(GPIFRAMEINFO) == 16, "GPIFRAMEINFO is 16 bytes");

/* Attaches the blob pszName (replacing one of that name) with cb bytes from pb; cb 0 removes
 * it. FALSE for a handle that is no bitmap, a bad name, a null pb with cb > 0, or a blob above
 * its limit or the bitmap's total (the bitmap then keeps what it had). */
PXLAPI BOOL GpiSetBitmapMeta(HBITMAP hbm, PCSZ pszName, const BYTE *pb, ULONG cb);
/* Copies up to cbMax bytes of the blob pszName to pb (which may be null with cbMax 0) and
 * returns the blob's whole size; 0 when the bitmap has no such blob; GPI_ALTERROR for a handle
 * that is no bitmap or a bad name. */
PXLAPI LONG GpiQueryBitmapMeta(HBITMAP hbm, PCSZ pszName, PBYTE pb, ULONG cbMax);
/* The name of the bitmap's index-th blob (0 the first, in the byte order of the names) with
 * its NUL into pszName (cchName bytes; GPI_META_MAX_NAME always suffice). FALSE past the last
 * blob, for a handle that is no bitmap, or when the name does not fit. */
PXLAPI BOOL GpiEnumBitmapMeta(HBITMAP hbm, ULONG index, PSZ pszName, ULONG cchName);

PXL_END_DECLS

#endif
