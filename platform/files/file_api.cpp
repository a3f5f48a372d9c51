// Files over POSIX descriptors: DosOpen, DosClose, DosRead, DosWrite, DosSetFilePtr, DosDelete,
// DosCreateDir.

#include <pxl/os2dos.h>

#include <pxlhandles.h>
#include "common/oserror.h"
#include <pxlguard.h>
#include "files/regular_file.h"
#include "files/resolve.h"
#include "files/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace pxl::os2::files {
namespace {

struct OpenFile {
    UniqueFd fd;
    ULONG access = OPEN_ACCESS_READONLY;
    std::mutex seekMutex;  // makes "where is it now" and "move it" one step
};

HandleTable<OpenFile> &Files() {
    // Deliberately leaked: a handle closed during process exit must still find its table.
    static auto *const table = new HandleTable<OpenFile>;
    return *table;
}

constexpr ULONG kExistsActionMask = 0x000F;
constexpr ULONG kNewActionMask = 0x00F0;
constexpr ULONG kAccessMask = 0x0007;
// One host call moves at most this much, so the count fits ssize_t on every target.
constexpr size_t kMaxChunk = size_t{1} << 30;

int HostAccess(ULONG access) {
    switch (access) {
    case OPEN_ACCESS_WRITEONLY: return O_WRONLY;
    case OPEN_ACCESS_READWRITE: return O_RDWR;
    default: return O_RDONLY;
    }
}

// Sets the size asked for at creation or replacement (only a writable file can be sized).
APIRET ApplyInitialSize(const UniqueFd &fd, ULONG access, ULONG cbFile) {
    if (cbFile == 0 || access == OPEN_ACCESS_READONLY) return NO_ERROR;
    if (ftruncate(fd.get(), static_cast<off_t>(cbFile)) != 0) return ApiretFromErrno(errno);
    return NO_ERROR;
}

APIRET Open(PCSZ name, HFILE &hf, ULONG &action, ULONG cbFile, ULONG attribute, ULONG flags,
            ULONG mode) {
    const ULONG ifExists = flags & kExistsActionMask;
    const ULONG ifNew = flags & kNewActionMask;
    const ULONG access = mode & kAccessMask;
    if ((flags & ~(kExistsActionMask | kNewActionMask)) != 0 ||
        ifExists > OPEN_ACTION_REPLACE_IF_EXISTS ||
        (ifNew != OPEN_ACTION_FAIL_IF_NEW && ifNew != OPEN_ACTION_CREATE_IF_NEW) ||
        (ifExists == OPEN_ACTION_FAIL_IF_EXISTS && ifNew == OPEN_ACTION_FAIL_IF_NEW) ||
        access > OPEN_ACCESS_READWRITE) {
        return ERROR_INVALID_PARAMETER;
    }

    // A file created between the look and the create makes the create fail with EEXIST;
    // look again then, a few times.
    for (int attempt = 0;; ++attempt) {
        ResolvedPath resolved;
        if (APIRET rc = ResolvePath(name, Resolve::kCreate, resolved)) return rc;
        UniqueFd fd;
        ULONG result = FILE_EXISTED;
        if (resolved.exists) {
            // An existing file under OPEN_ACTION_FAIL_IF_EXISTS gives the code that names the
            // reason, not a general "open failed".
            if (ifExists == OPEN_ACTION_FAIL_IF_EXISTS) return ERROR_FILE_EXISTS;
            int hostFlags = HostAccess(access);
            if (ifExists == OPEN_ACTION_REPLACE_IF_EXISTS) {
                hostFlags |= O_TRUNC;
                result = FILE_TRUNCATED;
            }
            // Only a regular file is opened, and the open cannot wait on a FIFO or device.
            const APIRET opened = OpenRegularFile(resolved.host, hostFlags, fd);
            if (opened == ERROR_FILE_NOT_FOUND && attempt < 3) continue;  // removed meanwhile
            if (opened) return opened;
        } else {
            if (ifNew != OPEN_ACTION_CREATE_IF_NEW) return ERROR_FILE_NOT_FOUND;
            // A read-only file is created without write bits; this descriptor may still write.
            const mode_t perms = (attribute & FILE_READONLY) ? 0444 : 0666;
            fd = UniqueFd(open(resolved.host.c_str(),
                               HostAccess(access) | O_CREAT | O_EXCL | O_CLOEXEC, perms));
            if (!fd && errno == EEXIST && attempt < 3) continue;
            result = FILE_CREATED;
        }
        if (!fd) return ApiretFromErrno(errno);

        if (result != FILE_EXISTED) {
            if (APIRET rc = ApplyInitialSize(fd, access, cbFile)) return rc;
        }

        auto file = std::make_shared<OpenFile>();
        file->fd = std::move(fd);
        file->access = access;
        const HFILE handle = Files().Add(std::move(file));
        if (handle == NULLHANDLE) return ERROR_TOO_MANY_OPEN_FILES;
        hf = handle;
        action = result;
        return NO_ERROR;
    }
}

APIRET Close(HFILE hf) {
    auto file = Files().Remove(hf);
    if (!file) return ERROR_INVALID_HANDLE;
    // Out of the table nobody can take the file any more; when no call is still working on it,
    // close here so that a late write error is reported.
    if (file.use_count() == 1 && file->fd.Close() != 0) return ApiretFromErrno(errno);
    return NO_ERROR;
}

// Reads until `cbRead` bytes are in or the file ends, one host call of at most kMaxChunk at a
// time: hostRead(fd, to, count, doneSoFar) is read(2) or pread(2).
template <typename HostRead>
APIRET ReadFully(HFILE hf, char *buffer, ULONG cbRead, ULONG &done, HostRead hostRead) {
    done = 0;
    auto file = Files().Get(hf);
    if (!file) return ERROR_INVALID_HANDLE;
    if (file->access == OPEN_ACCESS_WRITEONLY) return ERROR_ACCESS_DENIED;
    while (done < cbRead) {
        const size_t want = std::min<size_t>(cbRead - done, kMaxChunk);
        const ssize_t n = hostRead(file->fd.get(), buffer + done, want, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ApiretFromErrno(errno);
        }
        if (n == 0) break;  // end of the file
        done += static_cast<ULONG>(n);
    }
    return NO_ERROR;
}

APIRET Read(HFILE hf, char *buffer, ULONG cbRead, ULONG &done) {
    return ReadFully(hf, buffer, cbRead, done,
                     [](int fd, char *to, size_t count, ULONG) { return read(fd, to, count); });
}

APIRET ReadAt(HFILE hf, ULONG offset, char *buffer, ULONG cbRead, ULONG &done) {
    return ReadFully(hf, buffer, cbRead, done, [offset](int fd, char *to, size_t count, ULONG at) {
        return pread(fd, to, count, off_t{offset} + at);
    });
}

APIRET Write(HFILE hf, const char *buffer, ULONG cbWrite, ULONG &done) {
    done = 0;
    auto file = Files().Get(hf);
    if (!file) return ERROR_INVALID_HANDLE;
    if (file->access == OPEN_ACCESS_READONLY) return ERROR_ACCESS_DENIED;
    while (done < cbWrite) {
        const size_t want = std::min<size_t>(cbWrite - done, kMaxChunk);
        const ssize_t n = write(file->fd.get(), buffer + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ApiretFromErrno(errno);
        }
        if (n == 0) return ERROR_WRITE_FAULT;  // no progress and no reason: do not spin
        done += static_cast<ULONG>(n);
    }
    return NO_ERROR;
}

APIRET SetFilePtr(HFILE hf, LONG distance, ULONG method, ULONG &position) {
    if (method > FILE_END) return ERROR_INVALID_PARAMETER;
    auto file = Files().Get(hf);
    if (!file) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(file->seekMutex);
    std::int64_t base = 0;
    if (method == FILE_CURRENT) {
        const off_t now = lseek(file->fd.get(), 0, SEEK_CUR);
        if (now < 0) return ApiretFromErrno(errno);
        base = now;
    } else if (method == FILE_END) {
        struct stat st;
        if (fstat(file->fd.get(), &st) != 0) return ApiretFromErrno(errno);
        base = st.st_size;
    }
    const std::int64_t target = base + distance;
    if (target < 0) return ERROR_NEGATIVE_SEEK;  // the pointer stays where it was
    // The position is reported in 32 bits; a place it cannot name is refused, not misreported.
    if (target > std::numeric_limits<ULONG>::max()) return ERROR_INVALID_PARAMETER;
    if (lseek(file->fd.get(), static_cast<off_t>(target), SEEK_SET) < 0) {
        return ApiretFromErrno(errno);
    }
    position = static_cast<ULONG>(target);
    return NO_ERROR;
}

APIRET Delete(PCSZ name) {
    ResolvedPath resolved;
    if (APIRET rc = ResolvePath(name, Resolve::kExisting, resolved)) return rc;
    // A directory cannot be deleted as a file: unlink refuses it (access denied).
    if (unlink(resolved.host.c_str()) != 0) return ApiretFromErrno(errno);
    return NO_ERROR;
}

APIRET CreateDir(PCSZ name) {
    ResolvedPath resolved;
    if (APIRET rc = ResolvePath(name, Resolve::kCreate, resolved)) return rc;
    // An entry of that name in any case exists already: mkdir of its name on disk refuses it,
    // so no second directory differing only in case appears.
    if (mkdir(resolved.host.c_str(), 0777) != 0) return ApiretFromErrno(errno);
    return NO_ERROR;
}

}  // namespace
}  // namespace pxl::os2::files

using pxl::os2::Guarded;

extern "C" {

PXLAPI APIRET DosOpen(PCSZ pszFileName, HFILE *phf, PULONG pulAction, ULONG cbFile,
                      ULONG ulAttribute, ULONG ulOpenFlags, ULONG ulOpenMode, PVOID /*peaop2*/) {
    if (!pszFileName || !phf || !pulAction) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        HFILE handle = NULLHANDLE;
        ULONG action = 0;
        APIRET rc = pxl::os2::files::Open(pszFileName, handle, action, cbFile, ulAttribute,
                                          ulOpenFlags, ulOpenMode);
        *phf = handle;
        if (rc == NO_ERROR) *pulAction = action;
        return rc;
    });
}

PXLAPI APIRET DosClose(HFILE hf) {
    return Guarded([&] { return pxl::os2::files::Close(hf); });
}

PXLAPI APIRET DosRead(HFILE hf, PVOID pBuffer, ULONG cbRead, PULONG pcbActual) {
    if (!pcbActual || (!pBuffer && cbRead != 0)) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        ULONG done = 0;
        APIRET rc = pxl::os2::files::Read(hf, static_cast<char *>(pBuffer), cbRead, done);
        *pcbActual = done;
        return rc;
    });
}

PXLAPI APIRET DosReadAt(HFILE hf, ULONG ulOffset, PVOID pBuffer, ULONG cbRead,
                        PULONG pcbActual) {
    if (!pcbActual || (!pBuffer && cbRead != 0)) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        ULONG done = 0;
        APIRET rc = pxl::os2::files::ReadAt(hf, ulOffset, static_cast<char *>(pBuffer), cbRead,
                                            done);
        *pcbActual = done;
        return rc;
    });
}

PXLAPI APIRET DosWrite(HFILE hf, const void *pBuffer, ULONG cbWrite, PULONG pcbActual) {
    if (!pcbActual || (!pBuffer && cbWrite != 0)) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        ULONG done = 0;
        APIRET rc = pxl::os2::files::Write(hf, static_cast<const char *>(pBuffer), cbWrite, done);
        *pcbActual = done;
        return rc;
    });
}

PXLAPI APIRET DosSetFilePtr(HFILE hf, LONG ib, ULONG method, PULONG ibActual) {
    if (!ibActual) return ERROR_INVALID_PARAMETER;
    return Guarded([&] { return pxl::os2::files::SetFilePtr(hf, ib, method, *ibActual); });
}

PXLAPI APIRET DosDelete(PCSZ pszFile) {
    if (!pszFile) return ERROR_INVALID_PARAMETER;
    return Guarded([&] { return pxl::os2::files::Delete(pszFile); });
}

PXLAPI APIRET DosCreateDir(PCSZ pszDirName, PVOID /*peaop2*/) {
    if (!pszDirName) return ERROR_INVALID_PARAMETER;
    return Guarded([&] { return pxl::os2::files::CreateDir(pszDirName); });
}

}  // extern "C"
