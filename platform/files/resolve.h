// The one path resolver of the platform layer: turns a path written with the platform's rules
// (OS/2 separators, case-insensitive names) into a host path. Every service that takes a path (files, copy, search, modules, path
// information) goes through it.
//
// Rules: "\" and "/" both separate components; "." and ".." work; a relative path is relative to
// the current directory; a drive letter ("C:") gives ERROR_PATH_NOT_FOUND; an empty path gives
// ERROR_FILE_NOT_FOUND (ERROR_INVALID_NAME for an empty component name where one is required);
// a path of CCHMAXPATH characters or more gives ERROR_FILENAME_EXCED_RANGE. Each existing
// component resolves to the entry of exactly that name when there is one, else to the first
// entry, in byte order of the names, that matches ignoring ASCII case.
#pragma once

#include <pxl/os2def.h>

#include <string>
#include <string_view>

namespace pxl::os2 {

enum class Resolve {
    kExisting,  // every component must exist
    kCreate,    // every component but the last must exist; the last is matched when it exists
                // and kept as written when it does not
};

struct ResolvedPath {
    std::string host;   // absolute host path, "/"-separated, no trailing "/" except for "/"
    bool exists = false;
};

// 0 with `out` filled, or ERROR_PATH_NOT_FOUND / ERROR_FILE_NOT_FOUND /
// ERROR_FILENAME_EXCED_RANGE / ERROR_INVALID_NAME.
APIRET ResolvePath(std::string_view path, Resolve mode, ResolvedPath &out);

// Compares two names ignoring ASCII case only (bytes outside a-z/A-Z compare exactly).
bool NamesEqualIgnoringCase(std::string_view a, std::string_view b);

}  // namespace pxl::os2
