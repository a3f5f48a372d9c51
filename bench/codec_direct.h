// The "codec" contender: each codec library called directly, decoding a file into 24-bit BGR
// bottom-up rows (the engine's layout) in plain heap memory. It serves the benchmark pictures
// (8-bit RGB, one image, no interlace), not every file of its format. BMP and an icon's bitmap
// entry are a read of the file and a copy of its rows; TGA has no codec library.
#pragma once

#include "bench_common.h"

#include <string>

namespace pxl::bench {

// False for a kind that no codec library serves (TGA).
bool CodecServes(Kind kind);
bool DecodeWithCodec(Kind kind, const std::string &path, Pels *out, std::string *error);

}  // namespace pxl::bench
