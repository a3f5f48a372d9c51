// A temporary folder to build small trees in, and the helpers the file tests share.
#pragma once

#include <pxl/os2dos.h>

#include "testsupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

namespace pxlfiles {

namespace fs = std::filesystem;

// Changes the current directory for the object's life.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path &dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() {
        std::error_code ec;
        fs::current_path(old_, ec);
    }
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;

private:
    fs::path old_;
};

// Runs `body` in a child process that is killed after `limitSeconds`, so that a call that
// blocks (an open of a FIFO) fails the test instead of hanging the suite. The child's answer:
// "" when body found nothing wrong, else its description; "killed by the watchdog" when it
// did not end in time.
inline std::string InWatchedChild(const std::function<std::string()> &body,
                                  unsigned limitSeconds = 60) {
    const pxltest::ChildResult r = pxltest::RunInChild(body, limitSeconds);
    if (r.timedOut) return "killed by the watchdog";
    if (r.status != 0) return "the child failed: " + r.out;
    return r.out;
}

class FilesTest : public ::testing::Test {
protected:
    // The folder as the host names it (no link on the way), which is how resolved paths read.
    std::string Root() const { return fs::canonical(tmp_.path()).string(); }
    std::string At(const std::string &relative) const { return Root() + "/" + relative; }

    void File(const std::string &relative, const std::string &bytes = "x") const {
        fs::create_directories(fs::path(At(relative)).parent_path());
        pxltest::WriteFile(At(relative), bytes);
    }
    void Dir(const std::string &relative) const { fs::create_directories(At(relative)); }
    std::string Read(const std::string &relative) const { return pxltest::ReadFile(At(relative)); }
    mode_t Mode(const std::string &relative) const {
        struct stat st {};
        EXPECT_EQ(stat(At(relative).c_str(), &st), 0) << relative;
        return st.st_mode & 07777;
    }

    // The names in a folder, sorted.
    std::vector<std::string> List(const std::string &relative = "") const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(relative.empty() ? Root() : At(relative))) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    pxltest::TempDir tmp_;
};

}  // namespace pxlfiles
