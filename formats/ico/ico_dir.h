// The directory of an icon or cursor file: a 6-byte header (reserved 0, type 1 icon or 2
// cursor, entry count) and 16 bytes an entry (width, height, colours, reserved, then planes and
// bit count for an icon or the hotspot for a cursor, the entry's size and its offset from the
// start of the file). The pels of each entry are a bitmap without file header or a PNG file.
#pragma once

#include "handler_kit.h"

#include <cstdint>
#include <vector>

namespace pxl::ico {

inline constexpr uint16_t kTypeIcon = 1;
inline constexpr uint16_t kTypeCursor = 2;

struct Entry {
    uint64_t offset = 0;     // from the start of the file
    uint32_t bytes = 0;      // as the directory states it
    uint16_t hotX = 0, hotY = 0;  // cursors: pels from the top-left corner; icons 0, 0
};

struct Directory {
    uint16_t type = 0;
    uint64_t start = 0;  // the file's first byte in the stream
    uint64_t end = 0;    // the stream's size
    std::vector<Entry> entries;
};

// Reads the directory at the stream's position and puts the position back. Declines
// (PXL_ERR_UNKNOWN_FORMAT) bytes that are no directory: another reserved word or type, no
// entries, or a first entry that lies inside the directory (other formats, a TGA file among
// them, may begin with the same four bytes).
APIRET ReadDirectory(HGSI stream, Directory *dir);

// The bytes of entry `index` (IFH_ERR_BAD_PARAM beyond the count), at most `most`; an entry
// whose stated size runs beyond the stream gives what the stream holds (the decoders say
// whether that is enough). The stream's position is left elsewhere.
APIRET ReadEntryBytes(HGSI stream, const Directory &dir, uint32_t index, size_t most,
                      std::vector<uint8_t> *bytes);

}  // namespace pxl::ico
