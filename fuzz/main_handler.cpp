// libFuzzer program for one handler library (PXL_FUZZ_HANDLER: the .dll this program was built
// for; the environment variable of the same name overrides it).
#include "handler_target.h"

#include <cstdio>
#include <cstdlib>

namespace {
pxlfuzz::HandlerEntryPoints g_handler;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *path = std::getenv("PXL_FUZZ_HANDLER");
    if (!path || !*path) path = PXL_FUZZ_HANDLER;
    if (APIRET rc = pxlfuzz::OpenHandlerLibrary(path, g_handler)) {
        std::fprintf(stderr, "cannot open the handler library %s: %lu\n", path,
                     static_cast<unsigned long>(rc));
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pxlfuzz::AbortOnFindings(pxlfuzz::ExerciseHandler(g_handler, {data, size}));
    return 0;
}
