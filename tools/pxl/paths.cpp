// Places the tool works with: its own executable, the handler directory, the profile, keys.
#include "tool.h"
#include "view_module.h"

#include <pxl/os2dos.h>
#include <pxl/os2prf.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#ifndef PXL_INSTALL_HANDLER_RELDIR
// Works out file locations for the rest of the tool: places relative to the running executable,
// the user profile as the platform layer reports it, and the profile keys that name a given file.
// A lookup that fails yields an empty path, an empty list or nullopt, which callers must check.
// Key matching compares full names first and then the files themselves.
#define PXL_INSTALL_HANDLER_RELDIR "../lib/pxl/handlers"
#endif
#ifndef PXL_INSTALL_VIEW_RELDIR
#define PXL_INSTALL_VIEW_RELDIR PXL_VIEW_MODULE_BUILD_RELDIR
#endif

namespace fs = std::filesystem;

namespace pxl::tool {

fs::path ExecutablePath() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

// Order is preference: SetupRegister takes the first candidate that is a directory.
std::vector<fs::path> HandlerDirCandidates() {
    std::vector<fs::path> out;
    const fs::path bin = ExecutablePath().parent_path();
    if (bin.empty()) return out;
    for (const char *rel : {"../lib/pxl/handlers", PXL_INSTALL_HANDLER_RELDIR}) {
        // Purely textual, so the directory need not exist: /usr/bin gives /usr/lib/pxl/handlers.
        // An absolute RELDIR would replace bin altogether.
        const fs::path dir = (bin / rel).lexically_normal();
        if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
    }
    return out;
}

std::vector<fs::path> ViewModuleCandidates() {
    std::vector<fs::path> out;
    const fs::path bin = ExecutablePath().parent_path();
    if (bin.empty()) return out;
    for (const char *rel : {PXL_VIEW_MODULE_BUILD_RELDIR, PXL_INSTALL_VIEW_RELDIR}) {
        const fs::path file = (bin / rel / PXL_VIEW_MODULE_NAME).lexically_normal();
        // Without an override both entries are the same file, which is then listed once.
        if (std::find(out.begin(), out.end(), file) == out.end()) out.push_back(file);
    }
    return out;
}

std::optional<fs::path> ProfilePath() {
    // The platform layer knows where the profile lives; ask it (two calls: sizes, then names).
    PRFPROFILE prof{};
    if (!PrfQueryProfile(0, &prof) || prof.cchUserName == 0) return std::nullopt;
    std::string user(prof.cchUserName, '\0');
    // At least one byte, so the second call has a buffer even when the first reported no system
    // name.
    std::string sys(prof.cchSysName ? prof.cchSysName : 1, '\0');
    prof.pszUserName = user.data();
    prof.pszSysName = sys.data();
    prof.cchSysName = static_cast<ULONG>(sys.size());
    if (!PrfQueryProfile(0, &prof)) return std::nullopt;
    // Cuts at the first NUL; otherwise the terminator and any unused bytes would become part of
    // the path.
    user.resize(std::strlen(user.c_str()));
    return fs::path(user);
}

// Either slash separates: "lib/a.so" gives "lib", "a.so" gives "." and "/a.so" gives "/".
std::string DirectoryOf(const std::string &path) {
    const size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";
    return path.substr(0, cut);
}

std::optional<std::string> FullName(const std::string &path) {
    CHAR buf[CCHMAXPATH] = {};
    if (DosQueryPathInfo(path.c_str(), FIL_QUERYFULLNAME, buf, sizeof buf) != NO_ERROR)
        return std::nullopt;
    return std::string(buf);
}

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return upper(x) == upper(y); });
}

}  // namespace

// An empty key counts as relative, and testing that first keeps key[0] from being read.
bool IsRelativeKey(std::string_view key) { return key.empty() || (key[0] != '/' && key[0] != '\\'); }

// Absolute keys come before relative ones, each group in profile order; RunRemove tries them in
// that order.
std::vector<std::string> KeysNaming(const std::string &path) {
    std::vector<std::string> absolute, relative;
    const auto full = FullName(path);
    if (!full) return absolute;
    struct stat file {};
    const bool exists = ::stat(full->c_str(), &file) == 0;
    for (const std::string &key : ProfileKeys(kLibrariesApp)) {
        const auto keyFull = FullName(key);
        if (!keyFull || !SameIgnoringCase(*keyFull, *full)) continue;
        struct stat named {};
        const bool keyExists = ::stat(keyFull->c_str(), &named) == 0;
        // When the file is gone, only keys whose file is gone too can match, by name alone; this
        // lets a deleted library's key still be found.
        if (keyExists != exists) continue;
        // Names equal but for case may be two files, as a.so and A.so; device and inode tell them
        // apart.
        if (exists && (named.st_dev != file.st_dev || named.st_ino != file.st_ino)) continue;
        (IsRelativeKey(key) ? relative : absolute).push_back(key);
    }
    absolute.insert(absolute.end(), relative.begin(), relative.end());
    return absolute;
}

// StampOfKey builds on this, so a key that AssertFile rejects gets no stamp.
std::optional<fs::path> FileOfKey(const std::string &key) {
    if (!AssertFile(key.c_str(), nullptr, 0, 1)) return std::nullopt;
    CHAR buf[CCHMAXPATH] = {};
    if (DosQueryPathInfo(key.c_str(), FIL_QUERYFULLNAME, buf, sizeof buf) != NO_ERROR)
        return std::nullopt;
    return fs::path(buf);
}

}  // namespace pxl::tool
