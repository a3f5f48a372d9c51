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
    return MakeBitmap(picture, req.wantBits, block.pBitmap);
}

// Runs `fn` over the stream's directory and puts the stream back where it was found.
template <typename Fn>
APIRET WithDirectory(HGSI stream, Fn &&fn) {
    Directory dir;
    if (APIRET rc = ReadDirectory(stream, &dir)) return rc;
    const APIRET rc = fn(dir);
    const APIRET back = kit::StreamReader(stream).Seek(dir.start);
    return rc ? rc : back;
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    return WithDirectory(stream, [&](const Directory &dir) -> APIRET {
        std::vector<uint8_t> head;
        if (APIRET rc = ReadEntryBytes(stream, dir, index, kEntryHeadBytes, &head)) return rc;
        uint32_t width = 0, height = 0;
        if (APIRET rc = EntrySize(head, &width, &height)) return rc;
        return kit::WriteInfoHeader(pInfo, width, height, 32, 0);
    });
}

APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    return WithDirectory(stream, [&](const Directory &dir) -> APIRET {
        switch (property) {
        case IFH_PROP_IMAGE_COUNT: return kit::WriteUlong(buffer, size, static_cast<ULONG>(dir.entries.size()));
        case IFH_PROP_COMMENT: return kit::WriteText(buffer, size, "");
        case IFH_PROP_HOTSPOT: {
            if (size < 2 * sizeof(ULONG)) return IFH_ERR_BAD_PARAM;
            const ULONG xy[2] = {dir.entries[0].hotX, dir.entries[0].hotY};
            std::memcpy(reinterpret_cast<void *>(buffer), xy, sizeof xy);
            return NO_ERROR;
        }
        default: return IFH_ERR_BAD_PARAM;
        }
    });
}

APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    return WithDirectory(block.stream, [&](const Directory &) { return kit::WriteColorTable(pColorTable, {}); });
}

}  // namespace
}  // namespace pxl::ico

PXL_IFH_ENTRY_POINTS(pxl::ico)
