// The icon and cursor handler library (pxlico.dll): "ICO" and "CUR"; its table is ico_table.h.
// Every directory entry is an image (loadParam1); loads give 32 bits with alpha.
#include "handler_kit.h"
#include "ico_decode.h"
#include "ico_dir.h"
#include "ico_encode.h"
#include "ico_table.h"

#include <cstring>

namespace pxl::ico {
namespace {

// Finds the entry, decodes it and hands over the bitmap with its profile and, for a cursor, its
// hotspot. The directory is read before the request is parsed, so a stream of another format is
// declined as such even if the parameters are bad too.
APIRET Load(LoadImageBlock &block) {
    Directory dir;
    if (APIRET rc = ReadDirectory(block.stream, &dir)) return rc;
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    std::vector<uint8_t> bytes;
    if (APIRET rc = ReadEntryBytes(block.stream, dir, req.index, SIZE_MAX, &bytes)) return rc;
    Picture picture;
    if (APIRET rc = DecodeEntry(bytes, &picture)) return rc;
    bytes = {};
    HBITMAP hbm = 0;
    if (APIRET rc = MakeBitmap(picture, req.wantBits, &hbm)) return rc;
    kit::AttachMeta(hbm, GPI_META_ICC, picture.icc);
    if (dir.type == kTypeCursor) {
        // The index is within the entries here, as ReadEntryBytes has refused one beyond the
        // count.
        const Entry &e = dir.entries[req.index];
        std::vector<uint8_t> hotspot;
        // The blob is x then y as 32-bit little-endian numbers, the 8 bytes that Hotspot in the
        // encoder expects, so a loaded cursor keeps its hotspot when saved again.
        kit::PutLe32(hotspot, e.hotX);
        kit::PutLe32(hotspot, e.hotY);
        kit::AttachMeta(hbm, IFH_META_HOTSPOT, hotspot);
    }
    *block.pBitmap = hbm;
    return NO_ERROR;
}

// Runs `fn` over the stream's directory and puts the stream back where it was found.
template <typename Fn>
APIRET WithDirectory(HGSI stream, Fn &&fn) {
    Directory dir;
    if (APIRET rc = ReadDirectory(stream, &dir)) return rc;
    const APIRET rc = fn(dir);
    // The seek is made even when `fn` failed, as its reads may have moved the stream. Its error is
    // reported only if `fn` itself succeeded.
    const APIRET back = kit::StreamReader(stream).Seek(dir.start);
    return rc ? rc : back;
}

// Reads only the head of the entry, enough for its size, and decodes no pels. The depth is given
// as 32 whatever the entry stores, to agree with what a load gives.
APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    return WithDirectory(stream, [&](const Directory &dir) -> APIRET {
        std::vector<uint8_t> head;
        if (APIRET rc = ReadEntryBytes(stream, dir, index, kEntryHeadBytes, &head)) return rc;
        uint32_t width = 0, height = 0;
        if (APIRET rc = EntrySize(head, &width, &height)) return rc;
        return kit::WriteInfoHeader(pInfo, width, height, 32, 0);
    });
}

// Properties speak for the whole file or for its first entry. Index 0 needs no check, since
// ReadDirectory declines a directory without entries.
APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    return WithDirectory(stream, [&](const Directory &dir) -> APIRET {
        switch (property) {
        case IFH_PROP_IMAGE_COUNT: return kit::WriteUlong(buffer, size, static_cast<ULONG>(dir.entries.size()));
        case IFH_PROP_COMMENT: return kit::WriteText(buffer, size, "");
        case IFH_PROP_ICC: {
            // A bitmap entry's profile follows its pels: the first entry's bytes are read, its
            // pels left undecoded.
            std::vector<uint8_t> bytes;
            if (APIRET rc = ReadEntryBytes(stream, dir, 0, SIZE_MAX, &bytes)) return rc;
            return kit::WriteBlobProp(buffer, size, EntryProfile(bytes));
        }
        case IFH_PROP_EXIF:
        case IFH_PROP_XMP: return kit::WriteBlobProp(buffer, size, {});
        case IFH_PROP_ORIENTATION: return kit::WriteUlong(buffer, size, 1);
        case IFH_PROP_FILE_INFO: {
            std::vector<uint8_t> head;
            if (APIRET rc = ReadEntryBytes(stream, dir, 0, kEntryHeadBytes, &head)) return rc;
            IFHFILEINFO info{};
            if (APIRET rc = EntryFileInfo(head, &info)) return rc;
            // The head describes a single entry, so the image count is put in from the directory.
            info.ulImages = static_cast<ULONG>(dir.entries.size());
            return kit::WriteFileInfo(buffer, size, info);
        }
        case IFH_PROP_HOTSPOT: {
            if (size < 2 * sizeof(ULONG)) return IFH_ERR_BAD_PARAM;
            // An icon answers as well, with 0, 0.
            const ULONG xy[2] = {dir.entries[0].hotX, dir.entries[0].hotY};
            std::memcpy(reinterpret_cast<void *>(buffer), xy, sizeof xy);
            return NO_ERROR;
        }
        default: return IFH_ERR_BAD_PARAM;
        }
    });
}

APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    // Loads give no palette, so the table is empty; the directory is still read, so that a stream
    // of another format is declined.
    return WithDirectory(block.stream, [&](const Directory &) { return kit::WriteColorTable(pColorTable, {}); });
}

}  // namespace
}  // namespace pxl::ico

PXL_IFH_ENTRY_POINTS(pxl::ico)
