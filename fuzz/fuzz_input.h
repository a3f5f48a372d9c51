// What the fuzz programs share: the reader that turns an input into choices, and the folder
// each fuzzing process keeps its files in.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

namespace pxlfuzz {

// Reads the input front to back, little-endian; past its end every read gives zeros, so every
// input, however short, is a complete list of choices.
class InputReader {
public:
    explicit InputReader(std::span<const uint8_t> in) : in_(in) {}
    bool done() const { return pos_ >= in_.size(); }
    uint8_t Byte() { return pos_ < in_.size() ? in_[pos_++] : 0; }
    uint16_t U16() {
        const uint16_t lo = Byte();
        return static_cast<uint16_t>(lo | Byte() << 8);
    }
    uint32_t U24() {
        const uint32_t lo = U16();
        return lo | uint32_t{Byte()} << 16;
    }
    uint32_t U32() {
        const uint32_t lo = U16();
        return lo | uint32_t{U16()} << 16;
    }
    // The next n bytes, as far as the input goes.
    std::span<const uint8_t> Bytes(size_t n) {
        const size_t at = std::min(pos_, in_.size());
        n = std::min(n, in_.size() - at);
        pos_ = at + n;
        return in_.subspan(at, n);
    }

private:
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
};

// Makes this process's work folder, "<prefix>.XXXXXX" in /dev/shm when it is writable (profiles
// and sparse files cost nothing there), else in $TMPDIR or /tmp, and removes it at exit. A folder
// that cannot be made ends the process: no input could be tried.
inline const std::string &MakeWorkFolder(const char *prefix) {
    static std::string folder;
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    folder = templ;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
    return folder;
}

}  // namespace pxlfuzz
