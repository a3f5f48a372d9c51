// The image-index fuzz body: a handler library's information, load and image-count calls for
// one image of a (multi-image) file. Input: byte 0 the image index (0-255), the rest the file.
#pragma once

#include "findings.h"
#include "handler_target.h"

#include <cstdint>
#include <span>

namespace pxlfuzz {

// Runs IfhImageProp(image count), IfhQueryImageInfo and IfhLoadImage (natural, then 24 or 32
// bits, kept compressed or not, by a hash) for the index. Findings: any finding of the loads
// (as ExerciseHandler's); a result other than 0 or a documented code; an index at or past a
// reported count (0 included) that loads or gives information,
// or one below it refused as a bad parameter; information and natural load of the index that
// disagree on size or bit count.
Findings ExerciseIndex(const HandlerEntryPoints &handler, std::span<const uint8_t> input);

}  // namespace pxlfuzz
