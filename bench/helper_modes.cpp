// The helper modes of pxl-bench: filling a throw-away profile for the registry suite, and the
// peak memory of one load (each contender in a process of its own, run by bench/compare).
#include "pxl_bench.h"

#include "codec_direct.h"
#include "contenders.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace pxl::bench {

int RunPrepareRegistry(const Options &opt) {
    const int wanted = opt.prepareRegistry;
    if (wanted < 1 || wanted > 5000 || opt.work.empty()) {
        std::fprintf(stderr, "pxl-bench: --prepare-registry=N (1 to 5000) needs --work=DIR\n");
        return 2;
    }
    USHORT count = 0;
    if (PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 0, &count, nullptr, 0) != PXL_ERR_NO_HANDLERS) {
        std::fprintf(stderr, "pxl-bench: the profile in USER_INI is not empty\n");
        return 1;
    }
    const std::string dir = PXL_BENCH_HANDLER_DIR;
    auto install = [](const std::string &path) {
        const APIRET rc = PxlInstallLib(path.c_str(), nullptr);
        if (rc) std::fprintf(stderr, "pxl-bench: installing %s: 0x%04X %s\n", path.c_str(), unsigned(rc), PxlErrorText(rc));
        return rc == NO_ERROR;
    };
    // The probe first: the list runs from the last installed, so every pass meets it last.
    if (!install(dir + "/benchprobe.dll")) return 1;
    std::error_code ec;
    fs::create_directories(opt.work, ec);
    int remaining = wanted - 1;
    for (int copy = 1; remaining > 0; ++copy) {
        const int here = remaining < 10 ? remaining : 10;
        char name[64];
        std::snprintf(name, sizeof name, "/filler%03d.dll", copy);
        const std::string path = opt.work + name;
        fs::copy_file(dir + "/benchfiller.dll", path, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::fprintf(stderr, "pxl-bench: %s: %s\n", path.c_str(), ec.message().c_str());
            return 1;
        }
        setenv("PXL_BENCH_FILLER_COUNT", std::to_string(here).c_str(), 1);
        if (!install(path)) return 1;
        remaining -= here;
    }
    if (PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 0, &count, nullptr, 0) || count != wanted) {
        std::fprintf(stderr, "pxl-bench: %u handlers registered, not %d\n", count, wanted);
        return 1;
    }
    return 0;
}

namespace {

long PeakKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

long CurrentKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One load by the contender; the bytes of the picture it held, 0 on failure.
uint64_t LoadOnce(const std::string &contender, const std::string &path, Kind kind) {
    if (contender == "pxl") {
        BitmapHandle b;
        return LoadWithPxl(path, &b) == NO_ERROR ? BitmapBytes(b.get()) : 0;
    }
    if (contender == "codec") {
        Pels p;
        std::string error;
        return DecodeWithCodec(kind, path, &p, &error) ? p.bytes() : 0;
    }
    if (contender == "pixbuf") {
        GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
        if (!pixbuf) return 0;
        const uint64_t bytes = uint64_t(gdk_pixbuf_get_rowstride(pixbuf)) * uint64_t(gdk_pixbuf_get_height(pixbuf));
        g_object_unref(pixbuf);
        return bytes;
    }
    return 0;
}

}  // namespace

int RunRss(const Options &opt) {
    const std::string name = fs::path(opt.rssFile).filename().string();
    const KindInfo *kind = nullptr;
    for (const KindInfo &k : kKinds)
        if (name.size() > k.suffix.size() && name.substr(name.size() - k.suffix.size()) == k.suffix &&
            (!kind || k.suffix.size() > kind->suffix.size()))
            kind = &k;
    if (!kind || opt.rssOut.empty()) {
        std::fprintf(stderr, "pxl-bench: --rss needs --rss-file=<picture> and --rss-out=FILE\n");
        return 2;
    }
    // A contender that does not serve the format has no row.
    if ((opt.rss == "codec" && !CodecServes(kind->kind)) ||
        (opt.rss == "pixbuf" && !gdk_pixbuf_get_file_info(opt.rssFile.c_str(), nullptr, nullptr)))
        return 0;
    // The small picture of the same format first: libraries and modules are in, so the peak
    // that follows is the big load's own.
    if (!opt.rssWarm.empty() && LoadOnce(opt.rss, opt.rssWarm, kind->kind) == 0) {
        std::fprintf(stderr, "pxl-bench: %s cannot load %s\n", opt.rss.c_str(), opt.rssWarm.c_str());
        return 1;
    }
    const long before = CurrentKb();
    const long baselinePeak = PeakKb();
    const uint64_t bytes = LoadOnce(opt.rss, opt.rssFile, kind->kind);
    const long peak = PeakKb();
    if (bytes == 0) {
        std::fprintf(stderr, "pxl-bench: %s cannot load %s\n", opt.rss.c_str(), opt.rssFile.c_str());
        return 1;
    }
    std::ofstream out(opt.rssOut, std::ios::app);
    out << "{\"contender\":\"" << opt.rss << "\",\"kind\":\"" << kind->key << "\",\"file\":\"" << name
        << "\",\"bitmap_bytes\":" << bytes << ",\"current_before_kb\":" << before
        << ",\"baseline_peak_kb\":" << baselinePeak << ",\"peak_kb\":" << peak << "}\n";
    return out ? 0 : 1;
}

}  // namespace pxl::bench
