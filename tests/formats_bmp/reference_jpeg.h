// Reference renderings of JPEG data (the suite's JPEG, and the JPEGs the embedded-image tests
// make): decoded with libjpeg's defaults to 8-bit RGBA, opaque.
#pragma once

#include "reference_png.h"

#include <span>
#include <string>

namespace bmptest {

// false when the data cannot be decoded.
bool DecodeJpeg(std::span<const uint8_t> bytes, Rgba *out);
bool DecodeJpeg(const std::filesystem::path &path, Rgba *out);

// JPEG data of a picture of RGB samples (top-down rows, 3 bytes a pel), or with components 1
// of grey samples, with 4 of CMYK samples; quality 1..100.
std::string EncodeJpeg(uint32_t width, uint32_t height, int components,
                       const std::vector<uint8_t> &samples, int quality = 90);

}  // namespace bmptest
