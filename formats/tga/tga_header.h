// The TGA header (18 bytes), the colour map and the optional footer with its extension area.
//
//   0 ID length, 1 colour-map type (0 none, 1 present), 2 image type (1 colour-mapped, 2 true
//   colour, 3 grey; 9, 10, 11 the same run-length coded), 3 first map index (u16), 5 map
//   length (u16), 7 map entry bits (15, 16, 24, 32), 8 x and y origin (u16 each, unused here),
//   12 width, 14 height (u16), 16 pel bits, 17 descriptor (bits 0-3 attribute (alpha) bits,
//   bit 4 right-to-left, bit 5 top-to-bottom).
// The 26-byte footer ends with "TRUEVISION-XFILE.\0"; its extension area's byte 494 says what
// the attribute bits are: 0 none, 1 and 2 undefined (ignored), 3 alpha, 4 premultiplied alpha.
// Without the extension area the descriptor's attribute bits decide.
#pragma once

#include "handler_kit.h"

#include <cstdint>
#include <vector>

namespace pxl::tga {

inline constexpr uint32_t kHeaderBytes = 18;

enum class Kind : uint8_t { kMapped, kTrue, kGrey };

struct Header {
    Kind kind = Kind::kTrue;
    bool rle = false;
    uint32_t width = 0, height = 0;
    uint32_t pelBits = 0;        // 8, 15, 16, 24, 32 (grey: 8, or 16 with alpha)
    uint32_t attributeBits = 0;  // the descriptor's
    bool rightToLeft = false, topDown = false;
    uint32_t mapFirst = 0, mapLength = 0, mapEntryBits = 0;
    uint64_t mapPos = 0;   // absolute stream positions
    uint64_t dataPos = 0;
    uint64_t dataEnd = 0;  // the footer's start, or the stream's end
    enum class Alpha : uint8_t { kNone, kStraight, kPremultiplied } alpha = Alpha::kNone;

    uint32_t PelBytes() const { return (pelBits + 7) / 8; }
    // The bitmap a load gives by default: 8 bits with the map (or a grey ramp) when the map has
    // at most 256 entries and no alpha, else 24, or 32 with alpha.
    uint32_t NaturalBits() const;
    bool HasAlpha() const { return alpha != Alpha::kNone; }
};

// Reads the header at the stream's position (`start`) and the footer, and checks them.
// Declines (PXL_ERR_UNKNOWN_FORMAT) bytes whose header breaks the format's rules: an unknown
// image or map type, a bit count the type does not have, a map where the type needs none or
// none where it needs one, a zero size. The position is left unspecified.
APIRET ReadHeader(kit::StreamReader &in, uint64_t start, Header *out);

// The 8-bit BGRA colour of a 15/16/24/32-bit map entry or true-colour pel (little-endian
// bytes); 5-bit samples scaled with rounding; a 16-bit value's top bit as its alpha.
void EntryColour(const uint8_t *p, uint32_t bits, uint8_t *bgra);

// The colour map as 8-bit BGRA entries (index 0 is the map's first entry, mapFirst).
APIRET ReadMap(kit::StreamReader &in, const Header &h, std::vector<uint8_t> *bgra);

// The palette of an 8-bit natural load: the map (mapped images) or a grey ramp.
std::vector<RGB2> NaturalPalette(const Header &h, const std::vector<uint8_t> &map);

}  // namespace pxl::tga
