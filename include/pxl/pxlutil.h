/* The companion utility library (libpxlutil.so): streams, path helpers, module loading, bitmap
 * copy, the process's thread budget and the texts of result codes. */
#ifndef PXL_PXLUTIL_H
#define PXL_PXLUTIL_H

#include "os2def.h"
#include "os2gpi.h"

PXL_BEGIN_DECLS

/* ---- Paths and modules ---------------------------------------------------------------- */

/* flag 1: non-zero when path names an existing file (not a directory).
 * flag 0: non-zero when path names an existing directory; its full path (absolute,
 * "/"-separated, in the case found on disk, no trailing separator except for "/") is written to
 * pszBuf when it is given and fits into cbBuf with its NUL (0 when it does not fit). */
PXLAPI ULONG AssertFile(PCSZ pszPath, PSZ pszBuf, ULONG cbBuf, ULONG flag);

/* The text after the last "\", "/" or ":" of pszPath: a pointer into pszPath itself (so it is
 * writable when pszPath is). The two numbers are reserved and must be 0. */
PXLAPI PSZ GetFileName(PCSZ pszPath, ULONG reserved1, ULONG reserved2);

/* Loads pszPath when *phmod is 0 (storing the handle), then resolves pszProcName into *ppfn. A
 * handle that it stored stays stored on failure, for the caller to release. */
PXLAPI APIRET LoadModuleProc(PCSZ pszPath, HMODULE *phmod, PCSZ pszProcName, PFN *ppfn);

/* ---- Streams -------------------------------------------------------------------------- */

typedef LHANDLE HGSI;

/* GsiOpenFile modes. */
#define GSI_OPEN_READ 0      /* an existing file, read only */
#define GSI_OPEN_WRITE 1     /* created or truncated, write only */
#define GSI_OPEN_READWRITE 2 /* an existing file, read and write */

/* GsiOpenMemory flags. */
#define GSI_MEM_READONLY 0 /* over the caller's buffer, which must outlive the stream */
#define GSI_MEM_GROWABLE 1 /* an own buffer that grows as it is written; pData may seed it */

#define GSI_SEEK_BEGIN 0
#define GSI_SEEK_CURRENT 1
#define GSI_SEEK_END 2

/* A path of CCHMAXPATH characters or more gives ERROR_FILENAME_EXCED_RANGE; only a regular file
 * is opened (ERROR_DIRECTORY, ERROR_OPEN_FAILED otherwise, see os2dos.h). */
PXLAPI APIRET GsiOpenFile(PCSZ pszPath, ULONG mode, HGSI *phgsi);
/* pszName (may be null) is what GsiQueryDeviceName reports for the stream. */
PXLAPI APIRET GsiOpenMemory(const void *pData, ULONG cbData, ULONG flags, PCSZ pszName,
                            HGSI *phgsi);
/* The current contents of a memory stream, valid until the next write or GsiClose. */
PXLAPI APIRET GsiQueryMemory(HGSI hgsi, const void **ppData, PULONG pcbData);
PXLAPI APIRET GsiClose(HGSI hgsi);
/* A read that meets the end before cbRead bytes returns ERROR_HANDLE_EOF with the bytes that
 * were there (*pcbActual of them) and the position past them. */
PXLAPI APIRET GsiRead(HGSI hgsi, PVOID pBuffer, ULONG cbRead, PULONG pcbActual);
PXLAPI APIRET GsiWrite(HGSI hgsi, const void *pBuffer, ULONG cbWrite, PULONG pcbActual);
/* A position before the start gives ERROR_NEGATIVE_SEEK; pulNewPos may be null. */
PXLAPI APIRET GsiSetPos(HGSI hgsi, LONG offset, ULONG method, PULONG pulNewPos);
PXLAPI APIRET GsiQueryPos(HGSI hgsi, PULONG pulPos);
PXLAPI APIRET GsiQuerySize(HGSI hgsi, PULONG pulSize);
/* The full path the file stream was opened with, or the memory stream's name ("" when it has
 * none), NUL-terminated into a buffer of CCHMAXPATH (260) bytes. A name of CCHMAXPATH
 * characters or more is never cut: ERROR_FILENAME_EXCED_RANGE, with "" in the buffer (a
 * relative path opens in a deep working directory even when its full path is that long). */
PXLAPI APIRET GsiQueryDeviceName(HGSI hgsi, PSZ pszBuf);

/* ---- Bitmaps and texts ---------------------------------------------------------------- */

#define PXL_COPY_CONVERT 2

/* A new bitmap in the format pbmih describes with the same picture as hbm (mode
 * PXL_COPY_CONVERT), carrying its metadata blobs; 0 on failure. The caller owns and deletes
 * it. */
PXLAPI HBITMAP PxlCopyBitmap(HBITMAP hbm, const BITMAPINFOHEADER2 *pbmih, ULONG mode);

/* A new bitmap with the picture of hbm turned upright from EXIF orientation 1..8 (2 mirrored,
 * 3 turned half round, 4 flipped, 5 transposed, 6 turned a quarter clockwise to be upright,
 * 7 transversed, 8 a quarter anticlockwise), in hbm's format, with its metadata and
 * GPI_META_ORIENTATION set to 1; 1 gives a copy. 0 on failure (no bitmap, an orientation
 * outside 1..8, a compressed bitmap, no memory). */
PXLAPI HBITMAP PxlOrientBitmap(HBITMAP hbm, ULONG orientation);

/* ---- Threads ------------------------------------------------------------------------- */

/* One budget of threads for the whole process, so that work running side by side (a batch of
 * jobs, saves on several threads) never adds up to more threads than the cores the process may
 * run on (the calling thread's affinity mask, read at each call).
 *
 * PxlReserveThreads counts the calling thread in the budget (once, however many reservations it
 * holds at a time) and reserves up to `wanted` threads besides it, as many as are free; it
 * returns how many were granted (0 when none is free; 0 wanted only counts the caller). The
 * caller then runs its work on itself and at most that many threads more. Every reservation is
 * ended by PxlReleaseThreads on the same thread, with the count it granted, in the reverse order
 * of the reservations (a count above what the thread holds is cut to it; a release on a thread
 * that holds none does nothing). When its last reservation ends, the thread no longer counts. */
PXLAPI ULONG PxlReserveThreads(ULONG wanted);
PXLAPI void PxlReleaseThreads(ULONG granted);

/* A short English text for every code of the system: platform, library and handler codes.
 * Never null; unknown codes get a generic text. */
PXLAPI PCSZ PxlErrorText(APIRET code);

PXL_END_DECLS

#endif
