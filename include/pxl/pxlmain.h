/* PxlMain (libpxlmain.so): one interface for reading and writing image files of many formats.
 *
 * The library decodes nothing itself. Every format is served by a handler in a separately
 * installed handler library (see pxlifh.h). The registry of installed handler libraries lives in
 * the user profile; each process reads it into its own handler list when it loads the library.
 *
 * Threads: the library takes no lock. Install and removal rebuild the process's handler list and
 * must not run while another thread of the process is inside any export of the library. */
#ifndef PXL_PXLMAIN_H
#define PXL_PXLMAIN_H

#include "os2def.h"
#include "pxlutil.h"

PXL_BEGIN_DECLS

/* ---- Result codes --------------------------------------------------------------------- */
/* Every other non-zero result comes unchanged from the platform layer, from PxlUtil or from a
 * handler library. PxlErrorText gives a text for each. */

#define PXL_ERR_NO_HANDLERS 0xFF05    /* the handler list is empty */
#define PXL_ERR_UNKNOWN_FORMAT 0xFF07 /* no handler accepted the stream; a handler's decline */
#define PXL_ERR_NULL_POINTER 0xFF08   /* a required pointer argument is null */
#define PXL_ERR_FILE_NOT_FOUND 0xFF0F /* the library file does not exist, or no path given */
#define PXL_ERR_BAD_PATH 0xFF10       /* a directory cannot be resolved, or a path is too long */
#define PXL_ERR_PROFILE_WRITE 0xFF11  /* a write to the user profile failed */
#define PXL_ERR_PROFILE_READ 0xFF12   /* a registry value cannot be read */
#define PXL_ERR_NO_MEMORY 0xFF13      /* a block the call needs cannot be allocated */
#define PXL_ERR_BAD_INDEX 0xFF14      /* a record window, library number or HandlerId is invalid */
#define PXL_ERR_BAD_TYPE 0xFF15       /* the query type is neither 1 nor 2 */
#define PXL_WARN_LIB_MISSING 0xFF17   /* records written, but a reported library file is missing */
#define PXL_ERR_BITMAP 0xFF1C         /* the bitmap cannot be queried or copied */

/* ---- Records -------------------------------------------------------------------------- */

#define PXL_QUERY_HANDLERS 1  /* HandlerInfo records */
#define PXL_QUERY_LIBRARIES 2 /* HandlerLibInfo records */

#define PXL_LIB_MISSING 0x80000000UL /* the handler library's file does not exist */

#define PXL_NAME_SIZE 40
#define PXL_FLAVORS_SIZE 1000
#define PXL_EXTENSIONS_SIZE 40
#define PXL_SIGNATURE_SIZE 16
#define PXL_MARKER "Kilroy Was 'Ere" /* with its NUL: 16 bytes */

/* One handler, 1112 bytes, the same layout on every target (no pointer inside). */
typedef struct _HandlerInfo {
    ULONG flags;           /* handler-defined; bit 31 PXL_LIB_MISSING in registered queries */
    ULONG handlerData;     /* handler-defined */
    USHORT handlerId;      /* meaning depends on who wrote the record */
    USHORT reserved;
    ULONG signatureLength; /* valid bytes of signature, at most 16 */
    BYTE signature[PXL_SIGNATURE_SIZE];
    CHAR name[PXL_NAME_SIZE];             /* NUL-terminated, no ";" */
    CHAR flavors[PXL_FLAVORS_SIZE];       /* NUL-terminated */
    CHAR extensions[PXL_EXTENSIONS_SIZE]; /* upper case, NUL-terminated, no ";" */
} HandlerInfo;

/* One handler library, 532 bytes, the same layout on every target. */
typedef struct _HandlerLibInfo {
    ULONG status; /* scan: 1 registered; registered query: PXL_LIB_MISSING or 0 */
    USHORT firstHandlerId;
    USHORT handlerCount;
    USHORT reserved1;
    USHORT reserved2;
    CHAR libraryPath[CCHMAXPATH];
    CHAR marker[16]; /* PXL_MARKER and its NUL */
    BYTE reserved3[244];
} HandlerLibInfo;

PXL_STATIC_ASSERT(sizeof(HandlerInfo) == 1112, "HandlerInfo is 1112 bytes");
PXL_STATIC_ASSERT(offsetof(HandlerInfo, flags) == 0, "HandlerInfo.flags");
PXL_STATIC_ASSERT(offsetof(HandlerInfo, handlerData) == 4, "HandlerInfo.handlerData");
PXL_STATIC_ASSERT(offsetof(HandlerInfo, handlerId) == 8, "HandlerInfo.handlerId");
PXL_STATIC_ASSERT(offsetof(HandlerInfo, reserved) == 10, "HandlerInfo.reserved");
PXL_STATIC_ASSERT(offsetof(HandlerInfo, signatureLength) == 12, "HandlerInfo.signatureLength");
PXL_STATIC_ASSERT(offsetof(HandlerInfo, signature) == 16, "HandlerInfo.signature");
PXL_STATIC_ASSERT(offsetof(HandlerInfo, name) == 32, "HandlerInfo.name");
PXL_STATIC_ASSERT(offsetof(HandlerInfo, flavors) == 72, "HandlerInfo.flavors");
PXL_STATIC_ASSERT(offsetof(HandlerInfo, extensions) == 1072, "HandlerInfo.extensions");
PXL_STATIC_ASSERT(sizeof(HandlerLibInfo) == 532, "HandlerLibInfo is 532 bytes");
PXL_STATIC_ASSERT(offsetof(HandlerLibInfo, status) == 0, "HandlerLibInfo.status");
PXL_STATIC_ASSERT(offsetof(HandlerLibInfo, firstHandlerId) == 4, "HandlerLibInfo.firstHandlerId");
PXL_STATIC_ASSERT(offsetof(HandlerLibInfo, handlerCount) == 6, "HandlerLibInfo.handlerCount");
PXL_STATIC_ASSERT(offsetof(HandlerLibInfo, reserved1) == 8, "HandlerLibInfo.reserved1");
PXL_STATIC_ASSERT(offsetof(HandlerLibInfo, reserved2) == 10, "HandlerLibInfo.reserved2");
PXL_STATIC_ASSERT(offsetof(HandlerLibInfo, libraryPath) == 12, "HandlerLibInfo.libraryPath");
PXL_STATIC_ASSERT(offsetof(HandlerLibInfo, marker) == 272, "HandlerLibInfo.marker");
PXL_STATIC_ASSERT(offsetof(HandlerLibInfo, reserved3) == 288, "HandlerLibInfo.reserved3");

/* ---- Exports (their ordinals in brackets) ---------------------------- */

/* [1] Information about the image at the stream's position, from the first handler that takes
 * it (signature pass, extension pass, then every remaining handler). */
PXLAPI APIRET PxlQueryImageInfo(HGSI stream, USHORT infoParam, PVOID pInfo);
/* [2] Registers a handler library, copied into targetDir first when targetDir is not null. */
PXLAPI APIRET PxlInstallLib(PCSZ sourcePath, PCSZ targetDir);
/* [3] Removes the registration of the library with this key (as registered). */
PXLAPI APIRET PxlDeinstallNamedLib(PCSZ libraryPath);
/* [4] Loads the image at the stream's position into a bitmap. *pHandlerId 0 (or null) lets the
 * library find the handler and reports it back; another value names the handler to use. */
PXLAPI APIRET PxlLoadImage(HGSI stream, PUSHORT pLoadParam1, HBITMAP *pBitmap,
                           PUSHORT pHandlerId, PUSHORT pLoadParam2);
/* [5] Passes a property request to the named handler. */
PXLAPI APIRET PxlQueryImageProp(PXLPARAM propParam1, USHORT handlerId, USHORT propParam2,
                                PXLPARAM propParam3, PXLPARAM propParam4);
/* [6] What a handler library file (type 1) or the library files of a directory (type 2) offer,
 * registered or not. records null asks for the count. */
PXLAPI APIRET PxlQueryHandlerInfo(ULONG type, USHORT start, PUSHORT count, PVOID records,
                                  PCSZ path);
/* [7] Removes the registration of library number libraryNumber (type-2 numbering). */
PXLAPI APIRET PxlDeinstallLib(USHORT libraryNumber);
/* [8] Asks the named handler for the colour table of the image in the stream. */
PXLAPI APIRET PxlLoadColorTable(HGSI stream, ULONG reserved, PVOID pColorTable,
                                USHORT handlerId);
/* [9] Saves a bitmap to the stream through the named handler. */
PXLAPI APIRET PxlSaveImage(HGSI stream, HBITMAP bitmap, USHORT handlerId, USHORT saveParam1,
                           ULONG saveParam2);
/* [10] The colour table of a bitmap: *pTableSize the buffer size to pass; pTable null asks for
 * the size only. The buffer receives a u32 count and the RGB2 entries. */
PXLAPI APIRET PxlQueryColorTable(HBITMAP bitmap, PULONG pTableSize, PVOID pTable);
/* [11] The registered handlers (type 1) or handler libraries (type 2), paged from start (1-based).
 * records null asks for the count; count null asks for one record (reserved must then be 0). */
PXLAPI APIRET PxlQueryRegHandlerInfo(ULONG type, USHORT start, PUSHORT count, PVOID records,
                                     ULONG reserved);

/* Module entry point, run by the loader at attach (flag 0) and detach (any other flag).
 * Returns 1 for success, 0 for failure. */
PXLAPI ULONG LibInitTerm(ULONG hmod, ULONG flag);

PXL_END_DECLS

#endif
