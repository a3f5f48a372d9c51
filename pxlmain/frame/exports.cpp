// The module entry point. The loader hook (loader_hook.cpp) calls it when the shared object is
// loaded into a process and when it is unloaded.
#include "frame/lifecycle.h"

#include <pxl/pxlmain.h>

extern "C" PXLAPI ULONG LibInitTerm(ULONG hmod, ULONG flag) {
    (void)hmod;  // not used
    try {
        return flag == 0 ? pxl::frame::Attach() : pxl::frame::Detach();
    } catch (...) {
        // Attach reports failure; detach never does.
        return flag == 0 ? 0 : 1;
    }
}
