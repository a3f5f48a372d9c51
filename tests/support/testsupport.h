// Shared helpers of the tests: temporary folders, files, environment, the trees and corpora
// (child processes: child_process.h).
#pragma once

#include "child_process.h"  // RunChild and the other forms of a child process

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pxltest {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the object's life.
class ScopedEnv {
public:
    ScopedEnv(const char *name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

void WriteFile(const std::filesystem::path &path, std::string_view bytes);
std::string ReadFile(const std::filesystem::path &path);

// The build tree (PXL_BINARY_DIR, set by ctest) and the source tree (PXL_SOURCE_DIR).
std::filesystem::path BinaryDir();
std::filesystem::path SourceDir();
// ../shared/corpora beside the project, or nullopt when it is absent.
std::optional<std::filesystem::path> CorporaDir();
// `relative` under CorporaDir(), or an empty path when the corpora are absent.
std::filesystem::path CorpusDir(const std::filesystem::path &relative);

}  // namespace pxltest
