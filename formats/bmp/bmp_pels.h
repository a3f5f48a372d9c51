// Conversion of one row of file pels into one row of bitmap pels.
//
// Inputs: palette indices of 1, 2, 4 or 8 bits (left pel in the high bits), 24-bit blue, green,
// red, and 16- or 32-bit little-endian words split by bit masks. Outputs: the engine's 1/4/8-bit
// indices, 24-bit BGR or 32-bit BGRA.
//
// A channel of n bits is scaled to 8 bits as round(v * 255 / (2^n - 1)), so that the largest
// value is 255 whatever n is. Alpha is kept as the file gives it (not premultiplied); without
// an alpha mask a 32-bit output is opaque (255). A 24-bit output of a pel with alpha is that pel
// composited over white. Indices beyond the colour table give black, like the engine's own
// tables padded with black.
#pragma once

#include "bmp_header.h"

#include <array>
#include <span>
#include <vector>

namespace pxl::bmp {

class RowConverter {
public:
    // inBits: 1, 2, 4, 8, 16, 24 or 32; outBits: 1, 4, 8 (the same count, or 4 for 2),
    // 24 or 32. masks for 16/32-bit input; palette for indices (missing entries black).
    APIRET Init(uint32_t width, uint32_t inBits, const Masks &masks, std::span<const RGB2> palette,
                uint32_t outBits);
    // True when a file row is already a bitmap row (same bytes, same padding).
    bool Identity() const { return kind_ == Kind::kCopy; }
    // `in` holds one file row, `out` one bitmap row; only the pels are written.
    void Convert(const uint8_t *in, uint8_t *out) const;

private:
    enum class Kind : uint8_t {
        kCopy,
        kIndex2To4,
        kIndexToDirect,
        kBgrToBgra,
        kBgrxToBgr,     // 32 bits, standard masks, no alpha
        kBgrxToBgra,    // the same, made opaque
        kBgraToBgr,     // 32 bits, standard masks with alpha, composited
        kMasked,        // any other bit fields
    };
    struct Channel {
        uint32_t mask = 0;
        int shift = 0;
        uint32_t max = 0;           // 2^bits - 1; 0 when the channel is absent
        std::vector<uint8_t> lut;   // for channels of at most 16 bits
        void Init(uint32_t m);
        uint8_t Get(uint32_t word) const {
            if (max == 0) return 0;
            const uint32_t v = (word & mask) >> shift;
            if (!lut.empty()) return lut[v];
            return static_cast<uint8_t>((uint64_t(v) * 255 + max / 2) / max);
        }
    };

    void ConvertMasked(const uint8_t *in, uint8_t *out) const;

    Kind kind_ = Kind::kCopy;
    uint32_t width_ = 0, inBits_ = 0, outBits_ = 0;
    std::array<RGB2, 256> table_{};
    Channel red_, green_, blue_, alpha_;
};

// A pel with alpha over white, per channel: (c * a + 255 * (255 - a)) / 255, rounded.
using kit::OverWhite;

}  // namespace pxl::bmp
