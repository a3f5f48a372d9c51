// What the path information and the directory search report about one entry.
#pragma once

#include <pxl/os2dos.h>

#include <sys/stat.h>

#include <ctime>
#include <string_view>

namespace pxl::os2::files {

// A host time in local time in the platform's packed date and time. Times before 1980 give
// 1980-01-01 00:00:00, times after 2107 give 2107-12-31 23:59:58 (the range of the layout).
void PackTime(std::time_t when, FDATE &date, FTIME &time);

// FILE_DIRECTORY, FILE_HIDDEN (the name begins with "."), FILE_READONLY (no write permission
// for this process, or no write bit at all, which also holds for a process that may write
// anyway). `dirfd` and `path` name the entry for faccessat.
ULONG AttributesOf(const struct stat &st, std::string_view name, int dirfd, const char *path);

// The standard information: dates (the host keeps no creation time, so creation reads as the
// last write), sizes (0 for a directory; sizes beyond 32 bits read as
// 0xFFFFFFFF) and attributes.
FILESTATUS3 StatusOf(const struct stat &st, ULONG attributes);

}  // namespace pxl::os2::files
