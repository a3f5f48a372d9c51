// libFuzzer program for one handler library (PXL_FUZZ_HANDLER: the .dll this program was built
// for; the environment variable of the same name overrides it). PXL_FUZZ_BODY names the body:
// ExerciseHandler (fuzz_handler_*), ExerciseSave (fuzz_save_*), ExerciseIndex (fuzz_index_*) or
// ExerciseMeta (fuzz_meta_*).
#include "handler_target.h"
#include "index_target.h"
#include "meta_target.h"
#include "save_target.h"

#include <cstdio>
#include <cstdlib>

#ifndef PXL_FUZZ_BODY
#define PXL_FUZZ_BODY ExerciseHandler
#endif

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
    pxlfuzz::AbortOnFindings(pxlfuzz::PXL_FUZZ_BODY(g_handler, {data, size}));
    return 0;
}
