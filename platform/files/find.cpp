// Directory search: DosFindFirst, DosFindNext, DosFindClose over a snapshot of the directory.

#include <pxl/os2dos.h>

#include <pxlhandles.h>
#include "common/oserror.h"
#include "files/file_status.h"
#include <pxlguard.h>
#include "files/path_walk.h"
#include "files/unique_fd.h"
#include "files/wildcard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pxl::os2::files {
namespace {

struct FoundEntry {
    std::string upper;  // the sort key
    std::string name;
    FILESTATUS3 status;
};

struct Search {
    std::mutex mutex;
    std::vector<FoundEntry> entries;
    size_t next = 0;  // the entry the next call reports
};

// HDIR_SYSTEM lives in the table under its own number; created handles start above it.
HandleTable<Search> &Searches() {
    // Deliberately leaked: a search closed during process exit must still find its table.
    static auto *const table = new HandleTable<Search>(HDIR_SYSTEM + 1);
    return *table;
}

constexpr ULONG kSpecialAttributes = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY;
constexpr ULONG kKnownAttributes = kSpecialAttributes | FILE_ARCHIVED;
constexpr size_t kMaxName = CCHMAXPATHCOMP - 1;  // what cchName and achName can carry

// Reads the matching entries of `dir` (a resolved directory) that the mask lets through,
// sorted by their upper-cased names in byte order (the names themselves break ties).
APIRET Snapshot(const std::string &dir, std::string_view pattern, ULONG mask,
                std::vector<FoundEntry> &entries) {
    UniqueDir stream(opendir(dir.c_str()));
    if (!stream) return ApiretFromErrno(errno, ERROR_PATH_NOT_FOUND);
    const int dirFd = dirfd(stream.get());
    const APIRET rc = stream.ForEachEntry([&](std::string_view name, const dirent &entry) {
        if (name.size() > kMaxName || !MatchesWildcard(pattern, name)) return;
        struct stat st;
        // An entry that vanished since it was listed, or a dangling link, is not reported.
        if (fstatat(dirFd, entry.d_name, &st, 0) != 0) return;
        const ULONG attributes = AttributesOf(st, name, dirFd, entry.d_name);
        if ((attributes & kSpecialAttributes & ~mask) != 0) return;
        entries.push_back({UpperAscii(name), std::string(name), StatusOf(st, attributes)});
    });
    if (rc != NO_ERROR) return rc;
    std::sort(entries.begin(), entries.end(), [](const FoundEntry &a, const FoundEntry &b) {
        return a.upper != b.upper ? a.upper < b.upper : a.name < b.name;
    });
    return NO_ERROR;
}

// Writes one entry; the buffer must hold the fixed part, the name and its NUL. Nothing beyond
// those bytes is written.
APIRET WriteEntry(const FoundEntry &entry, void *buffer, ULONG size) {
    const size_t need = offsetof(FILEFINDBUF3, achName) + entry.name.size() + 1;
    if (size < need) return ERROR_BUFFER_OVERFLOW;
    FILEFINDBUF3 found{};
    found.oNextEntryOffset = 0;
    found.fdateCreation = entry.status.fdateCreation;
    found.ftimeCreation = entry.status.ftimeCreation;
    found.fdateLastAccess = entry.status.fdateLastAccess;
    found.ftimeLastAccess = entry.status.ftimeLastAccess;
    found.fdateLastWrite = entry.status.fdateLastWrite;
    found.ftimeLastWrite = entry.status.ftimeLastWrite;
    found.cbFile = entry.status.cbFile;
    found.cbFileAlloc = entry.status.cbFileAlloc;
    found.attrFile = entry.status.attrFile;
    found.cchName = static_cast<UCHAR>(entry.name.size());
    std::memcpy(found.achName, entry.name.data(), entry.name.size());
    found.achName[entry.name.size()] = '\0';
    std::memcpy(buffer, &found, need);
    return NO_ERROR;
}

APIRET FindFirst(PCSZ fileMask, HDIR &hdir, ULONG mask, void *buffer, ULONG size, ULONG &count,
                 ULONG level) {
    if (count != 1 || level != FIL_STANDARD || (mask & ~kKnownAttributes) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // HDIR_SYSTEM, HDIR_CREATE, or a handle of an open search, which the new one replaces.
    const HDIR requested = hdir;
    if (requested != HDIR_SYSTEM && requested != HDIR_CREATE && !Searches().Get(requested)) {
        return ERROR_INVALID_HANDLE;
    }
    count = 0;
    auto search = std::make_shared<Search>();
    APIRET rc = [&]() -> APIRET {
        if (APIRET checked = CheckPathText(fileMask)) return checked;
        const auto [dirText, pattern] = SplitLast(fileMask);
        if (pattern.empty()) return ERROR_INVALID_NAME;  // "dir\" names no entry to look for
        ResolvedPath dir;
        if (APIRET walked = WalkPath(dirText, Walk::kExisting, dir)) {
            return walked == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : walked;
        }
        if (APIRET read = Snapshot(dir.host, pattern, mask, search->entries)) return read;
        if (search->entries.empty()) return ERROR_NO_MORE_FILES;
        return WriteEntry(search->entries.front(), buffer, size);
    }();

    if (rc != NO_ERROR) {
        // The previous search on that handle is over whatever this one found.
        if (requested != HDIR_CREATE) Searches().Remove(requested);
        return rc;
    }
    search->next = 1;
    if (requested == HDIR_CREATE) {
        const HDIR handle = Searches().Add(std::move(search));
        if (handle == NULLHANDLE) return ERROR_TOO_MANY_OPEN_FILES;
        hdir = handle;
    } else {
        Searches().Put(requested, std::move(search));
    }
    count = 1;
    return NO_ERROR;
}

APIRET FindNext(HDIR hdir, void *buffer, ULONG size, ULONG &count) {
    if (count != 1) return ERROR_INVALID_PARAMETER;
    auto search = Searches().Get(hdir);
    if (!search) return ERROR_INVALID_HANDLE;
    count = 0;
    std::lock_guard lock(search->mutex);
    if (search->next >= search->entries.size()) return ERROR_NO_MORE_FILES;
    // An entry that does not fit stays the next one, for a call with a larger buffer.
    if (APIRET rc = WriteEntry(search->entries[search->next], buffer, size)) return rc;
    ++search->next;
    count = 1;
    return NO_ERROR;
}

}  // namespace
}  // namespace pxl::os2::files

using pxl::os2::Guarded;

extern "C" {

PXLAPI APIRET DosFindFirst(PCSZ pszFileSpec, HDIR *phdir, ULONG flAttribute, PVOID pfindbuf,
                           ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel) {
    if (!pszFileSpec || !phdir || !pfindbuf || !pcFileNames) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        return pxl::os2::files::FindFirst(pszFileSpec, *phdir, flAttribute, pfindbuf, cbBuf,
                                          *pcFileNames, ulInfoLevel);
    });
}

PXLAPI APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) {
    if (!pfindbuf || !pcFilenames) return ERROR_INVALID_PARAMETER;
    return Guarded(
        [&] { return pxl::os2::files::FindNext(hDir, pfindbuf, cbfindbuf, *pcFilenames); });
}

PXLAPI APIRET DosFindClose(HDIR hDir) {
    return Guarded([&]() -> APIRET {
        return pxl::os2::files::Searches().Remove(hDir) ? NO_ERROR : ERROR_INVALID_HANDLE;
    });
}

}  // extern "C"
