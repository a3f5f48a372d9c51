// DosCopy: one file, replaced atomically through a temporary file beside the target.

#include <pxl/os2dos.h>

#include "common/oserror.h"
#include "common/guard.h"
#include "files/path_walk.h"
#include "files/unique_fd.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace pxl::os2::files {
namespace {

// A target written as a directory: it ends with a separator or with "." or "..".
bool NamesDirectory(std::string_view target) {
    const std::string_view name = SplitLast(target).name;
    return name.empty() || name == "." || name == "..";
}

APIRET CopyBytes(int from, int to) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return ApiretFromErrno(errno);
        }
        if (got == 0) return NO_ERROR;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = write(to, buffer.data() + put, static_cast<size_t>(got - put));
            if (n < 0) {
                if (errno == EINTR) continue;
                return ApiretFromErrno(errno);
            }
            if (n == 0) return ERROR_WRITE_FAULT;
            put += n;
        }
    }
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    std::string &path() { return path_; }
    void Release() { path_.clear(); }

private:
    std::string path_;
};

// Writes the source's bytes and permission bits to a new file in `dir`, syncs it and renames it
// to `dest`; with `replace` false an entry that appeared meanwhile is not replaced.
APIRET WriteReplacing(int source, mode_t mode, const std::string &dir, const std::string &dest,
                      bool replace) {
    TempFile temp((dir == "/" ? std::string() : dir) + "/.pxlcopy-XXXXXX");
    UniqueFd out(mkostemp(temp.path().data(), O_CLOEXEC));
    if (!out) {
        temp.Release();  // nothing was created
        return ApiretFromErrno(errno, ERROR_PATH_NOT_FOUND);
    }
    if (APIRET rc = CopyBytes(source, out.get())) return rc;
    if (fchmod(out.get(), mode & 0777) != 0) return ApiretFromErrno(errno);
    if (fsync(out.get()) != 0) return ApiretFromErrno(errno);
    if (out.Close() != 0) return ApiretFromErrno(errno);

    int renamed = renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, dest.c_str(),
                            replace ? 0 : RENAME_NOREPLACE);
    if (renamed != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: the check made before has to do.
        renamed = rename(temp.path().c_str(), dest.c_str());
    }
    if (renamed != 0) return ApiretFromErrno(errno);
    temp.Release();

    // The rename itself reaches the disk with the directory; the copy is complete either way.
    UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) fsync(dirFd.get());
    return NO_ERROR;
}

APIRET Copy(PCSZ sourceName, PCSZ targetName, ULONG options) {
    if ((options & ~ULONG{DCPY_EXISTING}) != 0) return ERROR_INVALID_PARAMETER;

    ResolvedPath source;
    if (APIRET rc = WalkPath(sourceName, Walk::kExisting, source)) return rc;
    UniqueFd in(open(source.host.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return ApiretFromErrno(errno);
    struct stat sourceStat;
    if (fstat(in.get(), &sourceStat) != 0) return ApiretFromErrno(errno);
    if (S_ISDIR(sourceStat.st_mode)) return ERROR_ACCESS_DENIED;  // only files are copied

    ResolvedPath target;
    if (APIRET rc = WalkPath(targetName, Walk::kCreate, target)) return rc;
    struct stat targetStat;
    bool targetExists = target.exists && stat(target.host.c_str(), &targetStat) == 0;
    if (targetExists && S_ISDIR(targetStat.st_mode)) {
        // Into the directory, under the source's name as it is on disk.
        const std::string dir = target.host;
        if (APIRET rc = ResolveEntry(dir, BaseName(source.host), target)) return rc;
        targetExists = target.exists && stat(target.host.c_str(), &targetStat) == 0;
        if (targetExists && S_ISDIR(targetStat.st_mode)) return ERROR_ACCESS_DENIED;
    } else if (NamesDirectory(targetName)) {
        return ERROR_PATH_NOT_FOUND;  // written as a directory, but there is none
    }

    if (targetExists) {
        if (targetStat.st_dev == sourceStat.st_dev && targetStat.st_ino == sourceStat.st_ino) {
            return NO_ERROR;  // the file onto itself: nothing to do
        }
        if ((options & DCPY_EXISTING) == 0) return ERROR_FILE_EXISTS;
    }

    const std::string &dest = target.host;
    const size_t slash = dest.rfind('/');
    const std::string dir = slash == 0 ? std::string("/") : dest.substr(0, slash);
    return WriteReplacing(in.get(), sourceStat.st_mode, dir, dest, (options & DCPY_EXISTING) != 0);
}

}  // namespace
}  // namespace pxl::os2::files

extern "C" PXLAPI APIRET DosCopy(PCSZ pszSource, PCSZ pszTarget, ULONG ulOptions) {
    if (!pszSource || !pszTarget) return ERROR_INVALID_PARAMETER;
    return pxl::os2::Guarded(
        [&] { return pxl::os2::files::Copy(pszSource, pszTarget, ulOptions); });
}
