// The handler fuzz body: one handler library's load, information and colour table entry points
// (and its image-count and comment properties) on arbitrary bytes in a read-only memory
// stream, called as libpxlmain.so calls them.
#pragma once

#include "findings.h"

#include <pxl/pxlifh.h>

#include <cstdint>
#include <span>

namespace pxlfuzz {

// The entry points of a loaded handler library. The module stays loaded for the process.
struct HandlerEntryPoints {
    HMODULE module = 0;
    PFN_IfhLoadImage load = nullptr;
    PFN_IfhQueryImageInfo info = nullptr;
    PFN_IfhGetColorTable colorTable = nullptr;
    PFN_IfhImageProp prop = nullptr;
};

// Loads the library through the platform's module loader and resolves the entry points:
// 0, or the loader's code (ERROR_PROC_NOT_FOUND when an entry point is missing).
APIRET OpenHandlerLibrary(const char *path, HandlerEntryPoints &out);

// Runs the entry points over `bytes`:
//  - IfhQueryImageInfo (cbFix 64), IfhLoadImage (natural format), IfhGetColorTable,
//    IfhImageProp for the image count and the comment;
//  - one more IfhLoadImage with an image index, bit count and keep-compressed flag picked
//    by a hash of the bytes.
// Findings: a result other than 0, 0xFF07 or a handler code (0xFE01-0xFE1F); a successful load
// without a valid bitmap, or a failed one that leaves a bitmap behind; a natural load whose
// size or bit count differs from what the information call reported; a colour table of more
// than 256 entries; a bitmap whose pels cannot be read back. Every bitmap is deleted.
Findings ExerciseHandler(const HandlerEntryPoints &handler, std::span<const uint8_t> bytes);

}  // namespace pxlfuzz
