// pxl-bench: Google Benchmark over the library and its peers. bench/compare runs it; see
// bench/README.md. Every benchmark reports wall-clock time (children and page faults count).
//
//   --suite=decode    decode contenders and whole-process conversions (rounds: every contender
//                     takes a turn in each iteration), encode (a profile with the real handlers
//                     registered)
//                     --pictures=DIR --work=DIR --pxl-tool=P --magick=P --vips=P; --only=TEXT
//                     registers only the benchmarks whose name contains TEXT, --contenders=a,b
//                     keeps only those contenders in the rounds (both for profiling);
//                     --round-min-time=S the least time of a round's repetition (default 1)
//   --suite=registry  detection, dispatch and queries (a profile filled by --prepare-registry)
//   --prepare-registry=N --work=DIR    fill the profile: the probe, then fillers up to N handlers
//   --rss=pxl|codec|pixbuf --rss-file=F --rss-warm=W --rss-out=OUT   peak memory of one load
//
// USER_INI must name the profile to use: the program never touches the user's own registry.
#include "pxl_bench.h"

#include "codec_direct.h"
#include "contenders.h"

#include "child_process.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string_view>


namespace fs = std::filesystem;

namespace pxl::bench {

std::map<std::string, USHORT> RegisteredHandlers() {
    std::map<std::string, USHORT> out;
    USHORT count = 0;
    if (PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 0, &count, nullptr, 0) || count == 0) return out;
    std::vector<HandlerInfo> records(count);
    USHORT wanted = count;
    if (PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 1, &wanted, records.data(), 0)) return out;
    for (USHORT i = 0; i < wanted; ++i)
        out.emplace(std::string(records[i].name, strnlen(records[i].name, sizeof records[i].name)),
                    records[i].handlerId);
    return out;
}

std::vector<RegisteredLibrary> RegisteredLibraries() {
    std::vector<RegisteredLibrary> out;
    USHORT count = 0;
    if (PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 0, &count, nullptr, 0) || count == 0) return out;
    std::vector<HandlerLibInfo> records(count);
    USHORT wanted = count;
    const APIRET rc = PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, &wanted, records.data(), 0);
    if (rc != NO_ERROR && rc != PXL_WARN_LIB_MISSING) return out;
    for (USHORT i = 0; i < wanted; ++i)
        out.push_back({std::string(records[i].libraryPath, strnlen(records[i].libraryPath, CCHMAXPATH)),
                       records[i].firstHandlerId, records[i].handlerCount});
    return out;
}

namespace {

std::string Upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The file name of the library that holds HandlerId `id`, upper case; "" when none.
std::string LibraryFileOf(const std::vector<RegisteredLibrary> &libs, USHORT id) {
    for (const auto &l : libs)
        if (id >= l.first && id < l.first + l.count) {
            const size_t cut = l.key.find_last_of("/\\");
            return Upper(cut == std::string::npos ? l.key : l.key.substr(cut + 1));
        }
    return {};
}

// ---- Whole processes ---------------------------------------------------------------------

// CPU time (user + system, ms) of the last child RunQuietly waited for, for the round's timing.
double g_childCpuMs = 0;

// Runs argv with the standard streams on /dev/null and waits; the exit status, or -1.
int RunQuietly(const std::vector<std::string> &args) {
    pxltest::ChildOptions options;
    options.discardOutput = true;
    try {
        const pxltest::ChildResult r = pxltest::RunProcess(args, options);
        g_childCpuMs = r.cpuMs;
        return r.signal ? -1 : r.status;
    } catch (const std::exception &) {
        return -1;
    }
}

// ---- The decode suite --------------------------------------------------------------------

struct SaveSetting {
    USHORT param1;
    ULONG param2;
    const char *extension;
};

SaveSetting SaveSettingOf(Kind kind) {
    switch (kind) {
    case Kind::Png: return {0, 0, "png"};
    case Kind::Jpeg: return {90, 0, "jpg"};
    case Kind::JpegProgressive: return {90, IFH_SAVE_INTERLACED, "jpg"};
    case Kind::Gif: return {0, 0, "gif"};
    case Kind::TiffNone: return {IFH_TIFF_NONE, 0, "tif"};
    case Kind::TiffLzw: return {IFH_TIFF_LZW, 0, "tif"};
    case Kind::Webp: return {80, 0, "webp"};
    case Kind::Bmp: return {IFH_BMP_WIN3, 0, "bmp"};
    default: break;  // the kinds kept out of the encode suite
    }
    return {0, 0, "bin"};
}

// What the registered benchmarks refer to; it lives until the process ends.
struct DecodeState {
    std::map<std::string, std::unique_ptr<DirectHandler>> handlers;  // by library file
    std::map<std::string, std::unique_ptr<BitmapHandle>> sources;    // encode sources by size
};
DecodeState &State() {
    static DecodeState *state = new DecodeState;
    return *state;
}

// One benchmark: `body` once per iteration, wall-clock time in milliseconds.
void Register(const std::string &name, Body body, std::map<std::string, double> counters) {
    benchmark::RegisterBenchmark(name.c_str(), [body, counters](benchmark::State &st) {
        std::string error;
        for (auto _ : st) {
            if (!body(&error)) {
                st.SkipWithError(error.c_str());
                break;
            }
        }
        for (const auto &[key, value] : counters) st.counters[key] = value;
    })->UseRealTime()->Unit(benchmark::kMillisecond);
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ProcessCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Set by --contenders: the only contenders that rounds keep (for profiling one of them).
std::string g_keepContenders;
// Set by --round-min-time: the least time of one repetition of a round, in seconds.
double g_roundMinTime = 1.0;

}  // namespace

// One benchmark whose iterations are rounds: every contender takes its turn, in an order drawn
// anew for each round; a turn is `warmup` untimed calls, then `timed` calls timed one by one.
// Contenders thus run close together in time, so that drift of a shared machine reaches them
// alike, and each is timed after itself: what another leaves behind (freed memory above all:
// 4 KiB pages left by one, huge pages by another) changes the next one's cost, which an
// application that uses one of them never sees.
//
// Counters: <name>_ms, the median of the contender's timed calls (wall-clock); ratio_<name>,
// the median over rounds of the first contender's median in the round over this one's; the
// same from CPU time (every thread of this process, and the child a call waited for):
// <name>_cpu_ms, cpuratio_<name>. CPU time leaves out the waits of an overloaded machine.
void RegisterRound(const std::string &name, std::vector<Contender> contenders,
                   std::map<std::string, double> counters, int warmup, int timed) {
    if (!g_keepContenders.empty()) {
        const std::string keep = "," + g_keepContenders + ",";
        std::erase_if(contenders, [&keep](const Contender &c) { return keep.find("," + c.name + ",") == std::string::npos; });
        if (contenders.empty()) return;
    }
    benchmark::RegisterBenchmark(name.c_str(), [contenders, counters, warmup, timed](benchmark::State &st) {
        const size_t n = contenders.size();
        std::vector<std::vector<double>> ms(n), ratio(n), cpu(n), cpuRatio(n);
        std::vector<double> roundMs(n), roundCpu(n);
        std::string error;
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        std::mt19937 rng(0x5eed);
        for (auto _ : st) {
            std::shuffle(order.begin(), order.end(), rng);
            for (const size_t i : order) {
                std::vector<double> wall, work;
                for (int call = 0; call < warmup + timed; ++call) {
                    g_childCpuMs = 0;
                    const double cpuStart = ProcessCpuMs();
                    const auto start = std::chrono::steady_clock::now();
                    const bool ok = contenders[i].body(&error);
                    const auto stop = std::chrono::steady_clock::now();
                    if (!ok) {
                        st.SkipWithError((contenders[i].name + ": " + error).c_str());
                        return;
                    }
                    if (call < warmup) continue;
                    wall.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
                    work.push_back(ProcessCpuMs() - cpuStart + g_childCpuMs);
                }
                ms[i].insert(ms[i].end(), wall.begin(), wall.end());
                cpu[i].insert(cpu[i].end(), work.begin(), work.end());
                roundMs[i] = Median(wall);
                roundCpu[i] = Median(work);
            }
            for (size_t i = 0; i < n; ++i) {
                if (roundMs[i] > 0) ratio[i].push_back(roundMs[0] / roundMs[i]);
                if (roundCpu[i] > 0) cpuRatio[i].push_back(roundCpu[0] / roundCpu[i]);
            }
        }
        for (size_t i = 0; i < n; ++i) {
            st.counters[contenders[i].name + "_ms"] = Median(ms[i]);
            st.counters[contenders[i].name + "_cpu_ms"] = Median(cpu[i]);
            if (i > 0) st.counters["ratio_" + contenders[i].name] = Median(ratio[i]);
            if (i > 0) st.counters["cpuratio_" + contenders[i].name] = Median(cpuRatio[i]);
        }
        for (const auto &[key, value] : counters) st.counters[key] = value;
    })->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(g_roundMinTime);
}

namespace {

std::string CodeText(const char *what, APIRET rc) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s: 0x%04X %s", what, unsigned(rc), PxlErrorText(rc));
    return buf;
}

}  // namespace

bool RegisterDecodeSuite(const Options &opt) {
    const auto names = RegisteredHandlers();
    const auto libs = RegisteredLibraries();
    if (names.empty()) {
        std::fprintf(stderr, "pxl-bench: no handlers registered in $USER_INI (run pxl setup)\n");
        return false;
    }
    DecodeState &state = State();
    g_keepContenders = opt.contenders;
    if (!opt.roundMinTime.empty()) g_roundMinTime = std::atof(opt.roundMinTime.c_str());
    std::error_code workError;
    if (!opt.work.empty()) fs::create_directories(opt.work, workError);
    auto wanted = [&opt](const std::string &name) { return name.find(opt.only) != std::string::npos; };

    // ---- Decode: the four contenders of each picture in one round.
    for (const SizeInfo &size : kSizes) {
        for (const KindInfo &kind : kKinds) {
            const std::string name = "decode/" + std::string(kind.key) + "/" + std::string(size.key);
            if (!WrittenAt(kind, size) || !wanted(name)) continue;
            const std::string path = PicturePath(opt.pictures, size, kind);
            std::error_code ec;
            const double fileBytes = double(fs::file_size(path, ec));
            if (ec) {
                std::fprintf(stderr, "pxl-bench: %s is missing (run pxl-bench-pictures)\n", path.c_str());
                return false;
            }

            // One load by each contender before anything is timed: the modules are loaded, the
            // file is in the page cache, and the pictures are compared.
            BitmapHandle bitmap;
            USHORT id = 0;
            APIRET rc = LoadWithPxl(path, &bitmap, &id);
            uint64_t pxlDigest = 0, ifhDigest = 1, codecDigest = 2, pixbufDigest = 3;
            if (rc != NO_ERROR || !DigestOfBitmap(bitmap.get(), &pxlDigest)) {
                std::fprintf(stderr, "pxl-bench: %s\n", CodeText(path.c_str(), rc).c_str());
                return false;
            }
            const double bitmapBytes = double(BitmapBytes(bitmap.get()));
            const std::string dll(kind.handlerDll);
            if (LibraryFileOf(libs, id) != Upper(dll)) {
                std::fprintf(stderr, "pxl-bench: %s was loaded by handler %u of %s, not by %s\n", path.c_str(),
                             id, LibraryFileOf(libs, id).c_str(), dll.c_str());
                return false;
            }
            auto &direct = state.handlers[dll];
            if (!direct) {
                direct = std::make_unique<DirectHandler>();
                std::string error;
                if (!direct->Open(std::string(PXL_BENCH_REAL_HANDLER_DIR) + "/" + dll, &error)) {
                    std::fprintf(stderr, "pxl-bench: %s\n", error.c_str());
                    return false;
                }
            }
            const PFN_IfhLoadImage load = direct->load();
            if (LoadWithIfh(load, id, path, &bitmap) == NO_ERROR) DigestOfBitmap(bitmap.get(), &ifhDigest);
            bitmap.Reset();
            std::string error;
            Pels pels;
            const bool codecOk = CodecServes(kind.kind) && DecodeWithCodec(kind.kind, path, &pels, &error);
            if (codecOk) codecDigest = DigestOf(pels);
            else if (CodecServes(kind.kind)) std::fprintf(stderr, "pxl-bench: codec: %s; left out\n", error.c_str());
            const bool pixbufOk = LoadWithPixbuf(path, &error, &pixbufDigest);
            if (!pixbufOk) std::fprintf(stderr, "pxl-bench: gdk-pixbuf: %s; left out\n", error.c_str());
            auto agrees = [pxlDigest](uint64_t other) { return other == pxlDigest ? 1.0 : 0.0; };

            std::vector<Contender> contenders;
            contenders.push_back({"pxl", [path](std::string *err) {
                                      BitmapHandle b;
                                      const APIRET r = LoadWithPxl(path, &b);
                                      if (r) *err = CodeText("PxlLoadImage", r);
                                      return r == NO_ERROR;
                                  }});
            contenders.push_back({"ifh", [path, load, id](std::string *err) {
                                      BitmapHandle b;
                                      const APIRET r = LoadWithIfh(load, id, path, &b);
                                      if (r) *err = CodeText("IfhLoadImage", r);
                                      return r == NO_ERROR;
                                  }});
            if (codecOk)
                contenders.push_back({"codec", [path, k = kind.kind](std::string *err) {
                                          Pels p;
                                          return DecodeWithCodec(k, path, &p, err);
                                      }});
            if (pixbufOk)
                contenders.push_back({"pixbuf", [path](std::string *err) { return LoadWithPixbuf(path, err); }});
            std::map<std::string, double> counters = {
                {"file_bytes", fileBytes}, {"bitmap_bytes", bitmapBytes}, {"agrees_ifh", agrees(ifhDigest)}};
            if (codecOk) counters["agrees_codec"] = agrees(codecDigest);
            if (pixbufOk) counters["agrees_pixbuf"] = agrees(pixbufDigest);
            RegisterRound(name, std::move(contenders), std::move(counters), /*warmup=*/1, /*timed=*/2);
        }
    }

    // ---- Encode: every handler that saves, from a 24-bit bitmap, into a memory stream.
    for (const SizeInfo &size : kSizes) {
        std::unique_ptr<BitmapHandle> &source = state.sources[std::string(size.key)];
        for (const KindInfo &kind : kKinds) {
            const std::string name = "encode/" + std::string(kind.key) + "/" + std::string(size.key);
            if (kind.saveHandler.empty() || !WrittenAt(kind, size) || !wanted(name)) continue;
            if (!source) {
                source = std::make_unique<BitmapHandle>();
                const std::string bmp = PicturePath(opt.pictures, size, KindOf(Kind::Bmp));
                if (APIRET rc = LoadWithPxl(bmp, source.get())) {
                    std::fprintf(stderr, "pxl-bench: %s\n", CodeText(bmp.c_str(), rc).c_str());
                    return false;
                }
            }
            const HBITMAP hbm = source->get();
            const auto found = names.find(std::string(kind.saveHandler));
            if (found == names.end()) {
                std::fprintf(stderr, "pxl-bench: no handler named %s\n", std::string(kind.saveHandler).c_str());
                return false;
            }
            const USHORT id = found->second;
            const SaveSetting setting = SaveSettingOf(kind.kind);
            const std::string streamName = std::string("out.") + setting.extension;
            auto save = [hbm, id, setting, streamName](std::string *err, ULONG *outBytes) {
                HGSI out = 0;
                APIRET r = GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, streamName.c_str(), &out);
                if (r == NO_ERROR) r = PxlSaveImage(out, hbm, id, setting.param1, setting.param2);
                if (r == NO_ERROR && outBytes) r = GsiQuerySize(out, outBytes);
                if (out) GsiClose(out);
                if (r) *err = CodeText("PxlSaveImage", r);
                return r == NO_ERROR;
            };
            std::string error;
            ULONG outBytes = 0;
            if (!save(&error, &outBytes)) {
                std::fprintf(stderr, "pxl-bench: encode %s: %s\n", std::string(kind.key).c_str(), error.c_str());
                return false;
            }
            Register(name, [save](std::string *err) { return save(err, nullptr); },
                     {{"out_bytes", double(outBytes)}, {"bitmap_bytes", double(BitmapBytes(hbm))}});
        }
    }

    // ---- Whole processes: each tool converts the picture to a BMP file, in one round.
    for (const SizeInfo &size : kSizes) {
        if ((size.bit & kPhoto) == 0) continue;
        for (const KindInfo &kind : {KindOf(Kind::Png), KindOf(Kind::Jpeg)}) {
            const std::string name = "process/" + std::string(kind.key) + "/" + std::string(size.key);
            if (!wanted(name)) continue;
            const std::string in = PicturePath(opt.pictures, size, kind);
            const std::string stem = opt.work + "/" + std::string(size.key) + "-" + std::string(kind.key);
            struct Tool {
                const char *name;
                std::vector<std::string> argv;
            };
            const Tool tools[] = {
                {"pxl", {opt.pxlTool, "convert", in, "-o", stem + "-pxl.bmp", "--force"}},
                {"magick", {opt.magick, in, stem + "-magick.bmp"}},
                {"vips", {opt.vips, "copy", in, stem + "-vips.bmp"}},
            };
            std::vector<Contender> contenders;
            for (const Tool &tool : tools) {
                if (tool.argv[0].empty()) continue;
                const int status = RunQuietly(tool.argv);
                if (status != 0) {
                    std::fprintf(stderr, "pxl-bench: %s exits with %d on %s; left out\n", tool.argv[0].c_str(),
                                 status, in.c_str());
                    continue;
                }
                contenders.push_back({tool.name, [argv = tool.argv](std::string *err) {
                                          const int st = RunQuietly(argv);
                                          if (st != 0) *err = argv[0] + " failed";
                                          return st == 0;
                                      }});
            }
            // A process starts afresh: no warm-up call; two timed calls per turn.
            if (!contenders.empty() && contenders[0].name == "pxl")
                RegisterRound(name, std::move(contenders), {}, /*warmup=*/0, /*timed=*/2);
        }
    }
    // ---- Encode against the peers: each tool turns the 4000x3000 picture from an uncompressed
    // file into PNG, JPEG q90 or WebP q80 at its defaults otherwise, in one round; the outputs'
    // sizes are counters. cjpeg reads the BMP; cwebp, which reads no BMP, the uncompressed TIFF.
    for (const char *fmt : {"png", "jpg", "webp"}) {
        const std::string name = "encode-process/" + std::string(fmt) + "/big";
        if (!wanted(name)) continue;
        const std::string bmp = opt.pictures + "/big.bmp", tif = opt.pictures + "/big.tif";
        const std::string stem = opt.work + "/enc-big-", ext = std::string(".") + fmt;
        const std::string q = std::string(fmt) == "jpg" ? "90" : "80";
        const bool lossy = std::string(fmt) != "png";
        struct Tool {
            const char *name;
            std::vector<std::string> argv;
            std::string out;
        };
        std::vector<Tool> tools = {
            {"pxl", {opt.pxlTool, "convert", bmp, "-o", stem + "pxl" + ext, "--force"}, stem + "pxl" + ext},
            {"magick", {opt.magick, bmp, stem + "magick" + ext}, stem + "magick" + ext},
            {"vips", {opt.vips, "copy", bmp, stem + "vips" + ext + (lossy ? "[Q=" + q + "]" : "")}, stem + "vips" + ext},
        };
        if (lossy) {
            tools[0].argv.insert(tools[0].argv.end(), {"--quality", q});
            tools[1].argv.insert(tools[1].argv.end() - 1, {"-quality", q});
        }
        if (std::string(fmt) == "jpg")
            tools.push_back({"cjpeg", {"/usr/bin/cjpeg", "-quality", q, "-outfile", stem + "cjpeg.jpg", bmp}, stem + "cjpeg.jpg"});
        if (std::string(fmt) == "webp")
            tools.push_back({"cwebp", {"/usr/bin/cwebp", "-quiet", "-q", q, tif, "-o", stem + "cwebp.webp"}, stem + "cwebp.webp"});
        std::vector<Contender> contenders;
        std::map<std::string, double> counters;
        for (const Tool &tool : tools) {
            if (tool.argv[0].empty()) continue;
            if (const int status = RunQuietly(tool.argv); status != 0) {
                std::fprintf(stderr, "pxl-bench: %s exits with %d on %s; left out\n", tool.argv[0].c_str(), status,
                             bmp.c_str());
                continue;
            }
            std::error_code ec;
            counters["out_bytes_" + std::string(tool.name)] = double(std::filesystem::file_size(tool.out, ec));
            contenders.push_back({tool.name, [argv = tool.argv](std::string *err) {
                                      const int st = RunQuietly(argv);
                                      if (st != 0) *err = argv[0] + " failed";
                                      return st == 0;
                                  }});
        }
        if (!contenders.empty() && contenders[0].name == "pxl")
            RegisterRound(name, std::move(contenders), counters, /*warmup=*/0, /*timed=*/2);
    }
    return RegisterDeepSuite(opt) && RegisterPngEncodeSuite(opt);
}

}  // namespace pxl::bench

namespace {

// Takes --name=value from argv (removing it) into *value.
bool TakeFlag(int &argc, char **argv, int &i, std::string_view name, std::string *value) {
    const std::string_view arg = argv[i];
    if (arg.size() <= name.size() + 3 || arg.substr(0, 2) != "--" || arg.substr(2, name.size()) != name ||
        arg[name.size() + 2] != '=')
        return false;
    *value = std::string(arg.substr(name.size() + 3));
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    using pxl::bench::Options;
    Options opt;
    std::string prepare;
    for (int i = 1; i < argc; ++i) {
        TakeFlag(argc, argv, i, "suite", &opt.suite) || TakeFlag(argc, argv, i, "pictures", &opt.pictures) ||
            TakeFlag(argc, argv, i, "work", &opt.work) || TakeFlag(argc, argv, i, "pxl-tool", &opt.pxlTool) ||
            TakeFlag(argc, argv, i, "magick", &opt.magick) || TakeFlag(argc, argv, i, "vips", &opt.vips) ||
            TakeFlag(argc, argv, i, "prepare-registry", &prepare) || TakeFlag(argc, argv, i, "rss", &opt.rss) ||
            TakeFlag(argc, argv, i, "rss-file", &opt.rssFile) || TakeFlag(argc, argv, i, "rss-warm", &opt.rssWarm) ||
            TakeFlag(argc, argv, i, "rss-out", &opt.rssOut) || TakeFlag(argc, argv, i, "only", &opt.only) ||
            TakeFlag(argc, argv, i, "contenders", &opt.contenders) ||
            TakeFlag(argc, argv, i, "round-min-time", &opt.roundMinTime);
    }
    const char *ini = std::getenv("USER_INI");
    if (!ini || !*ini) {
        std::fprintf(stderr, "pxl-bench: set USER_INI to a throw-away profile (bench/compare does)\n");
        return 2;
    }
    if (!prepare.empty()) {
        opt.prepareRegistry = std::atoi(prepare.c_str());
        return pxl::bench::RunPrepareRegistry(opt);
    }
    if (!opt.rss.empty()) return pxl::bench::RunRss(opt);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    bool ok = false;
    if (opt.suite == "decode") ok = pxl::bench::RegisterDecodeSuite(opt);
    else if (opt.suite == "registry") ok = pxl::bench::RegisterRegistrySuite(opt);
    else std::fprintf(stderr, "pxl-bench: --suite=decode or --suite=registry\n");
    if (!ok) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
