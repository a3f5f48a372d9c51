// The test pictures: a photographic-like picture and its files in every benchmarked format,
// written with the codec libraries themselves (not with our handlers, so that a fault of ours
// cannot shape the inputs it is measured on).
#pragma once

#include "bench_common.h"

#include <string>
#include <vector>

namespace pxl::bench {

// Red, green, blue, rows top-down, no padding.
struct Rgb {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> samples;
    const uint8_t *Row(uint32_t y) const { return samples.data() + size_t{y} * width * 3; }
};

// Smooth gradients under soft blobs, a few hard-edged shapes and fine grain: a picture that
// compresses about as a photograph does. The same size gives the same picture on every run.
Rgb SynthesizePhoto(uint32_t width, uint32_t height);

// Each writer returns false with the reason in *error.
bool WritePng(const std::string &path, const Rgb &rgb, std::string *error);
bool WriteJpeg(const std::string &path, const Rgb &rgb, int quality, bool progressive,
               std::string *error);
// 256 colours: 8 red x 8 green x 4 blue levels, nearest level (the grain dithers it).
bool WriteGif(const std::string &path, const Rgb &rgb, std::string *error);
// compression: COMPRESSION_NONE or COMPRESSION_LZW (no predictor); default strip size.
bool WriteTiff(const std::string &path, const Rgb &rgb, int compression, std::string *error);
bool WriteWebp(const std::string &path, const Rgb &rgb, float quality, std::string *error);
// 24 bits, 40-byte header, bottom-up rows.
bool WriteBmp(const std::string &path, const Rgb &rgb, std::string *error);

// libheif's encoders at `quality` (0-100), 4:2:0 chroma, 8 bits: x265 for HEIC, aom for AVIF.
// The qualities give about JPEG q90's PSNR on the photograph (35.8 dB at 4000x3000): HEIC 36.0,
// AVIF 35.6, and JPEG XL at distance 1.0 35.6.
inline constexpr int kHeicQuality = 55;
inline constexpr int kAvifQuality = 80;
bool WriteHeif(const std::string &path, const Rgb &rgb, bool avif, int quality, std::string *error);
// libjxl's encoder, lossy (XYB) at the Butteraugli distance given, default effort.
inline constexpr float kJxlDistance = 1.0f;
bool WriteJxl(const std::string &path, const Rgb &rgb, float distance, std::string *error);
// qoi.h's encoder, 3 channels, sRGB.
bool WriteQoi(const std::string &path, const Rgb &rgb, std::string *error);
// 24 bits, no colour map, bottom-left origin; `rle`: image type 10, packets within a row.
bool WriteTga(const std::string &path, const Rgb &rgb, bool rle, std::string *error);
// One entry, opaque: a 32-bit RGBA PNG written by libpng (`png`), or a 32-bit BI_RGB bitmap
// with its AND mask (all visible).
bool WriteIco(const std::string &path, const Rgb &rgb, bool png, std::string *error);

}  // namespace pxl::bench
