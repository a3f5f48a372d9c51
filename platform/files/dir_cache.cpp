#include "files/dir_cache.h"

#include "common/oserror.h"
#include "files/path_walk.h"
#include "files/unique_fd.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>
#include <utility>

namespace pxl::os2::files {
namespace {

// The racy rule. The kernel stamps a change of a directory with a coarse clock (one scheduler
// tick; whole seconds, or two, on some file systems), so a change made just after a scan can
// bear the very times the scan saw, and the directory would look unchanged ever after. A
// listing is therefore kept only when both of the directory's times are more than this much
// older than the wall-clock moment before the scan began: every later change then bears a later
// time. A listing read sooner serves its own call only; the next call reads the directory again
// (as a version-control index distrusts entries as new as itself). Only a wall clock set back
// by more than this margin defeats the rule.
constexpr time_t kRacySeconds = 2;

bool Before(const timespec &a, const timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

bool SameTime(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool ClearlyOlder(const struct stat &st, timespec scanStart) {
    scanStart.tv_sec -= kRacySeconds;
    return Before(st.st_mtim, scanStart) && Before(st.st_ctim, scanStart);
}

// Names compared by their upper-cased bytes, unsigned, as byte order compares them.
int CompareFolded(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(UpperAscii(a[i]));
        const auto cb = static_cast<unsigned char>(UpperAscii(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The order of a listing: names equal ignoring case stand together, in byte order.
bool ListingOrder(const std::string &a, const std::string &b) {
    const int folded = CompareFolded(a, b);
    return folded != 0 ? folded < 0 : a < b;
}

bool FoldedLess(std::string_view a, std::string_view b) { return CompareFolded(a, b) < 0; }

}  // namespace

timespec RealTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

bool KeepsDirectoryTimes(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    // Local disk and memory file systems. Pseudo file systems (proc, sys) change contents
    // without touching times; network and shared-folder file systems may report times older
    // than the contents another machine has made.
    constexpr unsigned long kZfsMagic = 0x2FC12FC1;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case kZfsMagic:
        return true;
    default:
        return false;
    }
}

DirListingCache::DirListingCache(DirCacheLimits limits, WallClock clock)
    : limits_(limits), clock_(clock) {}

DirListingCache::Counters DirListingCache::counters() const {
    return {scans_.load(std::memory_order_relaxed), hits_.load(std::memory_order_relaxed)};
}

APIRET DirListingCache::CaseVariants(const std::string &dir, std::string_view name,
                                     std::vector<std::string> &variants) {
    variants.clear();
    // A directory that cannot be stat'ed is left to opendir, which reports what a scan reports.
    struct stat now;
    if (stat(dir.c_str(), &now) == 0 && FromKept(dir, now, name, variants)) return NO_ERROR;

    scans_.fetch_add(1, std::memory_order_relaxed);
    const timespec started = clock_();
    UniqueDir stream(opendir(dir.c_str()));
    if (!stream) return ApiretFromErrno(errno, ERROR_PATH_NOT_FOUND);
    const int fd = dirfd(stream.get());
    // The identity is taken before the names: a change during the scan then shows as a change.
    struct stat st {};
    bool keep = limits_.directories > 0 && fstat(fd, &st) == 0 && ClearlyOlder(st, started) &&
                KeepsDirectoryTimes(fd);
    Listing listing;
    const APIRET rc = stream.ForEachEntry([&](std::string_view entryName, const dirent &) {
        if (entryName != name && NamesEqualIgnoringCase(entryName, name)) {
            variants.emplace_back(entryName);
        }
        if (!keep) return;
        if (listing.names.size() >= limits_.namesPerDirectory) {
            keep = false;  // too big to keep: this scan still answers from every name
            listing.names = {};
            return;
        }
        try {
            listing.names.emplace_back(entryName);
        } catch (const std::bad_alloc &) {
            keep = false;  // the call's answer does not depend on the listing
            listing.names = {};
        }
    });
    if (rc != NO_ERROR) return rc;
    std::sort(variants.begin(), variants.end());
    if (keep) {
        std::sort(listing.names.begin(), listing.names.end(), ListingOrder);
        listing.identity = {st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
        Keep(dir, std::move(listing));
    }
    return NO_ERROR;
}

bool DirListingCache::FromKept(const std::string &dir, const struct stat &now,
                               std::string_view name, std::vector<std::string> &variants) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(std::string_view(dir));
    if (found == index_.end()) return false;
    const auto it = found->second;
    const Identity &id = it->identity;
    if (id.dev != now.st_dev || id.ino != now.st_ino || !SameTime(id.mtime, now.st_mtim) ||
        !SameTime(id.ctime, now.st_ctim)) {
        DropLocked(it);
        return false;
    }
    lru_.splice(lru_.begin(), lru_, it);
    const auto [first, last] =
        std::equal_range(it->names.begin(), it->names.end(), name, FoldedLess);
    for (auto match = first; match != last; ++match) {
        if (*match != name) variants.push_back(*match);
    }
    hits_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void DirListingCache::Keep(const std::string &dir, Listing listing) noexcept {
    const size_t count = listing.names.size();
    if (count > limits_.totalNames) return;
    try {
        listing.dir = dir;
        std::lock_guard lock(mutex_);
        if (const auto old = index_.find(std::string_view(dir)); old != index_.end()) {
            DropLocked(old->second);
        }
        while (!lru_.empty() &&
               (lru_.size() >= limits_.directories || totalNames_ + count > limits_.totalNames)) {
            DropLocked(std::prev(lru_.end()));
        }
        lru_.push_front(std::move(listing));
        try {
            index_.emplace(std::string_view(lru_.front().dir), lru_.begin());
        } catch (...) {
            lru_.pop_front();
            throw;
        }
        totalNames_ += count;
    } catch (...) {
        // Out of memory (or a lock that cannot be taken): not kept; the next call scans.
    }
}

void DirListingCache::DropLocked(std::list<Listing>::iterator it) {
    totalNames_ -= it->names.size();
    index_.erase(std::string_view(it->dir));
    lru_.erase(it);
}

DirListingCache &ProcessDirCache() {
    // Deliberately leaked: a resolution during process exit must still find its cache.
    static auto *const cache = new DirListingCache();
    return *cache;
}

}  // namespace pxl::os2::files
