// Modified Huffman (one-dimensional) decoder for 1-bit bitmaps, the run-length code of fax
// group 3 as OS/2 2.x bitmap files use it.
//
// The stream is a bit stream, most significant bit of each byte first. It codes the rows in
// the bitmap's own order (row 0, the bottom, first). Each row is a sequence of runs that
// alternate between white and black, starting with white (a row that starts with a black pel
// starts with a white run of length 0). A run is zero or more make-up codes (multiples of 64;
// the extended make-up codes 1792..2560 are common to both colours) followed by exactly one
// terminating code (0..63) of the run's colour. A row ends when its runs add up to the width;
// the next row follows directly, at the next bit.
//
// End of line (EOL, eleven or more 0 bits and a 1: the fill bits that align an EOL to a byte
// boundary are accepted) may appear before any row, any number of times; it is not required.
// After the last row the rest of the stream (the usual six EOLs of return-to-control, padding)
// is ignored.
//
// White runs set bits to 0 (palette index 0), black runs to 1 (index 1): the bitmap's colour
// table says which colours those are. Statuses (codec.h): kUnknownCode for bits that form no
// code of the expected colour, kRunPastRow when a row's runs add up to more than the width,
// kShortRow for an EOL inside a row, kTruncated when the data ends before the last row is
// complete. The rows decoded before a fault stay in the output.
#pragma once

#include "codec/codec.h"

namespace pxl::codec {

DecodeResult DecodeHuffman1D(std::span<const uint8_t> in, const PelRows &out);

namespace huffman1d {

// One entry of the code tables: `bits` significant bits of `code`, most significant first.
struct Code {
    uint16_t run;
    uint8_t bits;
    uint16_t code;
};

// The code tables, for tests and for an encoder: terminating codes 0..63 in order, make-up
// codes 64..1728 in order, and the extended make-up codes 1792..2560 shared by both colours.
std::span<const Code> WhiteTerminating();
std::span<const Code> BlackTerminating();
std::span<const Code> WhiteMakeUp();
std::span<const Code> BlackMakeUp();
std::span<const Code> ExtendedMakeUp();
inline constexpr Code kEol{0, 12, 0x001};

}  // namespace huffman1d

}  // namespace pxl::codec
