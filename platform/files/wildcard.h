// Wildcard patterns of the directory search.
#pragma once

#include <string_view>

namespace pxl::os2::files {

// "*" stands for any run of bytes (none included), "?" for exactly one byte; every other byte
// matches itself ignoring ASCII case.
bool MatchesWildcard(std::string_view pattern, std::string_view name);

}  // namespace pxl::os2::files
