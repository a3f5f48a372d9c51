// PNG reading over libpng's classic API: recognition, the header, the bitmap format a load
// gives, and decoding straight into a bitmap's rows.
//
// Samples are delivered as stored: gAMA, cHRM, sRGB and iCCP are not applied. Conversions:
// - 16-bit samples become 8-bit by rounding, (v * 255 + 32767) / 65535 (libpng's scale_16,
//   which is exactly that), as the engine rounds deep pels;
// - 2-bit palette and grey images become 4-bit bitmaps with the same indices;
// - grey images without transparency become palette bitmaps with a grey ramp of 2^depth
//   entries (256 for 16-bit), level i = i * 255 / (2^depth - 1);
// - an image with an alpha channel or a tRNS chunk loads as 32-bit BGRA (non-premultiplied);
//   asked for 24 bits it is composited over white: c' = (c * a + 255 * (255 - a) + 127) / 255;
// - asked for 48 or 64 bits, every image gives 16-bit samples: 16-bit files as stored, fewer
//   bits by replication to 8 bits (grey level v * 255 / (2^depth - 1), palette entries as
//   given) and then v * 257; tRNS gives alpha 0 or 65535; 64 bits without alpha get 65535;
//   48 bits of an image with alpha are composited over white at 16 bits:
//   c' = (c * a + 65535 * (65535 - a) + 32767) / 65535.
#pragma once

#include "handler_kit.h"
#include "png_io.h"
#include "png_meta.h"

#include "png_table.h"

#include <png.h>

#include <cstdint>
#include <vector>

namespace pxl::png {

// Decides from the first bytes of a stream (up to 16) whether the image is ours:
// NO_ERROR for a PNG; IFH_ERR_CORRUPT for a PNG whose signature was damaged in transfer (the
// IHDR chunk stands at its place, offset 12, but the signature bytes differ, as line-end
// conversion or 7-bit transfer leaves them); PXL_ERR_UNKNOWN_FORMAT otherwise.
APIRET Recognise(const uint8_t *head, size_t n);

// 0 when an image of this size fits the engine's cap and libpng's row buffers, else
// IFH_ERR_TOO_LARGE (IFH_ERR_CORRUPT for a zero side).
APIRET CheckSize(uint32_t width, uint32_t height, uint32_t bits);

struct Header {
    uint32_t width = 0, height = 0;
    int depth = 0;      // bits per sample: 1, 2, 4, 8, 16
    int colorType = 0;  // PNG_COLOR_TYPE_*
    bool interlaced = false;
    bool hasTrns = false;
    std::vector<RGB2> plte;  // the PLTE entries of a palette image
};

// The bitmap a load gives for a wanted bit count (0 natural, 24, 32, 48, 64).
struct Layout {
    uint32_t bits = 0;
    std::vector<RGB2> palette;  // for 1/4/8 bits
};
Layout LayoutFor(const Header &h, uint32_t wantBits);

// From the signature and the IHDR chunk (the first 33 bytes) alone: IFH_ERR_TOO_LARGE when
// even the smallest bitmap the image can give is beyond the limits, before anything else is
// read. An IHDR that is damaged or unusual is left for libpng to judge (NO_ERROR).
APIRET CheckAnnouncedSize(const uint8_t (&head)[33]);

// One image read from a stream. Open() leaves the stream where it found it when it declines.
//
// Memory: no single allocation of libpng's may exceed the chunk limit of kTable (and a little) or the
// row buffers of the image's width, whichever is larger; libpng passes over a chunk whose
// buffer is refused that way. An ancillary chunk that claims more bytes than the stream still
// holds ends the read as IFH_ERR_TRUNCATED as soon as its header is read. A load thus needs
// the bitmap and a small constant besides, and the metadata it attaches (each blob within its
// GPI_META_MAX_* limit, one chunk's data at a time while it is read).
class Decoder {
public:
    // With `meta`, a load hands the data of every intact metadata chunk (before and after the
    // image data) to it; without, those chunks are skipped unread into memory.
    explicit Decoder(HGSI stream, MetaCollector *meta = nullptr);
    ~Decoder();
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // Recognises the image and reads its header (every chunk before the first IDAT). Unknown
    // chunks, and without a collector text, ICC profiles and EXIF, are skipped unread into
    // memory. For a load
    // (`forLoad`), an IHDR announcing an image beyond the limits is refused before any other
    // chunk is read (IFH_ERR_TOO_LARGE); information is given at any size.
    APIRET Open(bool forLoad);
    const Header &header() const { return header_; }

    // Checks the size against the engine's cap and libpng's row buffers: IFH_ERR_TOO_LARGE.
    APIRET CheckLimits(const Layout &layout) const;

    // Decodes every row into `bitmap`, already created with `layout`'s format, and reads on to
    // IEND. The stream is then left just past the image.
    APIRET Decode(const Layout &layout, kit::BitmapBuilder &bitmap);

    // Puts the stream back where the image began.
    APIRET Restore() { return source_.Restore(); }

    // libpng callbacks reach the decoder through these.
    BufferedSource &source() { return source_; }
    // The largest single allocation libpng is given (see the class comment).
    size_t AllocationLimit() const;
    APIRET code = NO_ERROR;  // the failure that made libpng give up
    bool memoryFailed = false;
    bool allocationRefused = false;  // an allocation beyond AllocationLimit() was asked for
    MetaCollector *meta = nullptr;
    uint8_t lastCrc[4] = {};  // the CRC field of the chunk read last

private:
    APIRET Create();
    void SetTransforms(const Layout &layout);

    BufferedSource source_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    Header header_;
};

}  // namespace pxl::png
