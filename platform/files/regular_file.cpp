/*
 * Maps a file's mode to an OS/2 code and opens the file only when that code is NO_ERROR, applying
 * the mapping first to the path and then to the open descriptor.
 */
#include "files/regular_file.h"

#include "common/oserror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pxl::os2::files {

APIRET RegularFileCode(mode_t mode) {
    if (S_ISREG(mode)) return NO_ERROR;
    if (S_ISDIR(mode)) return ERROR_DIRECTORY;
    return ERROR_OPEN_FAILED;
}

APIRET CheckRegularFile(const std::string &host) {
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return ApiretFromErrno(errno);
    return RegularFileCode(st.st_mode);
}

APIRET OpenRegularFile(const std::string &host, int flags, UniqueFd &out) {
    if (APIRET rc = CheckRegularFile(host)) return rc;
    UniqueFd fd(open(host.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return ApiretFromErrno(errno);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return ApiretFromErrno(errno);
    if (APIRET rc = RegularFileCode(st.st_mode)) return rc;
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is dropped.
    const int status = fcntl(fd.get(), F_GETFL);
    if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        return ApiretFromErrno(errno);
    }
    // Assigned only here, so a failed call leaves the caller's descriptor untouched.
    out = std::move(fd);
    return NO_ERROR;
}

}  // namespace pxl::os2::files
