// Opening files that must be regular files: a directory, FIFO, device or socket is refused by
// its type before anything is read from it, and no open waits on a FIFO or a device.
#pragma once

#include "files/unique_fd.h"

#include <pxl/os2dos.h>

#include <sys/types.h>

#include <string>

namespace pxl::os2::files {

// 0 for a regular file; ERROR_DIRECTORY for a directory; ERROR_OPEN_FAILED for anything else
// (FIFO, character or block device, socket).
APIRET RegularFileCode(mode_t mode);

// The type check of RegularFileCode on what `host` names now (links followed), without opening
// it; a missing entry gives its host error.
APIRET CheckRegularFile(const std::string &host);

// Opens the existing regular file `host` with `flags` (access and O_TRUNC; O_CLOEXEC is added).
// The type is checked before the open and again on the descriptor, and the open itself cannot
// block (O_NONBLOCK, cleared again on success), so an entry replaced by a FIFO meanwhile is
// refused instead of waited on. An O_TRUNC open truncates only after the first check.
APIRET OpenRegularFile(const std::string &host, int flags, UniqueFd &out);

}  // namespace pxl::os2::files
