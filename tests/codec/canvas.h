// An output area for decoders with guard bytes on both sides, to catch writes outside it.
#pragma once

#include "codec/codec.h"

#include <cstdint>
#include <vector>

namespace codectest {

class Canvas {
public:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xA5;

    Canvas(uint32_t width, uint32_t height, uint32_t bits)
        : width_(width), height_(height),
          stride_(static_cast<size_t>(pxl::codec::RowBytes(width, bits))),
          bytes_(2 * kGuard + stride_ * height, kGuardByte) {
        // The picture starts out non-zero so that the decoder's clearing is visible.
        for (size_t i = 0; i < stride_ * height; ++i) bytes_[kGuard + i] = 0x5A;
    }

    pxl::codec::PelRows Rows() {
        return {width_, height_, stride_, {bytes_.data() + kGuard, stride_ * height_}};
    }
    bool GuardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (bytes_[i] != kGuardByte || bytes_[bytes_.size() - 1 - i] != kGuardByte)
                return false;
        return true;
    }
    const uint8_t *Row(uint32_t y) const { return bytes_.data() + kGuard + y * stride_; }
    size_t stride() const { return stride_; }

    // Pel x of row y as a number: an index for 1/4/8 bits, b | g << 8 | r << 16 for 24.
    uint32_t Pel(uint32_t y, uint32_t x, uint32_t bits) const {
        const uint8_t *r = Row(y);
        switch (bits) {
        case 1: return (r[x / 8] >> (7 - x % 8)) & 1;
        case 4: return x % 2 ? r[x / 2] & 15 : r[x / 2] >> 4;
        case 8: return r[x];
        default: return r[3 * x] | r[3 * x + 1] << 8 | r[3 * x + 2] << 16;
        }
    }
    // All pels, bottom row first.
    std::vector<std::vector<uint32_t>> Pels(uint32_t bits) const {
        std::vector<std::vector<uint32_t>> rows(height_);
        for (uint32_t y = 0; y < height_; ++y)
            for (uint32_t x = 0; x < width_; ++x) rows[y].push_back(Pel(y, x, bits));
        return rows;
    }

private:
    uint32_t width_, height_;
    size_t stride_;
    std::vector<uint8_t> bytes_;
};

// A deterministic generator for the robustness sweeps.
class Lcg {
public:
    explicit Lcg(uint64_t seed) : s_(seed) {}
    uint32_t Next() {
        s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return uint32_t(s_ >> 33);
    }

private:
    uint64_t s_;
};

}  // namespace codectest
