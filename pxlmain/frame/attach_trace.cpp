/*
 * Turns the process handler list into text lines and appends them to the file an environment
 * variable names. TraceAttach and TraceDetach return before touching the list when that variable
 * is unset. Otherwise each builds its whole record in memory and passes it to Append, which opens
 * and closes the file per call, so no descriptor stays open between attach and detach.
 */
#include "frame/attach_trace.h"

#if PXL_TEST_SEAMS

#include "registry/handler_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pxl::frame {

namespace {

void Append(const std::string &text) {
    const char *path = std::getenv("PXL_TEST_ATTACH_TRACE");
    if (!path || !*path) return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    // A write may take only part of the text, so the loop resumes at the first unwritten byte; an
    // error or zero-byte write leaves the record cut short.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Numbers through snprintf: std::to_string would instantiate a library template with a unique
// static, which the loader then keeps from ever unloading the library.
std::string Num(unsigned long n) {
    // The largest 64-bit value has 20 digits, so 24 bytes also hold the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%lu", n);
    return text;
}

}  // namespace

void TraceAttach(ULONG result) try {
    if (!std::getenv("PXL_TEST_ATTACH_TRACE")) return;
    const registry::HandlerList &list = registry::ProcessHandlerList();
    std::string text = "attach " + Num(result) + " count=" +
                       Num(list.count()) +
                       " keys=" + (list.libraryNames().buffer ? "1" : "0") + "\n";
    for (const registry::HandlerEntry *e = list.head(); e; e = e->next.get()) {
        text += "entry " + Num(e->id) + " " + Num(e->libIndex) + " " +
                Num(e->flags) + " " + Num(e->handlerData) + " " +
                Num(e->signatureLength) + " " +
                (e->libraryPath ? e->libraryPath : "") + "|" + e->name + "|" + e->extensions +
                "\n";
    }
    Append(text);
} catch (...) {
    // A trace that cannot be written changes nothing of attach.
}

void TraceDetach() try {
    if (!std::getenv("PXL_TEST_ATTACH_TRACE")) return;
    const registry::HandlerList &list = registry::ProcessHandlerList();
    unsigned modules = 0;
    // Counts modules still held, so this must run before Detach frees the list.
    for (const registry::HandlerEntry *e = list.head(); e; e = e->next.get())
        if (e->module.load() != NULLHANDLE) ++modules;
    Append("detach count=" + Num(list.count()) +
           " modules=" + Num(modules) + "\n");
} catch (...) {
}

}  // namespace pxl::frame

#endif
