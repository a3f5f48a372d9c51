// Owns a POSIX file descriptor (or a directory stream) and closes it once.
#pragma once

#include <dirent.h>
#include <unistd.h>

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

private:
    DIR *dir_;
};

}  // namespace pxl::os2::files
