// DosQueryPathInfo: the standard information of a file or directory, or a full path name.

#include <pxl/os2dos.h>

#include "common/oserror.h"
#include "files/file_status.h"
#include <pxlguard.h>
#include "files/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace pxl::os2::files {
namespace {

APIRET QueryStandard(PCSZ path, void *buffer, ULONG size) {
    if (size < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
    ResolvedPath resolved;
    if (APIRET rc = WalkPath(path, Walk::kExisting, resolved)) return rc;
    struct stat st;
    if (stat(resolved.host.c_str(), &st) != 0) return ApiretFromErrno(errno);
    const FILESTATUS3 status = StatusOf(
        st, AttributesOf(st, BaseName(resolved.host), AT_FDCWD, resolved.host.c_str()));
    std::memcpy(buffer, &status, sizeof status);
    return NO_ERROR;
}

APIRET QueryFullName(PCSZ path, char *buffer, ULONG size) {
    ResolvedPath resolved;
    if (APIRET rc = WalkPath(path, Walk::kAsFarAsExists, resolved)) return rc;
    if (resolved.host.size() >= size) return ERROR_BUFFER_OVERFLOW;  // the NUL must fit too
    std::memcpy(buffer, resolved.host.c_str(), resolved.host.size() + 1);
    return NO_ERROR;
}

}  // namespace
}  // namespace pxl::os2::files

extern "C" PXLAPI APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf,
                                          ULONG cbInfoBuf) {
    if (!pszPathName || !pInfoBuf) return ERROR_INVALID_PARAMETER;
    return pxl::os2::Guarded([&]() -> APIRET {
        switch (ulInfoLevel) {
        case FIL_STANDARD:
            return pxl::os2::files::QueryStandard(pszPathName, pInfoBuf, cbInfoBuf);
        case FIL_QUERYFULLNAME:
            return pxl::os2::files::QueryFullName(pszPathName, static_cast<char *>(pInfoBuf),
                                                  cbInfoBuf);
        default: return ERROR_INVALID_PARAMETER;  // no other level is served
        }
    });
}
