// The contract between pxl and its terminal drawing module, pxl-view.so: the one part of the
// tool that links libchafa (and with it GLib and PCRE2), so that only `pxl view` maps them.
// The tool opens the module by its full path and calls the one entry point below.
#ifndef PXL_TOOL_VIEW_MODULE_H
#define PXL_TOOL_VIEW_MODULE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// The module's file name, and its place relative to the tool's executable in a build tree.
#define PXL_VIEW_MODULE_NAME "pxl-view.so"
#define PXL_VIEW_MODULE_BUILD_RELDIR "../lib/pxl"
// The entry point's name, for dlsym.
#define PXL_VIEW_ENTRY "PxlViewDraw"

// What to draw and where. `size` is sizeof(PxlViewRequest) as the caller knows it: a module
// refuses a request smaller than its own layout.
typedef struct PxlViewRequest {
    uint32_t size;
    uint32_t width;        // pels, 1 .. 0x7FFFFFF
    uint32_t height;       // pels, 1 .. 0x7FFFFFF
    uint32_t stride;       // bytes from one row to the next, at least width * 4
    const uint8_t *bgra;   // top-down rows of B, G, R, A (alpha not premultiplied)
    size_t bytes;          // bytes readable at bgra: at least stride * (height - 1) + width * 4
    int tty;               // out is a terminal: the terminal's own capabilities are used
    int colour;            // colour allowed (false: two-tone symbols)
    int columns;           // width of the drawing in character cells, >= 1
    int rows;              // height limit in cells; 0: none
    int cellWidth;         // pels of one cell as the terminal reports them; 0: unknown
    int cellHeight;
    FILE *out;             // where the drawing goes
} PxlViewRequest;

// Draws the picture; 0 on success. Otherwise non-zero, with a NUL-terminated reason in
// error[0 .. errorSize) when errorSize > 0.
typedef int (*PxlViewDrawFn)(const PxlViewRequest *request, char *error, size_t errorSize);

#ifdef __cplusplus
}
#endif

#endif
