/*
 * Finds the images in a bitmap stream and passes their positions to the header readers. Open must
 * run first, since it sets the start, end and type that the other methods rely on. For an array,
 * CountImages and Find walk the chain from the first array header through ReadEntry; a plain
 * stream is answered from the type that Open stored. Find yields a Place, which ReadBitmap or
 * ReadIcon then takes.
 */
#include "bmp_source.h"

#include "bmp_table.h"

namespace pxl::bmp {
namespace {
constexpr uint32_t kArrayHeaderBytes = 14;
}  // namespace

APIRET Source::Open() {
    kit::Peek peek;
    size_t handler = 0;
    const APIRET rc = kit::PeekSignature(in_.handle(), kTable, &peek, &handler);
    // Stored before the result is checked, so that Restore has the position even when no signature
    // matched.
    start_ = peek.start;
    if (rc) return rc;
    if (APIRET size = in_.Size(&end_)) return size;
    array_ = kTable.handlers[handler].handlerData == 1;
    type_ = kit::Le16(reinterpret_cast<const uint8_t *>(kTable.handlers[handler].signature.data()));
    // The data follows the two signature bytes.
    return in_.Seek(start_ + 2);
}

APIRET Source::ReadEntry(uint64_t pos, Entry *entry, uint16_t *type) {
    // The two extra bytes are the type of the file header that follows the array header.
    uint8_t raw[kArrayHeaderBytes + 2];
    if (APIRET rc = in_.Seek(pos)) return rc;
    if (APIRET rc = in_.Read(raw, sizeof raw)) return rc;
    if (kit::Le16(raw) != kMagicArray) return IFH_ERR_CORRUPT;
    entry->pos = pos;
    const uint32_t next = kit::Le32(raw + 6);
    // With start_ at 100, a stored 60 becomes 160; a stored 0 stays 0 and ends the chain.
    entry->next = next ? start_ + next : 0;
    if (next && entry->next <= pos) return IFH_ERR_CORRUPT;  // the chain must move forward
    // An offset equal to the end passes here, but the next ReadEntry cannot read a header there.
    if (entry->next > end_) return IFH_ERR_TRUNCATED;
    *type = kit::Le16(raw + kArrayHeaderBytes);
    return NO_ERROR;
}

APIRET Source::CountImages(uint32_t *count) {
    *count = 1;
    if (!array_) return NO_ERROR;
    Entry entry;
    uint16_t type = 0;
    if (APIRET rc = ReadEntry(start_, &entry, &type)) return rc;
    while (entry.next != 0) {
        if (APIRET rc = ReadEntry(entry.next, &entry, &type)) return rc;
        ++*count;
    }
    return NO_ERROR;
}

APIRET Source::Find(uint32_t index, Place *place) {
    if (!array_) {
        if (index != 0) return IFH_ERR_BAD_PARAM;  // a plain bitmap or icon holds one image
        *place = {type_, start_};
        return NO_ERROR;
    }
    Entry entry;
    uint16_t type = 0;
    if (APIRET rc = ReadEntry(start_, &entry, &type)) return rc;
    // Index 0 takes no step, as the first entry is already read.
    for (uint32_t i = 0; i < index; ++i) {
        if (entry.next == 0) return IFH_ERR_BAD_PARAM;
        if (APIRET rc = ReadEntry(entry.next, &entry, &type)) return rc;
    }
    *place = {type, entry.pos + kArrayHeaderBytes};
    return NO_ERROR;
}

// Data offsets inside an array count from the start of the array.
APIRET Source::ReadBitmap(const Place &place, ImageHeader *header) {
    if (place.type != kMagicBitmap) return IsIconType(place.type) ? IFH_ERR_UNSUPPORTED : IFH_ERR_CORRUPT;
    return ReadImageHeader(in_, place.pos, start_, end_, header);
}

APIRET Source::ReadIcon(const Place &place, IconImage *icon) {
    if (!IsIconType(place.type)) return IFH_ERR_CORRUPT;
    return ReadIconImage(in_, place.pos, start_, end_, icon);
}

APIRET Source::Locate(uint32_t index, ImageHeader *header) {
    Place place;
    if (APIRET rc = Find(index, &place)) return rc;
    return ReadBitmap(place, header);
}

}  // namespace pxl::bmp
