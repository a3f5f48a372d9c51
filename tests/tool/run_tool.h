// Runs the pxl program as a child process, the way a user or a script does, and collects what
// it wrote to stdout and stderr.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pxltest {

struct ChildResult {
    int status = -1;  // exit status, 128 + signal when killed by one
    std::string out;
    std::string err;
};

struct ChildOptions {
    // "NAME=value" set in the child; "NAME" alone removes the variable. USER_INI, NO_COLOR and
    // TERM of the test's own environment never reach the child unless given here.
    std::vector<std::string> env;
    bool stdoutTerminal = false;  // stdout on a pseudo-terminal instead of a pipe
    bool stderrTerminal = false;  // stderr on a pseudo-terminal instead of a pipe
    uint64_t fileSizeLimit = 0;   // RLIMIT_FSIZE in bytes when not 0 (SIGXFSZ ignored)
    std::filesystem::path cwd;    // working directory when not empty
};

ChildResult Run(const std::vector<std::string> &argv, const ChildOptions &options = {});

// The pxl program of this build tree.
std::filesystem::path PxlExe();

}  // namespace pxltest
