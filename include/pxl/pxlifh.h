/* The handler contract: what every handler library exports and the conventions our handler
 * libraries agree on.
 *
 * A handler library is a shared object (file name ending in ".dll", so that the directory scan
 * finds it) that exports, with C linkage, IfhQueryHandlerInfo and the five image entry points
 * below. The library resolves each by name on every call; handlers run on the caller's thread
 * and may run on several threads at once. */
#ifndef PXL_PXLIFH_H
#define PXL_PXLIFH_H

#include "os2def.h"
#include "os2gpi.h"
#include "pxlmain.h"
#include "pxlutil.h"

PXL_BEGIN_DECLS

/* ---- Parameter blocks ----------------------------------------------------------------- */

/* Passed to IfhLoadImage (and, with only stream set, to IfhGetColorTable). 44 bytes on a 32-bit
 * target; on a 64-bit target the same fields in the same order with native pointers. For a load
 * every pointer but pBitmap is valid (the library substitutes variables of its own holding 0 for
 * null ones); the variable behind pHandlerId holds the called handler's HandlerId; the variable
 * behind pBitmap holds 0 when the first handler is called. Handlers write no more than 16 bits
 * through the USHORT pointers. */
typedef struct _LoadImageBlock {
    ULONG reserved1;
    HGSI stream;
    PUSHORT pHandlerId;
    PUSHORT pLoadParam2;
    PUSHORT pLoadParam1;
    HBITMAP *pBitmap;
    ULONG reserved2[5];
} LoadImageBlock;

/* Passed to IfhSaveImage, 36 bytes on every target. bitmap is never compressed. */
typedef struct _SaveImageBlock {
    HGSI stream;
    HBITMAP bitmap;
    USHORT handlerId;
    USHORT saveParam1;
    BYTE reserved1[12];
    ULONG saveParam2;
    BYTE reserved2[8];
} SaveImageBlock;

PXL_STATIC_ASSERT(sizeof(SaveImageBlock) == 36, "SaveImageBlock is 36 bytes");
PXL_STATIC_ASSERT(offsetof(SaveImageBlock, stream) == 0, "SaveImageBlock.stream");
PXL_STATIC_ASSERT(offsetof(SaveImageBlock, bitmap) == 4, "SaveImageBlock.bitmap");
PXL_STATIC_ASSERT(offsetof(SaveImageBlock, handlerId) == 8, "SaveImageBlock.handlerId");
PXL_STATIC_ASSERT(offsetof(SaveImageBlock, saveParam1) == 10, "SaveImageBlock.saveParam1");
PXL_STATIC_ASSERT(offsetof(SaveImageBlock, reserved1) == 12, "SaveImageBlock.reserved1");
PXL_STATIC_ASSERT(offsetof(SaveImageBlock, saveParam2) == 24, "SaveImageBlock.saveParam2");
PXL_STATIC_ASSERT(offsetof(SaveImageBlock, reserved2) == 28, "SaveImageBlock.reserved2");

PXL_STATIC_ASSERT(offsetof(LoadImageBlock, reserved1) == 0, "LoadImageBlock.reserved1");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, stream) == 4, "LoadImageBlock.stream");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, pHandlerId) == 8, "LoadImageBlock.pHandlerId");
#if UINTPTR_MAX == 0xFFFFFFFFu
PXL_STATIC_ASSERT(sizeof(LoadImageBlock) == 44, "LoadImageBlock is 44 bytes");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, pLoadParam2) == 12, "LoadImageBlock.pLoadParam2");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, pLoadParam1) == 16, "LoadImageBlock.pLoadParam1");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, pBitmap) == 20, "LoadImageBlock.pBitmap");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, reserved2) == 24, "LoadImageBlock.reserved2");
#else
PXL_STATIC_ASSERT(sizeof(LoadImageBlock) == 64, "LoadImageBlock is 64 bytes on 64-bit targets");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, pLoadParam2) == 16, "LoadImageBlock.pLoadParam2");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, pLoadParam1) == 24, "LoadImageBlock.pLoadParam1");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, pBitmap) == 32, "LoadImageBlock.pBitmap");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, reserved2) == 40, "LoadImageBlock.reserved2");
#endif

/* ---- Entry points --------------------------------------------------------------------- */

/* Count call (records null): *count = number of handlers. Fill call: records has room for
 * exactly *count records; one complete record per handler, in the library's order; *count is
 * left at the number written. */
typedef APIRET (*PFN_IfhQueryHandlerInfo)(PUSHORT count, HandlerInfo *records);
typedef APIRET (*PFN_IfhLoadImage)(LoadImageBlock *block);
typedef APIRET (*PFN_IfhQueryImageInfo)(HGSI stream, USHORT infoParam, PVOID pInfo);
typedef APIRET (*PFN_IfhSaveImage)(SaveImageBlock *block);
/* The sixth argument is always 0. */
typedef APIRET (*PFN_IfhImageProp)(PXLPARAM propParam1, USHORT handlerId, USHORT propParam2,
                                   PXLPARAM propParam3, PXLPARAM propParam4, PXLPARAM zero);
/* The block holds only stream; the third argument is always 0. */
typedef APIRET (*PFN_IfhGetColorTable)(LoadImageBlock *block, USHORT handlerId, ULONG zero,
                                       PVOID pColorTable);

PXLAPI APIRET IfhQueryHandlerInfo(PUSHORT count, HandlerInfo *records);
PXLAPI APIRET IfhLoadImage(LoadImageBlock *block);
PXLAPI APIRET IfhQueryImageInfo(HGSI stream, USHORT infoParam, PVOID pInfo);
PXLAPI APIRET IfhSaveImage(SaveImageBlock *block);
PXLAPI APIRET IfhImageProp(PXLPARAM propParam1, USHORT handlerId, USHORT propParam2,
                           PXLPARAM propParam3, PXLPARAM propParam4, PXLPARAM zero);
PXLAPI APIRET IfhGetColorTable(LoadImageBlock *block, USHORT handlerId, ULONG zero,
                               PVOID pColorTable);

/* Result meaning: 0 success; PXL_ERR_UNKNOWN_FORMAT (0xFF07) only to decline an image that is
 * not the handler's (detection then tries the next handler); any other value: the handler took
 * the image and failed, and detection stops. */

/* ---- Conventions of our handler libraries --------------------------------------------- */

/* Failure codes of handlers, 0xFE01-0xFE1F. */
#define IFH_ERR_CORRUPT 0xFE01     /* the data breaks the format */
#define IFH_ERR_TRUNCATED 0xFE02   /* the data ends before the image does */
#define IFH_ERR_UNSUPPORTED 0xFE03 /* a valid variant this handler does not serve */
#define IFH_ERR_BAD_PARAM 0xFE04   /* a parameter is invalid (e.g. image index beyond count) */
#define IFH_ERR_NO_MEMORY 0xFE05   /* memory cannot be allocated */
#define IFH_ERR_IO 0xFE06          /* the stream cannot be read or written */
#define IFH_ERR_TOO_LARGE 0xFE07   /* the image exceeds the engine's cap or a handler limit */
#define IFH_ERR_BITMAP 0xFE08      /* the bitmap cannot be created or read */
#define IFH_ERR_NULL_POINTER 0xFE09 /* a required pointer is null */
#define IFH_ERR_INTERNAL 0xFE0A    /* the codec library failed in a way it does not explain */

/* loadParam1 / infoParam: index of the image in a multi-image file, 0 the first.
 * loadParam2: low byte the wanted bit count: 0 natural (palette kept when the file has one and
 * no alpha; else 24, or 32 when the image has alpha), 24 (alpha composited over white), 32,
 * 48 (16-bit samples, alpha composited over white) or 64 (16-bit samples with alpha). The
 * natural format is never deep: deep pels come only when asked for. A file with more than 8
 * bits a sample gives 24/32 bits rounded as the engine rounds (os2gpi.h); a file with fewer
 * gives 48/64 bits by bit replication (v16 = v8 * 257).
 *
 * Metadata: a load attaches what the file holds to the bitmap as the engine's metadata blobs
 * (GPI_META_ICC, _EXIF, _XMP, _COMMENT, _ORIENTATION, and GPI_META_FRAME for each image of an
 * animation), each within its limit: a blob above its limit, or one that is damaged, is left
 * off and the picture still loads. A save writes the blobs the format can carry. */
#define IFH_LOAD_BITS_MASK 0x00FF
#define IFH_LOAD_KEEP_COMPRESSED 0x0100 /* a compressed file stays compressed in the bitmap */

/* pInfo of IfhQueryImageInfo: a BITMAPINFOHEADER2 whose cbFix (16 to 64) the caller set,
 * filled with the natural format the load would give. */

/* saveParam1: the format's main option. JPEG/WebP quality 1-100 (0 default); PNG zlib level
 * 1-9 (0 default, IFH_PNG_STORE no compression); TIFF scheme; BMP header variant. */
#define IFH_PNG_STORE 10
#define IFH_TIFF_DEFAULT 0 /* LZW */
#define IFH_TIFF_NONE 1
#define IFH_TIFF_LZW 2
#define IFH_TIFF_DEFLATE 3
#define IFH_TIFF_PACKBITS 4
#define IFH_BMP_WIN3 0   /* 40-byte header (default) */
#define IFH_BMP_OS2V1 1  /* 12-byte header */
#define IFH_BMP_OS2V2 2  /* 64-byte header */
#define IFH_BMP_WIN4 3   /* 108-byte header */
#define IFH_BMP_WIN5 4   /* 124-byte header */
#define IFH_BMP_OS2_ICON1 5     /* OS/2 colour icon, 1.x headers: AND mask from alpha */
#define IFH_BMP_OS2_ICON2 6     /* OS/2 colour icon, 2.x headers */
#define IFH_BMP_OS2_POINTER1 7  /* OS/2 colour pointer, 1.x headers, hotspot from the bitmap's
                                 * "hotspot" blob (else its top-left corner) */
#define IFH_BMP_OS2_POINTER2 8  /* OS/2 colour pointer, 2.x headers */
#define IFH_BMP_OS2_MONOICON1 9 /* OS/2 monochrome icon (AND/XOR pair), 1.x headers: a pel with
                                 * alpha below half shows the screen, others black or white by
                                 * luminance; a loaded icon's "os2-masks" blob kept where unchanged */
#define IFH_BMP_OS2_MONOICON2 10    /* OS/2 monochrome icon, 2.x headers */
#define IFH_BMP_OS2_MONOPOINTER1 11 /* OS/2 monochrome pointer, 1.x headers, hotspot as above */
#define IFH_BMP_OS2_MONOPOINTER2 12 /* OS/2 monochrome pointer, 2.x headers */

/* saveParam2: flags. */
#define IFH_SAVE_INTERLACED 0x0001 /* PNG interlace, JPEG progressive, GIF interlace */
#define IFH_SAVE_LOSSLESS 0x0002   /* WebP lossless */
#define IFH_SAVE_RLE 0x0004        /* BMP RLE8/RLE4 */
#define IFH_SAVE_STRIP 0x0008      /* write no metadata blobs (the pels only) */

/* Several images into one stream (handlers with IFH_CAP_MULTISAVE): each image but the last is
 * saved with IFH_SAVE_MORE; the handler writes or keeps it and holds its state for that stream
 * until a call on the same stream without the flag, which adds the last image and finishes the
 * file. saveParam1 and the other flags of the first call hold for the whole sequence. Each
 * image's GPI_META_FRAME gives its timing. A call with IFH_SAVE_ABANDON (bitmap ignored, may be
 * 0) drops a sequence's state and writes nothing more; the stream then holds no valid file.
 * A handler without IFH_CAP_MULTISAVE refuses IFH_SAVE_MORE with IFH_ERR_UNSUPPORTED. */
#define IFH_SAVE_MORE 0x0010
#define IFH_SAVE_ABANDON 0x0020

/* IFH_PROP_SAVE_OPTIONS text, machine-readable: options separated by ";", each
 * "name:target:type:description" where
 *   target  p1 (the option sets saveParam1) or p2 (it sets bits of saveParam2);
 *   type    int=MIN-MAX   a number for p1, given as name=N;
 *           enum=w/N,w/N  words naming p1 values, given as name=w;
 *           flag=0xBITS   bits of p2, given as name (name=0 leaves them clear);
 *   description  text for people, without ";".
 * saveParam1 0 is always the handler's default. E.g.
 * "quality:p1:int=1-100:quality, 90 when not given;progressive:p2:flag=0x0001:progressive scans" */

/* IfhImageProp: propParam2 the property, propParam3 a buffer, propParam4 its size in bytes. */
#define IFH_PROP_IMAGE_COUNT 1  /* propParam1 a stream (HGSI); buffer receives a ULONG */
#define IFH_PROP_CAPS 2         /* buffer receives a ULONG of IFH_CAP_* bits */
#define IFH_PROP_COMMENT 3      /* propParam1 a stream; buffer receives the comment text */
#define IFH_PROP_SAVE_OPTIONS 4 /* buffer receives a text describing saveParam1/saveParam2 */
/* Metadata of the first image of the stream propParam1, read without decoding pels: the buffer
 * (at least 4 bytes) receives a ULONG, the blob's whole size (0 when the file has none), then
 * as many of its bytes as fit. The stream's position is left where it was. */
#define IFH_PROP_ICC 5
#define IFH_PROP_EXIF 6
#define IFH_PROP_XMP 7
/* propParam1 a stream; buffer receives a ULONG, the EXIF orientation 1..8 (1 when the file
 * states none). */
#define IFH_PROP_ORIENTATION 8
/* propParam1 a stream; buffer receives an IFHFILEINFO of the first image: what the file
 * stores, apart from the bitmap a load gives. */
#define IFH_PROP_FILE_INFO 9
/* propParam1 a stream; buffer (at least 8 bytes) receives two ULONGs, the x and y of the first
 * image's hotspot in pels from its top-left corner (cursors and pointers; 0, 0 for an icon).
 * Each loaded image of such a file carries its own as the blob "hotspot" (two little-endian
 * ULONGs, x then y). */
#define IFH_PROP_HOTSPOT 10
#define IFH_META_HOTSPOT "hotspot"

#define IFH_CS_UNKNOWN 0
#define IFH_CS_GREY 1
#define IFH_CS_RGB 2
#define IFH_CS_PALETTE 3
#define IFH_CS_CMYK 4
#define IFH_CS_YCBCR 5 /* stored as YCbCr (JPEG, WebP lossy); loads give RGB */

#define IFH_SAMPLE_UINT 0
#define IFH_SAMPLE_INT 1   /* signed integers */
#define IFH_SAMPLE_FLOAT 2 /* floating point; loads clamp to 0..1 */

typedef struct _IFHFILEINFO {
    ULONG cbFix;            /* set by the caller: sizeof(IFHFILEINFO); the handler fills as many
                             * bytes as cbFix says (at least 8) */
    ULONG ulBitsPerSample;  /* of the stored samples (palette images: of the indices) */
    ULONG ulSamples;        /* samples a pel as stored, alpha included */
    ULONG ulColorSpace;     /* IFH_CS_* */
    ULONG ulSampleFormat;   /* IFH_SAMPLE_* */
    ULONG fAlpha;           /* 1 when the image has alpha or a transparent colour */
    ULONG ulImages;         /* images (frames, pages) of the file */
    CHAR szCompression[32]; /* the file's scheme as a short lower-case word: "none", "lzw",
                             * "deflate", "packbits", "rle8", "huffman", "baseline",
                             * "progressive", "lossy", "lossless", ... */
} IFHFILEINFO;
PXL_STATIC_ASSERT(sizeof(IFHFILEINFO) == 60, "IFHFILEINFO is 60 bytes");

#define IFH_CAP_LOAD 0x0001
#define IFH_CAP_INFO 0x0002
#define IFH_CAP_SAVE 0x0004
#define IFH_CAP_PROP 0x0008
#define IFH_CAP_PALETTE 0x0010
#define IFH_CAP_MULTI 0x0020
#define IFH_CAP_ALPHA 0x0040
#define IFH_CAP_MULTISAVE 0x0080 /* saves several images into one stream (IFH_SAVE_MORE) */

/* pColorTable of IfhGetColorTable: at least IFH_COLOR_TABLE_BYTES; a ULONG count, then that
 * many RGB2 entries (at most 256); count 0 for images without a palette. */
#define IFH_COLOR_TABLE_BYTES 1028

/* flavors: "key=value" pairs separated by ";", at least caps= (comma-separated words of load,
 * info, save, prop, palette, multi, alpha, multisave), mime= and desc=, e.g.
 * "caps=load,info,save,prop,palette;mime=image/png;desc=Portable Network Graphics".
 * extensions: upper case, separated by spaces, e.g. "TIF TIFF". */

PXL_END_DECLS

#ifdef __cplusplus
namespace pxl {
/* The words of the IFH_CAP_* bits, in the order a flavors' caps= list gives them. Handler
 * libraries write their caps= lists from it; tools show IFH_PROP_CAPS answers with it. */
struct IfhCapWord {
    ULONG bit;
    const char *word;
};
inline constexpr IfhCapWord kIfhCapWords[] = {
    {IFH_CAP_LOAD, "load"},       {IFH_CAP_INFO, "info"},   {IFH_CAP_SAVE, "save"},
    {IFH_CAP_PROP, "prop"},       {IFH_CAP_PALETTE, "palette"}, {IFH_CAP_MULTI, "multi"},
    {IFH_CAP_ALPHA, "alpha"},     {IFH_CAP_MULTISAVE, "multisave"},
};
}  // namespace pxl
#endif

#endif
