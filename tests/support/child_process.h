// Child processes of the tests and benchmarks: a program run with arguments, environment,
// working directory, input and a watchdog, its output collected; a program left running to be
// talked to, signalled and reaped; a function run in a forked copy of this process.
// No GoogleTest here: the benchmarks link it too.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pxltest {

struct ChildOptions {
    // Applied in order over this process's environment: "NAME=value" sets NAME, "NAME" alone
    // removes it.
    std::vector<std::string> env;
    std::filesystem::path cwd;         // working directory when not empty
    std::optional<std::string> input;  // the child's stdin (then end of file); /dev/null when none
    bool stdoutTerminal = false;       // stdout on a pseudo-terminal (100x40, raw) instead of a pipe
    bool stderrTerminal = false;       // stderr on a pseudo-terminal instead of a pipe
    bool captureStdout = true;         // false: the child writes to this process's stdout
    bool captureStderr = true;         // false: the child writes to this process's stderr
    bool discardOutput = false;        // stdout and stderr on /dev/null, nothing captured
    uint64_t fileSizeLimit = 0;        // RLIMIT_FSIZE in bytes when not 0 (SIGXFSZ ignored)
    unsigned timeoutSeconds = 0;       // SIGKILL when still running after this long; 0: no limit
};

struct ChildResult {
    int status = -1;        // exit status, 128 + signal when killed by one
    int signal = 0;         // the signal that ended the child, 0 when it exited
    bool timedOut = false;  // killed by the watchdog (timeoutSeconds)
    std::string out;        // what it wrote to stdout (RunInChild: the function's answer)
    std::string err;        // what it wrote to stderr
    double cpuMs = 0;       // the child's user + system CPU time, milliseconds
};

// Runs argv[0] (a path, not searched in PATH) and waits for it. Throws std::runtime_error when
// the program cannot be started at all.
ChildResult RunProcess(const std::vector<std::string> &argv, const ChildOptions &options = {});

// RunProcess with extra environment, stdout into `out` when given (else this process's) and
// stderr left as this process's: the exit status, 128 + signal when killed by one.
int RunChild(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
             std::string *out = nullptr);

// Runs `body` in a forked copy of this process; its returned text arrives in `out`. The child
// ends with _exit (status 0; 1 when body threw), so nothing of this process's exit runs twice.
// Only for single-threaded callers or bodies that take no lock another thread may hold.
ChildResult RunInChild(const std::function<std::string()> &body, unsigned timeoutSeconds = 0);

// A started program that is killed (SIGKILL) and reaped when the object dies, unless waited
// for. With `talk`, its stdin and stdout are pipes to this object (one line at a time);
// otherwise stdin is /dev/null and stdout is this process's. stderr is this process's. With
// discardOutput, what is not a pipe to this object goes to /dev/null. Of the options, env, cwd,
// fileSizeLimit and discardOutput apply; the others are RunProcess's.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string> &argv, const ChildOptions &options, bool talk = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    void Kill(int signal = SIGKILL);
    // Closes the child's stdin (when talking) and reaps it: status, signal and CPU time.
    ChildResult Wait();
    // One line to the child's stdin (the newline added), flushed; false when it cannot be sent.
    bool WriteLine(std::string_view line);
    // One line of the child's stdout without its newline; nullopt at end of file.
    std::optional<std::string> ReadLine();

private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr;
    FILE *from_ = nullptr;
};

}  // namespace pxltest
