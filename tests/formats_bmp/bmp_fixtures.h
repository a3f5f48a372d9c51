// Fixtures of the bitmap handler tests: the handler library, bitmap files built field by field
// (written here independently of the handler), arrays, compressed streams and pel helpers.
#pragma once

#include "handler_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bmptest {

// The handler library under test, loaded once for the program.
const pxltest::HandlerLib &Lib();

inline bool IsHandlerCode(APIRET rc) { return rc >= 0xFE01 && rc <= 0xFE1F; }

// A bitmap file described field by field. Fields that the header length leaves out are not
// written; `extraHeader` fills header bytes from offset 40 on (masks, 2.x fields, ...).
struct BmpLayout {
    uint32_t headerSize = 40;
    int32_t width = 0, height = 0;
    uint16_t planes = 1;
    uint16_t bits = 8;
    uint32_t compression = 0;
    uint32_t cbImage = 0;
    uint32_t colorsUsed = 0;
    std::vector<uint8_t> extraHeader;      // bytes at offset 40.. of the info header
    std::vector<uint32_t> masksAfter;      // words right after the info header
    std::vector<RGB2> palette;             // written as triples for a 12-byte header
    uint32_t gap = 0;                      // bytes between the colour table and the data
    std::optional<uint32_t> offBitsOverride;
    std::string data;                      // the pel data as stored
};
std::string BuildBmp(const BmpLayout &layout);

// Little-endian words appended to a byte vector.
void Put16(std::vector<uint8_t> &out, uint16_t v);
void Put32(std::vector<uint8_t> &out, uint32_t v);
void Patch32(std::string &bytes, size_t at, uint32_t v);
void Patch16(std::string &bytes, size_t at, uint16_t v);

// Packs rows of `bits`-bit values (pel(x, y), y from the top) into stored rows: bottom-up
// unless topDown, each padded to 4 bytes. For 24/32 bits pel gives 0xAARRGGBB.
std::string PackRows(uint32_t width, uint32_t height, uint32_t bits,
                     const std::function<uint32_t(uint32_t, uint32_t)> &pel, bool topDown = false);

// A bitmap array of the given files, in order: each file gets an array header, and its data
// offset is moved to count from the start of the array.
std::string BuildArray(const std::vector<std::string> &files);

// Run-length data of the picture `index(x, y)` (y from the top), one encoded run per stretch of
// equal pels, rows bottom-up, with end-of-line and end-of-bitmap codes. bits 8, 4 or 24 (then
// `index` gives 0x00RRGGBB).
std::string EncodeRuns(uint32_t width, uint32_t height, uint32_t bits,
                       const std::function<uint32_t(uint32_t, uint32_t)> &pel);
// Modified Huffman data of a 1-bit picture (1 = black), rows bottom-up, with an EOL before
// each row, as written with the codec's code tables.
std::string EncodeHuffman(uint32_t width, uint32_t height,
                          const std::function<uint32_t(uint32_t, uint32_t)> &black);

// A palette of n entries with distinct colours.
std::vector<RGB2> Palette(uint32_t n);

// Loads through the handler; the bitmap is empty on failure. The pels are read unless
// `readPixels` is false.
struct Loaded {
    APIRET rc = 0;
    pxltest::Bitmap bitmap;
    pxltest::Pixels pixels;
};
Loaded LoadBytes(const std::string &bytes, USHORT loadParam1 = 0, USHORT loadParam2 = 0,
                 bool readPixels = true);
Loaded LoadFile(const std::filesystem::path &path, USHORT loadParam1 = 0, USHORT loadParam2 = 0);

// Pels compare equal; the message names the first difference.
::testing::AssertionResult SamePixels(const pxltest::Pixels &a, const pxltest::Pixels &b,
                                      bool compareAlpha = true);

}  // namespace bmptest
