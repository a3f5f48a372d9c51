// pxl convert: load by detection, save through the handler of the output's extension, many
// files on a pool of threads. An output appears whole or not at all: it is saved to a memory
// stream, written through the descriptor of a temporary file that convert created in the output
// directory, and renamed into place. No file is ever opened again by its name, so a link or
// file put in the temporary file's place by another user is never written to.
//
// Every image of a multi-image input is written when the saver holds several (IFH_SAVE_MORE),
// the metadata that loads attach travels to the saver, and what the output cannot hold is
// said once per file as a warning. Standard input ("-") is read whole into a memory stream;
// "-o -" writes the saved bytes to standard output.
#include "tool.h"

#include <pxl/pxlutil.h>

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
#include <unordered_map>

namespace fs = std::filesystem;

namespace pxl::tool {

namespace {

// ---- Jobs ----------------------------------------------------------------------------------

struct Job {
    std::string input;  // "-": standard input
    fs::path output;    // "-": standard output
};

struct Outcome {
    bool done = false;
    bool ok = false;
    bool skipped = false;        // the output existed and was left as it is (--skip-existing)
    std::optional<APIRET> code;  // a library or platform code, when there is one
    std::string message;         // otherwise the reason
    uintmax_t bytes = 0;
    USHORT loader = 0;
    const Handler *writer = nullptr;  // the handler whose format was written
    unsigned frames = 0;              // images written
    std::vector<std::string> warnings;  // what the output could not hold, said once
};

struct Plan {
    Handler saver;
    // The handlers of the saver's library that save the extension, in detection order, when
    // there are several: the saved bytes are named after the one whose signature they begin
    // with, since a library may write one form whichever of its handlers is called.
    std::vector<Handler> siblings;
    SaveOptions save;
    // The saver's "lossless" flag, set for inputs that are stored lossless unless -O gave it.
    ULONG losslessBits = 0;
    bool multisave = false;  // IFH_CAP_MULTISAVE: every image of the input is written
    SaverTraits traits;      // what the saver keeps: alpha, 16-bit samples, more than a palette
    std::string format;      // the output's format in warnings: its extension, upper case
    std::optional<unsigned> frame;
    bool strip = false;
    bool autoOrient = false;
    bool force = false;
    bool skipExisting = false;
    std::span<const std::byte> standardInput;
};

// The handler of `plan` whose format `bytes` are in: the first sibling whose signature they
// begin with, else the saver.
const Handler *WriterOf(const Plan &plan, std::span<const std::byte> bytes) {
    for (const Handler &h : plan.siblings)
        if (h.signature.size() <= bytes.size() &&
            std::memcmp(h.signature.data(), bytes.data(), h.signature.size()) == 0)
            return &h;
    return &plan.saver;
}

// The bytes a growable memory stream holds.
std::span<const std::byte> Contents(Stream &s) {
    const void *data = nullptr;
    ULONG size = 0;
    check(GsiQueryMemory(s.get(), &data, &size), "memory stream");
    return {static_cast<const std::byte *>(data), size};
}

// The images of the file as its handler counts them; nullopt when it does not count.
std::optional<ULONG> ImagesOf(Stream &in, USHORT handler) {
    try {
        in.seek(0);
        return pxl::imageCount(in, handler);
    } catch (const Error &) {
        return std::nullopt;
    }
}

std::string Images(ULONG n) { return std::to_string(n) + (n == 1 ? " image" : " images"); }

// All of `bytes` to standard output; 0 or an errno value.
int WriteStdout(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), std::min<size_t>(bytes.size(), 1u << 20));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return 0;
}

// The bitmap as it is saved: turned upright with --auto-orient.
Bitmap Prepared(Bitmap bitmap, const Plan &plan) {
    if (plan.autoOrient && bitmap.orientation() != 1) return bitmap.oriented();
    return bitmap;
}

Outcome Convert(const Job &job, const Plan &plan) {
    Outcome o;
    o.done = true;
    const bool toStdout = job.output == "-";
    std::error_code ec;
    if (!toStdout && !plan.force && fs::exists(job.output, ec)) {
        if (plan.skipExisting) {
            o.skipped = true;
            return o;
        }
        o.code = ERROR_FILE_EXISTS;
        o.message = "use --force to replace it";
        return o;
    }
    try {
        Stream in = job.input == "-" ? Stream::memory(plan.standardInput) : Stream::open(job.input);
        LoadOptions load;
        load.index = static_cast<USHORT>(plan.frame.value_or(0));
        Image img;
        try {
            img = pxl::load(in, load, job.input);
        } catch (const LoadError &e) {
            // An image beyond the file's count is said as such, when its handler counts.
            if (plan.frame && e.handlerId() != 0)
                if (const auto n = ImagesOf(in, e.handlerId()); n && *plan.frame >= *n) {
                    o.message = "frame " + std::to_string(*plan.frame) + " out of range (" + Images(*n) + ")";
                    return o;
                }
            throw;
        }
        o.loader = img.handlerId;
        const ULONG images = ImagesOf(in, o.loader).value_or(1);
        in.seek(0);
        const auto stored = pxl::fileInfo(in, o.loader);
        // Samples of more than 8 bits stay deep when the saver keeps them: loaded again, as 16-bit
        // samples (with alpha when the natural load had it).
        if (stored && stored->ulBitsPerSample > 8 && stored->ulColorSpace != IFH_CS_PALETTE) {
            if (plan.traits.deep) {
                load.bitCount = img.bitmap.bitCount() == 32 ? GPI_BITCOUNT_DEEP_ALPHA : GPI_BITCOUNT_DEEP;
                load.handlerId = o.loader;
                in.seek(0);
                img = pxl::load(in, load, job.input);
            } else {
                AddWarning(&o.warnings, std::to_string(stored->ulBitsPerSample) + "-bit samples written as 8: " +
                                            plan.format + " files hold 8 bits a sample");
            }
        }

        SaveOptions save = plan.save;
        if (plan.strip) save.param2 |= IFH_SAVE_STRIP;
        if (plan.losslessBits && stored && std::string_view(stored->szCompression) == "lossless")
            save.param2 |= plan.losslessBits;
        const bool every = !plan.frame && images > 1 && plan.multisave;
        if (!plan.frame && images > 1 && !plan.multisave)
            o.warnings.push_back("wrote frame 0 of " + std::to_string(images) +
                                 "; use --frame N or an output that holds several");

        // Saved in memory first: the output is bounded by the engine's bitmap cap, and the file
        // on disk is then written through the descriptor that created it.
        Stream out = Stream::growable(toStdout ? nullptr : job.output.c_str());
        Carried carried;
        {
            const unsigned count = every ? images : 1;
            SaveSequence sequence(out, plan.saver.id, save);
            for (unsigned i = 0; i < count; ++i) {
                if (i > 0) {
                    in.seek(0);
                    LoadOptions next = load;
                    next.index = static_cast<USHORT>(i);
                    next.handlerId = o.loader;
                    img = pxl::load(in, next, job.input + " image " + std::to_string(i));
                }
                const Bitmap bitmap = Prepared(std::move(img.bitmap), plan);
                if (i == 0 && !plan.strip) carried = CarriedBy(bitmap);
                PelLosses(bitmap, plan.traits, plan.format, &o.warnings);
                sequence.add(bitmap, i + 1 == count, toStdout ? std::string("-") : job.output.string());
            }
            o.frames = count;
        }
        img = Image{};
        in.close();
        MetadataLosses(carried, out, plan.saver, plan.format, &o.warnings);
        o.writer = WriterOf(plan, Contents(out));
        if (toStdout) {
            if (const int err = WriteStdout(Contents(out))) {
                o.code = ERROR_WRITE_FAULT;
                o.message = std::string("standard output: ") + std::strerror(err);
                return o;
            }
            o.bytes = Contents(out).size();
            o.ok = true;
            return o;
        }
        std::string error;
        const fs::path dir = job.output.has_parent_path() ? job.output.parent_path() : fs::path(".");
        TempFile tmp(dir, TempPrefix(job.output), 0666, &error);
        if (!tmp.ok()) {
            o.message = error;
            return o;
        }
        if (const int err = tmp.Write(Contents(out))) {
            o.code = err == ENOSPC || err == EFBIG || err == EDQUOT ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
            o.message = std::strerror(err);
            return o;
        }
        out.close();
        if (const int err = tmp.Publish(job.output, plan.force)) {
            if (err == EEXIST && plan.skipExisting) {
                o.skipped = true;  // made meanwhile by another process
            } else if (err == EEXIST) {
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

// The handlers of `saver`'s library (the saver among them when it carries a signature) that save
// `ext` and carry a signature, in detection order; empty when there are fewer than two.
std::vector<Handler> SiblingSavers(const Handler &saver, std::string_view ext) {
    std::vector<Handler> out;
    for (const Library &lib : pxl::libraries()) {
        if (saver.id < lib.firstHandlerId || saver.id - lib.firstHandlerId >= lib.handlerCount) continue;
        for (unsigned i = lib.handlerCount; i-- > 0;) {
            HandlerInfo record{};
            if (PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, static_cast<USHORT>(lib.firstHandlerId + i),
                                       nullptr, &record, 0) != NO_ERROR)
                continue;
            Handler h = Handler::fromRecord(record);
            if (!h.signature.empty() && h.hasExtension(ext) && canSave(h)) out.push_back(std::move(h));
        }
        break;
    }
    if (out.size() < 2) out.clear();
    return out;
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

// Standard input, whole, into `bytes`: false with the reason when it is a terminal, cannot be
// read or holds more than the largest stream (GPI_MAX_BITMAP_BYTES: no picture the engine can
// hold is stored in more).
bool ReadStandardInput(std::vector<std::byte> *bytes, std::string *why) {
    if (IsTerminal(STDIN_FILENO)) {
        *why = "standard input is a terminal; pipe or redirect a picture into it";
        return false;
    }
    constexpr size_t kMax = GPI_MAX_BITMAP_BYTES;
    constexpr size_t kChunk = 1 << 20;
    for (;;) {
        const size_t at = bytes->size();
        if (at > kMax) {
            *why = "standard input holds more than " + std::to_string(kMax >> 20) + " MiB";
            return false;
        }
        bytes->resize(at + kChunk);
        const ssize_t n = ::read(STDIN_FILENO, bytes->data() + at, kChunk);
        if (n < 0 && errno == EINTR) {
            bytes->resize(at);
            continue;
        }
        if (n < 0) {
            *why = std::string("cannot read standard input: ") + std::strerror(errno);
            return false;
        }
        bytes->resize(at + static_cast<size_t>(n));
        if (n == 0 && bytes->empty()) {
            *why = "standard input is empty";
            return false;
        }
        if (n == 0) return true;
    }
}

// The saver of `ext`; nullopt once it is said why there is none (no handler saves it, or the
// registry cannot be read).
std::optional<Handler> SaverOrSay(const std::string &ext) {
    try {
        if (auto saver = FindSaver(ext)) return saver;
        if (RegistryEmpty()) PrintError("convert", kNoHandlers);
        else PrintError("convert", "no registered handler saves ." + ext + " files (see pxl list)");
    } catch (const Error &e) {
        PrintError("convert", e.code());
    }
    return std::nullopt;
}

// pxl convert --help-format EXT: the handler that writes EXT and its save options.
int HelpFormat(const ConvertArgs &args) {
    std::string ext = *args.helpFormat;
    if (ext[0] == '.') ext.erase(0, 1);
    const std::optional<Handler> saver = SaverOrSay(ext);
    if (!saver) return kExitFailure;
    std::vector<SaveOption> options;
    try {
        options = pxl::saveOptions(saver->id);
    } catch (const Error &) {
    }
    if (args.json) {
        json list = json::array();
        for (const SaveOption &o : options) list.push_back(SaveOptionJson(o));
        PrintJson({{"extension", ext}, {"handler", {{"id", saver->id}, {"name", saver->name}}},
                   {"save_options", list}});
        return kExitOk;
    }
    std::cout << "." << ext << " is written by the " << saver->name << " handler (#" << saver->id
              << "); its save options (-O NAME[=VALUE]):\n";
    PrintSaveOptions(options, 2);
    return kExitOk;
}

}  // namespace

int RunConvert(const ConvertArgs &args) {
    if (args.helpFormat) return HelpFormat(args);
    const bool toStdout = args.output && *args.output == "-";
    if (toStdout && IsTerminal(STDOUT_FILENO)) {
        PrintError("convert", "standard output is a terminal; redirect it to a file or a pipe, or give -o FILE");
        return kExitUsage;
    }
    // Where each input goes.
    std::vector<Job> jobs;
    std::string ext;
    if (toStdout) {
        jobs.push_back({args.inputs.front(), fs::path("-")});
        ext = *args.to;
        if (ext[0] == '.') ext.erase(0, 1);
    } else if (args.output) {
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

    const std::optional<Handler> saver = SaverOrSay(ext);
    if (!saver) {
        if (args.json) PrintJson({{"results", json::array()}, {"converted", 0}, {"failed", jobs.size()},
                                  {"skipped", 0}, {"error", ErrorJson(PXL_ERR_UNKNOWN_FORMAT)}});
        return kExitFailure;
    }

    Plan plan;
    plan.saver = *saver;
    plan.force = args.force;
    plan.skipExisting = args.skipExisting;
    plan.frame = args.frame;
    plan.strip = args.strip;
    plan.autoOrient = args.autoOrient;
    plan.multisave = pxl::hasCapability(*saver, IFH_CAP_MULTISAVE);
    plan.traits = ProbeSaver(*saver);
    plan.format = Upper(ext);
    try {
        plan.siblings = SiblingSavers(*saver, ext);
    } catch (const Error &) {
        // Unread, the saved files are named after the saver.
    }
    // -O and --quality, checked against the saver's own options before any file is read.
    std::vector<SaveOption> options;
    try {
        options = pxl::saveOptions(saver->id);
    } catch (const Error &) {
        // A handler that cannot be asked takes no option.
    }
    {
        bool warnQuality = false;
        std::string why;
        const auto save = ResolveSaveOptions(*saver, options, args.options, args.quality, &warnQuality, &why);
        if (!save) {
            PrintError("convert", why);
            return kExitUsage;
        }
        plan.save = *save;
        if (warnQuality) PrintWarning("--quality ignored: the " + saver->name + " handler takes no quality");
        // Lossless in, lossless out, unless -O said otherwise.
        bool given = false;
        for (const std::string &o : args.options) given |= o.substr(0, o.find('=')) == "lossless";
        for (const SaveOption &o : options)
            if (!given && o.name == "lossless" && o.kind == SaveOption::Kind::Flag) plan.losslessBits = o.bits;
    }
    std::vector<std::byte> standardInput;
    if (args.inputs.front() == "-") {
        std::string why;
        if (!ReadStandardInput(&standardInput, &why)) {
            PrintError("convert: -", why);
            return kExitFailure;
        }
        plan.standardInput = standardInput;
    }
    if (args.outDir) {
        // Made with its parents, each with 0777 less the umask.
        std::error_code ec;
        fs::create_directories(*args.outDir, ec);
        if (ec || !fs::is_directory(*args.outDir, ec)) {
            PrintError("convert: " + *args.outDir,
                       "cannot make the output directory" + (ec ? ": " + ec.message() : std::string()));
            if (args.json) PrintJson({{"results", json::array()}, {"converted", 0}, {"failed", jobs.size()},
                                      {"skipped", 0}, {"error", ErrorJson("cannot make the output directory")}});
            return kExitFailure;
        }
    }

    // Two inputs must not write one output: the later ones fail. One hash lookup a job, the
    // first job to name each normalised output kept.
    std::vector<Outcome> outcomes(jobs.size());
    {
        std::unordered_map<std::string, size_t> firstWriter;
        firstWriter.reserve(jobs.size());
        for (size_t i = 0; i < jobs.size(); ++i) {
            const auto [at, fresh] = firstWriter.try_emplace(jobs[i].output.lexically_normal().native(), i);
            if (fresh) continue;
            outcomes[i].done = true;
            outcomes[i].message = "same output as " + jobs[at->second].input;
        }
    }

    // One file needs no pool (nor the count of cores, which costs a read of /sys).
    unsigned threads = 1;
    if (jobs.size() > 1) {
        threads = args.jobs ? args.jobs : std::max(1u, std::thread::hardware_concurrency());
        threads = static_cast<unsigned>(std::min<size_t>({threads, jobs.size(), kMaxTempFiles}));
    }
    if (threads > 1) pxl::warmUp();  // handler modules stored before threads race to store them
    InstallSignalCleanup();

    Progress progress(jobs.size(), jobs.size() > 1 && IsTerminal(STDERR_FILENO));
    auto report = [&](size_t i) {
        const Outcome &o = outcomes[i];
        if (o.skipped || (o.ok && o.warnings.empty())) return;
        progress.Say([&] {
            for (const std::string &w : o.warnings) PrintWarning(jobs[i].input + ": " + w);
            if (o.ok) return;
            if (o.code && o.message.empty()) PrintImageError("convert", jobs[i].input, *o.code);
            else if (o.code) PrintError("convert: " + jobs[i].input, *o.code, o.message);
            else PrintError("convert: " + jobs[i].input, o.message);
        });
    };
    for (size_t i = 0; i < jobs.size(); ++i)
        if (outcomes[i].done) report(i);

    std::atomic<size_t> next{0};
    auto work = [&] {
        // Each job thread counts itself in the process's thread budget, so that the handlers
        // lend their work only the cores the jobs leave free (none when the jobs fill them).
        struct Counted {
            Counted() { PxlReserveThreads(0); }
            ~Counted() { PxlReleaseThreads(0); }
        } counted;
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

    size_t ok = 0, skipped = 0;
    json results = json::array();
    std::map<USHORT, std::string> loaderNames;  // read once per loader, for --json only
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Outcome &o = outcomes[i];
        // "ok" is true for a skipped file too: nothing failed.
        json r = {{"input", jobs[i].input}, {"output", jobs[i].output.string()},
                  {"ok", o.ok || o.skipped},
                  {"state", o.ok ? "converted" : o.skipped ? "skipped" : "failed"},
                  {"warnings", o.warnings}};
        if (o.skipped) {
            ++skipped;
            if (!args.json)
                std::cout << jobs[i].input << " -> " << jobs[i].output.string() << " (skipped: it exists)\n";
        } else if (o.ok) {
            ++ok;
            r["bytes"] = o.bytes;
            r["frames"] = o.frames;
            if (args.json) {
                std::string &name = loaderNames[o.loader];
                if (name.empty()) name = HandlerName(o.loader);
                r["loaded_by"] = {{"id", o.loader}, {"name", name}};
            }
            const Handler &writer = o.writer ? *o.writer : *saver;
            r["saved_by"] = {{"id", writer.id}, {"name", writer.name}};
            // Standard output carries the picture: nothing else goes there.
            if (!args.json && !toStdout)
                std::cout << jobs[i].input << " -> " << jobs[i].output.string() << " (" << writer.name
                          << (o.frames > 1 ? ", " + Images(o.frames) : std::string()) << ", "
                          << o.bytes << " bytes)\n";
        } else {
            r["error"] = !o.code                ? ErrorJson(o.message)
                         : o.message.empty() ? ImageErrorJson(jobs[i].input, *o.code)
                                             : ErrorJson(*o.code);
            if (o.code && !o.message.empty()) r["error"]["detail"] = o.message;
        }
        results.push_back(std::move(r));
    }
    const size_t failed = jobs.size() - ok - skipped;
    if (args.json)
        PrintJson({{"results", results}, {"converted", ok}, {"failed", failed}, {"skipped", skipped}});
    else if (jobs.size() > 1)
        std::cout << "converted " << ok << " of " << jobs.size() << " files"
                  << (skipped ? ", " + std::to_string(skipped) + " skipped" : std::string()) << '\n';
    return failed == 0 ? kExitOk : kExitFailure;
}

}  // namespace pxl::tool
