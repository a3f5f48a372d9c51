#include "files/file_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

namespace pxl::os2::files {
namespace {

ULONG Clamp32(std::uint64_t value) {
    return value > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max()
                                                     : static_cast<ULONG>(value);
}

}  // namespace

void PackTime(std::time_t when, FDATE &date, FTIME &time) {
    std::tm local{};
    if (!localtime_r(&when, &local) || local.tm_year < 80) {
        date.value = static_cast<USHORT>(1 | (1 << 5));
        time.value = 0;
        return;
    }
    if (local.tm_year > 207) {
        date.value = static_cast<USHORT>(31 | (12 << 5) | (127 << 9));
        time.value = static_cast<USHORT>(29 | (59 << 5) | (23 << 11));
        return;
    }
    date.value = static_cast<USHORT>(local.tm_mday | ((local.tm_mon + 1) << 5) |
                                     ((local.tm_year - 80) << 9));
    // A leap second (tm_sec 60) stays inside the 5-bit field as 30.
    time.value = static_cast<USHORT>((local.tm_sec / 2) | (local.tm_min << 5) |
                                     (local.tm_hour << 11));
}

ULONG AttributesOf(const struct stat &st, std::string_view name, int dirfd, const char *path) {
    ULONG attributes = FILE_NORMAL;
    if (S_ISDIR(st.st_mode)) attributes |= FILE_DIRECTORY;
    if (!name.empty() && name.front() == '.') attributes |= FILE_HIDDEN;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || faccessat(dirfd, path, W_OK, 0) != 0) {
        attributes |= FILE_READONLY;
    }
    return attributes;
}

FILESTATUS3 StatusOf(const struct stat &st, ULONG attributes) {
    FILESTATUS3 status{};
    PackTime(st.st_mtim.tv_sec, status.fdateCreation, status.ftimeCreation);
    PackTime(st.st_atim.tv_sec, status.fdateLastAccess, status.ftimeLastAccess);
    PackTime(st.st_mtim.tv_sec, status.fdateLastWrite, status.ftimeLastWrite);
    if (!S_ISDIR(st.st_mode)) {
        status.cbFile = Clamp32(static_cast<std::uint64_t>(st.st_size));
        status.cbFileAlloc = Clamp32(static_cast<std::uint64_t>(st.st_blocks) * 512u);
    }
    status.attrFile = attributes;
    return status;
}

}  // namespace pxl::os2::files
