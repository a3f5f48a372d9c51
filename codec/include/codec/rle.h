// Run-length codecs of the bitmap format: RLE8, RLE4 and RLE24.
//
// The stream is a sequence of byte pairs, read from the bottom-left pel, row by row upwards:
//
//   n v      (n = 1..255) an encoded run of n pels of value v.
//   0 0      end of line: the position moves to the start of the next row.
//   0 1      end of bitmap: decoding ends successfully.
//   0 2 dx dy  delta: the position moves dx pels right and dy rows up; skipped pels stay 0.
//   0 n ...  (n = 3..255) absolute run: n literal pels follow, then a pad byte when needed so
//            that the run's data occupies an even number of bytes.
//
// RLE8: pels are bytes (palette indices); an encoded run repeats the byte v.
// RLE4: pels are nibbles, packed two to a byte with the left pel in the high nibble; an encoded
//       run alternates the high and the low nibble of v (v = 0x12, n = 5 gives 1 2 1 2 1); an
//       absolute run holds n nibbles in (n + 1) / 2 bytes, then the pad to an even count.
// RLE24: the OS/2 24-bit scheme, RLE8 with 3-byte pels: an encoded run is
//       n b g r (4 bytes: n copies of the pel blue, green, red), an absolute run 0 n and 3n
//       bytes of pels, padded to an even count. Escapes are as above (2 bytes, the delta 4).
//
// Decoding fails (see codec.h for each Status) on a run beyond the row, pels after the last
// row, a delta leaving the picture, or data that ends before the end-of-bitmap code. The pels
// decoded before a fault stay in the output: a documented partial picture. End-of-line codes
// after the last row are accepted as long as no pel follows them.
//
// A run beyond the row can instead be cut at the row's end (RunPastRow::kCut): the pels that
// fit are written, the rest of the run is consumed and dropped, and the position stays at the
// row's end, so that later runs of the same row are dropped too until end of line or a delta
// (which may move only up from there). Pels after the last row stay an error either way.
#pragma once

#include "codec/codec.h"

namespace pxl::codec {

// `out` holds 8-bit, 4-bit or 24-bit rows respectively. A run beyond the row is kRunPastRow.
DecodeResult DecodeRle8(std::span<const uint8_t> in, const PelRows &out);
DecodeResult DecodeRle4(std::span<const uint8_t> in, const PelRows &out);
DecodeResult DecodeRle24(std::span<const uint8_t> in, const PelRows &out);

enum class RleScheme : uint8_t { k8, k4, k24 };
enum class RunPastRow : uint8_t {
    kRefuse,  // kRunPastRow, as the functions above
    kCut,     // cut at the row's end; DecodeResult::runsCut tells that it happened
};
DecodeResult DecodeRle(RleScheme scheme, std::span<const uint8_t> in, const PelRows &out,
                       RunPastRow runPastRow);

// Encoders: every row ends with end-of-line, the last with end-of-bitmap instead. Runs of
// equal pels (RLE4: of two alternating pels) become encoded runs, other stretches of three or
// more pels absolute runs. The output never exceeds the bound, which is 0 when it would not fit
// in 64 bits.
uint64_t Rle8EncodedBound(uint32_t width, uint32_t height);
uint64_t Rle4EncodedBound(uint32_t width, uint32_t height);
EncodeResult EncodeRle8(const ConstPelRows &in, std::span<uint8_t> out);
EncodeResult EncodeRle4(const ConstPelRows &in, std::span<uint8_t> out);

}  // namespace pxl::codec
