/*
 * Starts child processes, feeds and drains their standard streams, and reports how they ended.
 * RunProcess opens the stream ends, Spawn forks and execs, Collect moves the data and reaps the
 * child, and Decode fills in the result. RunInChild shares Collect but runs a function in a fork
 * without exec, and ChildProcess keeps a child running for an exchange of lines. Descriptors are
 * owned by Fd objects, and the parent has to drop its copies of the child's ends before it reads,
 * since a stream ends only when its last writer is gone.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace pxltest {

namespace {

// A file descriptor closed when the object dies.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    // The source is left at -1, so exactly one object closes the descriptor.
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            Close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    // Gives up ownership without closing, for a descriptor that a FILE has taken over.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Both ends close-on-exec: a child gets only what is placed on its 0, 1 and 2.
void Pipe(Fd *read, Fd *write) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    *read = Fd(fds[0]);
    *write = Fd(fds[1]);
}

// A pseudo-terminal, raw (no "\n" -> "\r\n" translation, so the text reads as the program
// wrote it): `read` the parent's end, `write` the child's.
void Terminal(Fd *read, Fd *write) {
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 40;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    *read = Fd(master);
    *write = Fd(slave);
    // openpty takes no close-on-exec flag, so it is set on both ends afterwards.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
}

Fd DevNull(int flags) {
    Fd fd(open("/dev/null", flags | O_CLOEXEC));
    if (fd.get() < 0) throw std::runtime_error("cannot open /dev/null");
    return fd;
}

std::vector<std::string> Environment(const std::vector<std::string> &changes) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string &change : changes) {
        // "A=1" replaces A and a bare "A" removes it. The "=" in the compared prefix keeps a
        // change to USER from also erasing USER_INI.
        const std::string name = change.substr(0, change.find('=')) + "=";
        std::erase_if(env, [&](const std::string &entry) { return entry.starts_with(name); });
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

// The child's ends of its standard streams: -1 leaves that stream as this process's.
struct ChildEnds {
    int in = -1, out = -1, err = -1;
};

// Forks and runs argv[0] with `ends` on 0, 1 and 2. An exec failure comes back through a
// close-on-exec pipe as the child's errno and is thrown here.
pid_t Spawn(const std::vector<std::string> &argv, const ChildOptions &options, ChildEnds ends) {
    if (argv.empty()) throw std::runtime_error("no program to run");
    // Everything that allocates is built before the fork, as the child may not allocate. The
    // pointer arrays point into these strings, which must stay unchanged until exec.
    std::vector<std::string> envStore = Environment(options.env);
    std::vector<char *> envp, args;
    for (auto &e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore(argv);
    for (auto &a : argStore) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string cwd = options.cwd.string();
    const bool newSession = options.stdoutTerminal || options.stderrTerminal;
    Fd failRead, failWrite;
    Pipe(&failRead, &failWrite);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (newSession) setsid();
        // dup2 leaves the copy without close-on-exec, so streams 0, 1 and 2 survive the exec while
        // the original descriptors close.
        if (ends.in >= 0) dup2(ends.in, STDIN_FILENO);
        if (ends.out >= 0) dup2(ends.out, STDOUT_FILENO);
        if (ends.err >= 0) dup2(ends.err, STDERR_FILENO);
        if (options.fileSizeLimit) {
            // With the signal ignored, a write past the limit fails with an error the program can
            // handle instead of killing it. An ignored signal stays ignored across exec.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit lim{options.fileSizeLimit, options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        int error = 0;
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) error = errno;
        else {
            // execve does not search PATH, and a relative argv[0] is resolved after the chdir
            // above.
            execve(args[0], args.data(), envp.data());
            error = errno;
        }
        ssize_t ignored = write(failWrite.get(), &error, sizeof error);
        (void)ignored;
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise be run or written twice.
        _exit(127);
    }
    // While this copy stays open, the read below could never see the end of the pipe. Zero bytes
    // mean that exec succeeded and closed the child's copy; a whole int is the errno of a failed
    // chdir or exec.
    failWrite.Close();
    int error = 0;
    ssize_t n;
    while ((n = read(failRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == ssize_t(sizeof error)) {
        // The failed child is reaped before the throw, so that it does not stay behind as a
        // zombie.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }
    return pid;
}

// A child killed by signal 9 gets signal 9 and status 137, as a shell would report it. CPU time is
// user plus system time: 1 s and 250000 us count as 1250 ms.
void Decode(int status, const rusage &usage, ChildResult *result) {
    auto ms = [](const timeval &tv) { return double(tv.tv_sec) * 1e3 + double(tv.tv_usec) / 1e3; };
    result->cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    if (WIFEXITED(status)) {
        result->status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result->signal = WTERMSIG(status);
        result->status = 128 + result->signal;
    }
}

using Clock = std::chrono::steady_clock;

// Milliseconds left before `deadline` for poll (-1: none).
int LeftMs(const std::optional<Clock::time_point> &deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() > 0 ? int(std::min<long long>(left.count(), 60000)) : 0;
}

// Feeds `input` to `in`, drains `out` and `err` into the result until both end, then reaps the
// child; past the deadline the child is killed and whatever it still holds open is let go.
void Collect(pid_t pid, Fd in, std::string_view input, Fd out, Fd err, unsigned timeoutSeconds,
             ChildResult *result) {
    std::optional<Clock::time_point> deadline;
    if (timeoutSeconds) deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    // A blocking write of a large input could stall here while the child stalls on its own full
    // output pipe, and neither would move again.
    if (in.get() >= 0) fcntl(in.get(), F_SETFL, fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    // With nothing to send, closing at once lets the child see the end of its input.
    if (in.get() >= 0 && input.empty()) in.Close();
    Fd *reads[2] = {&out, &err};
    std::string *sinks[2] = {&result->out, &result->err};
    // Only sends the signal and notes the timeout; the reaping is left to the loop at the end.
    auto killNow = [&] {
        kill(pid, SIGKILL);
        result->timedOut = true;
    };
    while (!result->timedOut && (out.get() >= 0 || err.get() >= 0 || in.get() >= 0)) {
        // A closed stream has descriptor -1, which poll skips, so the three slots keep their
        // places throughout.
        pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
        const int ready = poll(fds, 3, LeftMs(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            killNow();
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with data still unread, so it leads to a read as well, and the
            // stream is closed only when that read finds the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) sinks[i]->append(buf, static_cast<size_t>(n));
            // End of a pipe, or EIO from a terminal whose last writer has gone.
            else if (n == 0 || errno != EINTR) reads[i]->Close();
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
            // A pipe may take only part of the input: if 65536 of 100000 bytes go in, the next
            // round continues with the remaining 34464.
            if (n > 0) written += static_cast<size_t>(n);
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) in.Close();
        }
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        // A child can close its streams and go on running, so a deadline still counts here and the
        // wait must not block. Without a deadline, or after the kill, it may block.
        const pid_t got = wait4(pid, &status, deadline && !result->timedOut ? WNOHANG : 0, &usage);
        if (got == pid) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The child is still running. Past the deadline it is killed and the next wait4 blocks
        // until it is reaped; before that, poll without descriptors serves as a sleep of at most
        // 10 ms.
        if (LeftMs(deadline) == 0) killNow();
        else poll(nullptr, 0, std::min(LeftMs(deadline), 10));
    }
    Decode(status, usage, result);
}

}  // namespace

ChildResult RunProcess(const std::vector<std::string> &argv, const ChildOptions &options) {
    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    // An input that is set but empty still gets a pipe, closed at once by Collect; an unset one
    // reads from /dev/null.
    if (options.input) Pipe(&inRead, &inWrite);
    else inRead = DevNull(O_RDONLY);
    // Discarding wins over terminal and capture. A stream with none of the three keeps -1 and so
    // remains this process's own.
    if (options.discardOutput) {
        outWrite = DevNull(O_WRONLY);
        errWrite = DevNull(O_WRONLY);
    } else {
        if (options.stdoutTerminal) Terminal(&outRead, &outWrite);
        else if (options.captureStdout) Pipe(&outRead, &outWrite);
        if (options.stderrTerminal) Terminal(&errRead, &errWrite);
        else if (options.captureStderr) Pipe(&errRead, &errWrite);
    }
    const pid_t pid = Spawn(argv, options, {inRead.get(), outWrite.get(), errWrite.get()});
    // The child has its own copies by now. If these stayed open, Collect would wait for an end of
    // output that could not come.
    inRead.Close();
    outWrite.Close();
    errWrite.Close();
    ChildResult result;
    Collect(pid, std::move(inWrite), options.input ? std::string_view(*options.input) : std::string_view(),
            std::move(outRead), std::move(errRead), options.timeoutSeconds, &result);
    return result;
}

int RunChild(const std::vector<std::string> &argv, const std::vector<std::string> &env,
             std::string *out) {
    ChildOptions options;
    options.env = env;
    options.captureStdout = out != nullptr;
    options.captureStderr = false;
    ChildResult r = RunProcess(argv, options);
    // The text is appended, so what `out` held before the call is kept.
    if (out) out->append(r.out);
    return r.status;
}

// Runs `body` in a forked copy of this process and returns its string as the result's `out`, so a
// crash or a changed global stays in the child. Status is 0 after a normal return and 1 if an
// exception escaped.
ChildResult RunInChild(const std::function<std::string()> &body, unsigned timeoutSeconds) {
    Fd read, write;
    Pipe(&read, &write);
    std::fflush(nullptr);  // nothing buffered here is written twice
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        read.Close();
        int code = 0;
        std::string answer;
        try {
            answer = body();
        } catch (...) {
            answer = "an exception escaped";
            code = 1;
        }
        for (size_t at = 0; at < answer.size();) {
            const ssize_t n = ::write(write.get(), answer.data() + at, answer.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) _exit(1);
            at += static_cast<size_t>(n);
        }
        // The child must leave here: returning would carry on the caller's code in a second
        // process.
        _exit(code);
    }
    write.Close();
    ChildResult result;
    // The empty Fd objects stand for input and error output, which Collect passes over.
    Collect(pid, Fd(), {}, std::move(read), Fd(), timeoutSeconds, &result);
    return result;
}

// With `talk`, the child's input and output are pipes held as to_ and from_, and discardOutput
// then silences only its error output. The child's ends close with the local Fd objects on return.
ChildProcess::ChildProcess(const std::vector<std::string> &argv, const ChildOptions &options, bool talk) {
    Fd inRead, inWrite, outRead, outWrite, errWrite;
    if (talk) {
        Pipe(&inRead, &inWrite);
        Pipe(&outRead, &outWrite);
    } else {
        inRead = DevNull(O_RDONLY);
    }
    if (options.discardOutput) {
        if (!talk) outWrite = DevNull(O_WRONLY);
        errWrite = DevNull(O_WRONLY);
    }
    pid_ = Spawn(argv, options, {inRead.get(), outWrite.get(), errWrite.get()});
    if (talk) {
        to_ = fdopen(inWrite.get(), "w");
        // Once fdopen succeeds the FILE owns the descriptor, and fclose will close it. If it
        // fails, the Fd keeps it and closes it on return.
        if (to_) inWrite.release();
        from_ = fdopen(outRead.get(), "r");
        if (from_) outRead.release();
    }
}

ChildProcess::~ChildProcess() {
    // A child that was not waited for is signalled and reaped here, so none is left as a zombie.
    if (pid_ > 0) {
        Kill();
        Wait();
    }
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
}

void ChildProcess::Kill(int signal) {
    // After Wait, pid_ is -1, and kill with -1 would signal every process this user may signal.
    if (pid_ > 0) kill(pid_, signal);
}

// Closes the child's input first, so that a child reading to the end of it can finish. from_ stays
// open, and output left in the pipe can still be read by ReadLine afterwards. Output too large for
// the pipe has to be read before this call, or the child cannot exit. A second call returns a
// default result.
ChildResult ChildProcess::Wait() {
    ChildResult result;
    if (to_) {
        std::fclose(to_);
        to_ = nullptr;
    }
    if (pid_ <= 0) return result;
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            pid_ = -1;
            return result;
        }
    }
    pid_ = -1;
    Decode(status, usage, &result);
    return result;
}

bool ChildProcess::WriteLine(std::string_view line) {
    if (!to_) return false;
    const std::string text = std::string(line) + "\n";
    // Without the flush the line could sit in the buffer while both sides wait for each other.
    return std::fputs(text.c_str(), to_) >= 0 && std::fflush(to_) == 0;
}

// Blocks until a line or the end of output arrives. The output "a\n\nb" gives "a", "", "b" and
// then nullopt, so an empty line differs from the end, and a last line without a newline is still
// returned.
std::optional<std::string> ChildProcess::ReadLine() {
    if (!from_) return std::nullopt;
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF;) {
        if (c == '\n') return line;
        line.push_back(static_cast<char>(c));
    }
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace pxltest
