// DosCopy: one file, replaced atomically through a temporary file beside the target.

#include <pxl/os2dos.h>

#include "common/oserror.h"
#include <pxlsignals.h>
#include <pxlguard.h>
#include "files/path_walk.h"
#include "files/regular_file.h"
#include "files/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace pxl::os2::files {
namespace {

constexpr std::string_view kTempPrefix = ".pxlcopy-";
constexpr size_t kTempRandomChars = 6;
// A temporary file older than this is taken for one that a killed copy left behind.
constexpr time_t kStaleSeconds = 60 * 60;

// ---- Temporary files of copies in progress, removable from a signal handler ---------------

// A slot is claimed (1), its path filled, then published (2); DosCleanupCopies unlinks
// published slots only. Constant-initialised: no start-up code, no allocation.
struct PendingSlot {
    std::atomic<int> state{0};
    char path[4096] = {};
};
constexpr size_t kMaxPending = 64;
constinit PendingSlot g_pending[kMaxPending];

class PendingTemp {
public:
    PendingTemp() {
        for (auto &s : g_pending) {
            int expected = 0;
            if (s.state.compare_exchange_strong(expected, 1)) {
                slot_ = &s;
                return;
            }
        }
        // All slots taken: the copy goes on, and a stray file is left to the sweep.
    }
    ~PendingTemp() {
        if (slot_) slot_->state.store(0);
    }
    PendingTemp(const PendingTemp &) = delete;
    PendingTemp &operator=(const PendingTemp &) = delete;

    void Publish(const std::string &path) {
        if (!slot_ || path.size() >= sizeof slot_->path) return;
        std::memcpy(slot_->path, path.c_str(), path.size() + 1);
        slot_->state.store(2);
    }
    void Withdraw() {
        if (slot_) slot_->state.store(1);
    }

private:
    PendingSlot *slot_ = nullptr;
};

using pxl::signals::BlockEndingSignals;

// ---- Names -----------------------------------------------------------------------------

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool IsTempName(std::string_view name) {
    if (name.size() != kTempPrefix.size() + kTempRandomChars || !name.starts_with(kTempPrefix))
        return false;
    for (char c : name.substr(kTempPrefix.size()))
        if (!IsNameChar(c)) return false;
    return true;
}

std::string NewTempName() {
    unsigned char random[kTempRandomChars] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // No entropy to be had: the clock and the process still make names that differ, and
        // the exclusive create settles a clash.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                                 (static_cast<unsigned long long>(getpid()) << 20) ^
                                 static_cast<unsigned long long>(now.tv_sec);
        for (auto &r : random) {
            r = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
        }
    }
    std::string name(kTempPrefix);
    for (unsigned char r : random) name += kNameChars[r % (sizeof kNameChars - 1)];
    return name;
}

// Removes what killed copies left in the directory: temporary files of this user older than
// kStaleSeconds. A file of a copy still running is younger, and another user's is not ours.
void SweepStaleTemps(int dirFd) {
    const int listFd = dup(dirFd);
    if (listFd < 0) return;
    UniqueDir dir(fdopendir(listFd));
    if (!dir) {
        close(listFd);
        return;
    }
    const time_t now = time(nullptr);
    const uid_t me = geteuid();
    dir.ForEachEntry([&](std::string_view name, const dirent &) {
        if (!IsTempName(name)) return;
        const std::string entry(name);
        struct stat st;
        if (fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (!S_ISREG(st.st_mode) || st.st_uid != me || now - st.st_mtime <= kStaleSeconds) return;
        unlinkat(dirFd, entry.c_str(), 0);
    });
}

// ---- The copy ----------------------------------------------------------------------------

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

// A temporary file created in the target directory (exclusively, never through a link), written
// through the descriptor that created it, and removed unless it was renamed into place.
class TempFile {
public:
    TempFile(int dirFd, std::string dirPath) : dirFd_(dirFd), dirPath_(std::move(dirPath)) {}
    ~TempFile() {
        if (fd_) {
            pending_.Withdraw();
            unlinkat(dirFd_, name_.c_str(), 0);
        }
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    APIRET Create(mode_t mode) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = NewTempName();
            const BlockEndingSignals quiet;
            UniqueFd fd(openat(dirFd_, name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (!fd) {
                if (errno == EEXIST) continue;
                return ApiretFromErrno(errno, ERROR_PATH_NOT_FOUND);
            }
            name_ = std::move(name);
            fd_ = std::move(fd);
            pending_.Publish((dirPath_ == "/" ? std::string() : dirPath_) + "/" + name_);
            return NO_ERROR;
        }
        return ERROR_FILE_EXISTS;
    }
    int fd() const { return fd_.get(); }

    // Renames the file to `destName` in the same directory, after checking that the entry of
    // the temporary name is still the file written (not one put there meanwhile); with
    // `replace` false an entry that appeared meanwhile is not replaced.
    APIRET RenameTo(const std::string &destName, bool replace) {
        struct stat mine, entry;
        if (fstat(fd_.get(), &mine) != 0) return ApiretFromErrno(errno);
        if (fstatat(dirFd_, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            return ApiretFromErrno(errno);
        if (entry.st_dev != mine.st_dev || entry.st_ino != mine.st_ino) return ERROR_ACCESS_DENIED;
        int renamed = renameat2(dirFd_, name_.c_str(), dirFd_, destName.c_str(),
                                replace ? 0 : RENAME_NOREPLACE);
        if (renamed != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: a hard link fails on an existing
            // name just the same.
            renamed = linkat(dirFd_, name_.c_str(), dirFd_, destName.c_str(), 0);
            if (renamed == 0) unlinkat(dirFd_, name_.c_str(), 0);
        }
        if (renamed != 0) return ApiretFromErrno(errno);
        pending_.Withdraw();
        if (fd_.Close() != 0) return ApiretFromErrno(errno);
        return NO_ERROR;
    }

private:
    int dirFd_;
    std::string dirPath_;
    std::string name_;
    UniqueFd fd_;
    PendingTemp pending_;
};

// Writes the source's bytes to a new file in `dir`, syncs it and renames it to `destName`
// there; with `replace` false an entry that appeared meanwhile is not replaced. The new file's
// mode comes from the umask: 0777 for a source that anyone may execute (a library), else 0666.
APIRET WriteReplacing(int source, mode_t sourceMode, const std::string &dir,
                      const std::string &destName, bool replace) {
    UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return ApiretFromErrno(errno, ERROR_PATH_NOT_FOUND);
    SweepStaleTemps(dirFd.get());

    TempFile temp(dirFd.get(), dir);
    const mode_t mode = (sourceMode & 0111) ? 0777 : 0666;
    if (APIRET rc = temp.Create(mode)) return rc;
    if (APIRET rc = CopyBytes(source, temp.fd())) return rc;
    if (fsync(temp.fd()) != 0) return ApiretFromErrno(errno);
    if (APIRET rc = temp.RenameTo(destName, replace)) return rc;

    // The rename itself reaches the disk with the directory; the copy is complete either way.
    fsync(dirFd.get());
    return NO_ERROR;
}

APIRET Copy(PCSZ sourceName, PCSZ targetName, ULONG options) {
    if ((options & ~ULONG{DCPY_EXISTING}) != 0) return ERROR_INVALID_PARAMETER;

    ResolvedPath source;
    if (APIRET rc = WalkPath(sourceName, Walk::kExisting, source)) return rc;
    // Only a regular file is copied: a FIFO or device is refused before it is read.
    UniqueFd in;
    if (APIRET rc = OpenRegularFile(source.host, O_RDONLY, in)) return rc;
    struct stat sourceStat;
    if (fstat(in.get(), &sourceStat) != 0) return ApiretFromErrno(errno);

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
    return WriteReplacing(in.get(), sourceStat.st_mode, dir, dest.substr(slash + 1),
                          (options & DCPY_EXISTING) != 0);
}

}  // namespace
}  // namespace pxl::os2::files

extern "C" PXLAPI APIRET DosCopy(PCSZ pszSource, PCSZ pszTarget, ULONG ulOptions) {
    if (!pszSource || !pszTarget) return ERROR_INVALID_PARAMETER;
    return pxl::os2::Guarded(
        [&] { return pxl::os2::files::Copy(pszSource, pszTarget, ulOptions); });
}

extern "C" PXLAPI void DosCleanupCopies(void) {
    for (auto &slot : pxl::os2::files::g_pending)
        if (slot.state.load() == 2) unlink(slot.path);
}
