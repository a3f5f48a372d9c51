/*
 * Folds host errno values into fewer platform codes through one stateless switch; only the result
 * for ENOENT depends on the caller.
 */
#include "common/oserror.h"

#include <cerrno>

namespace pxl::os2 {

APIRET ApiretFromErrno(int err, APIRET notFound) {
    switch (err) {
    case 0: return NO_ERROR;
    case ENOENT: return notFound;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY: return ERROR_ACCESS_DENIED;
    // DosCopy's no-replace rename, meeting an entry that appeared meanwhile, thus returns the same
    // code as its earlier existence check.
    case EEXIST:
    case ENOTEMPTY: return ERROR_FILE_EXISTS;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EILSEQ: return ERROR_INVALID_NAME;
    case EIO: return ERROR_READ_FAULT;
    // An unlisted errno still gives a non-zero code, so callers see a failure.
    default: return ERROR_ACCESS_DENIED;
    }
}

}  // namespace pxl::os2
