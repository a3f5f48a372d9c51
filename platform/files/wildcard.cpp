/*
 * Matches a whole name against a pattern in one loop, without recursion or allocation.
 */
#include "files/wildcard.h"

#include "files/path_walk.h"

namespace pxl::os2::files {

bool MatchesWildcard(std::string_view pattern, std::string_view name) {
    // Greedy with one back-track point, the last "*": linear in practice, never exponential.
    size_t p = 0, n = 0;
    size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || UpperAscii(pattern[p]) == UpperAscii(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            // The last star takes one more byte and the pattern restarts behind it: "*ab" on "aab"
            // fails at the second a, then matches from n = 1.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Only stars may be left over, so "a?" does not match "a".
    return p == pattern.size();
}

}  // namespace pxl::os2::files
