// What the parts of pxlpnm.dll share: the parsed header of one image, the buffered reader that
// parses it, and the conversions between 16-bit RGBA rows and bitmap rows.
#pragma once

#include "pnm_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pnm {

enum class Kind { Pbm, Pgm, Ppm, Pam, Pfm };

// One image of a stream, as its header states it.
struct Image {
    Kind kind = Kind::Ppm;
    bool plain = false;        // samples as decimal text (P1, P2, P3)
    uint32_t width = 0, height = 0;
    uint32_t depth = 0;        // samples a pel, alpha included
    uint32_t maxval = 0;       // 1..65535 (PBM 1; PFM none)
    bool alpha = false;        // the last sample is alpha (PAM *_ALPHA, or depth 2/4)
    bool blackWhite = false;   // PBM, or PAM BLACKANDWHITE
    bool littleEndian = false; // PFM: a negative scale
    uint64_t rasterStart = 0;  // the stream position of its first sample
    std::string comment;       // the header's comment lines, joined by "\n"

    // What a load gives when no bit count is asked for: 1 (black and white), 8 (grey, with a
    // grey palette), 24, or 32 with alpha. Never deep.
    uint32_t NaturalBits() const;
    // The size of the binary raster in bytes; false when it overflows. Plain rasters have no
    // fixed size.
    bool RasterBytes(uint64_t *bytes) const;
};

// Reads a stream through a buffer, and knows where in the stream it is.
class Source {
public:
    explicit Source(HGSI stream) : reader_(stream) {}
    // Where the stream stands now: the start that Restore returns to.
    APIRET Open();
    // Puts the stream back where Open found it.
    APIRET Restore() { return reader_.Seek(start_); }
    // Leaves the stream just after what has been consumed.
    APIRET Settle() { return reader_.Seek(Tell()); }
    uint64_t start() const { return start_; }
    uint64_t Tell() const { return bufferPos_ + next_; }

    // The next byte, or -1 at the end of the stream.
    APIRET Get(int *c);
    APIRET Peek(int *c);
    // Exactly n bytes, IFH_ERR_TRUNCATED when the stream ends first.
    APIRET Read(uint8_t *dst, size_t n);
    APIRET SeekTo(uint64_t pos);

private:
    APIRET Fill();
    kit::StreamReader reader_;
    uint64_t start_ = 0;
    uint64_t bufferPos_ = 0;  // stream position of buffer_[0]
    size_t next_ = 0, end_ = 0;
    std::vector<uint8_t> buffer_;
};

// The magic number at the source's position. PXL_ERR_UNKNOWN_FORMAT when the stream holds no
// image of these formats there; otherwise the header is parsed (IFH_ERR_CORRUPT,
// IFH_ERR_TRUNCATED, IFH_ERR_UNSUPPORTED, IFH_ERR_TOO_LARGE when it cannot be), and the source is
// left at the first sample.
APIRET ReadHeader(Source &src, Image *image);

// Walks from the first image of the stream to image `index`: IFH_ERR_BAD_PARAM when the stream
// holds fewer images. The source is left at that image's first sample.
APIRET Locate(Source &src, uint32_t index, Image *image);
// How many images the stream holds from its position (at least 1 when the first one parses).
APIRET CountImages(Source &src, uint32_t *count);

// Reads one row of the image into 16-bit R, G, B, A samples (4 a pel; grey in all three,
// alpha 65535 where the file has none). Rows come in the file's order.
class RowReader {
public:
    RowReader(Source &src, const Image &image) : src_(src), image_(image) {}
    APIRET Next(uint16_t *rgba);

private:
    APIRET Sample(uint32_t *value);
    Source &src_;
    const Image &image_;
    std::vector<uint8_t> raw_;
};

// Skips the raster of the image the source stands at.
APIRET SkipRaster(Source &src, const Image &image);

// Writes a row of 16-bit RGBA samples as a bitmap row of `bits` (1 and 8: grey indices into a
// black-and-white or grey palette; 24 and 48 composite alpha over white).
void PutRow(const uint16_t *rgba, uint32_t width, uint32_t bits, uint8_t *row, size_t stride);
// Reads a bitmap row of the view into 16-bit RGBA samples.
void GetRow(const kit::BitmapView &view, uint32_t yFromTop, uint16_t *rgba);

// IfhSaveImage's body.
APIRET Save(const SaveImageBlock &block);

}  // namespace pnm
