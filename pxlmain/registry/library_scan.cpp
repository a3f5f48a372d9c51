#include "registry/library_scan.h"

#include "handlers/describe.h"
#include "registry/path_text.h"
#include "registry/profile_format.h"
#include "util/pxlutil_calls.h"

#include <pxl/os2dos.h>
#include <pxl/pxlmain.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace pxl::registry {

namespace {

// The search's result buffer: one FILEFINDBUF3 (285 bytes) and a spare byte, 286 in all.
constexpr ULONG kFindBufferSize = 286;
union FindBuffer {
    FILEFINDBUF3 entry;
    BYTE bytes[kFindBufferSize];
};
static_assert(sizeof(FindBuffer) == kFindBufferSize);

// Normal, read-only, hidden and system files; never directories.
constexpr ULONG kFindAttributes = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM;

constexpr char kPattern[] = "\\*.DLL";

std::string_view EntryName(const FindBuffer &found) {
    const FILEFINDBUF3 &e = found.entry;
    return std::string_view(e.achName, strnlen(e.achName, std::min<std::size_t>(
                                                             e.cchName, sizeof e.achName)));
}

// ---- Type 1: the handlers of one library file --------------------------------------------

APIRET ScanOneLibrary(const char *path, USHORT start, USHORT *count, USHORT wanted,
                      HandlerInfo *records) {
    handlers::DescribedLibrary library;
    // The path is used as given.
    if (APIRET rc = library.Open(path)) return rc;
    USHORT n = 0;
    if (APIRET rc = library.Count(n)) return rc;
    // Beyond the library's handlers, in either mode.
    if (start > n) return PXL_ERR_BAD_INDEX;
    if (!records) {
        *count = n;
        return NO_ERROR;
    }
    if (ULONG{start} + wanted > ULONG{n} + 1) wanted = static_cast<USHORT>(n + 1 - start);

    handlers::RecordBlock block;
    if (!block.Allocate(n)) return PXL_ERR_NO_MEMORY;
    // The records copied are chosen by the count call's number, so a fill call that reports
    // another never moves the window past the block.
    USHORT filled = n;
    if (APIRET rc = library.Fill(filled, block.records())) return rc;
    std::span<const HandlerInfo> all = block.records();
    for (USHORT k = 0; k < wanted; ++k) {
        records[k] = all[static_cast<std::size_t>(start) - 1 + k];
        // The position in the returned array, not in the library.
        records[k].handlerId = static_cast<USHORT>(k + 1);
    }
    if (count) *count = wanted;
    return NO_ERROR;
}

// ---- Type 2: the handler libraries of a directory ----------------------------------------

// Examines the entry `name` of the directory whose upper-cased full path is the first
// `dirLength` characters of `path`. True when it is a handler library (it loads and exports
// the description entry point); its record is then filled when `record` is given. An entry
// whose full path does not fit into the path buffer yields nothing.
bool ExamineEntry(KeyBuffer &path, std::size_t dirLength, std::string_view name,
                  HandlerLibInfo *record) {
    path[dirLength] = '\0';
    if (!AppendBounded(path, "\\") || !AppendBounded(path, name)) {
        path[dirLength] = '\0';
        return false;
    }
    UpperCaseAZ(std::span<char>(path).subspan(dirLength));

    handlers::DescribedLibrary library;
    // A module loaded although resolving failed is released when `library` goes.
    if (library.Open(path.data()) != NO_ERROR) return false;
    if (record) {
        // The count goes straight into the record; its result is not examined.
        library.Count(record->handlerCount);
        record->status = IsLibraryRegistered(path.data()) ? 1 : 0;
        record->firstHandlerId = 1;
        record->reserved1 = 0;
        record->reserved2 = 0;
        std::memcpy(record->marker, PXL_MARKER, sizeof record->marker);
        CopyStringBounded(record->libraryPath, path.data());
        // record->reserved3 is never written.
    }
    library.Release();
    return true;
}

APIRET ScanDirectory(KeyBuffer &path, USHORT start, USHORT *count, USHORT wanted,
                     HandlerLibInfo *records) {
    // The directory's full path is in the buffer. The scan joins with "\"; for the root "/"
    // that gives "/\NAME", which the platform's resolver reads as "/NAME".
    const std::size_t dirLength = std::strlen(path.data());
    UpperCaseAZ(path);
    if (!AppendBounded(path, kPattern)) return PXL_ERR_BAD_PATH;

    FindBuffer found{};
    HDIR dir = HDIR_SYSTEM;
    ULONG entries = 1;
    APIRET rc = DosFindFirst(path.data(), &dir, kFindAttributes, &found, kFindBufferSize,
                             &entries, FIL_STANDARD);
    ULONG j = 0;       // matching entries met
    ULONG libraries = 0;  // handler libraries among the examined entries
    USHORT written = 0;
    const ULONG end = ULONG{start} + wanted;
    while (rc == NO_ERROR) {
        ++j;
        if (records && j >= end) break;
        if (!records || j >= start) {
            HandlerLibInfo *record = records ? &records[written] : nullptr;
            if (ExamineEntry(path, dirLength, EntryName(found), record)) {
                if (records) ++written;
                ++libraries;
            }
        }
        entries = 1;
        rc = DosFindNext(dir, &found, kFindBufferSize, &entries);
    }

    if (!records) {
        *count = static_cast<USHORT>(libraries);
        return rc == ERROR_NO_MORE_FILES ? NO_ERROR : rc;
    }
    if (count) *count = written;
    // A search that ended (or failed) before entry `start` is a window beyond the entries.
    if (j < start) return PXL_ERR_BAD_INDEX;
    return rc;
}

APIRET Scan(ULONG type, USHORT start, USHORT *count, void *records, const char *path) {
    if (!path) return PXL_ERR_FILE_NOT_FOUND;
    USHORT wanted = 1;
    if (!count) {
        if (!records) return PXL_ERR_NULL_POINTER;
    } else {
        wanted = *count;
    }
    if (records && start == 0) return PXL_ERR_BAD_INDEX;
    if (type == PXL_QUERY_LIBRARIES) {
        KeyBuffer buffer;
        if (!util::ResolveDirectory(path, buffer)) return PXL_ERR_BAD_PATH;
        return ScanDirectory(buffer, start, count, wanted, static_cast<HandlerLibInfo *>(records));
    }
    if (type == PXL_QUERY_HANDLERS)
        return ScanOneLibrary(path, start, count, wanted, static_cast<HandlerInfo *>(records));
    return PXL_ERR_BAD_TYPE;
}

}  // namespace

APIRET ScanLibraries(ULONG type, USHORT start, USHORT *count, void *records, const char *path) {
    // Every failure leaves a count of 0, also one that leaves by an exception (the guard at the
    // export gives its code); 18 comes with valid records.
    struct CountReset {
        USHORT *count;
        bool keep = false;
        ~CountReset() {
            if (!keep && count) *count = 0;
        }
    } reset{count};
    const APIRET rc = Scan(type, start, count, records, path);
    reset.keep = rc == NO_ERROR || rc == ERROR_NO_MORE_FILES;
    return rc;
}

}  // namespace pxl::registry
