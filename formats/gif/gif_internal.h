// Internals of pxlgif.dll shared by its decoder, its encoder and its entry points.
#pragma once

#include "gif_table.h"
#include "handler_kit.h"

#include <gif_lib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pxl::gif {

struct FrameMeta {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlace = false;
    int transparent = -1;   // palette index, -1 for none
    int disposal = 0;       // DISPOSAL_* / DISPOSE_*
    int delay = 0;          // hundredths of a second
    bool timed = false;     // a graphic control extension gives its delay
    bool firstMap = true;   // its effective map (local, else global) equals the first frame's
};

// What a load of one frame gives: the screen, the natural bit count and palette.
struct Plan {
    uint32_t width = 0, height = 0;
    uint32_t bits = 8;                 // 8 (one palette, nothing transparent shows), 24 or 32
    std::vector<GifColorType> palette; // the first frame's map; the bitmap's palette for 8
    std::vector<FrameMeta> frames;     // frames 0..index
    // What the records up to frame `index` say besides: the loop count of a NETSCAPE2.0 (or
    // ANIMEXTS1.0) extension as plays (0 for ever; 1 without one) and the first comment.
    bool looping = false;              // such an extension was met
    ULONG loops = 1;
    bool hasComment = false;
    std::string comment;
};

// The timing of the plan's last frame, as GPI_META_FRAME holds it; false when the file states
// none (a still picture: one frame, no control extension, no loop extension).
bool FrameTiming(const Plan &plan, GPIFRAMEINFO *timing);

// Reads the records up to frame `index` without decoding pels (LZW data is skipped), at any
// screen size. IFH_ERR_CORRUPT when the file holds no image block at all, IFH_ERR_BAD_PARAM
// when it holds fewer frames.
APIRET PlanFrame(HGSI stream, uint32_t index, Plan *plan);

// Composites frames 0..index of `plan` (the stream rewound to the file's start) into a new
// bitmap of `bits` (0: the plan's natural bit count).
APIRET DecodeFrame(HGSI stream, const Plan &plan, uint32_t bits, kit::BitmapBuilder *out);

// Walks every record: the number of frames and the first comment.
APIRET Survey(HGSI stream, uint32_t *frames, std::string *comment);

// The global colour map, else the first frame's.
APIRET FirstColorMap(HGSI stream, std::vector<RGB2> *palette);

// The save entry point: one image, or with IFH_SAVE_MORE several into one stream (state held
// per stream between the calls). saveParam1 0 dithers, 1 maps to the nearest colour;
// saveParam2 IFH_SAVE_INTERLACED, IFH_SAVE_STRIP (no comment), IFH_SAVE_MORE,
// IFH_SAVE_ABANDON. Every image of a sequence has the first one's size (IFH_ERR_BAD_PARAM
// otherwise, which ends the sequence).
APIRET Encode(const SaveImageBlock &block);

// ---- LZW coding of image data (gif_lzw.cpp) -----------------------------------------------

// The minimum code size of an image whose colour map has `mapEntries` entries (a power of
// two, 2 to 256): the map's bits, at least 2, as giflib writes it after the image descriptor.
int MinCodeSize(size_t mapEntries);

// GIF's LZW coder: codes of minCodeSize + 1 bits widening up to 12, packed from the least
// significant bit; a clear code first, another as soon as code 4094 is taken (4095 is left
// unused: the string that would get it is not added), the end code last. Codes, widths and
// clears are those of giflib's EGifPutLine, so the bytes are the ones it writes for the same
// pels. The string table is direct: the code extending code c by pel p is at
// c << minCodeSize | p (no hashing, no probing), and a clear undoes only the entries set since
// the one before. Everything is allocated by the constructor (the output for the most bytes
// `pels` pels can take), so Put never allocates nor throws.
class LzwCoder {
public:
    LzwCoder() = default;
    // minCodeSize 2..8; `pels` the most pels that will be put. std::bad_alloc or
    // std::length_error when the buffers cannot be had.
    LzwCoder(int minCodeSize, size_t pels);
    LzwCoder(LzwCoder &&) = default;
    LzwCoder &operator=(LzwCoder &&) = default;

    // Codes the next `n` pels, each taken modulo 1 << minCodeSize. Pels past the number given
    // to the constructor, or put after Finish, are dropped and make ok() false.
    void Put(const uint8_t *pels, size_t n);
    // Codes the last string and the end code; the code stream is complete after it.
    void Finish();

    bool ok() const { return !overrun_; }
    int minCodeSize() const { return minCodeSize_; }
    // The code stream as far as it has gone, without the sub-block lengths.
    const uint8_t *data() const { return out_.get(); }
    size_t size() const { return size_; }

    // The most bytes the code stream of `pels` pels can take.
    static size_t MaxBytes(size_t pels);

private:
    static constexpr uint32_t kNone = ~0u;  // no string begun yet
    void Emit(uint32_t code);
    void Reset();

    int minCodeSize_ = 2;
    uint32_t mask_ = 3, clear_ = 4, end_ = 5;
    uint32_t next_ = 0;     // the code the next new string gets
    uint32_t width_ = 3;    // bits of the codes emitted now
    uint32_t limit_ = 8;    // 1 << width_
    uint32_t cur_ = kNone;  // the code of the string matched so far
    std::vector<uint16_t> table_;  // next code for (code, pel), 0 for none
    std::vector<uint32_t> keys_;   // the table entry of each code taken since the last clear
    uint64_t bits_ = 0;            // bits not yet written out, `count_` of them
    uint32_t count_ = 0;
    std::unique_ptr<uint8_t[]> out_;
    size_t size_ = 0;
    size_t capacity_ = 0, put_ = 0;  // pels allowed and pels put
    bool finished_ = false, overrun_ = false;
};

// ---- Quantisation of true-colour pels (top-down BGRA input) ------------------------------

struct Quantized {
    std::vector<GifColorType> palette;
    int transparent = -1;
    std::vector<uint8_t> indices;  // width * height, top-down
    LzwCoder coded;                // the indices as image data, finished
};
// Pels with alpha below 128 become the transparent index. At most 256 colours (255 with
// transparency) are kept exactly; more are reduced by median cut, then mapped with
// Floyd-Steinberg error diffusion (`dither`) or to the nearest colour. The indices are coded
// into `coded` (rows in file order: interlaced when `interlace`) with the minimum code size of
// the palette padded to a power of two; when the mapping runs on several threads the coding
// runs beside it on one more, taking each row as soon as it is mapped.
void Quantize(const kit::BitmapView &view, bool dither, bool interlace, Quantized *out);

// Calls fn(y) for the rows of an image `height` rows high in the order its image data holds
// them: top down, or interlaced (every 8th row from 0, every 8th from 4, every 4th from 2,
// every 2nd from 1).
template <typename Fn>
void ForEachFileRow(uint32_t height, bool interlace, Fn &&fn) {
    if (!interlace) {
        for (uint32_t y = 0; y < height; ++y) fn(y);
        return;
    }
    static constexpr uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (uint32_t y = kStart[pass]; y < height; y += kStep[pass]) fn(y);
}

}  // namespace pxl::gif
