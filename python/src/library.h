// The extension's view of the library: the lock that keeps registry changes away from image
// calls, the cached handler list, and the bitmap pel layout the conversions work on.
#pragma once

#include <pxl/pxl.hpp>

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

namespace pxlpy {

// Image calls hold it shared; install and removal hold it exclusively, since they free and
// rebuild the process's handler list under every other call. Taken with the GIL released.
std::shared_mutex &RegistryLock();

// The registered handlers as of the last change made through this module (detection order).
// Call with RegistryLock held (either way).
const std::vector<pxl::Handler> &Handlers();
// Re-reads the list and stores every handler's module once, so that image calls on several
// threads never race to store it. Call with RegistryLock held exclusively.
void RefreshHandlers();
// The handler with this HandlerId, or null.
const pxl::Handler *FindHandler(USHORT id);

// The stored pels of an uncompressed bitmap: rows bottom-up, `rowBytes` apart.
struct PelView {
    uint32_t width = 0;
    uint32_t height = 0;
    USHORT bits = 0;
    size_t rowBytes = 0;
    uint8_t *data = nullptr;
};
// Throws pxl::Error for a compressed bitmap or one whose data is smaller than its rows.
PelView ViewOf(const pxl::Bitmap &bitmap);

// Bytes a pel of `bits` takes in the arrays the module gives (palette images: one index byte).
size_t ArrayPelBytes(USHORT bits);
// Channels of the arrays: 1 for palette images, 3 or 4.
size_t ArrayChannels(USHORT bits);

// Writes the picture top-down and unpadded into `out` (height * width * ArrayPelBytes bytes):
// indices for palette images; R,G,B(,A) when rgbOrder, else the stored B,G,R(,A).
void CopyTopDown(const PelView &v, bool rgbOrder, std::span<uint8_t> out);

// A new bitmap from top-down unpadded pels in the same layouts (bits 8, 24, 32, 48, 64);
// palette images take `palette` (R,G,B triples, at most 256).
pxl::Bitmap BitmapFromTopDown(uint32_t width, uint32_t height, USHORT bits, bool rgbOrder,
                              std::span<const uint8_t> pels, std::span<const uint8_t> palette);

// Conversion of one file, with the safety of the command-line tool's convert: the output is
// saved in memory, written to a temporary file made beside it and renamed into place, never
// over an existing file unless `force`.
struct ConvertJob {
    std::string input;
    std::string output;
    USHORT saver = 0;
    pxl::SaveOptions save;
    pxl::LoadOptions load;
    bool force = false;
    bool skipExisting = false;
};
struct ConvertOutcome {
    enum Status { kOk, kSkipped, kFailed } status = kFailed;
    APIRET code = 0;      // a library or platform code, 0 when none applies
    std::string message;  // the reason when there is no code, or what adds to it
    uint64_t bytes = 0;
    USHORT loader = 0;
};
// Call with RegistryLock held shared.
ConvertOutcome ConvertFile(const ConvertJob &job);

// Writes `bytes` to `path` through a temporary file beside it, renamed into place (replacing
// an existing file only when `replace`). Returns 0 or an errno value.
int PublishFile(const std::string &path, std::span<const std::byte> bytes, bool replace);
// The platform's code for a failure to write a file (errno value `err`).
APIRET CodeOfErrno(int err);

}  // namespace pxlpy
