// The codec fuzz bodies: the engine's RLE8/RLE4/RLE24 and Huffman 1D decoders on arbitrary
// compressed data, into pel rows whose size, stride and span the input's first bytes choose.
//
// Input layout (both bodies): byte 0 the scheme (RLE: 8, 4 or 24 bits by its value modulo 3;
// ignored for Huffman), byte 1 the layout flags, bytes 2-3 and 4-5 the width and height
// (little-endian, taken modulo 2048 plus 1), byte 6 a shortfall; the rest is the compressed
// data. Flags: bits 0-1 extra stride in words; bit 4 a span shorter than the rows need (by the
// shortfall and one), which must be refused with nothing written; bit 5 a span that ends right
// after the last pel of the top row (padding of that row absent).
#pragma once

#include "findings.h"

#include <cstdint>
#include <span>

namespace pxlfuzz {

inline constexpr size_t kCodecHeaderBytes = 7;

// Findings: a status outside the documented set, more input consumed than given, a refused
// call that wrote, an accepted one that was refused, padding bits set after a decode, and for
// RLE8/RLE4 a picture that does not survive encoding and decoding again.
Findings ExerciseRle(std::span<const uint8_t> input);
Findings ExerciseHuffman1D(std::span<const uint8_t> input);

}  // namespace pxlfuzz
