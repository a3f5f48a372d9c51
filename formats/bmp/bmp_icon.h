// OS/2 icons and pointers: the images of types "IC" (icon) and "PT" (pointer), monochrome, and
// "CI" and "CP", their colour forms; bare files or entries of a bitmap array.
//
// Each begins with a file header of its type (its hotspot at offsets 6 and 8, counted from the
// bottom-left corner) and the info header of a 1-bit mask bitmap of twice the picture's
// height: its lower half (the rows stored first) is the XOR mask, its upper half the AND mask.
// A colour image follows the mask's 2-entry colour table with a second file header and the
// info header and colour table of the colour bitmap. Either header may be of the 1.x (12
// bytes) or the 2.x (16 to 64 bytes) family; the colour bitmap may use any compression a
// bitmap may.
//
// A pel shows, by its AND and XOR bits:
//   AND 0, XOR 0   black (monochrome) or the colour bitmap's pel (colour)
//   AND 0, XOR 1   white (monochrome) or the colour bitmap's pel (colour)
//   AND 1, XOR 0   the screen: transparent
//   AND 1, XOR 1   the screen inverted. A bitmap cannot hold that; these pels are given as
//                  opaque black, which is what the pointer shows over a white screen.
// Loads give 32 bits with alpha (24 on request, composited over white).
#pragma once

#include "bmp_header.h"

#include <optional>

namespace pxl::bmp {

inline constexpr uint16_t kMagicIcon = 0x4349;          // "IC"
inline constexpr uint16_t kMagicColourIcon = 0x4943;    // "CI"
inline constexpr uint16_t kMagicPointer = 0x5450;       // "PT"
inline constexpr uint16_t kMagicColourPointer = 0x5043; // "CP"

bool IsIconType(uint16_t type);

struct IconImage {
    uint16_t type = 0;
    int32_t hotX = 0, hotY = 0;  // from the bottom-left corner, as stored
    uint32_t width = 0, height = 0;
    ImageHeader mask;                    // height = 2 * the picture's
    std::optional<ImageHeader> colour;   // colour icons and pointers
};

// Reads and checks the headers of the icon or pointer at `start` (its file header), whose data
// offsets count from `offsetBase`; decodes no pel.
APIRET ReadIconImage(kit::StreamReader &in, uint64_t start, uint64_t offsetBase, uint64_t end,
                     IconImage *out);

// Decodes the image into a 32-bit bitmap with alpha (wantBits 0 or 32) or a 24-bit one.
APIRET DecodeIcon(kit::StreamReader &in, uint64_t end, const IconImage &icon, uint32_t wantBits,
                  HBITMAP *bitmap);

// The hotspot from the top-left corner (x, y), as IFH_PROP_HOTSPOT gives it; 0, 0 for icons.
void HotspotFromTop(const IconImage &icon, uint32_t *x, uint32_t *y);

// Writes a colour icon (pointer: with a hotspot, from the top-left corner) of the bitmap with
// 1.x (core) or 2.x (64-byte) headers: the AND mask from the alpha (set where alpha < 128),
// the colour bitmap in 24 bits.
APIRET EncodeIcon(HGSI stream, HBITMAP bitmap, bool pointer, bool core);

}  // namespace pxl::bmp
