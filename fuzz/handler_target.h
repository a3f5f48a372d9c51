// The handler fuzz body: one handler library's load, information and colour table entry points
// (and its image-count and comment properties) on arbitrary bytes in a read-only memory
// stream, called as libpxlmain.so calls them.
#pragma once

#include "findings.h"

#include <pxl/pxlifh.h>
#include <pxl/pxlutil.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pxlfuzz {

// The entry points of a loaded handler library. The module stays loaded for the process.
struct HandlerEntryPoints {
    HMODULE module = 0;
    PFN_IfhLoadImage load = nullptr;
    PFN_IfhQueryImageInfo info = nullptr;
    PFN_IfhGetColorTable colorTable = nullptr;
    PFN_IfhImageProp prop = nullptr;
    PFN_IfhSaveImage save = nullptr;
    PFN_IfhQueryHandlerInfo describe = nullptr;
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

// ---- Pieces shared by the handler bodies --------------------------------------------------

// 0, 0xFF07 or a handler code (0xFE01-0xFE1F).
bool AllowedHandlerResult(APIRET rc);

uint32_t Fnv1a(std::span<const uint8_t> bytes);

// A read-only memory stream over bytes that outlive it (handle 0 when it cannot be opened).
class MemoryStream {
public:
    explicit MemoryStream(std::span<const uint8_t> bytes);
    ~MemoryStream();
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;
    HGSI get() const { return h_; }

private:
    HGSI h_ = 0;
};

// A growable memory stream, empty at the start.
class OutputStream {
public:
    OutputStream() {
        if (GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, "saved", &h_) != NO_ERROR) h_ = 0;
    }
    ~OutputStream() {
        if (h_) GsiClose(h_);
    }
    OutputStream(const OutputStream &) = delete;
    OutputStream &operator=(const OutputStream &) = delete;
    HGSI get() const { return h_; }
    // A copy of what was written (the stream's buffer moves as it grows).
    std::vector<uint8_t> Bytes() const {
        const void *data = nullptr;
        ULONG size = 0;
        if (GsiQueryMemory(h_, &data, &size) != NO_ERROR || !data) return {};
        const auto *p = static_cast<const uint8_t *>(data);
        return std::vector<uint8_t>(p, p + size);
    }

private:
    HGSI h_ = 0;
};

// A bitmap handle deleted when the object dies.
class OwnedBitmap {
public:
    OwnedBitmap() = default;
    ~OwnedBitmap();
    OwnedBitmap(const OwnedBitmap &) = delete;
    OwnedBitmap &operator=(const OwnedBitmap &) = delete;
    HBITMAP *out() { return &h_; }
    HBITMAP get() const { return h_; }

private:
    HBITMAP h_ = 0;
};

struct LoadOutcome {
    APIRET rc = 0;
    BITMAPINFOHEADER2 header{};
};

// One IfhLoadImage call from the start of `stream` with a block built as libpxlmain.so builds
// it, checked as ExerciseHandler checks its loads (findings under `label`). The bitmap is
// deleted unless `keep` is given, which then owns it.
LoadOutcome Load(const HandlerEntryPoints &handler, HGSI stream, USHORT index, USHORT param2,
                 const std::string &label, Findings &findings, OwnedBitmap *keep = nullptr);

}  // namespace pxlfuzz
