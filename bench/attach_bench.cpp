// pxl-bench-attach: the attach of libpxlmain.so with the registry that USER_INI holds.
//
// attach/N times dlopen of libpxlmain.so (mapping, relocation and LibInitTerm's read of the
// profile into the handler list); dlclose (the detach) runs outside the timed part. The
// program does not link libpxlmain, so every dlopen is a first load; libpxlutil and libpxlos2
// stay loaded in between, as they are in a process that uses them, and so does the profile's
// database connection.
#include <pxl/pxlmain.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using QueryFn = APIRET (*)(ULONG, USHORT, PUSHORT, PVOID, ULONG);

// The number of handlers an attach reads, or -1 when the library does not unload again.
int HandlersAfterAttach() {
    void *lib = dlopen(PXL_BENCH_LIBPXLMAIN, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return -1;
    auto query = reinterpret_cast<QueryFn>(dlsym(lib, "PxlQueryRegHandlerInfo"));
    USHORT count = 0;
    if (!query || query(PXL_QUERY_HANDLERS, 0, &count, nullptr, 0)) count = 0;
    dlclose(lib);
    if (dlopen(PXL_BENCH_LIBPXLMAIN, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) return -1;
    return count;
}

void Attach(benchmark::State &st) {
    for (auto _ : st) {
        const auto start = std::chrono::steady_clock::now();
        void *lib = dlopen(PXL_BENCH_LIBPXLMAIN, RTLD_NOW | RTLD_LOCAL);
        const auto stop = std::chrono::steady_clock::now();
        if (!lib) {
            st.SkipWithError("dlopen failed");
            break;
        }
        dlclose(lib);
        st.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *ini = std::getenv("USER_INI");
    if (!ini || !*ini) {
        std::fprintf(stderr, "pxl-bench-attach: set USER_INI to a throw-away profile (bench/compare does)\n");
        return 2;
    }
    for (const char *dep : {PXL_BENCH_LIBPXLOS2, PXL_BENCH_LIBPXLUTIL}) {
        if (!dlopen(dep, RTLD_NOW | RTLD_GLOBAL)) {
            std::fprintf(stderr, "pxl-bench-attach: %s\n", dlerror());
            return 1;
        }
    }
    const int handlers = HandlersAfterAttach();
    if (handlers < 0) {
        std::fprintf(stderr, "pxl-bench-attach: libpxlmain.so does not load and unload cleanly\n");
        return 1;
    }
    benchmark::RegisterBenchmark(("attach/" + std::to_string(handlers)).c_str(), Attach)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
