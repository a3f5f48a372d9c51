// Loads libpxlmain.so into a fresh process as an application would, and reports what the
// process saw, one "name=value" line each:
//
//   pxlmain_attach_probe LIBPXLUTIL LIBPXLMAIN PROFILE [HANDLERLIB...]
//
//   platform=1         LIBPXLUTIL (and the platform layer below it) was loaded first, so that
//                      only what LIBPXLMAIN's own load does is counted
//   watch=1            PROFILE (an existing file) is watched for opens
//   dlopen=1           dlopen of LIBPXLMAIN succeeded
//   profile_opens=N    how often PROFILE was opened while LIBPXLMAIN was loaded (its attach)
//   libinitterm=1      LibInitTerm is exported
//   installed=N        with HANDLERLIB...: how many PxlInstallLib registered (then every
//                      handler's library is loaded by a PxlQueryImageProp addressed to it)
//   handlers=N         the registered handlers
//   mapped_before=N    how many of the HANDLERLIBs are mapped into the process before dlclose
//   dlclose=0          dlclose's result
//   mapped_after=N     how many of them are still mapped after it
//   trace_detached=1   the attach trace ($PXL_TEST_ATTACH_TRACE) holds a detach line right
//                      after dlclose, that is, detach ran when the library was unloaded
#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>

#include <dlfcn.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

int CountOpens(int fd) {
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<inotify_event *>(p);
            if (ev->mask & IN_OPEN) ++opens;
            p += sizeof(inotify_event) + ev->len;
        }
    }
    return opens;
}

bool TraceHasDetach() {
    const char *path = std::getenv("PXL_TEST_ATTACH_TRACE");
    if (!path) return false;
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str().find("detach ") != std::string::npos;
}

// How many of the files (canonical paths) /proc/self/maps shows mapped.
int MappedCount(const std::vector<std::string> &files) {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> mapped;
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos) mapped.insert(line.substr(slash));
    }
    int n = 0;
    for (const std::string &f : files) n += mapped.count(f) ? 1 : 0;
    return n;
}

// Registers each library, then makes every handler's library load: PxlQueryImageProp
// addressed to the handler loads its library before the handler answers (its answer does not
// matter here).
void InstallAndUse(void *lib, const std::vector<std::string> &libraries) {
    // The exports' types from the header; the program itself does not link the library.
    auto install = reinterpret_cast<decltype(&PxlInstallLib)>(dlsym(lib, "PxlInstallLib"));
    auto count = reinterpret_cast<decltype(&PxlQueryRegHandlerInfo)>(dlsym(lib, "PxlQueryRegHandlerInfo"));
    auto prop = reinterpret_cast<decltype(&PxlQueryImageProp)>(dlsym(lib, "PxlQueryImageProp"));
    if (!install || !count || !prop) return;
    int installed = 0;
    for (const std::string &l : libraries) installed += install(l.c_str(), nullptr) == 0 ? 1 : 0;
    std::printf("installed=%d\n", installed);
    USHORT handlers = 0;
    count(PXL_QUERY_HANDLERS, 0, &handlers, nullptr, 0);
    std::printf("handlers=%u\n", handlers);
    for (USHORT id = 1; id != 0 && id <= handlers; ++id) {
        ULONG caps = 0;
        prop(0, id, IFH_PROP_CAPS, reinterpret_cast<PXLPARAM>(&caps), sizeof caps);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s LIBPXLUTIL LIBPXLMAIN PROFILE [HANDLERLIB...]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> libraries;
    for (int i = 4; i < argc; ++i) {
        char full[PATH_MAX];
        libraries.push_back(realpath(argv[i], full) ? full : argv[i]);
    }
    void *platform = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    std::printf("platform=%d\n", platform != nullptr);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    bool watching = fd >= 0 && inotify_add_watch(fd, argv[3], IN_OPEN) >= 0;
    std::printf("watch=%d\n", watching);

    void *lib = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    std::printf("dlopen=%d\n", lib != nullptr);
    if (!lib) {
        std::printf("error=%s\n", dlerror());
        return 1;
    }
    std::printf("profile_opens=%d\n", watching ? CountOpens(fd) : -1);
    std::printf("libinitterm=%d\n", dlsym(lib, "LibInitTerm") != nullptr);
    if (!libraries.empty()) {
        InstallAndUse(lib, libraries);
        std::printf("mapped_before=%d\n", MappedCount(libraries));
    }
    std::printf("dlclose=%d\n", dlclose(lib));
    if (!libraries.empty()) std::printf("mapped_after=%d\n", MappedCount(libraries));
    std::printf("trace_detached=%d\n", TraceHasDetach());
    std::fflush(stdout);
    return 0;
}
