#include "files/resolve.h"

#include "common/oserror.h"
#include "files/dir_cache.h"
#include "files/path_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace pxl::os2 {

bool NamesEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (files::UpperAscii(a[i]) != files::UpperAscii(b[i])) return false;
    }
    return true;
}

APIRET ResolvePath(std::string_view path, Resolve mode, ResolvedPath &out) {
    try {
        return files::WalkPath(path, mode == Resolve::kCreate ? files::Walk::kCreate
                                                              : files::Walk::kExisting,
                               out);
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace pxl::os2

namespace pxl::os2::files {
namespace {

// The current directory as the host reports it: absolute, without "." or "..".
APIRET CurrentDirectory(std::string &cwd) {
    std::vector<char> buffer(256);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) {
            cwd = buffer.data();
            return NO_ERROR;
        }
        if (errno != ERANGE) return ApiretFromErrno(errno, ERROR_PATH_NOT_FOUND);
        buffer.resize(buffer.size() * 2);
    }
}

// Splits `path` into the components of an absolute path with "." and ".." applied by text;
// ".." at the root stays at the root. Empty components (doubled or trailing separators) vanish.
APIRET LexicalComponents(std::string_view path, std::vector<std::string> &components) {
    components.clear();
    if (!IsSeparator(path.front())) {
        std::string cwd;
        if (APIRET rc = CurrentDirectory(cwd)) return rc;
        size_t start = 0;
        while (start < cwd.size()) {
            size_t end = cwd.find('/', start);
            if (end == std::string::npos) end = cwd.size();
            if (end > start) components.emplace_back(cwd.substr(start, end - start));
            start = end + 1;
        }
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        std::string_view name = path.substr(start, end - start);
        if (name == "..") {
            if (!components.empty()) components.pop_back();
        } else if (!name.empty() && name != ".") {
            components.emplace_back(name);
        }
        start = end + 1;
    }
    return NO_ERROR;
}

std::string Join(const std::vector<std::string> &components, size_t count) {
    if (count == 0) return "/";
    std::string host;
    for (size_t i = 0; i < count; ++i) {
        host += '/';
        host += components[i];
    }
    return host;
}

// Looks for an entry of `dir` whose name equals `name` ignoring ASCII case, other than the
// exact name (already tried). Of several, the first in byte order of the names that exists
// (a dangling link does not) wins. nullopt when there is none; an unreadable directory gives
// its host error in `rc`. The names come from the process's cache of listings, which answers
// as a fresh scan would; the entries themselves are stat'ed on every call.
std::optional<std::string> FindIgnoringCase(const std::string &dir, std::string_view name,
                                            struct stat &st, APIRET &rc) {
    std::vector<std::string> matches;
    rc = ProcessDirCache().CaseVariants(dir, name, matches);
    if (rc) return std::nullopt;
    const std::string prefix = dir == "/" ? std::string() : dir;
    for (auto &match : matches) {
        if (stat((prefix + "/" + match).c_str(), &st) == 0) return std::move(match);
    }
    return std::nullopt;
}

}  // namespace

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char &c : upper) c = UpperAscii(c);
    return upper;
}

APIRET CheckPathText(std::string_view path) {
    if (path.empty()) return ERROR_FILE_NOT_FOUND;
    if (path.size() >= CCHMAXPATH) return ERROR_FILENAME_EXCED_RANGE;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (path.find('\0') != std::string_view::npos) return ERROR_INVALID_NAME;
    return NO_ERROR;
}

APIRET WalkPath(std::string_view path, Walk mode, ResolvedPath &out) {
    if (APIRET rc = CheckPathText(path)) return rc;
    std::vector<std::string> components;
    if (APIRET rc = LexicalComponents(path, components)) return rc;

    // The common case costs one stat: every component exists exactly as written.
    struct stat st;
    std::string exact = Join(components, components.size());
    if (stat(exact.c_str(), &st) == 0) {
        out.host = std::move(exact);
        out.exists = true;
        return NO_ERROR;
    }

    std::string host;  // the resolved prefix; "" stands for the root
    for (size_t i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        const APIRET missing = last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        const std::string &name = components[i];
        std::string candidate = host + "/" + name;
        if (stat(candidate.c_str(), &st) != 0) {
            if (errno != ENOENT) return ApiretFromErrno(errno, missing);
            APIRET rc;
            auto found = FindIgnoringCase(host.empty() ? "/" : host, name, st, rc);
            if (rc) return rc;
            if (!found) {
                if (mode == Walk::kAsFarAsExists) {
                    for (size_t k = i; k < components.size(); ++k) host += "/" + components[k];
                    out.host = std::move(host);
                    out.exists = false;
                    return NO_ERROR;
                }
                if (mode == Walk::kCreate && last) {
                    out.host = std::move(candidate);
                    out.exists = false;
                    return NO_ERROR;
                }
                return missing;
            }
            candidate = host + "/" + *found;
        }
        if (!last && !S_ISDIR(st.st_mode)) {
            if (mode != Walk::kAsFarAsExists) return ERROR_PATH_NOT_FOUND;
            for (size_t k = i + 1; k < components.size(); ++k) candidate += "/" + components[k];
            out.host = std::move(candidate);
            out.exists = false;
            return NO_ERROR;
        }
        host = std::move(candidate);
    }
    out.host = host.empty() ? "/" : std::move(host);
    out.exists = true;
    return NO_ERROR;
}

APIRET ResolveEntry(const std::string &dir, std::string_view name, ResolvedPath &out) {
    const std::string prefix = dir == "/" ? std::string() : dir;
    std::string candidate = prefix + "/" + std::string(name);
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0) {
        if (errno != ENOENT) return ApiretFromErrno(errno);
        APIRET rc;
        auto found = FindIgnoringCase(dir, name, st, rc);
        if (rc) return rc;
        if (!found) {
            out.host = std::move(candidate);
            out.exists = false;
            return NO_ERROR;
        }
        candidate = prefix + "/" + *found;
    }
    out.host = std::move(candidate);
    out.exists = true;
    return NO_ERROR;
}

LastComponent SplitLast(std::string_view path) {
    size_t sep = path.size();
    while (sep > 0 && !IsSeparator(path[sep - 1])) --sep;
    if (sep == 0) return {".", path};
    std::string_view dir = path.substr(0, sep - 1);
    if (dir.empty()) dir = path.substr(0, 1);  // the root, with the separator as written
    return {dir, path.substr(sep)};
}

std::string_view BaseName(std::string_view host) {
    const size_t slash = host.rfind('/');
    return slash == std::string_view::npos ? host : host.substr(slash + 1);
}

}  // namespace pxl::os2::files
