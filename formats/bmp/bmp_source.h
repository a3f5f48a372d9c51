// What a stream holds from the handler's start position: one bitmap ("BM"), one OS/2 icon or
// pointer ("IC", "CI", "PT", "CP", bmp_icon.h) or a bitmap array ("BA"), a chain of array
// headers each followed by one image of any of these types.
//
// An array header is 14 bytes: "BA", its size (u32), the offset of the next array header
// (u32, from the start of the array; 0 ends the chain) and the display size it suits (two u16).
// The entry's own file header follows at once. Offsets must grow along the chain, so that a
// looping chain is refused rather than followed.
#pragma once

#include "bmp_header.h"
#include "bmp_icon.h"

namespace pxl::bmp {

class Source {
public:
    explicit Source(HGSI stream) : in_(stream) {}

    // Recognises the stream: PXL_ERR_UNKNOWN_FORMAT (position restored) when it holds neither
    // a bitmap nor an array, else NO_ERROR or a stream failure.
    APIRET Open();
    // Number of images: 1 for a bitmap, the entries of an array.
    APIRET CountImages(uint32_t *count);
    // Where image `index` is (IFH_ERR_BAD_PARAM beyond the count): its file header's type
    // and position.
    struct Place {
        uint16_t type = 0;
        uint64_t pos = 0;
    };
    APIRET Find(uint32_t index, Place *place);
    // The headers of the image at `place`: a bitmap's, or an icon's or pointer's.
    APIRET ReadBitmap(const Place &place, ImageHeader *header);
    APIRET ReadIcon(const Place &place, IconImage *icon);
    // The header of bitmap `index` (IFH_ERR_UNSUPPORTED for an icon or pointer).
    APIRET Locate(uint32_t index, ImageHeader *header);
    // Puts the position back where Open found it.
    APIRET Restore() { return in_.Seek(start_); }

    kit::StreamReader &reader() { return in_; }
    uint64_t end() const { return end_; }

private:
    struct Entry {
        uint64_t pos = 0;   // the entry's array header
        uint64_t next = 0;  // the next array header, 0 when this is the last
    };
    APIRET ReadEntry(uint64_t pos, Entry *entry, uint16_t *type);

    kit::StreamReader in_;
    uint64_t start_ = 0, end_ = 0;
    bool array_ = false;
    uint16_t type_ = 0;  // the file header's type of a stream that is no array
};

}  // namespace pxl::bmp
