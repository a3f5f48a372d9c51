// Helpers of the stream tests: an owned stream handle, a working directory for one test, and
// reproducible test bytes.
#pragma once

#include <pxl/pxlutil.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace pxlutiltest {

// Closes the stream it holds when it dies.
class Gsi {
public:
    Gsi() = default;
    explicit Gsi(HGSI h) : h_(h) {}
    ~Gsi() {
        if (h_) GsiClose(h_);
    }
    Gsi(const Gsi &) = delete;
    Gsi &operator=(const Gsi &) = delete;
    HGSI *out() { return &h_; }
    HGSI get() const { return h_; }
    // Hands the handle over (for tests that close it themselves).
    HGSI release() {
        HGSI h = h_;
        h_ = 0;
        return h;
    }

private:
    HGSI h_ = 0;
};

// Makes `dir` the current directory for the object's life.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path &dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;

private:
    std::filesystem::path old_;
};

// `size` bytes that differ from one offset to the next, so a byte read from the wrong place
// shows.
inline std::string Pattern(size_t size, uint32_t seed = 1) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

inline std::string Read(HGSI h, ULONG n, APIRET *rc = nullptr) {
    std::string buf(n, '\0');
    ULONG got = 0;
    APIRET r = GsiRead(h, buf.data(), n, &got);
    if (rc) *rc = r;
    buf.resize(got);
    return buf;
}

inline std::string DeviceName(HGSI h) {
    char buf[CCHMAXPATH];
    if (GsiQueryDeviceName(h, buf) != 0) throw std::runtime_error("GsiQueryDeviceName failed");
    return buf;
}

}  // namespace pxlutiltest
