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

// ---- Quantisation of true-colour pels (top-down BGRA input) ------------------------------

struct Quantized {
    std::vector<GifColorType> palette;
    int transparent = -1;
    std::vector<uint8_t> indices;  // width * height, top-down
};
// Pels with alpha below 128 become the transparent index. At most 256 colours (255 with
// transparency) are kept exactly; more are reduced by median cut, then mapped with
// Floyd-Steinberg error diffusion (`dither`) or to the nearest colour.
void Quantize(const kit::BitmapView &view, bool dither, Quantized *out);

}  // namespace pxl::gif
