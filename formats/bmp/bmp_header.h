// Headers of the bitmap format: the file header, the info header in all its lengths, bit
// fields and the colour table, read from a stream and checked before any pel is touched.
//
// Header families, told apart by the info header's length (cbFix):
//   12            the OS/2 1.x header: 16-bit sizes, RGB triples.
//   16..64        its 2.x header, cut after any field (units, recording, rendering, colour
//                 encoding); 4-byte colour entries; compressions RLE8, RLE4, Huffman 1D, RLE24.
//   108, 124      the Windows 4 and 5 headers: bit fields, alpha, top-down rows.
//   40, 52, 56    either family. Their first 40 bytes mean the same in both; bytes 40 on
//                 (52, 56) are read as masks for bit fields only, as 2.x fields never. Only
//                 the compression codes 3 and 4 need a decision, and the data makes it:
//                   3 with 1 bit per pel     Huffman 1D (2.x)
//                   3 with 16 or 32 bits     bit fields (Windows)
//                   3 with any other count   corrupt
//                   4 with 24 bits           RLE24 (2.x)
//                   4 with bit count 0       an embedded JPEG (Windows)
//                   5 with bit count 0       an embedded PNG (Windows)
//                   4 or 5, any other count  not served
//                   6 with 16 or 32 bits     bit fields with an alpha mask (Windows)
//                 A 2.x-only length (16..64 but not 40/52/56) takes only the 2.x meanings, a
//                 Windows-only length only the Windows ones.
//
// Offsets: the file header's data offset counts from the start of the file, which for an
// entry of a bitmap array is the start of the array. Every position here is absolute in the
// stream.
#pragma once

#include "handler_kit.h"

#include <cstdint>
#include <vector>

namespace pxl::bmp {

inline constexpr uint16_t kMagicBitmap = 0x4D42;  // "BM"
inline constexpr uint16_t kMagicArray = 0x4142;   // "BA"
inline constexpr uint32_t kFileHeaderBytes = 14;

enum class Scheme : uint8_t { kNone, kRle8, kRle4, kRle24, kHuffman1D, kBitFields, kPng, kJpeg };

// Bit masks of the channels of a 16- or 32-bit pel (a little-endian word). A zero colour mask
// is a channel the file does not have (it reads as 0); a zero alpha mask means no alpha.
struct Masks {
    uint32_t red = 0, green = 0, blue = 0, alpha = 0;
};

struct ImageHeader {
    uint32_t headerSize = 0;  // cbFix
    uint32_t width = 0, height = 0;
    bool topDown = false;
    // 1, 2, 4, 8, 16, 24 or 32; a compression's own count when compressed; for an embedded
    // image the natural count its own header gives.
    uint32_t fileBits = 0;
    Scheme scheme = Scheme::kNone;
    Masks masks;                  // 16/32 bits: the file's bit fields or the default layout
    uint32_t paletteEntries = 0;  // colour entries to use (at most 2^bits); 0 for direct colour
    uint32_t entryBytes = 4;      // 3 for the 1.x header
    uint64_t palettePos = 0;      // absolute stream positions
    uint64_t dataPos = 0;
    uint32_t declaredDataBytes = 0;  // cbImage as found (0: not given); trusted only as a hint
    std::vector<RGB2> embeddedPalette;  // an embedded image's colour table (8 bits or less)

    // Run-length or Huffman data.
    bool Compressed() const {
        return scheme != Scheme::kNone && scheme != Scheme::kBitFields && !Embedded();
    }
    // A PNG or JPEG image stored whole (bmp_embedded.h).
    bool Embedded() const { return scheme == Scheme::kPng || scheme == Scheme::kJpeg; }
    bool HasAlpha() const { return masks.alpha != 0; }
    // The bitmap a load gives by default: palettes kept (2 bits widened to 4), direct colour
    // as 24 bits, or 32 when the file declares alpha; an embedded image's own natural count.
    uint32_t NaturalBits() const;
    // BCA_* of the compressed data, BCA_UNCOMP for uncompressed data and bit fields.
    uint32_t EngineCompression() const;
};

// Reads and checks the file header and info header of the "BM" image at `start`, whose data
// offset counts from `offsetBase`; `end` is the stream's size. Reads the bit fields too (the
// colour table is read by ReadPalette), and the header of an embedded image, whose pels are
// not decoded. Leaves the position unspecified.
// `magic` is the file header's type: "BM", or an icon's or pointer's (bmp_icon.h), whose
// bitmaps have the same headers.
APIRET ReadImageHeader(kit::StreamReader &in, uint64_t start, uint64_t offsetBase, uint64_t end,
                       ImageHeader *out, uint16_t magic = kMagicBitmap);

// The image's colour entries (header.paletteEntries of them), empty for direct colour; an
// embedded image's come from its header.
APIRET ReadPalette(kit::StreamReader &in, const ImageHeader &header, std::vector<RGB2> *palette);

// True when the masks are usable for `bits`-bit pels: each mask one run of set bits, no two
// overlapping, none beyond the pel, and at least one colour channel.
bool MasksValid(const Masks &masks, uint32_t bits);

}  // namespace pxl::bmp
