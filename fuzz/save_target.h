// The save fuzz body: a handler library's save path on what its own load makes of arbitrary
// bytes. The input is loaded (IfhLoadImage from a read-only memory stream, natural, 24 or 32
// bits by a hash of the bytes), saved through every handler of the library whose flavor text
// lists "save" into a growable memory stream with options picked by the hash, and what was
// saved is loaded again by the same library.
#pragma once

#include "findings.h"
#include "handler_target.h"

#include <cstdint>
#include <span>

namespace pxlfuzz {

// Findings: any finding of the loads (as ExerciseHandler's); an IfhQueryHandlerInfo that
// fails or whose fill call gives another count; a save result other than 0 or a handler code;
// a successful save that wrote nothing; saved bytes that the library's own load refuses, or
// that load at another size; the information call on the saved bytes disagreeing with that
// load. Bitmaps above 4 Mpel are loaded but not saved (time is the limit).
Findings ExerciseSave(const HandlerEntryPoints &handler, std::span<const uint8_t> bytes);

}  // namespace pxlfuzz
