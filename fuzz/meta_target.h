// The metadata and depth fuzz body: a handler library's metadata properties, its 48/64-bit
// loads and, for libraries that save several images into one stream, a page sequence of what
// was loaded, on arbitrary bytes in a read-only memory stream.
#pragma once

#include "findings.h"
#include "handler_target.h"

#include <cstdint>
#include <span>

namespace pxlfuzz {

// Runs, over `bytes`:
//  - IfhImageProp for the ICC, EXIF and XMP blobs into a buffer of exactly 4 bytes (the size),
//    then of exactly 4 + that size; the orientation into exactly one ULONG; the file
//    information with cbFix 8 and 60 into buffers of exactly that size;
//  - IfhLoadImage at 48 and 64 bits (pictures of up to 4 Mpel, by IfhQueryImageInfo);
//  - when the library has IFH_CAP_MULTISAVE and the 64-bit load succeeded (up to 1 Mpel): that
//    bitmap saved twice with IFH_SAVE_MORE and the 48-bit one last, into one growable stream.
// Findings: a result other than 0, 0xFF07 or a handler code; a property call that moves the
// stream or answers the two buffers differently; an orientation outside 1..8; a deep load of
// another bit count; metadata on a loaded bitmap above the engine's limits; a failed save of a
// bitmap the library itself loaded, or a saved file whose image count is not 3.
Findings ExerciseMeta(const HandlerEntryPoints &handler, std::span<const uint8_t> bytes);

}  // namespace pxlfuzz
