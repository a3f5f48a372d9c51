/* Profile services of the platform layer (libpxlos2.so).
 *
 * The user profile is an SQLite database shared by every process of the user: one table of
 * (application, key, value bytes, order of first writing). Its file is $USER_INI when that is
 * set, else ${XDG_CONFIG_HOME:-$HOME/.config}/pxl/user.ini.db, created with its folder on the
 * first write. Every call is one transaction (unless a read snapshot, below, groups reads);
 * concurrent processes wait (busy timeout) rather than fail. A profile that cannot be opened makes reads report nothing and writes fail.
 *
 * Semantics:
 *  - Keys of an application come back in the order of their first writing; rewriting a key
 *    keeps its place. An application exists while it holds a key. Names compare exactly.
 *  - PrfWriteProfileString stores the text and its NUL; PrfWriteProfileData stores the bytes
 *    exactly, a length of 0 being a present, empty value. A null value deletes the key; a null
 *    key with a null value deletes the whole application.
 *  - A null key asks for the key list of the application: each key ending in NUL, then one more
 *    NUL. A null application asks for the list of applications in the same form. */
#ifndef PXL_OS2PRF_H
#define PXL_OS2PRF_H

#include "os2def.h"

PXL_BEGIN_DECLS

#define HINI_PROFILE ((HINI)0)
#define HINI_USERPROFILE ((HINI)0xFFFFFFFF)
#define HINI_SYSTEMPROFILE ((HINI)0xFFFFFFFE)

/* The stored length of a value (or of the key list); FALSE when absent. */
PXLAPI BOOL PrfQueryProfileSize(HINI hini, PCSZ pszApp, PCSZ pszKey, PULONG pulReqLen);

/* Copies the value as text, always NUL-terminated within cchBufferMax, and returns the number
 * of bytes written including the NUL. A missing key copies pszDefault (nothing when null, then
 * returns 0). With a null key the key list is copied (cut to cchBufferMax). */
PXLAPI ULONG PrfQueryProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszDefault,
                                   PVOID pBuffer, ULONG cchBufferMax);

/* Copies at most *pulBufferLength bytes and sets it to the number copied. TRUE only when the
 * key exists and its whole value fitted. */
PXLAPI BOOL PrfQueryProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, PVOID pBuffer,
                                PULONG pulBufferLength);

PXLAPI BOOL PrfWriteProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszData);
PXLAPI BOOL PrfWriteProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, const void *pData,
                                ULONG cchDataLen);

/* Extension of this platform layer: a read snapshot of the user profile. From
 * PrfBeginReadSnapshot to the matching PrfEndReadSnapshot, on the same thread, that thread's
 * reads see one state of the profile and take the database's locks once instead of on every
 * call (a reader of many keys saves most of its time); other threads' profile calls wait until
 * the snapshot ends, so keep it short. Snapshots nest. A write inside one is made and committed
 * at once; reads after it see it. FALSE for any handle but HINI_USERPROFILE, and from
 * PrfEndReadSnapshot on a thread that holds no snapshot. */
PXLAPI BOOL PrfBeginReadSnapshot(HINI hini);
PXLAPI BOOL PrfEndReadSnapshot(HINI hini);

/* The names of the profile files. With both sizes 0 only the sizes (with their NULs) are
 * reported; else both buffers must hold their names. The user profile is the file the rules
 * above choose (it need not exist yet); there is no system profile (its name is ""). FALSE when
 * no location can be worked out (neither USER_INI, XDG_CONFIG_HOME nor HOME is set) or a buffer
 * is too small. */
typedef struct _PRFPROFILE {
    ULONG cchUserName;
    PSZ pszUserName;
    ULONG cchSysName;
    PSZ pszSysName;
} PRFPROFILE;

PXLAPI BOOL PrfQueryProfile(HAB hab, PRFPROFILE *pPrfProfile);

PXL_END_DECLS

#endif
