// pxl convert: load by detection, save through the handler of the output's extension, many
// files on a pool of threads. An output appears whole or not at all: it is written to a
// temporary file in the output directory and renamed into place.
#include "tool.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace pxl::tool {

namespace {

// ---- Temporary files removed on a signal ------------------------------------------------

// Paths of the temporary outputs being written, readable from a signal handler: a slot is
// claimed (1), filled, then published (2); the handler unlinks published slots only.
// Every member has a constant initialiser, so the table (1 MiB) is zero-filled memory that no
// start-up code walks: only the pages of slots in use are ever touched.
struct TempSlot {
    std::atomic<int> state{0};
    char path[4096] = {};
};
constexpr size_t kMaxJobs = 256;
constinit TempSlot g_slots[kMaxJobs];

extern "C" void RemoveTempsAndDie(int sig) {
    for (auto &slot : g_slots)
        if (slot.state.load() == 2) ::unlink(slot.path);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void InstallSignalCleanup() {
    struct sigaction sa {};
    sa.sa_handler = RemoveTempsAndDie;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// A temporary file beside the output, removed unless it was renamed into place.
class TempOutput {
public:
    // `error` receives the reason when the file cannot be made.
    TempOutput(const fs::path &output, mode_t mode, std::string *error) {
        const fs::path dir = output.has_parent_path() ? output.parent_path() : fs::path(".");
        std::string tmpl = (dir / ("." + output.filename().string() + ".pxl-XXXXXX")).string();
        if (tmpl.size() >= sizeof(TempSlot::path)) {
            *error = "path too long";
            return;
        }
        for (auto &s : g_slots) {
            int expected = 0;
            if (s.state.compare_exchange_strong(expected, 1)) {
                slot_ = &s;
                break;
            }
        }
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) {
            *error = std::string("cannot create a file in ") + dir.string() + ": " + std::strerror(errno);
            Release();
            return;
        }
        fchmod(fd, mode);
        ::close(fd);
        path_ = tmpl;
        if (slot_) {
            std::memcpy(slot_->path, path_.c_str(), path_.size() + 1);
            slot_->state.store(2);
        }
    }
    ~TempOutput() {
        if (!path_.empty()) ::unlink(path_.c_str());
        Release();
    }
    TempOutput(const TempOutput &) = delete;
    TempOutput &operator=(const TempOutput &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

    // Syncs the file and renames it to `output`; without `replace` an existing output stays
    // and the result is EEXIST. Returns 0 or an errno value.
    int Publish(const fs::path &output, bool replace) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        const int synced = fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
        if (synced) return synced;
        int rc = 0;
        if (replace) {
            rc = std::rename(path_.c_str(), output.c_str()) == 0 ? 0 : errno;
        } else {
            rc = renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
            if (rc == EINVAL || rc == ENOSYS) {
                // A file system without the no-replace rename: a hard link fails on an
                // existing name just the same.
                rc = ::link(path_.c_str(), output.c_str()) == 0 ? 0 : errno;
                if (rc == 0) ::unlink(path_.c_str());
            }
        }
        if (rc == 0) path_.clear();
        return rc;
    }

private:
    void Release() {
        if (slot_) slot_->state.store(0);
        slot_ = nullptr;
    }
    std::string path_;
    TempSlot *slot_ = nullptr;
};

// ---- Jobs ----------------------------------------------------------------------------------

struct Job {
    std::string input;
    fs::path output;
};

struct Outcome {
    bool done = false;
    bool ok = false;
    std::optional<APIRET> code;  // a library or platform code, when there is one
    std::string message;         // otherwise the reason
    uintmax_t bytes = 0;
    USHORT loader = 0;
};

struct Plan {
    Handler saver;
    SaveOptions save;
    LoadOptions load;
    bool force = false;
    mode_t mode = 0644;
};

Outcome Convert(const Job &job, const Plan &plan) {
    Outcome o;
    o.done = true;
    std::error_code ec;
    if (!plan.force && fs::exists(job.output, ec)) {
        o.code = ERROR_FILE_EXISTS;
        o.message = "use --force to replace it";
        return o;
    }
    try {
        Stream in = Stream::open(job.input);
        Image img = pxl::load(in, plan.load, job.input);
        in.close();
        o.loader = img.handlerId;
        std::string error;
        TempOutput tmp(job.output, plan.mode, &error);
        if (!tmp.ok()) {
            o.message = error;
            return o;
        }
        Stream out = Stream::open(tmp.path(), GSI_OPEN_WRITE);
        pxl::save(out, img.bitmap, plan.saver.id, plan.save, job.output.string());
        out.close();
        if (const int err = tmp.Publish(job.output, plan.force)) {
            if (err == EEXIST) {
                o.code = ERROR_FILE_EXISTS;
                o.message = "use --force to replace it";
            } else {
                o.message = std::string("cannot rename into place: ") + std::strerror(err);
            }
            return o;
        }
        o.bytes = fs::file_size(job.output, ec);
        o.ok = true;
    } catch (const Error &e) {
        o.code = e.code();
    } catch (const std::bad_alloc &) {
        o.code = PXL_ERR_NO_MEMORY;
    }
    return o;
}

// A one-line bar on stderr, redrawn as files finish.
class Progress {
public:
    Progress(size_t total, bool shown) : total_(total), shown_(shown) {}
    void Step(std::string_view name) {
        std::lock_guard lock(mu_);
        ++done_;
        if (shown_) Draw(name);
    }
    // Prints a line above the bar.
    void Say(const std::function<void()> &print) {
        std::lock_guard lock(mu_);
        if (shown_) std::cerr << "\r\x1b[2K";
        print();
        if (shown_ && done_ < total_) Draw({});
    }
    void Finish() {
        std::lock_guard lock(mu_);
        if (shown_) std::cerr << "\r\x1b[2K" << std::flush;
    }

private:
    void Draw(std::string_view name) {
        constexpr size_t kWidth = 30;
        const size_t filled = total_ ? done_ * kWidth / total_ : kWidth;
        std::string bar(filled, '#');
        bar.append(kWidth - filled, '.');
        std::string label(name.substr(0, 40));
        std::cerr << "\r\x1b[2K[" << bar << "] " << done_ << "/" << total_ << ' ' << label << std::flush;
    }
    std::mutex mu_;
    size_t total_, done_ = 0;
    bool shown_;
};

// ---- The saver ---------------------------------------------------------------------------

// The handler pxl::saverFor(ext, pxl::handlers()) picks, read from the top of the registered
// list a few records at a time, and no further than that handler: the library checks the
// library file of every record it writes on disk, so the whole list costs a file check per
// handler where the saver is usually near the top.
std::optional<Handler> FindSaver(std::string_view ext) {
    USHORT total = 0;
    const APIRET rc = PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 0, &total, nullptr, 0);
    if (rc == PXL_ERR_NO_HANDLERS) return std::nullopt;
    check(rc, "registered handlers");
    constexpr USHORT kPage = 8;
    std::vector<HandlerInfo> page(kPage);
    // Pages from the top: HandlerIds end-n+1 .. end come out highest first, detection's order.
    for (USHORT end = total; end > 0;) {
        const auto n = static_cast<USHORT>(std::min<USHORT>(end, kPage));
        USHORT got = n;
        check(PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, static_cast<USHORT>(end - n + 1), &got,
                                     page.data(), 0),
              "registered handlers");
        for (USHORT i = 0; i < got && i < n; ++i) {
            Handler h = Handler::fromRecord(page[i]);
            if (h.hasExtension(ext) && canSave(h)) return h;
        }
        end = static_cast<USHORT>(end - n);
    }
    return std::nullopt;
}

// The name of registered handler `id`, empty when it cannot be read.
std::string HandlerName(USHORT id) {
    HandlerInfo record{};
    if (PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, id, nullptr, &record, 0) != NO_ERROR) return {};
    return Handler::fromRecord(record).name;
}

std::string ExtensionOf(const fs::path &p) {
    std::string ext = p.extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    return ext;
}

}  // namespace

int RunConvert(const ConvertArgs &args) {
    // Where each input goes.
    std::vector<Job> jobs;
    std::string ext;
    if (args.output) {
        jobs.push_back({args.inputs.front(), fs::path(*args.output)});
        ext = ExtensionOf(*args.output);
        if (ext.empty()) {
            PrintError("convert", "cannot tell the format of " + *args.output + ": no extension");
            return kExitUsage;
        }
    } else {
        ext = *args.to;
        if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
        for (const auto &in : args.inputs) {
            const fs::path src(in);
            const fs::path dir = args.outDir ? fs::path(*args.outDir) : src.parent_path();
            fs::path name = src.filename();
            name.replace_extension(ext);
            jobs.push_back({in, dir / name});
        }
    }

    std::optional<Handler> saver;
    try {
        saver = FindSaver(ext);
    } catch (const Error &e) {
        PrintError("convert", e.code());
        return kExitFailure;
    }
    if (!saver) {
        PrintError("convert", "no registered handler saves ." + ext + " files (see pxl list)");
        if (args.json) PrintJson({{"results", json::array()}, {"converted", 0}, {"failed", jobs.size()},
                                  {"error", ErrorJson(PXL_ERR_UNKNOWN_FORMAT)}});
        return kExitFailure;
    }

    Plan plan{*saver, {}, {}, args.force, 0644};
    plan.load.index = static_cast<USHORT>(args.frame);
    if (args.quality) {
        // saveParam1 is each format's own option; it is a quality only where the handler
        // says so in its save options.
        std::string options;
        try {
            options = pxl::propertyText(saver->id, IFH_PROP_SAVE_OPTIONS);
        } catch (const Error &) {
        }
        if (options.find("quality") != std::string::npos) plan.save.param1 = static_cast<USHORT>(*args.quality);
        else PrintWarning("--quality ignored: the " + saver->name + " handler takes no quality");
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    plan.mode = 0666 & ~mask;

    // Two inputs must not write one output: the later ones fail.
    std::vector<Outcome> outcomes(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (jobs[j].output.lexically_normal() == jobs[i].output.lexically_normal()) {
                outcomes[i].done = true;
                outcomes[i].message = "same output as " + jobs[j].input;
                break;
            }

    // One file needs no pool (nor the count of cores, which costs a read of /sys).
    unsigned threads = 1;
    if (jobs.size() > 1) {
        threads = args.jobs ? args.jobs : std::max(1u, std::thread::hardware_concurrency());
        threads = static_cast<unsigned>(std::min<size_t>({threads, jobs.size(), kMaxJobs}));
    }
    if (threads > 1) pxl::warmUp();  // handler modules stored before threads race to store them
    InstallSignalCleanup();

    Progress progress(jobs.size(), jobs.size() > 1 && IsTerminal(STDERR_FILENO));
    auto report = [&](size_t i) {
        const Outcome &o = outcomes[i];
        if (o.ok) return;
        progress.Say([&] {
            if (o.code) PrintError("convert: " + jobs[i].input, *o.code, o.message);
            else PrintError("convert: " + jobs[i].input, o.message);
        });
    };
    for (size_t i = 0; i < jobs.size(); ++i)
        if (outcomes[i].done) report(i);

    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            if (outcomes[i].done) {
                progress.Step(jobs[i].input);
                continue;
            }
            outcomes[i] = Convert(jobs[i], plan);
            report(i);
            progress.Step(jobs[i].input);
        }
    };
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
    }
    progress.Finish();

    size_t ok = 0;
    json results = json::array();
    std::map<USHORT, std::string> loaderNames;  // read once per loader, for --json only
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Outcome &o = outcomes[i];
        json r = {{"input", jobs[i].input}, {"output", jobs[i].output.string()}, {"ok", o.ok}};
        if (o.ok) {
            ++ok;
            r["bytes"] = o.bytes;
            if (args.json) {
                std::string &name = loaderNames[o.loader];
                if (name.empty()) name = HandlerName(o.loader);
                r["loaded_by"] = {{"id", o.loader}, {"name", name}};
            }
            r["saved_by"] = {{"id", saver->id}, {"name", saver->name}};
            if (!args.json)
                std::cout << jobs[i].input << " -> " << jobs[i].output.string() << " (" << saver->name
                          << ", " << o.bytes << " bytes)\n";
        } else {
            r["error"] = o.code ? ErrorJson(*o.code) : ErrorJson(o.message);
            if (o.code && !o.message.empty()) r["error"]["detail"] = o.message;
        }
        results.push_back(std::move(r));
    }
    if (args.json) PrintJson({{"results", results}, {"converted", ok}, {"failed", jobs.size() - ok}});
    else if (jobs.size() > 1)
        std::cout << "converted " << ok << " of " << jobs.size() << " files\n";
    return ok == jobs.size() ? kExitOk : kExitFailure;
}

}  // namespace pxl::tool
