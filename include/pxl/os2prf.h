/* Profile services of the platform layer (libpxlos2.so).
 *
 * The user profile is an SQLite database shared by every process of the user: one table of
 * (application, key, value bytes, order of first writing). Its file is $USER_INI when that is
 * set, else ${XDG_CONFIG_HOME:-$HOME/.config}/pxl/user.ini.db, created with its folder on the
 * first write.
 *
 * The system profile (HINI_SYSTEMPROFILE, read only through these calls) is the installation's
 * default registry: $SYSTEM_INI when that is set (set and empty: there is none), else
 * $sysconfdir/pxl/default.db as fixed at build time; written whole by PrfPublishSystemProfile.
 * A user profile that does not exist yet starts, on its first use (read or write), as a
 * complete copy of the system profile; a user profile that exists is never changed by it. Every call is one transaction (unless a read snapshot, below, groups reads);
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

/* The reads below take HINI_USERPROFILE or HINI_SYSTEMPROFILE; the writes HINI_USERPROFILE. */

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

/* Extension of this platform layer: a write transaction on the user profile. From
 * PrfBeginTransaction to PrfCommitTransaction or PrfRollbackTransaction, on the same thread,
 * that thread's writes and reads go to one transaction: other processes see none of its writes
 * until the commit and then all of them, and a process that ends inside it (killed, crashed)
 * leaves the profile as it was before the begin. The transaction holds the database's write
 * lock (other processes' writes wait) and keeps other threads' profile calls waiting, so keep
 * it short. Begin opens the profile, creating it where no file is; FALSE when it cannot be
 * opened for writing, when this thread already holds a transaction, or for any handle but
 * HINI_USERPROFILE. A write that fails inside the transaction dooms it: later writes in it fail
 * too, and the commit rolls everything back and returns FALSE. Commit and rollback return FALSE on a thread that holds no
 * transaction. Transactions do not nest; a read snapshot may be open around one. */
PXLAPI BOOL PrfBeginTransaction(HINI hini);
PXLAPI BOOL PrfCommitTransaction(HINI hini);
PXLAPI BOOL PrfRollbackTransaction(HINI hini);

/* Extension of this platform layer: why the user profile can or cannot be used. Only a profile
 * of this system is read or changed: an SQLite database that carries this system's application
 * id, or no application id and exactly the profile's table (made by earlier versions). Any
 * other file is never changed; reads of it find nothing and writes fail. */
#define PRF_STATUS_OK 0           /* a profile of this system, readable */
#define PRF_STATUS_ABSENT 1       /* no file yet: nothing is stored; the first write creates it */
#define PRF_STATUS_NO_LOCATION 2  /* neither USER_INI, XDG_CONFIG_HOME nor HOME names a place */
#define PRF_STATUS_NOT_FILE 3     /* a directory, FIFO, device or socket is in its place */
#define PRF_STATUS_DANGLING 4     /* a symbolic link to nothing is in its place */
#define PRF_STATUS_NO_ACCESS 5    /* the file cannot be opened (permissions) */
#define PRF_STATUS_NOT_DATABASE 6 /* not an SQLite database: other bytes, empty, cut short */
#define PRF_STATUS_FOREIGN 7      /* an SQLite database of another application or schema */
#define PRF_STATUS_DAMAGED 8      /* a profile of this system that could not be read */

/* Sets *pulStatus to the PRF_STATUS_* of the user profile as a read finds it now: the file is
 * examined when the process holds no connection to it (without blocking: a FIFO is not opened
 * for reading); a held connection reports what was found when it was opened, or
 * PRF_STATUS_DAMAGED once a read of it failed. PRF_STATUS_OK and PRF_STATUS_ABSENT mean that
 * reads report what is stored. HINI_SYSTEMPROFILE reports the system profile the same way
 * (PRF_STATUS_NO_LOCATION when there is none). FALSE for any other handle or a null pointer. */
PXLAPI BOOL PrfQueryProfileStatus(HINI hini, PULONG pulStatus);

/* Extension of this platform layer: replaces the system profile with a copy of the profile
 * `hini` (HINI_USERPROFILE) as it is now. The copy is made whole in a new file beside the
 * system profile (its folder made with mode 0755 if need be), given mode 0644 and a rollback
 * journal (readers need no write access beside it), synced and renamed into place: readers
 * find the old profile or the new one, never a part. FALSE for any other handle, when the user
 * profile cannot be read or does not exist, when it is the system profile itself, when there
 * is no system profile location, inside a read snapshot or transaction, or when the copy
 * cannot be made (the system profile then stays as it was). */
PXLAPI BOOL PrfPublishSystemProfile(HINI hini);

/* The names of the profile files. With both sizes 0 only the sizes (with their NULs) are
 * reported; else both buffers must hold their names. The user profile is the file the rules
 * above choose (it need not exist yet); the system profile's name is "" when it has no
 * location ($SYSTEM_INI set and empty). FALSE when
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
