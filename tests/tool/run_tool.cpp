/*
 * Runs a command as a child process with its stdin on /dev/null, gathers stdout and stderr in two
 * separate strings and turns the way it ended into one status number. Run opens a Channel for each
 * output, prepares arguments and environment, then forks; the child rewires its descriptors and
 * calls execve. The parent closes its write ends, reads both channels until they end and waits for
 * the child after that, so a child with much output does not block on a full channel.
 */
#include "run_tool.h"

#include "testsupport.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace pxltest {

namespace {

// One output channel of the child: a pipe or a pseudo-terminal; `read` is the parent's end.
struct Channel {
    int read = -1;
    int write = -1;

    void Open(bool terminal) {
        if (terminal) {
            // The fixed window of 100 by 40 keeps output that depends on the terminal's size the
            // same from run to run.
            winsize ws{};
            ws.ws_col = 100;
            ws.ws_row = 40;
            if (openpty(&read, &write, nullptr, nullptr, &ws) != 0)
                throw std::runtime_error("openpty failed");
            // Raw: no "\n" -> "\r\n" translation, so the text reads as the program wrote it.
            termios t{};
            tcgetattr(write, &t);
            cfmakeraw(&t);
            tcsetattr(write, TCSANOW, &t);
        } else {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            read = fds[0];
            write = fds[1];
        }
        fcntl(read, F_SETFD, FD_CLOEXEC);
    }
    // Setting -1 makes the later call from the destructor a no-op, so a descriptor number that was
    // reused meanwhile is not closed.
    void CloseWrite() {
        if (write >= 0) close(write);
        write = -1;
    }
    ~Channel() {
        CloseWrite();
        if (read >= 0) close(read);
    }
};

std::vector<std::string> ChildEnvironment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    auto dropped = [&](std::string_view entry) {
        for (const char *name : {"USER_INI=", "NO_COLOR=", "TERM="})
            if (entry.starts_with(name)) return true;
        for (const auto &e : extra) {
            // The "=" makes the whole name match: an extra "PATH" drops "PATH=/bin" but keeps
            // "PATHEXT=x".
            const std::string name = e.substr(0, e.find('=')) + "=";
            if (entry.starts_with(name)) return true;
        }
        return false;
    };
    for (char **e = environ; *e; ++e)
        if (!dropped(*e)) env.emplace_back(*e);
    for (const auto &e : extra)
        if (e.find('=') != std::string::npos) env.push_back(e);
    return env;
}

}  // namespace

std::filesystem::path PxlExe() { return BinaryDir() / "bin" / "pxl"; }

ChildResult Run(const std::vector<std::string> &argv, const ChildOptions &options) {
    Channel out, err;
    out.Open(options.stdoutTerminal);
    err.Open(options.stderrTerminal);
    std::vector<std::string> envStore = ChildEnvironment(options.env);
    std::vector<char *> envp, args;
    // envp and args point into envStore and argStore, so both vectors must stay unchanged until
    // execve. Building them here keeps allocation out of the forked child.
    for (auto &e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore(argv);
    for (auto &a : argStore) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string cwd = options.cwd.string();

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (options.stdoutTerminal || options.stderrTerminal) setsid();
        // The copies made by dup2 lack FD_CLOEXEC, so they survive execve.
        dup2(out.write, STDOUT_FILENO);
        dup2(err.write, STDERR_FILENO);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        if (options.fileSizeLimit) {
            // An ignored signal stays ignored across execve, so a write beyond the limit fails
            // with an error instead of killing the program.
            signal(SIGXFSZ, SIG_IGN);
            rlimit lim{options.fileSizeLimit, options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end, its reads would not see the end of the channel.
    out.CloseWrite();
    err.CloseWrite();

    ChildResult result;
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of a pipe, or EIO from a terminal whose last writer has gone.
                fds[i].fd = -1;
                // poll skips an entry with a negative descriptor, so the other channel is read on
                // alone.
                --open;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    return result;
}

}  // namespace pxltest
