// Owns a POSIX file descriptor (or a directory stream) and closes it once.
#pragma once

#include "common/oserror.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace pxl::os2::files {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports close's result (0, or -1 with errno set).
    int Close() { return close(std::exchange(fd_, -1)); }
    void Reset() {
        if (fd_ >= 0) close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

class UniqueDir {
public:
    explicit UniqueDir(DIR *dir) : dir_(dir) {}
    ~UniqueDir() {
        if (dir_) closedir(dir_);
    }
    UniqueDir(const UniqueDir &) = delete;
    UniqueDir &operator=(const UniqueDir &) = delete;
    DIR *get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }

    // Calls visit(name, entry) for every entry but "." and ".." (name views entry.d_name).
    // 0, or the code of a failed read; the entries before it were visited.
    template <typename Visit>
    APIRET ForEachEntry(Visit &&visit) {
        for (;;) {
            errno = 0;
            const dirent *entry = readdir(dir_);
            if (!entry) return errno != 0 ? ApiretFromErrno(errno, ERROR_PATH_NOT_FOUND) : NO_ERROR;
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") visit(name, *entry);
        }
    }

private:
    DIR *dir_;
};

}  // namespace pxl::os2::files
