/* A small handler library in plain C over the handler contract alone (pxlifh.h), for the tests
 * of `pxl check`. Built once as it should be (BREAK 0) and once for each check with one fault
 * that check must find (BREAK_<check>): the checker passes the first and fails each other for
 * its own reason.
 *
 * Its format: "PXTI", width and height (u16, little-endian), a kind byte (0 RGB, 1 palette),
 * for a palette its count (u16, 1..256) and as many R,G,B triples, then the rows from the top:
 * R,G,B a pel, or one index a pel. */
#include <pxl/pxlifh.h>
#include <pxl/pxlutil.h>

#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define BREAK_DESCRIBE 1   /* the fill call writes one record more than it was given room for */
#define BREAK_RECORDS 2    /* lower-case extensions */
#define BREAK_DECLINES 3   /* foreign data: a failure code instead of 0xFF07 */
#define BREAK_TRUNCATED 4  /* a short raster crashes */
#define BREAK_INFO 5       /* info gives a width one pel wider than the load */
#define BREAK_INDEX 6      /* every index loads the first image */
#define BREAK_POSITIONS 7  /* info leaves the stream after the header */
#define BREAK_PALETTE 8    /* the colour table says 300 colours */
#define BREAK_ROUNDTRIP 9  /* saves blue for red */
#define BREAK_THREADS 10   /* loads at once share a scratch state */
#define BREAK_QUIET 11     /* talks on stderr */
#define BREAK_TIME 12      /* the first load of a process takes 1.5 s */
#define BREAK_MEMORY 13    /* the first load of a process touches 256 MB */
#define BREAK_EXITS 14     /* a load ends the process with status 3 after 5 KB on stderr */

#ifndef BREAK
#define BREAK 0
#endif

/* Signature 4, width 2, height 2 and kind 1 make 9. The palette's count is not part of it and is
   read separately. */
#define HEADER_BYTES 9

/* Reads exactly n bytes or fails. A short read counts as truncation whether the stream reports end
   of file or success with fewer bytes; other failures become IFH_ERR_IO. */
static APIRET ReadAll(HGSI stream, void *dst, ULONG n) {
    ULONG got = 0;
    APIRET rc = GsiRead(stream, dst, n, &got);
    if (rc == ERROR_HANDLE_EOF || (rc == NO_ERROR && got < n)) return IFH_ERR_TRUNCATED;
    return rc == NO_ERROR ? NO_ERROR : IFH_ERR_IO;
}

/* A write that succeeds but stores fewer than n bytes is a failure too. */
static APIRET WriteAll(HGSI stream, const void *src, ULONG n) {
    ULONG put = 0;
    APIRET rc = GsiWrite(stream, src, n, &put);
    return rc == NO_ERROR && put == n ? NO_ERROR : IFH_ERR_IO;
}

typedef struct {
    /* colours is 0 for an RGB picture. Palette entries from colours on are left unset, so readers
       must stay below it. */
    ULONG width, height, kind, colours;
    BYTE palette[256][3];
} Header;

/* The header at the stream's position: 0xFF07 (the stream put back) when it is not ours. */
static APIRET ReadHeader(HGSI stream, Header *h) {
    ULONG start = 0;
    BYTE b[HEADER_BYTES];
    if (GsiQueryPos(stream, &start) != NO_ERROR) return IFH_ERR_IO;
    ULONG got = 0;
    APIRET rc = GsiRead(stream, b, HEADER_BYTES, &got);
    /* End of file is let through here, because a very short file may simply belong to another
       format; got decides below. */
    if (rc != NO_ERROR && rc != ERROR_HANDLE_EOF) return IFH_ERR_IO;
    /* The length is tested first, so memcmp does not look at bytes that were not read. */
    if (got < 4 || memcmp(b, "PXTI", 4) != 0) {
#if BREAK == BREAK_DECLINES
        return IFH_ERR_CORRUPT;
#else
        GsiSetPos(stream, (LONG)start, GSI_SEEK_BEGIN, NULL);
        return PXL_ERR_UNKNOWN_FORMAT;
#endif
    }
    /* The signature has matched by now, so a short header is a damaged file of this format and is
       no longer declined as foreign. */
    if (got < HEADER_BYTES) return IFH_ERR_TRUNCATED;
    /* Low byte first: the bytes 37 and 0 give 37, and 0x2C, 0x01 give 300. */
    h->width = (ULONG)(b[4] | b[5] << 8);
    h->height = (ULONG)(b[6] | b[7] << 8);
    h->kind = b[8];
    h->colours = 0;
    if (h->width == 0 || h->height == 0 || h->kind > 1) return IFH_ERR_CORRUPT;
    if (h->kind == 1) {
        BYTE n[2];
        if ((rc = ReadAll(stream, n, 2)) != NO_ERROR) return rc;
        h->colours = (ULONG)(n[0] | n[1] << 8);
        /* The upper bound keeps the next read inside palette, which holds 256 * 3 = 768 bytes. */
        if (h->colours == 0 || h->colours > 256) return IFH_ERR_CORRUPT;
        if ((rc = ReadAll(stream, h->palette, h->colours * 3)) != NO_ERROR) return rc;
    }
    return NO_ERROR;
}

static ULONG Bits(const Header *h) { return h->kind == 1 ? 8 : 24; }

/* Called in two steps: with null records it reports how many there are, and with an array it fills
   the array and stores the number written in count. */
APIRET IfhQueryHandlerInfo(PUSHORT count, HandlerInfo *records) {
    if (!count) return IFH_ERR_NULL_POINTER;
    if (!records) {
        *count = 1;
        return NO_ERROR;
    }
    /* No room means nothing is written, and count stays 0. */
    if (*count < 1) return NO_ERROR;
    int n = 1;
#if BREAK == BREAK_DESCRIBE
    /* With room for 1 record n becomes 2, so the loop also writes the record after the caller's
       array. */
    n = *count + 1;
#endif
    for (int i = 0; i < n; ++i) {
        HandlerInfo *r = &records[i];
        memset(r, 0, sizeof *r);
        r->handlerId = 1;
        r->signatureLength = 4;
        memcpy(r->signature, "PXTI", 4);
        strcpy(r->name, "Check fixture");
#if BREAK == BREAK_RECORDS
        strcpy(r->extensions, "pxt");
#else
        strcpy(r->extensions, "PXT");
#endif
        /* The caps listed here match the flags that IfhImageProp returns for IFH_PROP_CAPS; a
           change to one needs the same change to the other. */
        strcpy(r->flavors, "caps=load,info,save,prop,palette;mime=image/x-pxt;desc=a fixture of pxl check");
    }
    *count = (USHORT)n;
    return NO_ERROR;
}

#if BREAK == BREAK_THREADS
static atomic_int busy;
#endif
#if BREAK == BREAK_TIME || BREAK == BREAK_MEMORY
static atomic_int loads;
#endif

/* Reads the header and then the rows from the stream's position into a new bitmap. The bitmap
   reaches the caller through pBitmap on success alone; a failure after its creation deletes it and
   leaves pBitmap as it was. */
APIRET IfhLoadImage(LoadImageBlock *block) {
    if (!block || !block->pBitmap || !block->pLoadParam1 || !block->pLoadParam2) return IFH_ERR_NULL_POINTER;
    const USHORT index = *block->pLoadParam1;
    const USHORT want = *block->pLoadParam2 & IFH_LOAD_BITS_MASK;
    Header h;
    APIRET rc = ReadHeader(block->stream, &h);
    if (rc != NO_ERROR) return rc;
#if BREAK != BREAK_INDEX
    /* Tested after the header, so a foreign file is declined as unknown whatever index was asked
       for. */
    if (index != 0) return IFH_ERR_BAD_PARAM;  /* one image a file */
#else
    (void)index;
#endif
    if (want != 0) return IFH_ERR_BAD_PARAM;  /* the natural format only */
#if BREAK == BREAK_QUIET
    fprintf(stderr, "loading a %lux%lu picture\n", (unsigned long)h.width, (unsigned long)h.height);
#endif
#if BREAK == BREAK_EXITS
    fprintf(stderr, "giving up on a %lux%lu picture\n", (unsigned long)h.width, (unsigned long)h.height);
    for (int i = 0; i < 5000; ++i) fputc('.', stderr);
    fputc('\n', stderr);
    /* _exit does not flush stdio buffers, so whatever is still buffered has to be pushed out
       first. */
    fflush(stderr);
    _exit(3);
#endif
#if BREAK == BREAK_TIME
    /* atomic_fetch_add returns the old count, so a single load per process sees 0, even when
       several threads arrive together. */
    if (atomic_fetch_add(&loads, 1) == 0) usleep(1500 * 1000);
#endif
#if BREAK == BREAK_MEMORY
    if (atomic_fetch_add(&loads, 1) == 0) {
        const size_t big = (size_t)256 << 20;
        /* Through a volatile pointer, so that the compiler keeps every write. */
        volatile char *waste = malloc(big);
        if (waste) {
            /* One write in each 4096-byte step is enough to make the memory resident where pages
               are that size or larger; 256 MB takes 65536 writes. */
            for (size_t i = 0; i < big; i += 4096) waste[i] = 1;
            free((void *)waste);
        }
    }
#endif
    BITMAPINFOHEADER2 bih;
    memset(&bih, 0, sizeof bih);
    bih.cbFix = sizeof bih;
    bih.cx = h.width;
    bih.cy = h.height;
    bih.cPlanes = 1;
    bih.cBitCount = (USHORT)Bits(&h);
    bih.cclrUsed = h.colours;
    /* Room for the header and 256 colours, the most that ReadHeader accepts. */
    BYTE table[sizeof(BITMAPINFO2) + 256 * sizeof(RGB2)];
    BITMAPINFO2 *colours = (BITMAPINFO2 *)table;
    memcpy(colours, &bih, sizeof bih);
    for (ULONG i = 0; i < h.colours; ++i) {
        colours->argbColor[i].bRed = h.palette[i][0];
        colours->argbColor[i].bGreen = h.palette[i][1];
        colours->argbColor[i].bBlue = h.palette[i][2];
        colours->argbColor[i].fcOptions = 0;
    }
    PBYTE bits = NULL;
    HBITMAP hbm = GpiCreateBitmapInPlace(&bih, h.colours ? colours : NULL, &bits);
    if (!hbm) return IFH_ERR_BITMAP;
    /* stride is the length of a row in the bitmap, rowBytes that in the file, which has no
       padding: 37 RGB pels take 37 * 3 = 111 bytes. */
    const ULONG stride = GpiRowBytes(h.width, Bits(&h));
    const ULONG rowBytes = h.width * (h.kind == 1 ? 1 : 3);
    BYTE *row = malloc(rowBytes);
    if (!row) {
        GpiDeleteBitmap(hbm);
        return IFH_ERR_NO_MEMORY;
    }
#if BREAK == BREAK_THREADS
    /* The old value is the number of loads already in their row loops. The first load gets 0 and
       stays correct; one that starts beside it gets more and flips the first byte of its rows. */
    const int others = atomic_fetch_add(&busy, 1);
#endif
    for (ULONG y = 0; y < h.height && rc == NO_ERROR; ++y) {
        rc = ReadAll(block->stream, row, rowBytes);
#if BREAK == BREAK_TRUNCATED
        if (rc == IFH_ERR_TRUNCATED) raise(SIGSEGV);
#endif
        if (rc != NO_ERROR) break;
#if BREAK == BREAK_THREADS
        usleep(200);  /* long enough for the others to start */
        if (others > 0) row[0] ^= 0xFF;
#endif
        /* The file starts with the top row, the bitmap with the bottom one: in a picture 23 rows
           high, file row 0 goes to bitmap row 22. */
        BYTE *dst = bits + (size_t)(h.height - 1 - y) * stride;
        /* Clears the padding as well, which the copy below does not reach. */
        memset(dst, 0, stride);
        if (h.kind == 1) {
            for (ULONG x = 0; x < h.width; ++x) {
                /* An index outside the palette does not stop the row, but the loop over the rows
                   ends before its next turn and the bitmap is deleted below. */
                if (row[x] >= h.colours) rc = IFH_ERR_CORRUPT;
                dst[x] = row[x];
            }
        } else {
            for (ULONG x = 0; x < h.width; ++x) {
                /* The file holds R,G,B and the bitmap B,G,R, so the outer two bytes change places. */
                dst[x * 3] = row[x * 3 + 2];
                dst[x * 3 + 1] = row[x * 3 + 1];
                dst[x * 3 + 2] = row[x * 3];
            }
        }
    }
#if BREAK == BREAK_THREADS
    atomic_fetch_sub(&busy, 1);
#endif
    free(row);
    if (rc != NO_ERROR) {
        GpiDeleteBitmap(hbm);
        return rc;
    }
    *block->pBitmap = hbm;
    return NO_ERROR;
}

/* Answers from the header alone and puts the stream back afterwards, so that a load can follow
   from the same position. */
APIRET IfhQueryImageInfo(HGSI stream, USHORT infoParam, PVOID pInfo) {
    if (!pInfo) return IFH_ERR_NULL_POINTER;
    ULONG start = 0;
    if (GsiQueryPos(stream, &start) != NO_ERROR) return IFH_ERR_IO;
    Header h;
    APIRET rc = ReadHeader(stream, &h);
    if (rc != NO_ERROR) return rc;
#if BREAK != BREAK_POSITIONS
    GsiSetPos(stream, (LONG)start, GSI_SEEK_BEGIN, NULL);
#endif
    if (infoParam != 0) return IFH_ERR_BAD_PARAM;
    BITMAPINFOHEADER2 *out = pInfo;
    const ULONG cbFix = out->cbFix;
    /* The caller states the size of its structure in cbFix. The least size, 16, reaches through
       cBitCount: three fields of 4 bytes and two of 2. */
    if (cbFix < 16 || cbFix > sizeof *out) return IFH_ERR_BAD_PARAM;
    BITMAPINFOHEADER2 full;
    memset(&full, 0, sizeof full);
    /* Keeps the caller's size in the header that is copied back, since the copy overwrites cbFix
       too. */
    full.cbFix = cbFix;
    full.cx = h.width;
#if BREAK == BREAK_INFO
    /* For the 37x23 picture that the tests expect, info then says 38x23 while the load gives
       37x23. */
    full.cx = h.width + 1;
#endif
    full.cy = h.height;
    full.cPlanes = 1;
    full.cBitCount = (USHORT)Bits(&h);
    full.cclrUsed = h.colours;
    memcpy(out, &full, cbFix);
    return NO_ERROR;
}

/* Writes header, palette and rows from the stream's position. 8-bit bitmaps become kind 1; 24-bit
   and 32-bit ones become RGB, without the fourth byte. */
APIRET IfhSaveImage(SaveImageBlock *block) {
    if (!block) return IFH_ERR_NULL_POINTER;
    if (block->saveParam2 & (IFH_SAVE_MORE | IFH_SAVE_ABANDON)) return IFH_ERR_UNSUPPORTED;
    BITMAPINFOHEADER2 bih;
    memset(&bih, 0, sizeof bih);
    bih.cbFix = sizeof bih;
    if (!GpiQueryBitmapInfoHeader(block->bitmap, &bih)) return IFH_ERR_BITMAP;
    const ULONG bits = bih.cBitCount;
    if (bih.ulCompression != BCA_UNCOMP || (bits != 8 && bits != 24 && bits != 32)) return IFH_ERR_UNSUPPORTED;
    /* Both sides are stored in 16 bits, so 65535 is the largest that fits. */
    if (bih.cx == 0 || bih.cy == 0 || bih.cx > 0xFFFF || bih.cy > 0xFFFF) return IFH_ERR_TOO_LARGE;
    PBYTE data = NULL;
    ULONG size = 0;
    if (!GpiQueryBitmapPointer(block->bitmap, &data, &size) || !data) return IFH_ERR_BITMAP;
    const ULONG stride = GpiRowBytes(bih.cx, bits);
    /* The product is taken in 64 bits, so a large picture cannot wrap round to a small number and
       pass the test. */
    if ((unsigned long long)stride * bih.cy > size) return IFH_ERR_BITMAP;
    /* The largest case is 9 + 2 + 768 = 779 bytes, a palette of 256 colours. */
    BYTE head[HEADER_BYTES + 2 + 256 * 3];
    ULONG headBytes = HEADER_BYTES;
    memcpy(head, "PXTI", 4);
    head[4] = (BYTE)bih.cx;
    head[5] = (BYTE)(bih.cx >> 8);
    head[6] = (BYTE)bih.cy;
    head[7] = (BYTE)(bih.cy >> 8);
    head[8] = bits == 8 ? 1 : 0;
    if (bits == 8) {
        RGB2 colours[256];
        LONG n = GpiQueryBitmapColors(block->bitmap, colours, 256);
        if (n <= 0 || n > 256) return IFH_ERR_BITMAP;
        /* 256 colours are stored as the bytes 0 and 1. */
        head[headBytes++] = (BYTE)n;
        head[headBytes++] = (BYTE)(n >> 8);
        for (LONG i = 0; i < n; ++i) {
            head[headBytes++] = colours[i].bRed;
            head[headBytes++] = colours[i].bGreen;
            head[headBytes++] = colours[i].bBlue;
        }
    }
    APIRET rc = WriteAll(block->stream, head, headBytes);
    const ULONG rowBytes = bih.cx * (bits == 8 ? 1 : 3);
    BYTE *row = malloc(rowBytes);
    if (!row) return IFH_ERR_NO_MEMORY;
    for (ULONG y = 0; y < bih.cy && rc == NO_ERROR; ++y) {
        /* Starts from the last bitmap row, which is the top of the picture, mirroring the load. */
        const BYTE *src = data + (size_t)(bih.cy - 1 - y) * stride;
        if (bits == 8) {
            memcpy(row, src, rowBytes);
        } else {
            /* 3 or 4 bytes from one pel to the next; at 4 the last byte is skipped. */
            const ULONG step = bits / 8;
            for (ULONG x = 0; x < bih.cx; ++x) {
#if BREAK == BREAK_ROUNDTRIP
                row[x * 3] = src[x * step];
                row[x * 3 + 2] = src[x * step + 2];
#else
                row[x * 3] = src[x * step + 2];
                row[x * 3 + 2] = src[x * step];
#endif
                row[x * 3 + 1] = src[x * step + 1];
            }
        }
        rc = WriteAll(block->stream, row, rowBytes);
    }
    free(row);
    return rc;
}

/* The meaning of the parameters depends on propParam2: propParam3 is the output buffer, propParam4
   its size in bytes, and propParam1 the stream when images are counted. */
APIRET IfhImageProp(PXLPARAM propParam1, USHORT handlerId, USHORT propParam2, PXLPARAM propParam3,
                    PXLPARAM propParam4, PXLPARAM zero) {
    (void)handlerId;
    (void)zero;
    ULONG *out = (ULONG *)propParam3;
    if (propParam2 == IFH_PROP_SAVE_OPTIONS) {  /* none: saveParam1 and saveParam2 0 */
        if (!out) return IFH_ERR_NULL_POINTER;
        /* The empty option text still needs one byte for its terminating zero. */
        if (propParam4 < 1) return IFH_ERR_BAD_PARAM;
        *(char *)propParam3 = '\0';
        return NO_ERROR;
    }
    if (propParam2 == IFH_PROP_CAPS || propParam2 == IFH_PROP_IMAGE_COUNT) {
        if (!out) return IFH_ERR_NULL_POINTER;
        if (propParam4 < sizeof(ULONG)) return IFH_ERR_BAD_PARAM;
    }
    if (propParam2 == IFH_PROP_CAPS) {
        *out = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE;
        return NO_ERROR;
    }
    if (propParam2 == IFH_PROP_IMAGE_COUNT) {
        const HGSI stream = (HGSI)propParam1;
        ULONG start = 0;
        if (GsiQueryPos(stream, &start) != NO_ERROR) return IFH_ERR_IO;
        Header h;
        APIRET rc = ReadHeader(stream, &h);
        /* Put back before rc is looked at, so a header that fails to read does not leave the
           stream moved either. */
        GsiSetPos(stream, (LONG)start, GSI_SEEK_BEGIN, NULL);
        if (rc != NO_ERROR) return rc;
        *out = 1;
        return NO_ERROR;
    }
    return IFH_ERR_BAD_PARAM;
}

/* Writes a 4-byte count and then 4 bytes a colour, so a palette of 256 takes 4 + 256 * 4 = 1028
   bytes of the caller's buffer. An RGB picture gives just the count 0. */
APIRET IfhGetColorTable(LoadImageBlock *block, USHORT handlerId, ULONG zero, PVOID pColorTable) {
    (void)handlerId;
    (void)zero;
    if (!block || !pColorTable) return IFH_ERR_NULL_POINTER;
    ULONG start = 0;
    if (GsiQueryPos(block->stream, &start) != NO_ERROR) return IFH_ERR_IO;
    Header h;
    APIRET rc = ReadHeader(block->stream, &h);
    GsiSetPos(block->stream, (LONG)start, GSI_SEEK_BEGIN, NULL);
    if (rc != NO_ERROR) return rc;
    BYTE *out = pColorTable;
    ULONG count = h.colours;
#if BREAK == BREAK_PALETTE
    /* Entries past the real palette are written as black, 4 + 300 * 4 = 1204 bytes in all. RGB
       pictures keep their count of 0. */
    if (count) count = 300;
#endif
    memcpy(out, &count, sizeof count);
    for (ULONG i = 0; i < count; ++i) {
        RGB2 c = {0, 0, 0, 0};
        if (i < h.colours) {
            c.bRed = h.palette[i][0];
            c.bGreen = h.palette[i][1];
            c.bBlue = h.palette[i][2];
        }
        /* memcpy puts no alignment demand on the caller's buffer. */
        memcpy(out + 4 + i * 4, &c, sizeof c);
    }
    return NO_ERROR;
}
