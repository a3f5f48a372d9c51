// Common types of the bitmap compression codecs.
//
// Every decoder writes into a PelRows: the rows of an uncompressed bitmap in the engine's layout
// (row 0 first in memory and the bottom of the picture, rows `stride` bytes apart). A compressed
// stream codes the rows in that same order, starting at the bottom-left pel. Decoders first set
// the whole output to zero, so pels that the data skips (end-of-line, delta, end-of-bitmap) and
// pels after a fault are 0: palette index 0 for 1/4/8 bits, black for 24 bits. A decoder never
// writes outside `pels`, never reads outside its input, and ends after a number of steps bounded
// by the input's size, whatever the bytes. The clearing covers the rows' padding too, as far as
// the span reaches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pxl::codec {

enum class Status : uint8_t {
    kOk = 0,
    // The data ends inside a code or before the picture is finished: an RLE stream without its
    // end-of-bitmap code, or a Huffman stream with fewer complete rows than the picture has.
    // The output holds what was decoded before the end.
    kTruncated,
    // A run (RLE: encoded or absolute; Huffman: the runs of a row) reaches beyond the row's
    // last pel. Nothing of the offending run is written.
    kRunPastRow,
    // Pels follow after the last row. Nothing of them is written.
    kPastBitmap,
    // An RLE delta moves the position beyond the end of the row or to or beyond the last row.
    kDeltaOutside,
    // Huffman: bits that form no code of the colour expected.
    kUnknownCode,
    // Huffman: an end-of-line code in the middle of a row; the row's remaining pels stay 0.
    kShortRow,
    // The call itself is wrong: zero width or height, a stride smaller than a row, or a pel
    // span shorter than the rows it must hold. Nothing is written.
    kBadArgument,
    // Encoders: the output span is too small for the coded data (the bound functions give a
    // size that always suffices). The output's content is then unspecified.
    kNoSpace,
};

// A short English text for a status, for messages.
std::string_view StatusText(Status status);

// Bytes of one uncompressed row of `width` pels of `bits` each, padded to 4 bytes; 0 when the
// size does not fit in 32 bits or width or bits is 0.
uint64_t RowBytes(uint32_t width, uint32_t bits);

// Uncompressed rows a decoder writes into (or an encoder reads from).
struct PelRows {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t stride = 0;  // bytes from one row to the next, at least the row's bytes
    std::span<uint8_t> pels;
};

struct ConstPelRows {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t stride = 0;
    std::span<const uint8_t> pels;
};

struct DecodeResult {
    Status status = Status::kOk;
    size_t consumed = 0;   // input bytes read up to the end or the fault
    bool runsCut = false;  // RLE decoded with RunPastRow::kCut: a run was cut at its row's end
};

struct EncodeResult {
    Status status = Status::kOk;
    size_t written = 0;  // output bytes
};

namespace detail {
// True when rows of `bits` pels fit the declared stride and span.
bool RowsFit(uint32_t width, uint32_t height, size_t stride, size_t spanBytes, uint32_t bits);
// Sets the rows to 0, padding included as far as the span reaches (rows known to fit).
void ClearRows(const PelRows &rows);
}  // namespace detail

}  // namespace pxl::codec
