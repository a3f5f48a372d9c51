// A process that uses the real libpxlmain.so as an application does (linked, so loading the
// program is the library's attach), driven by its arguments. The stress and fault tests start
// it, alone or many at once.
//
//   pxl_stress_child [as-nobody] [fsize BYTES] MODE ARGS...
//
//   as-nobody          when run as root, drop to the unprivileged user (so that file
//                      permissions apply); otherwise nothing. When that user cannot read
//                      this program's shared objects, an argument that names a file or the
//                      profile (a build under a home folder of mode 0700), prints
//                      "unreachable <path>" and exits with status 77.
//   fsize BYTES        RLIMIT_FSIZE of BYTES with SIGXFSZ ignored (a full disk: writes beyond
//                      the limit fail with EFBIG)
//                      Both run the rest in a fresh image of the program, so that they are in
//                      force from the library's attach on; exit status 77 when that fails.
//
//   install LIB [DIR]  PxlInstallLib(LIB, DIR); prints "<rc> <rc of the type-1 count query>"
//   list               prints "<rc> <count>" of the type-1 count query, then one line per
//                      library "<firstHandlerId> <handlerCount> <path>" of a type-2 fetch
//   use FILE           PxlQueryImageInfo and PxlLoadImage of FILE, PxlSaveImage of a small
//                      bitmap through HandlerId 1; prints "<info rc> <load rc> <save rc>"
//   registry WORKDIR SECONDS SEED LIB...
//                      installs, removes (by key and by number) and queries the libraries
//                      LIB... at random until SECONDS have passed. Changes of one library are
//                      serialised among processes by WORKDIR/<i>.lock, and WORKDIR/<i>.state
//                      records the last one ("installed" or "removed"); queries take no lock.
//                      Every result is checked against the state and every query against
//                      itself. Prints "ops <installs> <removals> <numbered removals>
//                      <queries>", and each fault on standard error; exits 1 on a fault.
//   threads SECONDS FILE...
//                      installs the handler libraries built with this tree, then 8 threads
//                      load, inspect and save the FILEs (each thread starting at another file)
//                      until SECONDS have passed; then the same work once more on one thread.
//                      Prints "ops <calls>" and each result that differs from the one-thread
//                      run on standard error; exits 1 on a difference or a fault.
#include <pxl/os2.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include "handler_harness.h"

#include <fcntl.h>
#include <link.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Hex(unsigned long v) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%lX", v);
    return t;
}

// Faults found by this process, printed at the end.
class Faults {
public:
    void Add(const std::string &what) {
        std::lock_guard lock(mutex_);
        if (lines_.size() < 50) lines_.push_back(what);
        ++count_;
    }
    int Report() const {
        for (const auto &l : lines_) std::fprintf(stderr, "fault: %s\n", l.c_str());
        return count_ == 0 ? 0 : 1;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    int count_ = 0;
};

// ---- install / list ----------------------------------------------------------------------

int Install(int argc, char **argv) {
    if (argc < 1) return 2;
    const APIRET rc = PxlInstallLib(argv[0], argc > 1 ? argv[1] : nullptr);
    USHORT count = 0;
    const APIRET query = PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 1, &count, nullptr, 0);
    std::printf("%lu %lu\n", static_cast<unsigned long>(rc), static_cast<unsigned long>(query));
    return 0;
}

int List() {
    USHORT count = 0;
    const APIRET rc = PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 1, &count, nullptr, 0);
    std::printf("%lu %u\n", static_cast<unsigned long>(rc), count);
    USHORT libraries = 0;
    if (PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, &libraries, nullptr, 0) != NO_ERROR) return 0;
    std::vector<HandlerLibInfo> records(libraries);
    USHORT got = libraries;
    const APIRET fetch = PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, &got, records.data(), 0);
    if (fetch != NO_ERROR && fetch != PXL_WARN_LIB_MISSING) return 1;
    for (USHORT i = 0; i < got; ++i)
        std::printf("%u %u %s\n", records[i].firstHandlerId, records[i].handlerCount,
                    records[i].libraryPath);
    return 0;
}

int Use(int argc, char **argv) {
    if (argc < 1) return 2;
    HGSI stream = 0;
    if (APIRET rc = GsiOpenFile(argv[0], GSI_OPEN_READ, &stream)) {
        std::printf("open %lu\n", static_cast<unsigned long>(rc));
        return 1;
    }
    BITMAPINFOHEADER2 info{};
    info.cbFix = sizeof info;
    const APIRET infoRc = PxlQueryImageInfo(stream, 0, &info);
    GsiSetPos(stream, 0, GSI_SEEK_BEGIN, nullptr);
    HBITMAP loaded = 0;
    const APIRET loadRc = PxlLoadImage(stream, nullptr, &loaded, nullptr, nullptr);
    GsiClose(stream);
    BITMAPINFOHEADER2 h{};
    h.cbFix = sizeof h;
    h.cx = 4;
    h.cy = 2;
    h.cPlanes = 1;
    h.cBitCount = 24;
    const HBITMAP bitmap = GpiCreateBitmap(0, &h, 0, nullptr, nullptr);
    HGSI out = 0;
    GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, "out", &out);
    const APIRET saveRc = PxlSaveImage(out, bitmap, 1, 0, 0);
    GsiClose(out);
    GpiDeleteBitmap(bitmap);
    std::printf("%lu %lu %lu\n", static_cast<unsigned long>(infoRc),
                static_cast<unsigned long>(loadRc), static_cast<unsigned long>(saveRc));
    return 0;
}

// ---- registry ----------------------------------------------------------------------------

// An exclusive lock on a file, for one library's changes.
class FileLock {
public:
    explicit FileLock(const fs::path &path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) close(fd_);  // releases the lock
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    int fd_;
};

struct Library {
    std::string path;
    std::string key;                    // as the install registers it: the path, upper-cased
    std::vector<HandlerInfo> records;   // what the library describes (PxlQueryHandlerInfo)
    fs::path lock, state;
};

std::string ReadState(const Library &lib) {
    std::ifstream f(lib.state);
    std::string s;
    f >> s;
    return s.empty() ? "removed" : s;
}

void WriteState(const Library &lib, const char *state) {
    const fs::path tmp = lib.state.string() + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << state << '\n';
    }
    fs::rename(tmp, lib.state);
}

class RegistryRun {
public:
    RegistryRun(std::vector<Library> libs, Faults &faults) : libs_(std::move(libs)), faults_(faults) {}

    void Install(size_t i) {
        const Library &lib = libs_[i];
        FileLock lock(lib.lock);
        const APIRET rc = PxlInstallLib(lib.path.c_str(), nullptr);
        ++installs_;
        if (rc != NO_ERROR) {
            faults_.Add("install " + lib.key + ": " + Hex(rc));
            return;
        }
        WriteState(lib, "installed");
    }

    void RemoveByKey(size_t i) {
        const Library &lib = libs_[i];
        FileLock lock(lib.lock);
        const bool installed = ReadState(lib) == "installed";
        const APIRET rc = PxlDeinstallNamedLib(lib.key.c_str());
        ++removals_;
        const APIRET expected = installed ? NO_ERROR : PXL_ERR_PROFILE_READ;
        if (rc != expected)
            faults_.Add("remove " + lib.key + " (" + (installed ? "installed" : "removed") + "): " + Hex(rc));
        if (rc == NO_ERROR) WriteState(lib, "removed");
    }

    // By the number this process's list gives the library; the record of that number tells
    // which library it is, whose lock is then taken.
    void RemoveByNumber(std::mt19937 &rng) {
        USHORT libraries = 0;
        APIRET rc = PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, &libraries, nullptr, 0);
        ++numbered_;
        if (rc == PXL_ERR_NO_HANDLERS) {
            if (APIRET r = PxlDeinstallLib(1); r != PXL_ERR_NO_HANDLERS)
                faults_.Add("remove number 1 of an empty list: " + Hex(r));
            return;
        }
        if (rc != NO_ERROR || libraries == 0) {
            faults_.Add("type-2 count: " + Hex(rc));
            return;
        }
        if (rng() % 4 == 0) {
            if (APIRET r = PxlDeinstallLib(static_cast<USHORT>(libraries + 1)); r != PXL_ERR_BAD_INDEX)
                faults_.Add("remove number past the last: " + Hex(r));
            return;
        }
        const auto number = static_cast<USHORT>(1 + rng() % libraries);
        HandlerLibInfo record{};
        rc = PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, number, nullptr, &record, 0);
        if (rc != NO_ERROR) {
            faults_.Add("type-2 record " + std::to_string(number) + ": " + Hex(rc));
            return;
        }
        const Library *lib = Find(record.libraryPath);
        if (!lib) {
            faults_.Add(std::string("type-2 record of an unknown library: ") + record.libraryPath);
            return;
        }
        FileLock lock(lib->lock);
        const bool installed = ReadState(*lib) == "installed";
        rc = PxlDeinstallLib(number);
        // Removed by another process since this process's list was read: no key any more.
        const APIRET expected = installed ? NO_ERROR : PXL_ERR_PROFILE_READ;
        if (rc != expected)
            faults_.Add("remove number " + std::to_string(number) + " (" + lib->key + ", " +
                        (installed ? "installed" : "removed") + "): " + Hex(rc));
        if (rc == NO_ERROR) WriteState(*lib, "removed");
    }

    // The process's list, both ways, agrees with itself and with what the libraries describe.
    void Query() {
        ++queries_;
        USHORT n = 0xBEEF;
        APIRET rc = PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 1, &n, nullptr, 0);
        if (rc == PXL_ERR_NO_HANDLERS) {
            if (n != 0) faults_.Add("empty list: count " + std::to_string(n));
            USHORT l = 0xBEEF;
            if (PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, &l, nullptr, 0) != PXL_ERR_NO_HANDLERS || l != 0)
                faults_.Add("empty list: the type-2 count disagrees");
            return;
        }
        if (rc != NO_ERROR || n == 0) {
            faults_.Add("type-1 count: " + Hex(rc));
            return;
        }
        std::vector<HandlerInfo> handlers(n);
        USHORT got = n;
        rc = PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 1, &got, handlers.data(), 0);
        if (rc != NO_ERROR || got != n) {
            faults_.Add("type-1 fetch: " + Hex(rc) + ", " + std::to_string(got) + " of " + std::to_string(n));
            return;
        }
        for (USHORT i = 0; i < n; ++i)
            if (handlers[i].handlerId != n - i) faults_.Add("type-1 fetch: HandlerIds out of order");

        USHORT libraries = 0;
        rc = PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, &libraries, nullptr, 0);
        if (rc != NO_ERROR || libraries == 0 || libraries > n) {
            faults_.Add("type-2 count: " + Hex(rc) + ", " + std::to_string(libraries));
            return;
        }
        std::vector<HandlerLibInfo> libs(libraries);
        got = libraries;
        rc = PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, &got, libs.data(), 0);
        if (rc != NO_ERROR || got != libraries) {
            faults_.Add("type-2 fetch: " + Hex(rc) + ", " + std::to_string(got));
            return;
        }
        ULONG top = n;
        std::set<std::string> seen;
        for (const HandlerLibInfo &r : libs) {
            const Library *lib = Find(r.libraryPath);
            if (!lib || !seen.insert(lib->key).second) {
                faults_.Add(std::string("type-2: unknown or repeated library ") + r.libraryPath);
                continue;
            }
            // A library that another process was writing while this list was read may be
            // there in part: its first handlers only.
            if (r.handlerCount == 0 || r.handlerCount > lib->records.size() ||
                ULONG{r.firstHandlerId} + r.handlerCount - 1 != top || r.status != 0 ||
                std::memcmp(r.marker, PXL_MARKER, sizeof r.marker) != 0)
                faults_.Add("type-2 record of " + lib->key + ": " + std::to_string(r.firstHandlerId) +
                            "+" + std::to_string(r.handlerCount) + " status " + Hex(r.status));
            for (USHORT k = 0; k < r.handlerCount && k < lib->records.size(); ++k) {
                const ULONG id = ULONG{r.firstHandlerId} + k;
                if (id < 1 || id > n) break;
                const HandlerInfo &h = handlers[n - id];
                const HandlerInfo &own = lib->records[k];
                // A handler read before its description was written has an empty name.
                if (h.name[0] != '\0' && std::strcmp(h.name, own.name) != 0)
                    faults_.Add("handler " + std::to_string(id) + " of " + lib->key + " is named " + h.name);
            }
            top = r.firstHandlerId - 1u;
        }
        if (top != 0) faults_.Add("type-2 records do not reach HandlerId 1");
    }

    void Run(double seconds, unsigned seed) {
        std::mt19937 rng(seed);
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            const unsigned r = rng() % 100;
            const size_t i = rng() % libs_.size();
            if (r < 35) Install(i);
            else if (r < 55) RemoveByKey(i);
            else if (r < 65) RemoveByNumber(rng);
            else Query();
        }
        std::printf("ops %lu %lu %lu %lu\n", installs_, removals_, numbered_, queries_);
    }

private:
    const Library *Find(const char *key) const {
        for (const Library &l : libs_)
            if (l.key == key) return &l;
        return nullptr;
    }

    std::vector<Library> libs_;
    Faults &faults_;
    unsigned long installs_ = 0, removals_ = 0, numbered_ = 0, queries_ = 0;
};

int Registry(int argc, char **argv) {
    if (argc < 4) return 2;
    const fs::path work = argv[0];
    const double seconds = std::atof(argv[1]);
    const auto seed = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    Faults faults;
    std::vector<Library> libs;
    for (int i = 3; i < argc; ++i) {
        Library lib;
        lib.path = argv[i];
        lib.key = Upper(lib.path);
        lib.lock = work / (std::to_string(i - 3) + ".lock");
        lib.state = work / (std::to_string(i - 3) + ".state");
        USHORT count = 0;
        APIRET rc = PxlQueryHandlerInfo(PXL_QUERY_HANDLERS, 0, &count, nullptr, lib.path.c_str());
        if (rc == NO_ERROR && count > 0) {
            lib.records.resize(count);
            rc = PxlQueryHandlerInfo(PXL_QUERY_HANDLERS, 1, &count, lib.records.data(), lib.path.c_str());
        }
        if (rc != NO_ERROR) faults.Add("describe " + lib.path + ": " + Hex(rc));
        libs.push_back(std::move(lib));
    }
    RegistryRun(std::move(libs), faults).Run(seconds, seed);
    return faults.Report();
}

// ---- threads -----------------------------------------------------------------------------

template <typename T>
uint64_t Fnv(const T *data, size_t bytes, uint64_t h = 1469598103934665603ull) {
    const auto *p = reinterpret_cast<const uint8_t *>(data);
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The 32-bit pels of a bitmap, read as an application reads them; 0 when they cannot be read.
uint64_t PelHash(HBITMAP hbm) {
    pxltest::Pixels pels;
    if (!pxltest::ReadPixels(hbm, &pels)) return 0;
    return Fnv(pels.bgra.data(), pels.bgra.size());
}

struct SaveTarget {
    USHORT handlerId;
    USHORT saveParam1;
    ULONG saveParam2;
};

// One file: information, load, pels, and a save through each save target. The text is the
// whole outcome, compared between the threaded and the one-thread run.
std::string Work(const std::string &file, const std::vector<SaveTarget> &saves) {
    std::ostringstream out;
    HGSI stream = 0;
    if (APIRET rc = GsiOpenFile(file.c_str(), GSI_OPEN_READ, &stream)) return "open " + Hex(rc);
    BITMAPINFOHEADER2 info{};
    info.cbFix = sizeof info;
    out << "info " << Hex(PxlQueryImageInfo(stream, 0, &info)) << ' ' << info.cx << 'x' << info.cy
        << 'x' << info.cBitCount;
    GsiSetPos(stream, 0, GSI_SEEK_BEGIN, nullptr);
    HBITMAP bitmap = 0;
    USHORT handlerId = 0;
    const APIRET rc = PxlLoadImage(stream, nullptr, &bitmap, &handlerId, nullptr);
    GsiClose(stream);
    out << " load " << Hex(rc) << " by " << handlerId;
    if (rc != NO_ERROR) return out.str();
    out << " pels " << Hex(PelHash(bitmap));
    for (const SaveTarget &s : saves) {
        HGSI mem = 0;
        GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, "out", &mem);
        const APIRET saved = PxlSaveImage(mem, bitmap, s.handlerId, s.saveParam1, s.saveParam2);
        const void *data = nullptr;
        ULONG size = 0;
        GsiQueryMemory(mem, &data, &size);
        out << " save" << s.handlerId << ' ' << Hex(saved) << ' ' << size << ' '
            << Hex(data ? Fnv(static_cast<const uint8_t *>(data), size) : 0);
        GsiClose(mem);
    }
    GpiDeleteBitmap(bitmap);
    return out.str();
}

int Threads(int argc, char **argv) {
    if (argc < 2) return 2;
    const double seconds = std::atof(argv[0]);
    std::vector<std::string> files(argv + 1, argv + argc);
    Faults faults;

    // Every handler library of this tree, registered anew: the rebuild leaves every module
    // unloaded, so the threads make the first use of each handler.
    const fs::path handlers = fs::path(PXL_HANDLER_DIR);
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(handlers, ec)) {
        if (e.path().extension() != ".dll") continue;
        if (APIRET rc = PxlInstallLib(e.path().c_str(), nullptr)) faults.Add("install " + e.path().string() + ": " + Hex(rc));
    }
    USHORT n = 0;
    PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 1, &n, nullptr, 0);
    std::vector<HandlerInfo> records(n);
    if (n) PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 1, &n, records.data(), 0);
    // Lossless and deterministic writers, each the first handler of its name.
    std::vector<SaveTarget> saves;
    const std::map<std::string, SaveTarget> wanted = {
        {"PNG", {0, 6, 0}}, {"Bitmap", {0, IFH_BMP_WIN3, 0}}, {"TIFF Intel", {0, IFH_TIFF_LZW, 0}},
        {"JPEG", {0, 90, 0}}, {"GIF", {0, 0, 0}}, {"WebP", {0, 0, IFH_SAVE_LOSSLESS}}};
    std::set<std::string> taken;
    for (const HandlerInfo &r : records) {
        auto it = wanted.find(r.name);
        if (it != wanted.end() && taken.insert(r.name).second) {
            SaveTarget s = it->second;
            s.handlerId = r.handlerId;
            saves.push_back(s);
        }
    }
    if (saves.empty()) faults.Add("no save handler registered");

    std::vector<std::map<size_t, std::string>> seen(8);
    std::atomic<unsigned long> calls{0};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread starts at its own file and goes round until the time is up, at least
            // once through the list.
            for (size_t k = 0; k < files.size() || Clock::now() < end; ++k) {
                const size_t i = (t * files.size() / 8 + k) % files.size();
                std::string result = Work(files[i], saves);
                calls += 3 + saves.size();
                auto [it, fresh] = seen[t].emplace(i, result);
                if (!fresh && it->second != result)
                    faults.Add("thread " + std::to_string(t) + " got two results for " + files[i]);
            }
        });
    }
    for (auto &th : threads) th.join();
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string alone = Work(files[i], saves);
        for (size_t t = 0; t < 8; ++t) {
            auto it = seen[t].find(i);
            if (it != seen[t].end() && it->second != alone)
                faults.Add(files[i] + ": threads gave \"" + it->second + "\", one thread \"" + alone + "\"");
        }
    }
    std::printf("ops %lu\n", calls.load());
    return faults.Report();
}

// Drops root to the unprivileged user, so that file permissions apply to this process.
bool DropRoot() {
    if (geteuid() != 0) return true;
    const gid_t nogroup = 65534;
    const uid_t nobody = 65534;
    return setgroups(0, nullptr) == 0 && setgid(nogroup) == 0 && setuid(nobody) == 0;
}

// The exit status when the program cannot run itself again (as the unprivileged user, when the
// build tree is closed to that user).
constexpr int kCannotReexec = 77;

// What the fresh image run after dropping root reads: the shared objects this process has
// loaded (the loader maps them again; the kernel reaches the program itself through
// /proc/self/exe whatever the folders above it allow), the arguments that name existing
// files, and the profile. Taken while still root, so that the files are known to exist.
std::vector<std::string> FilesToReach(int argc, char **argv, int from) {
    std::vector<std::string> paths;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            if (info->dlpi_name && info->dlpi_name[0] == '/')
                static_cast<std::vector<std::string> *>(data)->push_back(info->dlpi_name);
            return 0;
        },
        &paths);
    struct stat st {};
    for (int k = from; k < argc; ++k)
        if (stat(argv[k], &st) == 0 && S_ISREG(st.st_mode)) paths.push_back(argv[k]);
    if (const char *ini = std::getenv("USER_INI"); ini && stat(ini, &st) == 0) paths.push_back(ini);
    return paths;
}

// The first of `paths` that this process cannot read, or none.
std::optional<std::string> Unreachable(const std::vector<std::string> &paths) {
    for (const std::string &p : paths)
        if (access(p.c_str(), R_OK) != 0) return p;
    return std::nullopt;
}

// Runs the rest of the arguments in a fresh image of this program, so that what was changed
// before (the user, a limit) is in force from the library's attach on.
int Reexec(int argc, char **argv, int from) {
    std::vector<char *> args{argv[0]};
    for (int k = from; k < argc; ++k) args.push_back(argv[k]);
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    std::perror("execv");
    return kCannotReexec;
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && std::strcmp(argv[1], "as-nobody") == 0) {
        const std::vector<std::string> needed = FilesToReach(argc, argv, 2);
        if (!DropRoot()) {
            std::perror("cannot drop root");
            return kCannotReexec;
        }
        if (const auto path = Unreachable(needed)) {
            std::printf("unreachable %s\n", path->c_str());
            return kCannotReexec;
        }
        return Reexec(argc, argv, 2);
    }
    if (argc > 2 && std::strcmp(argv[1], "fsize") == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec
        const rlim_t bytes = std::strtoull(argv[2], nullptr, 10);
        const rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        return Reexec(argc, argv, 3);
    }
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "install") return Install(argc - 2, argv + 2);
    if (mode == "list") return List();
    if (mode == "use") return Use(argc - 2, argv + 2);
    if (mode == "registry") return Registry(argc - 2, argv + 2);
    if (mode == "threads") return Threads(argc - 2, argv + 2);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
