// The TIFF handler's sample formats and deep loads: files written here with libtiff in every
// sample format (unsigned 1 to 16 and 32 bits, signed, 16/32/64-bit floating point; grey, RGB,
// CMYK; alpha; planes, tiles, predictors) loaded at 48/64 bits against the samples as written
// and against ImageMagick's 16-bit decode, 24/32-bit loads as their rounding, libtiff's test
// images at every depth, and 16-bit round trips through the handler's writer.
#include "handler_harness.h"
#include "image_testing.h"
#include "testsupport.h"
#include "tiff_pieces.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

// The one route to the handler under test. Each test checks loadError() before anything else, so a
// handler that did not load fails there and not as a puzzling result of some later call.
const pxltest::HandlerLib &Tiff() { return pxltest::BuiltHandler("pxltiff.dll"); }

// The pels of a bitmap of any depth as top-down r, g, b, a of 16 bits (48-bit alpha 65535;
// 24/32-bit pels widened by 257; indexed pels through the colour table).
struct Deep {
    // `bits` keeps the bitmap's own bit count, not the 16 bits per channel held in `rgba`, so a
    // test can tell a load that really came out deep from a narrow one widened by ReadDeep.
    uint32_t width = 0, height = 0, bits = 0;
    std::vector<std::array<uint16_t, 4>> rgba;
    // Row 0 is the top row. There is no range check, so callers must keep x below width and y
    // below height.
    const std::array<uint16_t, 4> &At(uint32_t x, uint32_t y) const { return rgba[size_t(y) * width + x]; }
};

// Reads 48/64-bit pels straight from the bitmap's memory and sends other depths through
// ReadPixels. The sizes are set and `rgba` is zero-filled before any check, so after a false
// return `out` holds a black picture of the right size; callers must test the result.
bool ReadDeep(const Bitmap &bmp, Deep *out) {
    const BITMAPINFOHEADER2 hdr = bmp.Header();
    out->width = hdr.cx, out->height = hdr.cy, out->bits = hdr.cBitCount;
    out->rgba.assign(size_t(hdr.cx) * hdr.cy, {});
    if (hdr.cBitCount == 48 || hdr.cBitCount == 64) {
        PBYTE data = nullptr;
        ULONG size = 0;
        if (!GpiQueryBitmapPointer(bmp.get(), &data, &size) || !data) return false;
        const size_t stride = GpiRowBytes(hdr.cx, hdr.cBitCount), bpp = hdr.cBitCount / 8;
        // The loop below reads whole rows at `stride` distance, so a buffer shorter than the
        // height needs is refused before the first access.
        if (size < stride * hdr.cy) return false;
        for (uint32_t y = 0; y < hdr.cy; ++y)
            for (uint32_t x = 0; x < hdr.cx; ++x) {
                // Bitmap rows lie bottom-up in memory while Deep is top-down, hence the reversed
                // row: with 13 rows, y = 0 is read from stored row 12.
                const uint8_t *p = data + size_t(hdr.cy - 1 - y) * stride + x * bpp;
                // Puts the sample together from its bytes, low byte first, so neither the
                // pointer's alignment nor the host's byte order matters.
                auto le = [&](int i) { return uint16_t(p[2 * i] | (p[2 * i + 1] << 8)); };
                // The samples of a pel are stored blue, green, red and, at 64 bits, alpha, so
                // indices 2, 1, 0 give the r, g, b order of Deep.
                out->rgba[size_t(y) * hdr.cx + x] = {le(2), le(1), le(0), bpp == 8 ? le(3) : uint16_t(65535)};
            }
        return true;
    }
    Pixels px;
    if (!pxltest::ReadPixels(bmp.get(), &px)) return false;
    for (size_t i = 0; i < out->rgba.size(); ++i) {
        const uint8_t *p = &px.bgra[i * 4];
        // Multiplying by 257 repeats the byte in both halves (0x80 becomes 0x8080, 255 becomes
        // 65535), and Round8 turns it back into the same byte. The fourth byte is taken as alpha
        // at 32 bits alone; other depths count as opaque.
        out->rgba[i] = {uint16_t(p[2] * 257), uint16_t(p[1] * 257), uint16_t(p[0] * 257),
                        uint16_t(hdr.cBitCount == 32 ? p[3] * 257 : 65535)};
    }
    return true;
}

// Rounds v / 257 to the nearest integer; as 257 is odd there are no ties. 32767 gives 127 and
// 32768 gives 128. The cast to 32 bits leaves room for the largest sum, 65535 * 255 + 32767.
uint8_t Round8(uint16_t v) { return uint8_t((uint32_t(v) * 255 + 32767) / 65535); }

// ---- Files in every sample format ----------------------------------------------------------

struct SampleCase {
    // The case tables fill this struct by position, so inserting or moving a field shifts the
    // meaning of the rows. A new field belongs at the end with a default. This text also becomes
    // the test's name.
    const char *what;
    uint16_t bps, spp, photometric, format;
    uint16_t extra = 0;  // EXTRASAMPLE_* of the sample after the colour ones
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t predictor = PREDICTOR_NONE;
    uint32_t tile = 0;     // tile side, 0 for strips of 3 rows
    // Bits per pel that InfoBytes must report for the file and that a load with depth 0 must give.
    // 3-bit grey has 4 here, deeper grey 8, and the cases with alpha 32.
    uint32_t natural = 24;
    int magick = 0;        // largest difference from ImageMagick's 16-bit decode; -1: not compared
    uint16_t orientation = ORIENTATION_TOPLEFT;
};

// Neither side is a multiple of the piece sizes, so partial pieces are covered: 16-pel tiles reach
// past the right and bottom edges, and strips of 3 rows leave a last strip of one row (13 = 4 * 3
// + 1). An odd width also ends rows of 3-, 5- and 12-bit grey inside a byte.
constexpr uint32_t kW = 19, kH = 13;

// A fixed scramble of position and sample number. The same arguments give the same value, so
// writer and checks can each recompute a sample without sharing a table. The arithmetic is
// unsigned, where wrapping is defined.
uint32_t Hash(uint32_t x, uint32_t y, uint32_t s) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 1) * 0x85EBCA77u ^ (s + 7) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ (h >> 12);
}

// Half-precision patterns the float16 files hold, with the 16-bit values they stand for.
constexpr std::pair<uint16_t, uint16_t> kHalves[] = {
    {0x0000, 0},     {0x3C00, 65535}, {0x3800, 32768}, {0x3400, 16384}, {0x3A00, 49151},
    {0xBC00, 0},     {0x7C00, 65535}, {0x7E00, 0},     {0x4000, 65535}, {0x0001, 0},
};

// The stored sample s of pel (x, y), as its bits (floating point: as the type's bit pattern).
uint64_t Stored(const SampleCase &c, uint32_t x, uint32_t y, uint16_t s) {
    // One hash per sample drives the formats below. The result is the raw bit pattern with no sign
    // extension, so a signed 8-bit -1 comes back as 0xFF.
    const uint32_t h = Hash(x, y, s);
    if (c.format == SAMPLEFORMAT_IEEEFP) {
        // Drawing from the ten listed patterns lets Expected16 look the meaning up instead of
        // converting half floats itself. For example 0x3A00 is 0.75, and 0.75 * 65535 = 49151.25
        // gives the 49151 beside it.
        if (c.bps == 16) return kHalves[h % std::size(kHalves)].first;
        // -0.1 .. 1.1 in steps of 1/1000: clamped at both ends; NaN at one pel.
        const double f = (x == 3 && y == 4) ? std::nan("") : double(h % 1201) / 1000.0 - 0.1;
        // The value is narrowed to float before its bits are taken, so the expected sample is
        // later worked out from the number the file really holds and not from the more precise
        // double.
        if (c.bps == 32) {
            const float g = float(f);
            uint32_t b;
            std::memcpy(&b, &g, 4);
            return b;
        }
        uint64_t b;
        std::memcpy(&b, &f, 8);
        return b;
    }
    // 32-bit samples must leave before the mask: shifting a 32-bit 1 by 32 places is undefined.
    // For smaller depths the mask keeps the low bits, 0xFFF at 12 bits.
    if (c.bps == 32) return h;
    return h & ((1u << c.bps) - 1);
}

// What sample s of pel (x, y) means at 16 bits, worked out here from the stored value.
uint16_t Expected16(const SampleCase &c, uint32_t x, uint32_t y, uint16_t s) {
    const uint64_t v = Stored(c, x, y, s);
    if (c.format == SAMPLEFORMAT_IEEEFP) {
        if (c.bps == 16) {
            // Stored hands out patterns from this same table, so the search finds its entry; the 0
            // after the loop just completes the function.
            for (const auto &[bits, value] : kHalves)
                if (bits == v) return value;
            return 0;
        }
        double f;
        if (c.bps == 32) {
            float g;
            const uint32_t b = uint32_t(v);
            std::memcpy(&g, &b, 4);
            f = g;
        } else {
            std::memcpy(&f, &v, 8);
        }
        // NaN has to be asked for by name. It compares false with both 0 and 1, so it would pass
        // the two clamps and reach lround, whose result for NaN is unspecified.
        if (std::isnan(f) || f <= 0) return 0;
        if (f >= 1) return 65535;
        // lround rounds halves away from zero: 0.5 * 65535 = 32767.5 becomes 32768, as in kHalves.
        return uint16_t(std::lround(f * 65535));
    }
    uint64_t u = v;
    // Flipping the sign bit of the raw pattern maps the signed range in order onto the unsigned
    // one. At 8 bits -128 (0x80) becomes 0x00, 0 becomes 0x80 and 127 (0x7F) becomes 0xFF.
    if (c.format == SAMPLEFORMAT_INT) u ^= uint64_t{1} << (c.bps - 1);  // offset by half the range
    // Scales the full 32-bit range to 16 bits, rounding to nearest by adding half the divisor.
    // 0x80000000 gives 32768 and 0xFFFFFFFF gives 65535. `u` has 64 bits because the product does
    // not fit in 32.
    if (c.bps == 32) return uint16_t((u * 65535 + 2147483647u) / 4294967295u);
    // The bits repeated from the most significant end until 16 are filled.
    uint32_t out = 0;
    // Whole copies are appended until at least 16 bits are there. 12-bit 0xABC takes two copies,
    // 0xABCABC; 3-bit 101 takes six, 18 bits long. A 16-bit sample passes through once, unchanged.
    for (int filled = 0; filled < 16; filled += c.bps) out = (out << c.bps) | uint32_t(u);
    // Drops the bits beyond 16 from the low end. At 12 bits the two copies are 24 bits long, so
    // the shift is 8 and 0xABCABC becomes 0xABCA; at 8 and 16 bits the shift is 0.
    return uint16_t(out >> (((16 + c.bps - 1) / c.bps) * c.bps - 16));
}

// The count is also the index of the extra sample, since that one follows the colour samples. A
// photometric not named here counts as grey with one sample.
uint16_t ColourSamplesOf(uint16_t photometric) {
    return photometric == PHOTOMETRIC_RGB ? 3 : photometric == PHOTOMETRIC_SEPARATED ? 4 : 1;
}

// The pel (x, y) as r, g, b, a of 16 bits.
std::array<uint16_t, 4> ExpectedPel(const SampleCase &c, uint32_t x, uint32_t y) {
    const uint16_t colours = ColourSamplesOf(c.photometric);
    // Both conditions are needed: `extra` says nothing unless the file has a sample beyond the
    // colours, and an extra sample that is not unassociated alpha leaves the pel opaque.
    const bool alpha = c.spp > colours && c.extra == EXTRASAMPLE_UNASSALPHA;
    const uint16_t a = alpha ? Expected16(c, x, y, colours) : 65535;
    auto s = [&](uint16_t i) { return uint32_t(Expected16(c, x, y, i)); };
    switch (c.photometric) {
    case PHOTOMETRIC_MINISBLACK: return {uint16_t(s(0)), uint16_t(s(0)), uint16_t(s(0)), a};
    // Inverting after widening gives the same as inverting the stored bits first: 12-bit 0xABC
    // widens to 0xABCA and inverts to 0x5435, which is also what 0x543 widens to.
    case PHOTOMETRIC_MINISWHITE: return {uint16_t(65535 - s(0)), uint16_t(65535 - s(0)), uint16_t(65535 - s(0)), a};
    case PHOTOMETRIC_SEPARATED: {
        // The share of light that black ink lets through. Full black makes it 0, and the three
        // colours are then 0 whatever their own inks are.
        const uint32_t k = 65535 - s(3);
        // Light left by one ink times light left by black, rounded to nearest. The largest sum,
        // 65535 * 65535 + 32767, still fits in 32 unsigned bits, so the samples must stay uint32_t
        // here: as int the product would overflow.
        auto ink = [&](uint32_t v) { return uint16_t(((65535 - v) * k + 32767) / 65535); };
        return {ink(s(0)), ink(s(1)), ink(s(2)), a};
    }
    default: return {uint16_t(s(0)), uint16_t(s(1)), uint16_t(s(2)), a};
    }
}

// `index` counts samples from the start of the row, not pels. Depths handled by the default branch
// are ORed in bit by bit, so the caller must pass a zeroed row.
void PutStored(uint8_t *row, size_t index, uint16_t bps, uint64_t v) {
    switch (bps) {
    case 8: row[index] = uint8_t(v); break;
    // Wide samples go in with the host's byte order, which is what libtiff takes in its write
    // buffers; memcpy spares the row any alignment demand.
    case 16: { const uint16_t w = uint16_t(v); std::memcpy(row + 2 * index, &w, 2); break; }
    case 32: { const uint32_t w = uint32_t(v); std::memcpy(row + 4 * index, &w, 4); break; }
    case 64: std::memcpy(row + 8 * index, &v, 8); break;
    default:
        // Bits are packed most significant first with no gap between samples. 12-bit sample 1 with
        // value 0xABC starts at bit 12: 0xA goes to the low half of byte 1 and 0xBC fills byte 2.
        for (uint16_t b = 0; b < bps; ++b) {
            const size_t bit = index * bps + b;
            if ((v >> (bps - 1 - b)) & 1) row[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        }
    }
}

// Writes the case with libtiff; `differenced` stores horizontal differences of the samples
// without saying so (for the predictor libtiff cannot write).
std::string WriteCase(const SampleCase &c, const std::filesystem::path &path, bool differenced = false) {
    // Returns the finished file's bytes, or an empty string when it cannot be opened or a piece
    // fails to write, so callers check for emptiness instead of an error code.
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bps);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.spp);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    // Must follow the compression tag: libtiff knows the predictor tag through the LZW and Deflate
    // codecs, so it cannot be set before one of them is chosen.
    if (c.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
    if (c.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, c.orientation);
    // One extra sample at most is described, so a case may have no more than one sample beyond its
    // colours.
    if (c.spp > ColourSamplesOf(c.photometric)) {
        const uint16_t extra[1] = {c.extra};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // Separate planes swap the two counts: 16-bit RGBA is 4 planes of 1 sample per pel when
    // separate, and 1 plane of 4 samples per pel when contiguous.
    const uint16_t planes = c.planar == PLANARCONFIG_SEPARATE ? c.spp : 1;
    const uint16_t perPel = c.planar == PLANARCONFIG_SEPARATE ? 1 : c.spp;
    auto pack = [&](uint32_t x0, uint32_t y0, uint32_t cols, uint32_t rows, uint16_t plane, size_t rowBytes) {
        // Zeroing is required, not just tidy: PutStored ORs packed samples into the row, and the
        // unused bits at a row's end stay 0.
        std::vector<uint8_t> out(rowBytes * rows, 0);
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t col = 0; col < cols; ++col)
                for (uint16_t k = 0; k < perPel; ++k) {
                    const uint16_t s = c.planar == PLANARCONFIG_SEPARATE ? plane : k;
                    const uint32_t x = x0 + col, y = y0 + r;
                    // Tiles run past the picture. In the tile at x0 = 16 just columns 16 to 18
                    // exist, so the samples beyond them, like those of rows 13 to 15, are written
                    // as 0.
                    uint64_t v = x < kW && y < kH ? Stored(c, x, y, s) : 0;
                    // Differences restart in each row of each piece, so the first column keeps its
                    // full value and a tile does not depend on its neighbour. The subtraction
                    // wraps and is cut to the sample's depth: at 12 bits 5 - 9 becomes 0xFFC, and
                    // adding 9 modulo 4096 gives 5 again.
                    if (differenced && col > 0 && x < kW && y < kH)
                        v = (v - Stored(c, x - 1, y, s)) & ((uint64_t{1} << c.bps) - 1);
                    PutStored(&out[r * rowBytes], size_t(col) * perPel + k, c.bps, v);
                }
        return out;
    };
    const bool ok = tifftest::WritePieces(tif, kW, kH, c.tile, planes, pack);
    // Closing writes out what libtiff still holds, including the directory, so the file can be
    // read back just after this. It is also done when a piece failed.
    TIFFClose(tif);
    return ok ? pxltest::ReadFile(path) : std::string();
}

// ImageMagick's decode of a file as top-down 16-bit r, g, b, a.
bool MagickDecode(const std::filesystem::path &path, uint32_t w, uint32_t h, std::vector<std::array<uint16_t, 4>> *out) {
    // The sRGB option turns CMYK pages into r, g, b, so the output has four 16-bit samples per
    // pel, low byte first, whatever the file's photometric. Callers first check that the program
    // exists.
    const auto r = pxltest::RunProcess({"/usr/bin/convert", path.string(), "-colorspace", "sRGB", "-depth", "16",
                                        "-endian", "LSB", "rgba:-"});
    // At 8 bytes per pel the length must match exactly, which also refuses a decode of another
    // size, before the loop below indexes the output.
    if (r.status != 0 || r.out.size() != size_t(w) * h * 8) return false;
    out->resize(size_t(w) * h);
    // The output is a string of char, which may be signed. Each byte passes through uint8_t first,
    // as a negative one would otherwise set the upper bits of the sample.
    for (size_t i = 0; i < out->size(); ++i)
        for (int k = 0; k < 4; ++k)
            (*out)[i][k] = uint16_t(uint8_t(r.out[i * 8 + 2 * k]) | (uint8_t(r.out[i * 8 + 2 * k + 1]) << 8));
    return true;
}

// The last two numbers of a row are the natural depth and the tolerance against ImageMagick.
// Unsigned 16-bit grey and RGB must match exactly (0), where both sides scale or convert a
// difference of 1 is allowed, and -1 leaves the comparison out.
const SampleCase kCases[] = {
    // Integers of other depths than 1, 2, 4, 8: bit replication.
    {"grey 3-bit", 3, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG, COMPRESSION_NONE,
     PREDICTOR_NONE, 0, 4, 1},
    {"grey 5-bit, LZW", 5, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG, COMPRESSION_LZW,
     PREDICTOR_NONE, 0, 8, 1},
    {"grey 12-bit", 12, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG, COMPRESSION_NONE,
     PREDICTOR_NONE, 0, 8, 1},
    // ImageMagick (6.9) ignores min-is-white at 12 bits (it does not at 8 and 16).
    {"grey 12-bit, min-is-white, tiles", 12, 1, PHOTOMETRIC_MINISWHITE, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG,
     COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, 16, 8, -1},
    {"RGB 12-bit", 12, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG, COMPRESSION_LZW,
     PREDICTOR_NONE, 0, 24, 1},
    {"RGB 10-bit, separate planes", 10, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_SEPARATE,
     COMPRESSION_NONE, PREDICTOR_NONE, 0, 24, 1},
    // 16 bits in each photometric.
    {"grey 16-bit", 16, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG, COMPRESSION_NONE,
     PREDICTOR_NONE, 0, 8, 0},
    {"grey 16-bit, min-is-white, predictor", 16, 1, PHOTOMETRIC_MINISWHITE, SAMPLEFORMAT_UINT, 0,
     PLANARCONFIG_CONTIG, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0, 8, 0},
    {"grey+alpha 16-bit", 16, 2, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA,
     PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, 0, 32, 0},
    {"RGB 16-bit, predictor", 16, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG, COMPRESSION_LZW,
     PREDICTOR_HORIZONTAL, 0, 24, 0},
    {"RGBA 16-bit, tiles", 16, 4, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA, PLANARCONFIG_CONTIG,
     COMPRESSION_NONE, PREDICTOR_NONE, 16, 32, 0},
    {"RGBA 16-bit, separate planes", 16, 4, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA,
     PLANARCONFIG_SEPARATE, COMPRESSION_PACKBITS, PREDICTOR_NONE, 0, 32, 0},
    {"CMYK 16-bit", 16, 4, PHOTOMETRIC_SEPARATED, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG, COMPRESSION_NONE,
     PREDICTOR_NONE, 0, 24, 1},
    {"CMYK 16-bit + alpha", 16, 5, PHOTOMETRIC_SEPARATED, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA,
     PLANARCONFIG_CONTIG, COMPRESSION_LZW, PREDICTOR_NONE, 0, 32, -1},
    // 32-bit integers.
    {"grey 32-bit", 32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG, COMPRESSION_NONE,
     PREDICTOR_NONE, 0, 8, 1},
    {"RGB 32-bit, predictor", 32, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG,
     COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, 0, 24, 1},
    // Signed integers: the most negative value is black.
    {"grey signed 8-bit", 8, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_INT, 0, PLANARCONFIG_CONTIG, COMPRESSION_NONE,
     PREDICTOR_NONE, 0, 8, -1},
    {"grey signed 16-bit, LZW", 16, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_INT, 0, PLANARCONFIG_CONTIG,
     COMPRESSION_LZW, PREDICTOR_NONE, 0, 8, -1},
    {"RGB signed 16-bit", 16, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_INT, 0, PLANARCONFIG_CONTIG, COMPRESSION_NONE,
     PREDICTOR_NONE, 0, 24, -1},
    {"grey signed 32-bit", 32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_INT, 0, PLANARCONFIG_CONTIG,
     COMPRESSION_NONE, PREDICTOR_NONE, 0, 8, -1},
    // Floating point, clamped to 0..1.
    {"grey float16", 16, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP, 0, PLANARCONFIG_CONTIG, COMPRESSION_NONE,
     PREDICTOR_NONE, 0, 8, -1},
    {"grey float32", 32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP, 0, PLANARCONFIG_CONTIG, COMPRESSION_NONE,
     PREDICTOR_NONE, 0, 8, 1},
    {"grey float32, floating-point predictor", 32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP, 0,
     PLANARCONFIG_CONTIG, COMPRESSION_LZW, PREDICTOR_FLOATINGPOINT, 0, 8, 1},
    {"RGB float32, tiles", 32, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_IEEEFP, 0, PLANARCONFIG_CONTIG,
     COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, 16, 24, 1},
    {"RGBA float32, separate planes", 32, 4, PHOTOMETRIC_RGB, SAMPLEFORMAT_IEEEFP, EXTRASAMPLE_UNASSALPHA,
     PLANARCONFIG_SEPARATE, COMPRESSION_NONE, PREDICTOR_NONE, 0, 32, 1},
    {"grey float64", 64, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP, 0, PLANARCONFIG_CONTIG, COMPRESSION_NONE,
     PREDICTOR_NONE, 0, 8, 1},
    {"RGB float64, predictor", 64, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_IEEEFP, 0, PLANARCONFIG_CONTIG,
     COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0, 24, 1},
    {"CMYK float32", 32, 4, PHOTOMETRIC_SEPARATED, SAMPLEFORMAT_IEEEFP, 0, PLANARCONFIG_CONTIG, COMPRESSION_NONE,
     PREDICTOR_NONE, 0, 24, -1},
};

// GoogleTest wants parameter names made of letters, digits and underscores and without duplicates,
// so the `what` texts must still differ after this conversion.
std::string CaseName(const testing::TestParamInfo<SampleCase> &info) { return pxltest::TestNameOf(info.param.what); }
// GoogleTest finds this by overload when it prints a parameter; without it a failure would show
// the struct as raw bytes.
void PrintTo(const SampleCase &c, std::ostream *os) { *os << c.what; }

class TiffSamples : public testing::TestWithParam<SampleCase> {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the cases need no check of
    // their own.
    void SetUp() override { ASSERT_EQ(Tiff().loadError(), 0u); }
};

TEST_P(TiffSamples, DeepLoadsGiveTheSamplesAndNarrowLoadsTheirRounding) {
    const SampleCase &c = GetParam();
    pxltest::TempDir dir;
    const auto path = dir / "case.tif";
    const std::string bytes = WriteCase(c, path);
    ASSERT_FALSE(bytes.empty()) << "libtiff cannot write the case";
    const bool alpha = c.spp > ColourSamplesOf(c.photometric);

    BITMAPINFOHEADER2 info;
    ASSERT_EQ(Tiff().InfoBytes(bytes, &info), 0u);
    EXPECT_EQ(info.cBitCount, c.natural);

    Bitmap deep;
    // The 64-bit load is the base of the test: it is proved pel by pel against ExpectedPel first,
    // and the 48-bit, narrow and ImageMagick checks then compare with it.
    ASSERT_EQ(Tiff().LoadBytes(bytes, &deep, 0, 64), 0u);
    Deep d;
    ASSERT_TRUE(ReadDeep(deep, &d));
    ASSERT_EQ(d.bits, 64u);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const auto e = ExpectedPel(c, x, y);
            for (int k = 0; k < 4; ++k) ASSERT_EQ(d.At(x, y)[k], e[k]) << "pel (" << x << "," << y << ") channel " << k;
        }

    // 48 bits: alpha composited over white at 16 bits.
    Bitmap deep48;
    ASSERT_EQ(Tiff().LoadBytes(bytes, &deep48, 0, 48), 0u);
    Deep d48;
    ASSERT_TRUE(ReadDeep(deep48, &d48));
    ASSERT_EQ(d48.bits, 48u);
    for (size_t i = 0; i < d.rgba.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            // Opaque pels keep their colour and fully transparent ones become 65535; black at
            // alpha 32768 becomes 32767. The 64-bit type matters, as products of two uint16_t
            // values would be computed in int and could overflow.
            const uint64_t c16 = d.rgba[i][k], a = d.rgba[i][3];
            ASSERT_EQ(d48.rgba[i][k], uint16_t((c16 * a + 65535 * (65535 - a) + 32767) / 65535)) << i;
        }

    // 24, 32 and natural bits: the deep values rounded.
    for (USHORT want : {USHORT(0), USHORT(24), USHORT(32)}) {
        SCOPED_TRACE("loadParam2 " + std::to_string(want));
        Bitmap narrow;
        ASSERT_EQ(Tiff().LoadBytes(bytes, &narrow, 0, want), 0u);
        EXPECT_EQ(narrow.Header().cBitCount, want ? want : c.natural);
        Pixels px;
        ASSERT_TRUE(pxltest::ReadPixels(narrow.get(), &px));
        // 24-bit pels have no alpha and must match the composited 48-bit values, while 32-bit ones
        // keep colour and alpha apart and match the 64-bit load. A natural load follows the same
        // split; without alpha the two references are equal anyway.
        const Deep &from = want == 24 || (!want && !alpha) ? d48 : d;
        for (size_t i = 0; i < from.rgba.size(); ++i) {
            const uint8_t *p = &px.bgra[i * 4];
            ASSERT_EQ(p[2], Round8(from.rgba[i][0])) << i;
            ASSERT_EQ(p[1], Round8(from.rgba[i][1])) << i;
            ASSERT_EQ(p[0], Round8(from.rgba[i][2])) << i;
            if (want == 32) {
                ASSERT_EQ(p[3], Round8(from.rgba[i][3])) << i;
            }
        }
    }

    // An independent decoder reads the same 16-bit values.
    if (c.magick < 0 || !std::filesystem::exists("/usr/bin/convert")) return;
    std::vector<std::array<uint16_t, 4>> im;
    ASSERT_TRUE(MagickDecode(path, kW, kH, &im));
    // Collects the largest difference instead of stopping at the first, so a failure shows how far
    // off the decode is against the tolerance of the case.
    int worst = 0;
    for (size_t i = 0; i < im.size(); ++i)
        for (int k = 0; k < (alpha ? 4 : 3); ++k) worst = std::max(worst, std::abs(int(im[i][k]) - int(d.rgba[i][k])));
    EXPECT_LE(worst, c.magick);
}

INSTANTIATE_TEST_SUITE_P(Formats, TiffSamples, testing::ValuesIn(kCases), CaseName);

// Horizontal differencing of 12-bit samples, which libtiff neither writes nor reads: the
// handler undoes it itself, and the page loads as the same samples stored plainly.
TEST(TiffPredictor, TwelveBitDifferencesLoadAsThePlainSamples) {
    ASSERT_EQ(Tiff().loadError(), 0u);
    // Three layouts with different neighbours: single samples in strips, three interleaved samples
    // in tiles, where the difference is taken between samples of the same colour, and planes
    // holding one colour each. The predictor field stays at none, since the tag is added later.
    for (const SampleCase c : {SampleCase{"grey", 12, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, 0,
                                          PLANARCONFIG_CONTIG, COMPRESSION_LZW},
                               SampleCase{"RGB tiles", 12, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, 0,
                                          PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, 16},
                               SampleCase{"RGB planes", 12, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, 0,
                                          PLANARCONFIG_SEPARATE, COMPRESSION_LZW}}) {
        SCOPED_TRACE(c.what);
        pxltest::TempDir dir;
        const std::string plain = WriteCase(c, dir / "plain.tif");
        ASSERT_FALSE(WriteCase(c, dir / "pred.tif", true).empty());
        // The predictor tag is added to the directory afterwards: libtiff refuses to encode it.
        TIFF *tif = TIFFOpen((dir / "pred.tif").c_str(), "r+");
        ASSERT_TRUE(tif);
        // Just the directory changes; the pels stay encoded as they are. From here on the tag
        // tells a reader that the stored values are differences.
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        ASSERT_TRUE(TIFFRewriteDirectory(tif));
        TIFFClose(tif);
        const std::string predicted = pxltest::ReadFile(dir / "pred.tif");
        Bitmap a, b;
        ASSERT_EQ(Tiff().LoadBytes(plain, &a, 0, 64), 0u);
        ASSERT_EQ(Tiff().LoadBytes(predicted, &b, 0, 64), 0u);
        Deep da, db;
        ASSERT_TRUE(ReadDeep(a, &da));
        ASSERT_TRUE(ReadDeep(b, &db));
        // Agreement alone could hide an error common to both loads, so one pel is also compared
        // with the value worked out from the stored samples.
        EXPECT_TRUE(da.rgba == db.rgba);
        EXPECT_EQ(da.At(5, 6), ExpectedPel(c, 5, 6));
    }
}

// Palette pages loaded deep give the colour map's own 16 bits; 24-bit loads their rounding.
TEST(TiffPalette, DeepLoadsGiveTheColourMapsSixteenBits) {
    ASSERT_EQ(Tiff().loadError(), 0u);
    pxltest::TempDir dir;
    for (uint16_t bps : {uint16_t(4), uint16_t(8)}) {
        SCOPED_TRACE(std::to_string(bps) + "-bit indices");
        const size_t n = size_t{1} << bps;
        // Three runs of n entries, red, green, then blue, so the colour of index i is at i, n + i
        // and 2 * n + i.
        std::vector<uint16_t> cmap(3 * n);
        // The entries are mostly not a byte repeated twice: entry 1 is 4176, or 0x1050. A load
        // that cut the map to 8 bits and widened it again would give 0x1010 and fail.
        for (size_t i = 0; i < cmap.size(); ++i) cmap[i] = uint16_t((i * 4099 + 77) & 0xFFFF);
        const auto path = dir / "palette.tif";
        TIFF *tif = TIFFOpen(path.c_str(), "w");
        ASSERT_TRUE(tif);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        TIFFSetField(tif, TIFFTAG_COLORMAP, cmap.data(), cmap.data() + n, cmap.data() + 2 * n);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kH);
        std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
        for (uint32_t y = 0; y < kH; ++y) {
            // The row is reused, and 4-bit indices are ORed in, so bits of the row before would
            // otherwise remain.
            std::fill(row.begin(), row.end(), 0);
            // The remainder keeps the index inside the colour map; the check below recomputes the
            // same index from the same hash.
            for (uint32_t x = 0; x < kW; ++x) PutStored(row.data(), x, bps, Hash(x, y, 0) % n);
            ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
        }
        TIFFClose(tif);
        const std::string bytes = pxltest::ReadFile(path);
        Bitmap deep, narrow;
        ASSERT_EQ(Tiff().LoadBytes(bytes, &deep, 0, 48), 0u);
        ASSERT_EQ(Tiff().LoadBytes(bytes, &narrow, 0, 24), 0u);
        Deep d;
        ASSERT_TRUE(ReadDeep(deep, &d));
        Pixels px;
        ASSERT_TRUE(pxltest::ReadPixels(narrow.get(), &px));
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const size_t i = Hash(x, y, 0) % n;
                const std::array<uint16_t, 4> want = {cmap[i], cmap[n + i], cmap[2 * n + i], 65535};
                ASSERT_EQ(d.At(x, y), want) << x << "," << y;
                ASSERT_EQ(px.At(x, y)[2], Round8(want[0])) << x << "," << y;
            }
    }
}

// Wide pages in every orientation: 1 to 4 turned upright (mirrored ones turned here), 5 to 8
// as stored with the orientation reported; grey pages other than top-down or bottom-up have
// the 24-bit natural format libtiff's RGBA reading gave them.
TEST(TiffOrientation, WidePagesAreTurnedOrReportedAsNarrowOnesAre) {
    ASSERT_EQ(Tiff().loadError(), 0u);
    pxltest::TempDir dir;
    SampleCase c{"grey 16-bit", 16, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT};
    // Orientation 1 is the reference. The loop writes the same samples in the same order and
    // changes nothing but the tag, so any difference comes from how the handler treats it.
    const std::string stored = WriteCase(c, dir / "o1.tif");
    Bitmap ref;
    ASSERT_EQ(Tiff().LoadBytes(stored, &ref, 0, 64), 0u);
    Deep want;
    ASSERT_TRUE(ReadDeep(ref, &want));
    for (uint16_t o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        c.orientation = o;
        const std::string bytes = WriteCase(c, dir / "o.tif");
        BITMAPINFOHEADER2 info;
        ASSERT_EQ(Tiff().InfoBytes(bytes, &info), 0u);
        EXPECT_EQ(info.cBitCount, o == 1 || o == 4 ? 8u : 24u);
        Bitmap bmp;
        ASSERT_EQ(Tiff().LoadBytes(bytes, &bmp, 0, 64), 0u);
        Deep d;
        ASSERT_TRUE(ReadDeep(bmp, &d));
        // Called without a buffer, for its return value alone. Orientations 1 to 4 must report
        // nothing, because their pels are already upright and a reader acting on the tag would
        // turn them again.
        const LONG blob = GpiQueryBitmapMeta(bmp.get(), GPI_META_ORIENTATION, nullptr, 0);
        EXPECT_EQ(blob, o >= 5 ? 1 : 0);
        // Orientation 3 is in both sets, a half turn: pel (0, 0) must then equal reference pel
        // (18, 12). For 5 to 8 both flags are false, so the pels are expected as stored.
        const bool mirrored = o == 2 || o == 3, flipped = o == 3 || o == 4;
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x)
                ASSERT_EQ(d.At(x, y), want.At(mirrored ? kW - 1 - x : x, flipped ? kH - 1 - y : y)) << x << "," << y;
    }
}

// ---- libtiff's test images at every depth ---------------------------------------------------

// Deep loads of every image of the set: 48/64 bits rounded give exactly the 24/32-bit loads;
// the deep ones (16-bit, 64-bit floating point) against ImageMagick's 16-bit decode.
TEST(TiffCorpusDeep, DeepLoadsRoundToTheNarrowOnesAndDeepFilesMatchImageMagick) {
    ASSERT_EQ(Tiff().loadError(), 0u);
    const auto dir = pxltest::CorpusDir("tiff-libtiff");
    if (dir.empty()) GTEST_SKIP() << "libtiff's test images not found beside the project (../shared/corpora)";
    int loaded = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir / "images")) {
        const auto ext = e.path().extension();
        if (ext != ".tif" && ext != ".tiff") continue;
        SCOPED_TRACE(e.path().filename().string());
        const std::string bytes = pxltest::ReadFile(e.path());
        // The agreement of the depths is a property of the sample paths, not of the size: the
        // largest pages (the 24-megapel LZW strip, the fax pages) would hold several hundred
        // MiB of 16-bit pels at once, several GiB in sanitizer builds. The corpus test loads
        // them at their natural depth.
        BITMAPINFOHEADER2 head{};
        head.cbFix = sizeof head;
        // The limit is 4194304 pels, and the 64-bit product keeps large sides from wrapping below
        // it. A file whose header cannot be read is not skipped: its loads must still fail alike
        // below.
        if (Tiff().InfoBytes(bytes, &head) == 0 && uint64_t(head.cx) * head.cy > (4u << 20)) continue;
        for (const auto &[deepBits, narrowBits] : {std::pair{USHORT(48), USHORT(24)}, std::pair{USHORT(64), USHORT(32)}}) {
            Bitmap deep, narrow;
            const APIRET rc = Tiff().LoadBytes(bytes, &narrow, 0, narrowBits);
            // A file the handler refuses must be refused with the same code at both depths; after
            // that there is nothing to compare.
            ASSERT_EQ(Tiff().LoadBytes(bytes, &deep, 0, deepBits), rc);
            if (rc) continue;
            // Counts pairs of depths, so a file that loads at both adds 2.
            ++loaded;
            Deep d;
            ASSERT_TRUE(ReadDeep(deep, &d));
            ASSERT_EQ(d.bits, deepBits);
            Pixels px;
            ASSERT_TRUE(pxltest::ReadPixels(narrow.get(), &px));
            // Checked before the loop, which walks both arrays with one index.
            ASSERT_EQ(px.bgra.size(), d.rgba.size() * 4);
            for (size_t i = 0; i < d.rgba.size(); ++i) {
                ASSERT_EQ(px.bgra[i * 4 + 2], Round8(d.rgba[i][0])) << i;
                ASSERT_EQ(px.bgra[i * 4 + 1], Round8(d.rgba[i][1])) << i;
                ASSERT_EQ(px.bgra[i * 4 + 0], Round8(d.rgba[i][2])) << i;
                if (deepBits == 64) {
                    ASSERT_EQ(px.bgra[i * 4 + 3], Round8(d.rgba[i][3])) << i;
                }
            }
        }
    }
    // Keeps the test from passing on an empty or mostly refused set: more than 40 pairs means at
    // least 21 files.
    EXPECT_GT(loaded, 40);
    if (!std::filesystem::exists("/usr/bin/convert")) return;
    // These must agree exactly, alpha included, with no tolerance as in the case table.
    for (const char *name : {"minisblack-1c-16b.tiff", "rgb-3c-16b.tiff", "test_float64_predictor2_le_lzw.tif",
                             "test_float64_predictor2_be_lzw.tif"}) {
        SCOPED_TRACE(name);
        const auto path = dir / "images" / name;
        Bitmap deep;
        ASSERT_EQ(Tiff().LoadBytes(pxltest::ReadFile(path), &deep, 0, 64), 0u);
        Deep d;
        ASSERT_TRUE(ReadDeep(deep, &d));
        std::vector<std::array<uint16_t, 4>> im;
        ASSERT_TRUE(MagickDecode(path, d.width, d.height, &im));
        for (size_t i = 0; i < im.size(); ++i) ASSERT_EQ(im[i], d.rgba[i]) << i;
    }
}

// ---- 16-bit round trips ---------------------------------------------------------------------

// A deep bitmap of 16-bit samples (all values of a channel's high and low bytes occur).
Bitmap MakeDeep(uint32_t w, uint32_t h, uint32_t bits) {
    // The zeroed buffer gives the header fields that are not set below a value of 0.
    std::vector<uint8_t> info(sizeof(BITMAPINFOHEADER2), 0);
    auto *hdr = reinterpret_cast<BITMAPINFOHEADER2 *>(info.data());
    hdr->cbFix = sizeof(BITMAPINFOHEADER2);
    hdr->cx = w, hdr->cy = h, hdr->cPlanes = 1, hdr->cBitCount = USHORT(bits);
    PBYTE data = nullptr;
    Bitmap bmp(GpiCreateBitmapInPlace(hdr, nullptr, &data));
    // On failure an empty Bitmap comes back, which the caller has to test before reading it.
    if (!bmp || !data) return Bitmap();
    const size_t stride = GpiRowBytes(w, bits);
    for (uint32_t y = 0; y < h; ++y)
        for (size_t i = 0; i < size_t(w) * bits / 16; ++i) {
            const uint16_t v = uint16_t(Hash(uint32_t(i), y, 9) & 0xFFFF);
            // Low byte first, the order in which ReadDeep puts samples together.
            data[y * stride + 2 * i] = uint8_t(v);
            data[y * stride + 2 * i + 1] = uint8_t(v >> 8);
        }
    return bmp;
}

TEST(TiffDeepSave, SixteenBitBitmapsRoundTripExactlyInEveryScheme) {
    ASSERT_EQ(Tiff().loadError(), 0u);
    for (uint32_t bits : {48u, 64u}) {
        const Bitmap src = MakeDeep(37, 11, bits);
        ASSERT_TRUE(src);
        Deep want;
        // Source and reloaded bitmap go through the same reader, so both are compared as top-down
        // r, g, b, a.
        ASSERT_TRUE(ReadDeep(src, &want));
        for (USHORT scheme : {USHORT(IFH_TIFF_DEFAULT), USHORT(IFH_TIFF_NONE), USHORT(IFH_TIFF_DEFLATE),
                              USHORT(IFH_TIFF_PACKBITS)}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, scheme " + std::to_string(scheme));
            Stream out = Stream::Growable();
            ASSERT_EQ(Tiff().Save(out.get(), src.get(), scheme), 0u);
            const std::string saved = out.Contents();
            Bitmap back;
            ASSERT_EQ(Tiff().LoadBytes(saved, &back, 0, USHORT(bits)), 0u);
            Deep got;
            ASSERT_TRUE(ReadDeep(back, &got));
            EXPECT_TRUE(got.rgba == want.rgba);
            // libtiff sees 16-bit RGB(A) with unassociated alpha.
            pxltest::TempDir dir;
            pxltest::WriteFile(dir / "saved.tif", saved);
            TIFF *tif = TIFFOpen((dir / "saved.tif").c_str(), "r");
            ASSERT_TRUE(tif);
            // TIFFGetField leaves its target alone when a tag is absent, so starting from 0 turns
            // a missing tag into a failed check instead of a stray value.
            uint16_t bps = 0, spp = 0, photometric = 0;
            TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
            TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
            TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
            TIFFClose(tif);
            EXPECT_EQ(bps, 16);
            // 3 samples for 48 bits and 4 for 64, so alpha is neither added nor lost.
            EXPECT_EQ(spp, bits / 16);
            EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
            // The comparison is exact and includes alpha, which ReadDeep gives as 65535 for the
            // 48-bit source. The other schemes rely on the round trip above.
            if (scheme == IFH_TIFF_DEFAULT && std::filesystem::exists("/usr/bin/convert")) {
                std::vector<std::array<uint16_t, 4>> im;
                ASSERT_TRUE(MagickDecode(dir / "saved.tif", want.width, want.height, &im));
                EXPECT_TRUE(im == want.rgba);
            }
        }
    }
}

}  // namespace
