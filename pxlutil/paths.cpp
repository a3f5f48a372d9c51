// AssertFile and GetFileName: path checks over the platform's path information.
#include <pxl/os2dos.h>
#include <pxl/pxlutil.h>
#include <pxlguard.h>

#include <cstring>
#include <string>
#include <string_view>

namespace pxl::util {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// What DosQueryPathInfo FIL_STANDARD says about `path`; false when it does not exist.
bool QueryAttributes(const std::string &path, ULONG &attributes) {
    FILESTATUS3 status{};
    if (DosQueryPathInfo(path.c_str(), FIL_STANDARD, &status, sizeof status) != NO_ERROR)
        return false;
    attributes = status.attrFile;
    return true;
}

ULONG AssertPath(PCSZ pszPath, PSZ pszBuf, ULONG cbBuf, ULONG flag) {
    if (pszPath == nullptr) return 0;
    // The platform's length rule holds for the path as given, before separators are dropped.
    const size_t length = strnlen(pszPath, CCHMAXPATH);
    if (length >= CCHMAXPATH) return 0;
    std::string path(pszPath, length);

    if (flag != 0) {
        // A trailing separator names a directory, never a file.
        if (path.empty() || IsSeparator(path.back())) return 0;
        ULONG attributes = 0;
        return QueryAttributes(path, attributes) && !(attributes & FILE_DIRECTORY) ? 1 : 0;
    }

    // "dir/" and "dir\\" name the directory "dir"; a path of separators only is the root.
    while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
    ULONG attributes = 0;
    if (!QueryAttributes(path, attributes) || !(attributes & FILE_DIRECTORY)) return 0;
    if (pszBuf == nullptr) return 1;
    if (cbBuf == 0) return 0;
    // Resolved into a buffer of our own, so a name that does not fit leaves "" behind,
    // never a cut path a caller could append to.
    std::string full(CCHMAXPATH * 4, '\0');
    if (DosQueryPathInfo(path.c_str(), FIL_QUERYFULLNAME, full.data(),
                         static_cast<ULONG>(full.size())) != NO_ERROR) {
        pszBuf[0] = '\0';
        return 0;
    }
    const size_t fullLength = strnlen(full.data(), full.size());
    if (fullLength >= cbBuf) {
        pszBuf[0] = '\0';
        return 0;
    }
    std::memcpy(pszBuf, full.data(), fullLength + 1);
    return 1;
}

}  // namespace
}  // namespace pxl::util

extern "C" {

PXLAPI ULONG AssertFile(PCSZ pszPath, PSZ pszBuf, ULONG cbBuf, ULONG flag) {
    return pxl::guard::GuardedValue<ULONG>(
        0, [&] { return pxl::util::AssertPath(pszPath, pszBuf, cbBuf, flag); });
}

PXLAPI PSZ GetFileName(PCSZ pszPath, ULONG, ULONG) {
    if (pszPath == nullptr) return nullptr;
    PCSZ name = pszPath;
    for (PCSZ p = pszPath; *p; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
    }
    // The pointer is into the caller's string, writable exactly when that string is.
    return const_cast<PSZ>(name);
}

}  // extern "C"
