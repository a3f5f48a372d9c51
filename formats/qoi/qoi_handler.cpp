// The QOI handler library (pxlqoi.dll): one handler, "QOI"; its table is qoi_table.h.
#include "handler_kit.h"
#include "qoi_codec.h"
#include "qoi_table.h"

#include <cstring>

namespace pxl::qoi {
namespace {

// A bit of saveParam2, so it must stay equal to the flag=0x0100 that kTable's saveOptions string
// announces.
constexpr USHORT kForceAlpha = 0x0100;  // saveParam2: four channels (the table's "alpha")

// The header at the stream's position, the position put back; *avail the bytes after it.
APIRET Peek(HGSI stream, Header *h, uint64_t *avail = nullptr) {
    uint8_t head[kHeaderBytes];
    kit::Peek peek;
    if (APIRET rc = kit::PeekBytes(stream, head, &peek)) return rc;
    // ParseHeader gets peek.got rather than 14, so a short stream is judged by the bytes that were
    // really there.
    if (APIRET rc = ParseHeader(head, peek.got, h)) return rc;
    if (avail) {
        uint64_t size = 0;
        // The comparison guards the unsigned subtraction, which would wrap on a stream ending
        // inside the header. With the header at 100 in a 1000-byte stream, *avail is 1000 - 100 -
        // 14 = 886.
        if (APIRET rc = kit::StreamReader(stream).Size(&size)) return rc;
        *avail = size > peek.start + kHeaderBytes ? size - peek.start - kHeaderBytes : 0;
    }
    return NO_ERROR;
}

APIRET Load(LoadImageBlock &block) {
    Header h;
    uint64_t avail = 0;
    // Checked before the request, so that bytes that are not QOI are declined whatever the request
    // asks. Peek leaves the stream at the header, hence the Skip below, which brings it to the
    // first chunk for Decode.
    if (APIRET rc = Peek(block.stream, &h, &avail)) return rc;
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    if (req.index != 0) return IFH_ERR_BAD_PARAM;  // a QOI file holds one image
    kit::StreamReader in(block.stream);
    if (APIRET rc = in.Skip(kHeaderBytes)) return rc;
    return Decode(in, avail, h, req.wantBits, block.pBitmap);
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    Header h;
    if (APIRET rc = Peek(stream, &h)) return rc;
    if (index != 0) return IFH_ERR_BAD_PARAM;
    return kit::WriteInfoHeader(pInfo, h.width, h.height, h.channels == 4 ? 32 : 24, 0);
}

APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    Header h;
    // The header is read only to refuse other data; pels are 24 or 32 bits, so the table written
    // is empty.
    if (APIRET rc = Peek(block.stream, &h)) return rc;
    return kit::WriteColorTable(pColorTable, {});
}

APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    Header h;
    // Needed even for the properties that take nothing from h: other data must give an error, not
    // an image count of 1.
    if (APIRET rc = Peek(stream, &h)) return rc;
    switch (property) {
    case IFH_PROP_IMAGE_COUNT: return kit::WriteUlong(buffer, size, 1);
    case IFH_PROP_COMMENT: return kit::WriteText(buffer, size, "");
    case IFH_PROP_FILE_INFO: {
        IFHFILEINFO info{};
        info.ulBitsPerSample = 8;
        info.ulSamples = h.channels;
        info.ulColorSpace = IFH_CS_RGB;
        info.ulSampleFormat = IFH_SAMPLE_UINT;
        info.fAlpha = h.channels == 4;
        info.ulImages = 1;
        std::strncpy(info.szCompression, "lossless", sizeof info.szCompression - 1);
        return kit::WriteFileInfo(buffer, size, info);
    }
    default: return IFH_ERR_BAD_PARAM;
    }
}

APIRET Save(const SaveImageBlock &block) {
    // A non-zero saveParam1 is refused, while bits of saveParam2 other than kForceAlpha are
    // ignored.
    if (block.saveParam1 != 0) return IFH_ERR_BAD_PARAM;
    return Encode(block.stream, block.bitmap, block.saveParam2 & kForceAlpha);
}

}  // namespace
}  // namespace pxl::qoi

PXL_IFH_ENTRY_POINTS(pxl::qoi)
