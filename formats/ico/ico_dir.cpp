/*
 * Reads the directory at the front of an icon or cursor stream and, from it, the raw bytes of
 * single entries. ReadDirectory validates the header and every record and notes where the file
 * starts and ends; ReadEntryBytes relies on those checks, so it must be given a directory that was
 * read successfully. Entry offsets count from the recorded start, so the file may begin anywhere
 * in the stream.
 */
#include "ico_dir.h"

#include "ico_table.h"

#include <algorithm>

namespace pxl::ico {

APIRET ReadDirectory(HGSI stream, Directory *dir) {
    kit::StreamReader in(stream);
    *dir = Directory{};
    if (APIRET rc = in.Tell(&dir->start)) return rc;
    if (APIRET rc = in.Size(&dir->end)) return rc;
    const uint64_t avail = dir->end > dir->start ? dir->end - dir->start : 0;
    // The checks sit in a lambda so that each of their returns, good or bad, passes through the
    // seek back to the start.
    auto body = [&]() -> APIRET {
        uint8_t head[6];
        if (avail < sizeof head) return PXL_ERR_UNKNOWN_FORMAT;
        if (APIRET rc = in.Read(head, sizeof head)) return rc;
        const uint16_t type = kit::Le16(head + 2), count = kit::Le16(head + 4);
        if (kit::Le16(head) != 0 || (type != kTypeIcon && type != kTypeCursor) || count == 0)
            return PXL_ERR_UNKNOWN_FORMAT;
        const uint64_t dirEnd = 6 + uint64_t{16} * count;
        uint8_t first[16];
        if (avail < 6 + sizeof first) return IFH_ERR_TRUNCATED;
        if (APIRET rc = in.Read(first, sizeof first)) return rc;
        const uint64_t firstOffset = kit::Le32(first + 12);
        // The six header bytes are a weak signature, so the first offset helps to recognise the
        // format: two entries end the directory at 6 + 32 = 38, and data said to start before that
        // means another format.
        if (firstOffset < dirEnd) return PXL_ERR_UNKNOWN_FORMAT;
        // The bytes are ours from here on: what breaks the format is refused.
        if (firstOffset >= avail) return IFH_ERR_TRUNCATED;
        if (count > kTable.limits.maxFrames) return IFH_ERR_TOO_LARGE;
        if (dirEnd > avail) return IFH_ERR_TRUNCATED;
        std::vector<uint8_t> raw(static_cast<size_t>(dirEnd - 6));
        // The first record has already been consumed from the stream, so it is copied in and only
        // the others are read.
        std::copy(first, first + sizeof first, raw.begin());
        if (APIRET rc = in.Read(raw.data() + sizeof first, raw.size() - sizeof first)) return rc;
        dir->type = type;
        dir->entries.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t *p = raw.data() + 16 * i;
            Entry &e = dir->entries[i];
            e.bytes = kit::Le32(p + 8);
            e.offset = kit::Le32(p + 12);
            // An icon keeps other values in these bytes, so its hot spot stays at the default.
            if (type == kTypeCursor) {
                e.hotX = kit::Le16(p + 4);
                e.hotY = kit::Le16(p + 6);
            }
            if (e.offset < dirEnd || e.bytes == 0) return IFH_ERR_CORRUPT;
            if (e.offset >= avail) return IFH_ERR_TRUNCATED;
        }
        return NO_ERROR;
    };
    const APIRET rc = body();
    const APIRET back = in.Seek(dir->start);
    // The first failure wins; a failed seek is reported only when the directory itself was good.
    return rc ? rc : back;
}

APIRET ReadEntryBytes(HGSI stream, const Directory &dir, uint32_t index, size_t most,
                      std::vector<uint8_t> *bytes) {
    if (index >= dir.entries.size()) return IFH_ERR_BAD_PARAM;
    const Entry &e = dir.entries[index];
    const uint64_t avail = dir.end - dir.start - e.offset;  // ReadDirectory: offset < avail
    // An entry that claims more bytes than the file holds is cut at the file's end, not refused,
    // so the result can be shorter than e.bytes; the caller's cap allows reading just a head.
    const size_t n = static_cast<size_t>(std::min<uint64_t>({e.bytes, avail, most}));
    kit::StreamReader in(stream);
    if (APIRET rc = in.Seek(dir.start + e.offset)) return rc;
    bytes->resize(n);
    return in.Read(bytes->data(), n);
}

}  // namespace pxl::ico
