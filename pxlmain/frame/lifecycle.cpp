#include "frame/lifecycle.h"

#include "frame/attach_trace.h"
#include "frame/runtime.h"
#include "registry/handler_list.h"

namespace pxl::frame {

namespace {
// Whether this process's runtime was started by an attach and not yet stopped.
bool g_runtimeStarted = false;
}  // namespace

ULONG Attach() {
    if (!StartRuntime()) {
        TraceAttach(0);
        return 0;
    }
    g_runtimeStarted = true;
    // The load empties the list (head, count and key buffer) before it reads the profile; a
    // list read only in part stays as far as it was read.
    registry::LoadHandlerList();
    TraceAttach(1);
    return 1;
}

ULONG Detach() {
    TraceDetach();
    registry::FreeHandlerList();
    if (g_runtimeStarted) {
        StopRuntime();
        g_runtimeStarted = false;
    }
    return 1;
}

}  // namespace pxl::frame
