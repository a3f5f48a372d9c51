/*
 * Gives tests temporary folders, scoped environment variables, whole-file reading and writing, and
 * the locations of the build, source and corpus folders. The folder and variable helpers undo
 * their work in their destructors, so nested ScopedEnv objects for one name must end in reverse
 * order. Folder lookups read the environment on each call.
 */
#include "testsupport.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pxltest {

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/pxltest.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore write permission first, so read-only fixtures do not survive the test.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // This runs before the iterator advances, so a folder is opened up before the walk
        // descends into it.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv gave. An unset variable leaves
    // old_ empty, which the destructor tells apart from a variable set to "".
    if (const char *old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

void WriteFile(const std::filesystem::path &path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, not an exception.
std::string ReadFile(const std::filesystem::path &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

static std::filesystem::path FromEnv(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return std::filesystem::path(v && *v ? v : fallback);
}

std::filesystem::path BinaryDir() { return FromEnv("PXL_BINARY_DIR", PXL_DEFAULT_BINARY_DIR); }
std::filesystem::path SourceDir() { return FromEnv("PXL_SOURCE_DIR", PXL_DEFAULT_SOURCE_DIR); }

std::optional<std::filesystem::path> CorporaDir() {
    auto dir = SourceDir() / ".." / "shared" / "corpora";
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return std::filesystem::canonical(dir, ec);
    return std::nullopt;
}

std::filesystem::path CorpusDir(const std::filesystem::path &relative) {
    const auto corpora = CorporaDir();
    // The empty path means the corpora are absent; SortedFiles turns it into an empty list.
    return corpora ? *corpora / relative : std::filesystem::path();
}

}  // namespace pxltest
