// Loads libpxlmain.so into a fresh process as an application would, and reports what the
// process saw, one "name=value" line each:
//
//   pxlmain_attach_probe LIBPXLUTIL LIBPXLMAIN PROFILE
//
//   platform=1         LIBPXLUTIL (and the platform layer below it) was loaded first, so that
//                      only what LIBPXLMAIN's own load does is counted
//   watch=1            PROFILE (an existing file) is watched for opens
//   dlopen=1           dlopen of LIBPXLMAIN succeeded
//   profile_opens=N    how often PROFILE was opened while LIBPXLMAIN was loaded (its attach)
//   libinitterm=1      LibInitTerm is exported
//   dlclose=0          dlclose's result
//   trace_detached=1   the attach trace ($PXL_TEST_ATTACH_TRACE) holds a detach line right
//                      after dlclose, that is, detach ran when the library was unloaded
#include <dlfcn.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s LIBPXLUTIL LIBPXLMAIN PROFILE\n", argv[0]);
        return 2;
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
    std::printf("dlclose=%d\n", dlclose(lib));
    std::printf("trace_detached=%d\n", TraceHasDetach());
    std::fflush(stdout);
    return 0;
}
