// pxl view: the image loaded through the library, then drawn by the tool's drawing module
// (pxl-view.so, over libchafa), which is opened here and only here: no other command maps
// libchafa, GLib or PCRE2.
#include "tool.h"
#include "view_module.h"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

namespace pxl::tool {

namespace {

struct Terminal {
    int cols = 80;
    int rows = 0;   // 0: no height limit
    int cellW = 0;  // pels of one cell, 0 when the terminal does not say
    int cellH = 0;
};

Terminal Measure(bool tty) {
    Terminal t;
    winsize ws{};
    if (tty && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        t.cols = ws.ws_col;
        t.rows = ws.ws_row;
        if (ws.ws_xpixel && ws.ws_ypixel && ws.ws_row) {
            t.cellW = ws.ws_xpixel / ws.ws_col;
            t.cellH = ws.ws_ypixel / ws.ws_row;
        }
    }
    return t;
}

// The drawing module's entry point, or the reason it cannot be had.
struct Drawer {
    PxlViewDrawFn draw = nullptr;
    std::string error;
};

Drawer OpenDrawer() {
    Drawer d;
    std::error_code ec;
    const auto candidates = ViewModuleCandidates();
    for (const fs::path &file : candidates) {
        if (!fs::is_regular_file(file, ec)) continue;
        // Never unloaded: libchafa's worker threads come from GLib's pool, which outlives any
        // call, and the process ends soon after the drawing anyway.
        void *module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!module) {
            const char *why = dlerror();
            d.error = "cannot load " + file.string() + ": " + (why ? why : "unknown reason");
            return d;
        }
        d.draw = reinterpret_cast<PxlViewDrawFn>(dlsym(module, PXL_VIEW_ENTRY));
        if (!d.draw) d.error = file.string() + " has no entry point " PXL_VIEW_ENTRY;
        return d;
    }
    std::string where;
    for (const auto &c : candidates) where += (where.empty() ? "" : ", ") + c.string();
    d.error = "the drawing module " PXL_VIEW_MODULE_NAME " is missing (looked for " + where +
              "); reinstall pxl";
    return d;
}

}  // namespace

int RunView(const ViewArgs &args) {
#ifndef PXL_HAVE_VIEW_MODULE
    PrintError("view: " + args.file, "this pxl was built without libchafa");
    return kExitFailure;
#else
    // The module first: without it no file can be drawn, and a big picture need not be read.
    const Drawer drawer = OpenDrawer();
    if (!drawer.draw) {
        PrintError("view", drawer.error);
        return kExitFailure;
    }
    Pixels px;
    try {
        LoadOptions opts;
        opts.index = static_cast<USHORT>(args.frame);
        const Image img = pxl::load(args.file, opts);
        px = img.bitmap.pixels();
    } catch (const Error &e) {
        PrintImageError("view", args.file, e.code());
        return kExitFailure;
    }
    constexpr uint32_t kMaxSide = 0x7FFFFFF;  // a row of 4-byte pels stays within an int
    if (px.width == 0 || px.height == 0 || px.width > kMaxSide || px.height > kMaxSide) {
        PrintError("view: " + args.file, IFH_ERR_TOO_LARGE);
        return kExitFailure;
    }

    const bool tty = IsTerminal(STDOUT_FILENO);
    const Terminal term = Measure(tty);
    PxlViewRequest request{};
    request.size = sizeof request;
    request.width = px.width;
    request.height = px.height;
    request.stride = px.width * 4;
    request.bgra = px.bgra.data();
    request.bytes = px.bgra.size();
    request.tty = tty;
    request.colour = Style(STDOUT_FILENO).on();
    request.columns = args.width ? static_cast<int>(args.width) : term.cols;
    request.rows = term.rows;
    request.cellWidth = term.cellW;
    request.cellHeight = term.cellH;
    request.out = stdout;
    char error[256] = {};
    if (drawer.draw(&request, error, sizeof error) != 0) {
        PrintError("view: " + args.file, error[0] ? error : "the drawing failed");
        return kExitFailure;
    }
    return kExitOk;
#endif
}

}  // namespace pxl::tool
