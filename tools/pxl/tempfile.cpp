// The tool's one writer of files (convert's outputs go through it): temporary files created
// exclusively and never through a link, written through the descriptor that created them,
// renamed into place only while their name still holds that file, and removed on a signal
// that ends the tool. The copies of install --into are the platform layer's (DosCopy).
#include "tool.h"
#include <pxlsignals.h>

#include <pxl/os2dos.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace pxl::tool {

// Paths of the temporary files being written, readable from a signal handler: a slot is
// claimed (1), filled, then published (2); the handler unlinks published slots only.
// Every member has a constant initialiser, so the table (1 MiB) is zero-filled memory that no
// start-up code walks: only the pages of slots in use are ever touched.
struct TempSlot {
    std::atomic<int> state{0};
    char path[4096] = {};
};

namespace {

constinit TempSlot g_slots[kMaxTempFiles];

extern "C" void RemoveTempsAndDie(int sig) {
    for (auto &slot : g_slots)
        if (slot.state.load() == 2) ::unlink(slot.path);
    DosCleanupCopies();  // the copies the platform layer is writing for an install
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string RandomChars() {
    unsigned char random[kTempRandomChars] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // The exclusive create settles a clash; the clock only has to make retries differ.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                                 (static_cast<unsigned long long>(getpid()) << 24);
        for (auto &r : random) {
            mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
            r = static_cast<unsigned char>(mix >> 33);
        }
    }
    std::string out;
    for (unsigned char r : random) out += kNameChars[r % (sizeof kNameChars - 1)];
    return out;
}

bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

using pxl::signals::BlockEndingSignals;

std::string Errno(int err) { return std::strerror(err); }

}  // namespace

void InstallSignalCleanup() {
    struct sigaction sa {};
    sa.sa_handler = RemoveTempsAndDie;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool IsTempName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kTempRandomChars || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!IsNameChar(c)) return false;
    return true;
}

std::vector<fs::path> StaleTempFiles(const fs::path &dir,
                                     const std::function<bool(std::string_view)> &matches) {
    std::vector<fs::path> out;
    DIR *d = ::opendir(dir.c_str());
    if (!d) return out;
    const time_t now = ::time(nullptr);
    const uid_t me = ::geteuid();
    while (const dirent *e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!matches(name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me || now - st.st_mtime <= kStaleTempSeconds)
            continue;
        out.push_back(dir / std::string(name));
    }
    ::closedir(d);
    return out;
}

TempFile::TempFile(const fs::path &dir, std::string_view prefix, mode_t mode, std::string *error) {
    for (auto &s : g_slots) {
        int expected = 0;
        if (s.state.compare_exchange_strong(expected, 1)) {
            slot_ = &s;
            break;
        }
    }
    const fs::path where = dir.empty() ? fs::path(".") : dir;
    dirFd_ = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
        *error = "cannot open the directory " + where.string() + ": " + Errno(errno);
        return;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = std::string(prefix) + RandomChars();
        const std::string full = (where / name).string();
        if (slot_ && full.size() >= sizeof(TempSlot::path)) {
            *error = "path too long";
            return;
        }
        const BlockEndingSignals quiet;
        // The umask applies to `mode`, as to every file the tool creates.
        fd_ = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode);
        if (fd_ < 0) {
            if (errno == EEXIST) continue;
            *error = "cannot create a file in " + where.string() + ": " + Errno(errno);
            return;
        }
        name_ = std::move(name);
        if (slot_) {
            std::memcpy(slot_->path, full.c_str(), full.size() + 1);
            slot_->state.store(2);
        }
        return;
    }
    *error = "cannot create a file in " + where.string() + ": " + Errno(EEXIST);
}

TempFile::~TempFile() {
    if (fd_ >= 0) {
        Withdraw();
        ::unlinkat(dirFd_, name_.c_str(), 0);
        ::close(fd_);
    }
    if (dirFd_ >= 0) ::close(dirFd_);
    if (slot_) slot_->state.store(0);
}

void TempFile::Withdraw() {
    if (slot_) slot_->state.store(1);
}

int TempFile::Write(std::span<const std::byte> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int TempFile::Publish(const fs::path &target, bool replace) {
    if (fsync(fd_) != 0) return errno;
    // The name must still hold the file written: another user who may write in the directory
    // could have put a link or another file there.
    struct stat mine {}, entry {};
    if (::fstat(fd_, &mine) != 0) return errno;
    if (::fstatat(dirFd_, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (entry.st_dev != mine.st_dev || entry.st_ino != mine.st_ino) return EPERM;

    // The target is named from the same directory descriptor when it lies in it.
    const fs::path targetDir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    struct stat dirSt {}, targetDirSt {};
    int toDir = AT_FDCWD;
    std::string toName = target.string();
    if (::fstat(dirFd_, &dirSt) == 0 && ::stat(targetDir.c_str(), &targetDirSt) == 0 &&
        dirSt.st_dev == targetDirSt.st_dev && dirSt.st_ino == targetDirSt.st_ino) {
        toDir = dirFd_;
        toName = target.filename().string();
    }
    int rc = ::renameat2(dirFd_, name_.c_str(), toDir, toName.c_str(), replace ? 0 : RENAME_NOREPLACE) == 0
                 ? 0
                 : errno;
    if (!replace && (rc == EINVAL || rc == ENOSYS)) {
        // A file system without the no-replace rename: a hard link fails on an existing name
        // just the same.
        rc = ::linkat(dirFd_, name_.c_str(), toDir, toName.c_str(), 0) == 0 ? 0 : errno;
        if (rc == 0) ::unlinkat(dirFd_, name_.c_str(), 0);
    }
    if (rc != 0) return rc;
    // The name could have been swapped between the look above and the rename: then what now
    // stands under the target's name is not the file written, and the output failed.
    struct stat published {};
    if (::fstatat(toDir, toName.c_str(), &published, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (published.st_dev != mine.st_dev || published.st_ino != mine.st_ino) return EPERM;
    Withdraw();
    const int closed = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return closed;
}

}  // namespace pxl::tool

namespace pxl::tool {

std::vector<fs::path> LeftoverTempFiles(const std::vector<Library> &libs) {
    std::vector<fs::path> dirs;
    for (const auto &l : libs)
        if (const auto file = FileOfKey(l.path)) {
            const fs::path dir = file->parent_path();
            if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
        }
    std::vector<fs::path> out;
    for (const auto &dir : dirs)
        for (auto &p : StaleTempFiles(dir, [](std::string_view n) { return IsTempName(n, ".pxlcopy-"); }))
            out.push_back(std::move(p));
    if (const auto record = ToolRecord::EarlierFile()) {
        const std::string prefix = EarlierRecordTempPrefix(*record);
        const fs::path dir = record->has_parent_path() ? record->parent_path() : fs::path(".");
        for (auto &p : StaleTempFiles(dir, [&](std::string_view n) { return IsTempName(n, prefix); }))
            out.push_back(std::move(p));
    }
    return out;
}

}  // namespace pxl::tool
