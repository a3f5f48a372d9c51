// A temporary folder to build small trees in, and the helpers the file tests share.
#pragma once

#include <pxl/os2dos.h>

#include "testsupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid < 0) return "no child";
    if (pid == 0) {
        close(out[0]);
        alarm(limitSeconds);  // SIGALRM ends the child
        const std::string answer = body();
        ssize_t ignored = write(out[1], answer.data(), answer.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        answer.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "killed by the watchdog";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + answer;
    return answer;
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
