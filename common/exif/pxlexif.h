// The orientation tag of an EXIF block (a TIFF structure: "II*\0" or "MM\0*", the offset of
// the first directory, then directories of 12-byte entries). Blocks come from files and may be
// damaged: every offset is checked against the block's size, and a block that cannot be read
// answers as if it had no tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace pxl::exif {

inline constexpr uint16_t kOrientationTag = 0x0112;
inline constexpr uint16_t kTypeShort = 3;

namespace detail {

struct Reader {
    std::span<const uint8_t> b;
    bool little = true;

    std::optional<uint32_t> U16(size_t at) const {
        if (at > b.size() || b.size() - at < 2) return std::nullopt;
        return little ? uint32_t(b[at] | (b[at + 1] << 8)) : uint32_t((b[at] << 8) | b[at + 1]);
    }
    std::optional<uint32_t> U32(size_t at) const {
        if (at > b.size() || b.size() - at < 4) return std::nullopt;
        const uint32_t v0 = b[at], v1 = b[at + 1], v2 = b[at + 2], v3 = b[at + 3];
        return little ? (v0 | (v1 << 8) | (v2 << 16) | (v3 << 24))
                      : ((v0 << 24) | (v1 << 16) | (v2 << 8) | v3);
    }
};

// The offset of the value field of IFD0's orientation entry (a SHORT, count 1), if any.
inline std::optional<size_t> OrientationValueAt(std::span<const uint8_t> block, bool *little) {
    if (block.size() < 8) return std::nullopt;
    Reader r{block, true};
    if (block[0] == 'I' && block[1] == 'I') r.little = true;
    else if (block[0] == 'M' && block[1] == 'M') r.little = false;
    else return std::nullopt;
    if (r.U16(2) != 42u) return std::nullopt;
    const auto ifd = r.U32(4);
    if (!ifd) return std::nullopt;
    const auto count = r.U16(*ifd);
    if (!count) return std::nullopt;
    for (uint32_t i = 0; i < *count; ++i) {
        const size_t entry = size_t(*ifd) + 2 + size_t(i) * 12;
        const auto tag = r.U16(entry);
        if (!tag || entry + 12 > block.size()) return std::nullopt;  // the directory is cut
        if (*tag != kOrientationTag) continue;
        if (r.U16(entry + 2) != kTypeShort || r.U32(entry + 4) != 1u) return std::nullopt;
        *little = r.little;
        return entry + 8;
    }
    return std::nullopt;
}

}  // namespace detail

// 1..8, or 1 when the block states none or cannot be read.
inline uint32_t Orientation(std::span<const uint8_t> block) {
    bool little = true;
    const auto at = detail::OrientationValueAt(block, &little);
    if (!at) return 1;
    const uint32_t v = detail::Reader{block, little}.U16(*at).value_or(1);
    return v >= 1 && v <= 8 ? v : 1;
}

// Rewrites the orientation tag in place; false when the block has no readable tag (the block
// is then unchanged) or the value is outside 1..8.
inline bool SetOrientation(std::span<uint8_t> block, uint32_t value) {
    if (value < 1 || value > 8) return false;
    bool little = true;
    const auto at = detail::OrientationValueAt(block, &little);
    if (!at) return false;
    block[*at] = static_cast<uint8_t>(little ? value : 0);
    block[*at + 1] = static_cast<uint8_t>(little ? 0 : value);
    return true;
}

}  // namespace pxl::exif
