/* Control-program services of the platform layer (libpxlos2.so): files, directory search,
 * modules.
 *
 * Path rules, the same for every service: "\" and "/" both separate components; "." and ".."
 * work; a relative path is relative to the current directory; drive letters are not supported
 * (ERROR_PATH_NOT_FOUND). Names are case-insensitive and case-preserving: each component resolves
 * to the entry of exactly that name when there is one, else to the first entry, in byte order of
 * the names, that matches ignoring ASCII case. A path of CCHMAXPATH (260) characters or more is
 * refused with ERROR_FILENAME_EXCED_RANGE. */
#ifndef PXL_OS2DOS_H
#define PXL_OS2DOS_H

#include "os2def.h"

PXL_BEGIN_DECLS

/* ---- Files ---------------------------------------------------------------------------- */

/* An existing file that is not a regular file is refused by its type before anything reads from
 * it (no open waits on a FIFO or device): a directory with ERROR_DIRECTORY, a FIFO, device or
 * socket with ERROR_OPEN_FAILED. This holds for DosOpen, the source of DosCopy and
 * DosLoadModule. */
#define ERROR_OPEN_FAILED 110
#define ERROR_DIRECTORY 267

/* DosOpen action flags (ulOpenFlags). */
#define OPEN_ACTION_FAIL_IF_EXISTS 0x0000
#define OPEN_ACTION_OPEN_IF_EXISTS 0x0001
#define OPEN_ACTION_REPLACE_IF_EXISTS 0x0002
#define OPEN_ACTION_FAIL_IF_NEW 0x0000
#define OPEN_ACTION_CREATE_IF_NEW 0x0010

/* DosOpen access (ulOpenMode, low bits); sharing bits are accepted and ignored. */
#define OPEN_ACCESS_READONLY 0x0000
#define OPEN_ACCESS_WRITEONLY 0x0001
#define OPEN_ACCESS_READWRITE 0x0002
#define OPEN_SHARE_DENYNONE 0x0040

/* Values DosOpen reports in *pulAction. */
#define FILE_EXISTED 1
#define FILE_CREATED 2
#define FILE_TRUNCATED 3

/* File attributes. Hidden = the name begins with "."; read-only = no write permission. */
#define FILE_NORMAL 0x0000
#define FILE_READONLY 0x0001
#define FILE_HIDDEN 0x0002
#define FILE_SYSTEM 0x0004
#define FILE_DIRECTORY 0x0010
#define FILE_ARCHIVED 0x0020

/* DosSetFilePtr methods. */
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

PXLAPI APIRET DosOpen(PCSZ pszFileName, HFILE *phf, PULONG pulAction, ULONG cbFile,
                      ULONG ulAttribute, ULONG ulOpenFlags, ULONG ulOpenMode, PVOID peaop2);
PXLAPI APIRET DosClose(HFILE hf);
/* Reads up to cbRead bytes; *pcbActual is the number read (0 at the end of the file). */
PXLAPI APIRET DosRead(HFILE hf, PVOID pBuffer, ULONG cbRead, PULONG pcbActual);
PXLAPI APIRET DosWrite(HFILE hf, const void *pBuffer, ULONG cbWrite, PULONG pcbActual);
/* Extension of this platform layer: reads up to cbRead bytes at byte ulOffset of the file
 * without moving its file pointer, so that several threads may read one handle at once.
 * *pcbActual as for DosRead. */
PXLAPI APIRET DosReadAt(HFILE hf, ULONG ulOffset, PVOID pBuffer, ULONG cbRead,
                        PULONG pcbActual);
/* Moves the file pointer; a position before the start gives ERROR_NEGATIVE_SEEK. */
PXLAPI APIRET DosSetFilePtr(HFILE hf, LONG ib, ULONG method, PULONG ibActual);
PXLAPI APIRET DosDelete(PCSZ pszFile);
PXLAPI APIRET DosCreateDir(PCSZ pszDirName, PVOID peaop2);

/* DosQueryPathInfo levels. */
#define FIL_STANDARD 1
#define FIL_QUERYFULLNAME 5

typedef struct _FDATE {
    USHORT value; /* day 0-4, month 5-8, year since 1980 9-15 */
} FDATE;
typedef struct _FTIME {
    USHORT value; /* two-seconds 0-4, minutes 5-10, hours 11-15 */
} FTIME;

typedef struct _FILESTATUS3 {
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
} FILESTATUS3;
PXL_STATIC_ASSERT(sizeof(FILESTATUS3) == 24, "FILESTATUS3 is 24 bytes");

/* FIL_STANDARD: fills a FILESTATUS3 of an existing file or directory (ERROR_FILE_NOT_FOUND or
 * ERROR_PATH_NOT_FOUND when absent). FIL_QUERYFULLNAME: writes the absolute, "/"-separated path
 * with every existing component in the case found on disk and the rest as given; the path need
 * not exist. ERROR_BUFFER_OVERFLOW when it does not fit into cbInfoBuf with its NUL. */
PXLAPI APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf,
                               ULONG cbInfoBuf);

/* ---- Copy ----------------------------------------------------------------------------- */

#define DCPY_EXISTING 0x0001 /* replace an existing target file */

/* Copies a file. When pszTarget is an existing directory the file arrives in it under the
 * source's file name. An existing target file (matched ignoring case) is replaced only with
 * DCPY_EXISTING, else ERROR_FILE_EXISTS. The copy is written to a temporary file beside the
 * target, synced and renamed over it, so no reader sees half a file. A file copied onto itself
 * is left as it is (success). The copy's mode comes from the umask, never from the source's
 * bits: 0777 & ~umask for a source that anyone may execute (a library), else 0666 & ~umask.
 * The temporary file is named ".pxlcopy-" and six letters or digits; one of this user older
 * than an hour in the target directory is taken for what a killed copy left and removed. */
PXLAPI APIRET DosCopy(PCSZ pszSource, PCSZ pszTarget, ULONG ulOptions);

/* Removes the temporary files of the copies running in this process. Async-signal-safe: for a
 * handler of a signal that ends the process, so that no half-written copy stays behind. */
PXLAPI void DosCleanupCopies(void);

/* ---- Directory search ----------------------------------------------------------------- */

#define HDIR_SYSTEM ((HDIR)1)          /* the one search of the process */
#define HDIR_CREATE ((HDIR)0xFFFFFFFF) /* ask for a new search handle */

/* One found entry. Packed: the name is stored right after cchName, as OS/2 lays it out, and
 * DosFindFirst/DosFindNext need cbBuf >= offsetof(FILEFINDBUF3, achName) + cchName + 1. */
#pragma pack(push, 1)
typedef struct _FILEFINDBUF3 {
    ULONG oNextEntryOffset; /* 0: one entry per call */
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
    UCHAR cchName;
    CHAR achName[CCHMAXPATHCOMP];
} FILEFINDBUF3;
#pragma pack(pop)
PXL_STATIC_ASSERT(sizeof(FILEFINDBUF3) == 285, "FILEFINDBUF3 is 285 bytes");

/* Wildcards "*" and "?" in the last component, matched ignoring case. ulAttribute lists the
 * special attributes an entry may have (FILE_READONLY, FILE_HIDDEN, FILE_SYSTEM,
 * FILE_DIRECTORY): an entry with a special attribute outside the mask is left out, so mask 7
 * finds every file and no directory. "." and ".." are never reported. The entries are a snapshot
 * taken here, sorted by their upper-cased names in byte order. Only FIL_STANDARD and one entry
 * per call (*pcFileNames 1) are supported. ERROR_NO_MORE_FILES when nothing matches or at the
 * end; ERROR_BUFFER_OVERFLOW when the entry does not fit into cbBuf. On HDIR_SYSTEM a new
 * DosFindFirst replaces the previous search of the process. */
PXLAPI APIRET DosFindFirst(PCSZ pszFileSpec, HDIR *phdir, ULONG flAttribute, PVOID pfindbuf,
                           ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel);
PXLAPI APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames);
PXLAPI APIRET DosFindClose(HDIR hDir);

/* ---- Modules -------------------------------------------------------------------------- */

/* Loads a shared object (resolved with the path rules above) with RTLD_NOW | RTLD_LOCAL.
 * ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when it is absent, ERROR_BAD_EXE_FORMAT when it is
 * not a loadable object (the loader's message, cut to fit, in pszObjNameBuf). Loading a module
 * that is already loaded gives the same handle and counts one more use. */
PXLAPI APIRET DosLoadModule(PSZ pszObjNameBuf, ULONG cbObjNameBuf, PCSZ pszModName,
                            HMODULE *phmod);
/* Gives one use back; the module is unloaded at zero. ERROR_INVALID_HANDLE for a handle that
 * is not loaded. */
PXLAPI APIRET DosFreeModule(HMODULE hmod);
/* Resolves an entry point by name (ordinal must be 0). ERROR_PROC_NOT_FOUND when absent,
 * ERROR_INVALID_HANDLE for a handle that is not loaded. */
PXLAPI APIRET DosQueryProcAddr(HMODULE hmod, ULONG ordinal, PCSZ pszName, PFN *ppfn);

PXL_END_DECLS

#endif
