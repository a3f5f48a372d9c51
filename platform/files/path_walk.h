// Internals of the path resolver shared by the file services: the text checks, the lexical
// split into components and the walk over the disk.
#pragma once

#include "files/resolve.h"

#include <pxl/os2def.h>

#include <string>
#include <string_view>

namespace pxl::os2::files {

constexpr bool IsSeparator(char c) { return c == '/' || c == '\\'; }

constexpr char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Only a-z change; every other byte stays as it is.
std::string UpperAscii(std::string_view text);

// The checks every path text passes before anything touches the disk: empty gives
// ERROR_FILE_NOT_FOUND, CCHMAXPATH characters or more ERROR_FILENAME_EXCED_RANGE, a drive
// letter ERROR_PATH_NOT_FOUND, an embedded NUL ERROR_INVALID_NAME.
APIRET CheckPathText(std::string_view path);

enum class Walk {
    kExisting,       // every component must exist
    kCreate,         // every component but the last must exist
    kAsFarAsExists,  // existing components in the case on disk, the rest as written
};

APIRET WalkPath(std::string_view path, Walk mode, ResolvedPath &out);

// Resolves one name inside an existing directory (a resolved host path) with the same rule:
// the exact name, else the first entry in byte order that matches ignoring ASCII case, else
// the name as written with `exists` false.
APIRET ResolveEntry(const std::string &dir, std::string_view name, ResolvedPath &out);

// A path split at its last separator: `dir` is "." when there is none and "/" when the only
// separator leads; `name` is what follows (empty when the path ends with a separator).
struct LastComponent {
    std::string_view dir;
    std::string_view name;
};
LastComponent SplitLast(std::string_view path);

// The name part of a resolved host path ("" for "/").
std::string_view BaseName(std::string_view host);

}  // namespace pxl::os2::files
