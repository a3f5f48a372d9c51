// pxl check LIB [SAMPLE...]: runs a handler library through the handler contract. Each check
// runs in a child process of its own that loads the library afresh, so that a crash or a hang
// is reported as that check's failure and the next check still runs; the parent watches each
// child's stdout and stderr (a handler writes nothing there) and kills a child that outlives
// --timeout; --keep-child-output keeps all of both in files, such as a sanitizer's report that
// ends a child. Exit status 1 when any check fails.
#include "check.h"
#include "tool.h"

#include <pxl/pxlutil.h>

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

namespace fs = std::filesystem;

namespace pxl::tool {
namespace check {

// Sends one record to the parent: the kind letter, a tab, the text and a newline. Step("x") goes
// out as S, tab, x, so Spawn finds the text from index 2 on.
void Report::Line(char kind, std::string_view text) {
    std::string line(1, kind);
    line += '\t';
    // The newline ends a record, so one inside the text would split it in two; it becomes a space.
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    // write may take only part of the line, so the loop goes on from where it stopped. On an error
    // the rest is dropped without a word, since the child has no other channel to report on.
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}
void Report::Step(std::string_view what) { Line('S', what); }
// The parent judges the check by these records, not by the child's exit status; failed_ only lets
// the check itself ask whether it has failed so far.
void Report::Fail(std::string_view why) {
    failed_ = true;
    Line('F', why);
}
// The text must not be empty when a check calls this: an empty note is the end mark that RunChild
// sends.
void Report::Note(std::string_view what) { Line('N', what); }
// The letter is K because S already stands for a step.
void Report::Skip(std::string_view why) { Line('K', why); }

}  // namespace check

namespace {

using namespace check;

// Each sample is held whole in memory, and every child inherits it through fork.
constexpr size_t kMaxSampleBytes = size_t{256} << 20;
constexpr size_t kMaxCapturedBytes = 4096;  // of a child's stdout/stderr, kept for the report

// The result of one child. out and err stop growing at kMaxCapturedBytes while outBytes and
// errBytes count everything, so the counts may be larger than the strings. RunCheck may still add
// reasons to the "quiet" check and change its status.
struct Outcome {
    std::string status;  // "passed", "failed", "skipped"
    std::vector<std::string> reasons, notes;
    std::string out, err;  // what the child wrote to stdout and stderr (the start of it)
    size_t outBytes = 0, errBytes = 0;
    double seconds = 0;
    bool finished = false;  // the child ended its check (no crash, no kill)
};

// What a sanitizer's report on stderr says ("SIGSEGV", "heap-buffer-overflow"), its tool in
// *tool; empty when there is none.
std::string SanitizerReport(const std::string &err, std::string *tool_out) {
    for (const char *tool : {"AddressSanitizer", "ThreadSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer"}) {
        // In "ERROR: AddressSanitizer: heap-buffer-overflow on address" the word taken starts
        // after the tool's name, its colon and the space, and ends before the next space or
        // newline. Without either, substr takes the rest.
        const size_t at = err.find(std::string("ERROR: ") + tool + ": ");
        if (at == std::string::npos) continue;
        const size_t from = at + std::strlen("ERROR: ") + std::strlen(tool) + 2;
        std::string what = err.substr(from, err.find_first_of(" \n", from) - from);
        // Brings the sanitizer's bare signal names into the form SignalName gives, so SEGV reads
        // SIGSEGV whichever way the crash was noticed.
        if (what == "SEGV" || what == "BUS" || what == "FPE" || what == "ABRT") what = "SIG" + what;
        *tool_out = tool;
        return what;
    }
    *tool_out = "UndefinedBehaviorSanitizer";
    // This sanitizer's messages have no "ERROR: tool:" head, so they are found by their own
    // wording. The tool's name is set even when nothing is found; callers look at it only when the
    // returned text is not empty.
    return err.find("runtime error:") != std::string::npos ? "undefined behaviour" : "";
}

// ---- The child ---------------------------------------------------------------------------

bool Resolve(const std::string &library, Entry *e, Report &report) {
    HMODULE module = 0;
    struct Name {
        const char *name;
        PFN *slot;
    };
    // Each slot points into *e, so a successful lookup fills the entry directly; the casts give
    // the differently typed function pointers one common type.
    const Name names[] = {{"IfhQueryHandlerInfo", reinterpret_cast<PFN *>(&e->describe)},
                          {"IfhLoadImage", reinterpret_cast<PFN *>(&e->load)},
                          {"IfhQueryImageInfo", reinterpret_cast<PFN *>(&e->info)},
                          {"IfhSaveImage", reinterpret_cast<PFN *>(&e->save)},
                          {"IfhImageProp", reinterpret_cast<PFN *>(&e->prop)},
                          {"IfhGetColorTable", reinterpret_cast<PFN *>(&e->colorTable)}};
    bool ok = true;
    for (const Name &n : names) {
        // Sent before the call, so that a library that crashes while it is being loaded is
        // reported with this step.
        report.Step(std::string("loading the library and resolving ") + n.name);
        const APIRET rc = LoadModuleProc(library.c_str(), &module, n.name, n.slot);
        if (rc != NO_ERROR) {
            // The loop goes on after a failure, so one run names every entry point that cannot be
            // resolved.
            report.Fail(std::string("the library does not give ") + n.name + ": " + CodeText(rc));
            ok = false;
        }
    }
    return ok;
}

// Asks twice: first with no buffer for the number of records, then for the records themselves. An
// error or a count of zero gives an empty list, not a failure.
std::vector<HandlerInfo> Records(const Entry &e) {
    USHORT count = 0;
    if (e.describe(&count, nullptr) != NO_ERROR || count == 0) return {};
    // With room for one more record plus kGuardBytes, a library that writes somewhat too many
    // records stays inside the vector instead of damaging the child's heap.
    std::vector<HandlerInfo> records(count + 1u + kGuardBytes / sizeof(HandlerInfo));
    USHORT got = count;
    if (e.describe(&got, records.data()) != NO_ERROR) return {};
    // The second call may change the count. A smaller one drops the unused tail, and a larger one
    // is cut back to what the first call announced.
    records.resize(std::min(got, count));
    return records;
}

// Without samples of its own, a library that saves is checked on what it writes.
std::vector<Sample> OwnSamples(const Context &c) {
    std::vector<Sample> out;
    const bool saves = std::any_of(c.records.begin(), c.records.end(),
                                   [](const HandlerInfo &r) { return HasCap(r, "save"); });
    if (!saves) return out;
    // One sample for each depth that can be made and saved. A picture, stream or save that fails
    // is just left out, so the list may come back short or empty.
    for (uint32_t bits : {24u, 8u, 32u}) {
        OwnedBitmap picture(MakePattern(bits));
        MemStream stream;
        SaveImageBlock block{};
        block.stream = stream.get();
        block.bitmap = picture.get();
        block.handlerId = 1;
        c.report->Step("saving a " + std::to_string(bits) + "-bit picture for a sample");
        if (picture && stream.ok() && c.entry.save(&block) == NO_ERROR)
            out.push_back({"own save of a " + std::to_string(bits) + "-bit picture", stream.Contents()});
    }
    return out;
}

// The whole life of a child: resolve, gather records and samples, run the check, send the end
// mark. It must leave through _exit, because returning would carry on the parent's code in a
// second process, and a normal exit would run exit handlers copied from the parent.
[[noreturn]] void RunChild(const Check &check, const CheckArgs &args, const std::vector<Sample> &samples, int fd) {
    Report report(fd);
    Context c;
    c.library = args.library;
    c.options = {args.timeLimit, args.memoryLimitMb};
    c.report = &report;
    // When an entry point is missing the check is not run, but the end mark is still sent. The
    // parent then shows the reasons from Resolve rather than a crash.
    if (Resolve(args.library, &c.entry, report)) {
        c.records = Records(c.entry);
        c.samples = samples;
        if (c.samples.empty()) c.samples = OwnSamples(c);
        check.run(c);
    }
    // _exit drops what stdio still buffers, so text the library printed without flushing would
    // never reach the parent's count.
    std::fflush(nullptr);
    report.Note("");  // the end: the parent takes an empty note as the child's last word
    ::_exit(0);
}

// ---- The parent --------------------------------------------------------------------------

// <folder>/<check>.stdout or .stderr, opened at the first byte the child writes there: all of
// it, where the report keeps only the start. Nothing is written when the folder is empty.
class KeptOutput {
public:
    KeptOutput(const std::string &folder, const char *check, const char *stream)
        : path_(folder.empty() ? "" : (fs::path(folder) / (std::string(check) + "." + stream)).string()) {}
    ~KeptOutput() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would hold the same descriptor, and both destructors would close it.
    KeptOutput(const KeptOutput &) = delete;
    KeptOutput &operator=(const KeptOutput &) = delete;
    void Append(const char *bytes, size_t n) {
        if (path_.empty()) return;
        // When the file cannot be opened, fd_ stays -1, the loop below does nothing and the next
        // Append tries again. The check's result does not depend on it.
        if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (size_t done = 0; fd_ >= 0 && done < n;) {
            const ssize_t w = ::write(fd_, bytes + done, n - done);
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The first line of what a child wrote on stderr, for a reason; empty when it wrote nothing.
std::string FirstLine(const std::string &err) {
    // Without a newline, find gives npos and the whole text is the line.
    const std::string line = err.substr(0, err.find('\n'));
    std::string out;
    // Bytes outside printable ASCII become dots, so control sequences from the child do not reach
    // the terminal. A character of two bytes shows as two dots.
    for (unsigned char c : line.substr(0, 160)) out += (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
    return out;
}

// sigabbrev_np gives the name without its prefix, such as SEGV, and null for a number it has no
// name for, which is then shown as a number.
std::string SignalName(int sig) {
    const char *name = sigabbrev_np(sig);
    return name ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

// Runs one check from fork to verdict: it drains the child's three pipes until they close or time
// runs out, reaps the child, then turns its records and its wait status into an Outcome.
Outcome Spawn(const Check &check, const CheckArgs &args, const std::vector<Sample> &samples) {
    Outcome o;
    // The records get a pipe of their own, apart from stdout and stderr, so whatever the library
    // prints cannot mix with them.
    int result[2], out[2], err[2];
    if (::pipe2(result, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
        o.status = "failed";
        o.reasons.push_back(std::string("no pipe: ") + std::strerror(errno));
        return o;
    }
    // fork copies unflushed buffers. Without these flushes the child would write the parent's
    // pending text into its own captured stdout, where it would count as the library's output.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(result[0]);
        ::close(out[0]);
        ::close(err[0]);
        RunChild(check, args, samples, result[1]);
    }
    ::close(result[1]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        o.status = "failed";
        o.reasons.push_back(std::string("no child process: ") + std::strerror(errno));
        ::close(result[0]);
        ::close(out[0]);
        ::close(err[0]);
        return o;
    }
    KeptOutput keptOut(args.keepChildOutput, check.name, "stdout");
    KeptOutput keptErr(args.keepChildOutput, check.name, "stderr");
    // Unlike stdout and stderr, the records are kept without a limit, because the verdict is read
    // from them.
    std::string lines;
    bool finished = false, killed = false;
    pollfd fds[3] = {{result[0], POLLIN, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 3;
    // Counted from before the fork, so loading the library and making samples use up the same time
    // as the check.
    const auto deadline = start + std::chrono::duration<double>(args.timeout);
    // Ends when all three pipes have reached end of file. That can happen only because the parent
    // closed its own copies of the write ends above.
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Tested before every poll, so a child that keeps writing is stopped just like a silent
        // one.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // Waiting at most a second at a time keeps a long --timeout within poll's int; the time
        // left is worked out anew on each round. A wait cut short by a signal is no error.
        if (::poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 && errno != EINTR) break;
        for (int i = 0; i < 3; ++i) {
            // A closed pipe has fd -1, which poll ignores. A hang-up counts as readable, so bytes
            // still in the pipe are read before read returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            if (i == 0) {
                lines.append(buf, static_cast<size_t>(n));
            } else {
                std::string &keep = i == 1 ? o.out : o.err;
                (i == 1 ? keptOut : keptErr).Append(buf, static_cast<size_t>(n));
                (i == 1 ? o.outBytes : o.errBytes) += static_cast<size_t>(n);
                // Takes only what still fits: with 4000 bytes kept and 500 read, 96 are appended,
                // while the byte count above grows by 500. Once 4096 are kept, nothing more is.
                keep.append(buf, std::min(static_cast<size_t>(n), kMaxCapturedBytes - std::min(keep.size(), kMaxCapturedBytes)));
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0) ::close(p.fd);
    // Reaps the child, so no zombie stays behind, and tells below whether it exited or died by a
    // signal.
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Each S record replaces the one before, so at the end this is the step the child was in when
    // it stopped.
    std::string step;
    bool skipped = false;
    size_t at = 0;
    while (at < lines.size()) {
        const size_t end = lines.find('\n', at);
        // A last line without its newline was cut off when the child died, and is left out.
        if (end == std::string::npos) break;
        const std::string line = lines.substr(at, end - at);
        at = end + 1;
        if (line.size() < 2) continue;
        const std::string text = line.substr(2);
        switch (line[0]) {
        case 'S': step = text; break;
        case 'F': o.reasons.push_back(text); break;
        case 'K': skipped = true; o.notes.push_back(text); break;
        case 'N':
            // The empty note from RunChild; without it the child did not get to the end of its
            // check, whatever its exit status.
            if (text.empty()) finished = true;
            else o.notes.push_back(text);
            break;
        }
    }
    const std::string during = step.empty() ? "" : " during " + step;
    // Asked first, because a child killed for the timeout also counts as ended by a signal and
    // would otherwise be reported as a crash with SIGKILL.
    if (killed) {
        o.reasons.push_back("no answer within " + std::to_string(static_cast<int>(args.timeout)) + " s" + during +
                            " (killed)");
    } else if (WIFSIGNALED(status)) {
        // SIGALRM is taken as a load that overran its time, not as a crash. The limit is cut to
        // four characters, so 10 shows as "10.0".
        const int sig = WTERMSIG(status);
        o.reasons.push_back(sig == SIGALRM ? "a load took far longer than " +
                                                 std::to_string(args.timeLimit).substr(0, 4) + " s" + during + " (stopped)"
                                           : "the library crashed with " + SignalName(sig) + during);
    } else if (!finished) {
        // A sanitizer in the build turns a crash into its report and an exit.
        std::string tool;
        const std::string report = SanitizerReport(o.err, &tool);
        // Otherwise the first line of its stderr says why (a sanitizer that gave up, a handler's
        // last word).
        const std::string said = FirstLine(o.err);
        o.reasons.push_back(report.empty() ? "the child process ended (status " + std::to_string(WEXITSTATUS(status)) +
                                                 ")" + during + (said.empty() ? "" : ": \"" + said + "\"")
                                           : "the library crashed with " + report + during + " (" + tool + ")");
    }
    // What a crashing child wrote is its crash report, not chatter: only children that ended
    // their check count for "quiet".
    o.finished = finished && !killed && !WIFSIGNALED(status);
    // Any reason makes the check failed, even if it also reported a skip.
    o.status = !o.reasons.empty() ? "failed" : skipped ? "skipped" : "passed";
    return o;
}

// Returns false with the reason in *error; *s may then be partly filled and is not to be used. An
// empty file is accepted as a sample of no bytes.
bool ReadSample(const std::string &path, Sample *s, std::string *error) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) {
        *error = ec.message();
        return false;
    }
    // Tested before the buffer is made, so a huge file costs no memory.
    if (size > kMaxSampleBytes) {
        *error = "larger than " + std::to_string(kMaxSampleBytes >> 20) + " MB";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    s->name = fs::path(path).filename().string();
    s->bytes.resize(size);
    // A file that could not be opened fails here too, since reading from such a stream fails.
    if (!in.read(reinterpret_cast<char *>(s->bytes.data()), static_cast<std::streamsize>(size))) {
        *error = "cannot be read";
        return false;
    }
    return true;
}

std::string Count(size_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// Works like FirstLine but on the first 120 bytes of the whole text, so newlines show as dots as
// well.
std::string Printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text.substr(0, 120)) out += (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
    return out;
}

}  // namespace

// The options write straight into args when the command line is parsed, so args must live at least
// until then. --only and --skip are stored as raw text, which RunCheck splits.
CLI::App *AddCheckCommand(CLI::App &app, CheckArgs &args) {
    auto *cmd = app.add_subcommand(
        "check", "run a handler library through the handler contract, each check in a child process");
    cmd->add_option("LIB", args.library, "the handler library (.dll) to check")->required();
    cmd->add_option("SAMPLE", args.samples,
                    "pictures of the library's formats (without them: what the library itself saves)");
    cmd->add_option("--only", args.onlyText, "run only these checks (comma-separated names)");
    cmd->add_option("--skip", args.skipText, "leave these checks out (comma-separated names)");
    cmd->add_option("--time-limit", args.timeLimit, "seconds one load of a sample may take (default 10)")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--memory-limit", args.memoryLimitMb,
                    "MB a load's peak memory may grow beyond 4 times its bitmap (default 64)")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--timeout", args.timeout, "seconds a check may run before it is stopped (default 120)")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--keep-child-output", args.keepChildOutput,
                    "a folder (made if missing) that receives all each check's child writes, as "
                    "<check>.stdout and <check>.stderr");
    cmd->add_flag("--json", args.json, "one JSON document on stdout, for scripts");
    return cmd;
}

// Works on a copy, since it fills in the split names and the absolute path. All arguments are
// tested before the first child starts: an unknown check name gives kExitUsage, the other errors
// kExitFailure.
int RunCheck(const CheckArgs &given) {
    CheckArgs args = given;
    for (const std::string &name : Split(args.onlyText, ',')) args.only.push_back(name);
    for (const std::string &name : Split(args.skipText, ',')) args.skip.push_back(name);
    std::error_code ec;
    if (!fs::is_regular_file(args.library, ec)) {
        PrintError("check", args.library + ": no such library file");
        return kExitFailure;
    }
    args.library = fs::absolute(args.library, ec).lexically_normal().string();
    // CCHMAXPATH counts the closing null, so the longest path that fits has one character less.
    if (args.library.size() >= CCHMAXPATH) {
        PrintError("check", args.library + ": the path is longer than " + std::to_string(CCHMAXPATH - 1) + " characters");
        return kExitFailure;
    }
    // A misspelt name is refused, because in --skip it would otherwise run the very check that was
    // to be left out.
    std::set<std::string> known;
    for (const Check &c : Checks()) known.insert(c.name);
    std::vector<std::string> named = args.only;
    named.insert(named.end(), args.skip.begin(), args.skip.end());
    for (const std::string &name : named)
        if (!known.count(name)) {
            std::string all;
            for (const Check &c : Checks()) all += (all.empty() ? "" : ", ") + std::string(c.name);
            PrintError("check", "no check named \"" + name + "\" (the checks: " + all + ")");
            return kExitUsage;
        }
    if (!args.keepChildOutput.empty()) {
        // The error is not looked at here; whether the folder exists afterwards decides, so one
        // that was already there is fine.
        fs::create_directories(args.keepChildOutput, ec);
        if (!fs::is_directory(args.keepChildOutput, ec)) {
            PrintError("check", args.keepChildOutput + ": no folder for the children's output");
            return kExitFailure;
        }
    }
    // Read once, before any check: the children get them through fork, and one unreadable sample
    // ends the command.
    std::vector<Sample> samples;
    for (const std::string &path : args.samples) {
        Sample s;
        std::string error;
        if (!ReadSample(path, &s, &error)) {
            PrintError("check", path + ": " + error);
            return kExitFailure;
        }
        samples.push_back(std::move(s));
    }

    const Style style(STDOUT_FILENO);
    json checks = json::array();
    size_t passed = 0, failed = 0, skipped = 0;
    std::vector<std::string> noisy;  // the checks whose child wrote to stdout or stderr
    if (!args.json)
        std::cout << "pxl check: " << args.library << " ("
                  << (samples.empty() ? std::string("samples: what it saves") : Count(samples.size(), "sample")) << ")\n";
    // Nothing is shown until every child has run, because the verdict of "quiet" depends on what
    // the other checks' children wrote, wherever it stands in the list.
    std::vector<std::pair<const Check *, Outcome>> results;
    for (const Check &c : Checks()) {
        if (!args.only.empty() && !std::count(args.only.begin(), args.only.end(), c.name)) continue;
        // A check named in both --only and --skip is left out.
        if (std::count(args.skip.begin(), args.skip.end(), c.name)) continue;
        Outcome o = Spawn(c, args, samples);
        if (o.finished && (o.outBytes || o.errBytes))
            noisy.push_back(std::string(c.name) + ": " +
                            (o.outBytes ? std::to_string(o.outBytes) + " bytes on stdout (\"" + Printable(o.out) + "\")" : "") +
                            (o.outBytes && o.errBytes ? ", " : "") +
                            (o.errBytes ? std::to_string(o.errBytes) + " bytes on stderr (\"" + Printable(o.err) + "\")" : ""));
        results.emplace_back(&c, std::move(o));
    }
    for (auto &[c, o] : results) {
        // The noise of all the checks that ran is charged to this one, and each noisy check keeps
        // its own status. When "quiet" was not selected, the noise is not reported.
        if (std::string_view(c->name) == "quiet") {
            for (const std::string &n : noisy) o.reasons.push_back(n);
            if (!o.reasons.empty()) o.status = "failed";
        }
        (o.status == "passed" ? passed : o.status == "failed" ? failed : skipped)++;
        if (args.json) {
            // Seconds are rounded to milliseconds: 1.23456 becomes 1.235.
            checks.push_back({{"name", c->name}, {"description", c->what}, {"status", o.status},
                              {"reasons", o.reasons}, {"notes", o.notes},
                              {"seconds", std::round(o.seconds * 1000) / 1000}});
            continue;
        }
        // All three labels are seven characters wide, which keeps the names in one column.
        const std::string label = o.status == "passed" ? style.green("passed ")
                                  : o.status == "failed" ? style.red("FAILED ")
                                                         : style.yellow("skipped");
        // Pads the name to 12 columns: "quiet" gets 7 spaces, and a name of 11 or more characters
        // still gets one.
        std::string line = "  " + label + "  " + c->name + std::string(12 - std::min<size_t>(11, strlen(c->name)), ' ') + c->what;
        // Only the first note is shown, and only when there are no reasons; the JSON output has
        // them all.
        if (!o.notes.empty() && o.reasons.empty()) line += style.dim(" (" + o.notes.front() + ")");
        std::cout << line << "\n";
        for (const std::string &why : o.reasons) std::cout << "             - " << why << "\n";
    }
    if (args.json) {
        json names = json::array();
        for (const Sample &s : samples) names.push_back(s.name);
        PrintJson({{"library", args.library}, {"samples", names}, {"checks", checks}, {"passed", passed},
                   {"failed", failed}, {"skipped", skipped}, {"ok", failed == 0}});
    } else {
        std::cout << Count(passed + failed + skipped, "check") << ": " << passed << " passed, " << failed << " failed, "
                  << skipped << " skipped\n";
    }
    // Skipped checks do not fail the command, so a run in which every check was skipped still
    // gives kExitOk.
    return failed ? kExitFailure : kExitOk;
}

}  // namespace pxl::tool
