// Listings of directories kept between resolutions, so that the case-insensitive step of the
// resolver costs one stat of the directory instead of a scan when the directory has not
// changed. The answers are those of a fresh scan of the directory at the time of the call.
#pragma once

#include <pxl/os2def.h>

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pxl::os2::files {

struct DirCacheLimits {
    size_t directories = 256;         // listings kept; the least recently used goes first
    size_t namesPerDirectory = 4096;  // a directory with more is scanned on every use
    size_t totalNames = 65536;        // names over all listings kept
};

// The wall clock the racy rule compares directory times with (CLOCK_REALTIME).
using WallClock = timespec (*)();
timespec RealTimeNow();

class DirListingCache {
public:
    explicit DirListingCache(DirCacheLimits limits = {}, WallClock clock = RealTimeNow);
    DirListingCache(const DirListingCache &) = delete;
    DirListingCache &operator=(const DirListingCache &) = delete;

    // The entries of `dir` (a resolved host directory) whose names equal `name` ignoring ASCII
    // case, `name` itself left out, in byte order of the names. A directory that cannot be read
    // gives its host error (ERROR_PATH_NOT_FOUND for a missing one). May throw bad_alloc.
    APIRET CaseVariants(const std::string &dir, std::string_view name,
                        std::vector<std::string> &variants);

    struct Counters {
        uint64_t scans = 0;  // directories read
        uint64_t hits = 0;   // answers from a kept listing
    };
    Counters counters() const;

private:
    // What identifies one state of a directory's contents.
    struct Identity {
        dev_t dev;
        ino_t ino;
        timespec mtime;
        timespec ctime;
    };
    struct Listing {
        std::string dir;
        Identity identity;
        std::vector<std::string> names;  // by folded name, then byte order
    };

    bool FromKept(const std::string &dir, const struct stat &now, std::string_view name,
                  std::vector<std::string> &variants);
    void Keep(const std::string &dir, Listing listing) noexcept;
    void DropLocked(std::list<Listing>::iterator it);

    const DirCacheLimits limits_;
    const WallClock clock_;
    std::mutex mutex_;
    std::list<Listing> lru_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Listing>::iterator> index_;  // keys in lru_
    size_t totalNames_ = 0;
    std::atomic<uint64_t> scans_{0};
    std::atomic<uint64_t> hits_{0};
};

// Whether listings of the directory open as `fd` may be kept: only on file systems whose
// directory times the local kernel updates on every change of the contents.
bool KeepsDirectoryTimes(int fd);

// The one cache of the process, used by the resolver.
DirListingCache &ProcessDirCache();

}  // namespace pxl::os2::files
