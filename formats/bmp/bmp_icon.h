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
// Loads give 32 bits with alpha (24 on request, composited over white). A monochrome image's
// loaded bitmap also carries its masks as they are stored (kMetaMasks), so that a save of the
// same pels writes the same AND and XOR bits, the inverted screen among them.
#pragma once

#include "bmp_header.h"

#include "bmp_encode.h"

#include <optional>

namespace pxl::bmp {

inline constexpr uint16_t kMagicIcon = 0x4349;          // "IC"
inline constexpr uint16_t kMagicColourIcon = 0x4943;    // "CI"
inline constexpr uint16_t kMagicPointer = 0x5450;       // "PT"
inline constexpr uint16_t kMagicColourPointer = 0x5043; // "CP"

// The blob of a loaded monochrome icon or pointer: its 1-bit mask bitmap's rows as stored,
// bottom row first, the XOR rows then the AND rows, each padded to whole 32-bit words.
inline constexpr char kMetaMasks[] = "os2-masks";

// saveParam1 values of the monochrome icons and pointers (pxlifh.h).
inline constexpr USHORT kHeaderMonoIcon1 = IFH_BMP_OS2_MONOICON1;
inline constexpr USHORT kHeaderMonoIcon2 = IFH_BMP_OS2_MONOICON2;
inline constexpr USHORT kHeaderMonoPointer1 = IFH_BMP_OS2_MONOPOINTER1;
inline constexpr USHORT kHeaderMonoPointer2 = IFH_BMP_OS2_MONOPOINTER2;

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

// IFH_PROP_FILE_INFO's fields but the image count: a monochrome image's 1-bit masks (one grey
// sample), a colour image's colour bitmap (palette indices, 16-bit 5-5-5, 24 or 32 bits) and
// its compression; alpha always (the AND mask).
void IconFileInfo(const IconImage &icon, IFHFILEINFO *info);

// The hotspot from the top-left corner (x, y), as IFH_PROP_HOTSPOT gives it; 0, 0 for icons.
void HotspotFromTop(const IconImage &icon, uint32_t *x, uint32_t *y);

// What an icon save writes: a pointer or an icon, monochrome or colour, with 1.x (core) or 2.x
// (64-byte) headers. A pointer's hotspot is the bitmap's "hotspot" blob (from the top-left
// corner), else the top-left corner.
struct IconChoice {
    bool pointer = false, core = false, mono = false;
};
// The IconChoice of an icon header value of saveParam1 (IFH_BMP_OS2_ICON1 and on); false for
// any other value.
bool IconChoiceOf(USHORT variant, IconChoice *choice);

// Writes an icon or pointer of the bitmap. Colour: the AND mask from the alpha (set where
// alpha < 128), the colour bitmap in 24 bits. Monochrome: a pel with alpha < 128 is the screen
// (AND 1, XOR 0), any other white (XOR 1) when its luminance is at least half, else black;
// a pel the bitmap's kMetaMasks blob shows as it is keeps that blob's AND and XOR bits.
APIRET EncodeIcon(HGSI stream, HBITMAP bitmap, const IconChoice &choice);
// The same as an array entry.
APIRET EncodeIconPiece(HBITMAP bitmap, const IconChoice &choice, Piece *piece);

}  // namespace pxl::bmp
