// GIF decoding record by record: image headers and extensions are read one at a time, pels of a
// frame line by line, frames that are not needed are skipped without decompression. giflib's
// saved-image list is never filled (DGifGetImageHeader), so memory stays bounded by one line,
// the screen and what restore-to-previous keeps of one frame.
#include "gif_internal.h"

#include <algorithm>
#include <cstring>

namespace pxl::gif {
namespace {

struct ReadContext {
    kit::StreamReader in;
    bool ioError = false;
    int last = -1;  // the last byte read
};

int ReadFromStream(GifFileType *gif, GifByteType *buf, int len) {
    auto *ctx = static_cast<ReadContext *>(gif->UserData);
    if (len <= 0) return 0;
    size_t got = 0;
    if (ctx->in.ReadSome(buf, static_cast<size_t>(len), &got) != NO_ERROR) ctx->ioError = true;
    if (got > 0) ctx->last = buf[got - 1];
    return static_cast<int>(got);
}

// A decoder open on the stream; closes itself.
class Decoder {
public:
    explicit Decoder(HGSI stream) : ctx_{kit::StreamReader(stream)} {}
    ~Decoder() {
        if (gif_) DGifCloseFile(gif_, nullptr);
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    APIRET Open() {
        int err = 0;
        gif_ = DGifOpen(&ctx_, ReadFromStream, &err);
        if (!gif_) return Code(err);
        if (gif_->SWidth <= 0 || gif_->SHeight <= 0) return IFH_ERR_CORRUPT;
        return NO_ERROR;
    }
    GifFileType *get() const { return gif_; }
    APIRET Fail() const { return Code(gif_ ? gif_->Error : D_GIF_ERR_READ_FAILED); }

    APIRET Code(int err) const {
        switch (err) {
        case D_GIF_ERR_READ_FAILED: return ctx_.ioError ? IFH_ERR_IO : IFH_ERR_TRUNCATED;
        case D_GIF_ERR_EOF_TOO_SOON: return IFH_ERR_TRUNCATED;
        case D_GIF_ERR_NOT_ENOUGH_MEM: return IFH_ERR_NO_MEMORY;
        case D_GIF_ERR_OPEN_FAILED:
        case D_GIF_ERR_NOT_READABLE:
        case D_GIF_ERR_CLOSE_FAILED: return IFH_ERR_IO;
        default: return IFH_ERR_CORRUPT;
        }
    }

    // Reads the current image's header. An image of zero width or height may come without
    // image data (no LZW code size, no sub-blocks): giflib then takes the next record's
    // introducer for the code size and fails. That byte is given back, and *noData tells that
    // the image has no data to skip.
    APIRET ReadImageHeader(bool *noData) {
        *noData = false;
        if (DGifGetImageHeader(gif_) != GIF_ERROR) return NO_ERROR;
        const bool empty = gif_->Image.Width == 0 || gif_->Image.Height == 0;
        const bool introducer = ctx_.last == ',' || ctx_.last == '!' || ctx_.last == ';';
        if (!empty || !introducer || ctx_.ioError || gif_->Error != D_GIF_ERR_READ_FAILED) return Fail();
        uint64_t pos = 0;
        if (APIRET rc = ctx_.in.Tell(&pos)) return rc;
        if (APIRET rc = ctx_.in.Seek(pos - 1)) return rc;
        gif_->Error = 0;
        *noData = true;
        return NO_ERROR;
    }

    // Skips the compressed pels of the current image.
    APIRET SkipPels() {
        int codeSize = 0;
        GifByteType *block = nullptr;
        if (DGifGetCode(gif_, &codeSize, &block) == GIF_ERROR) return Fail();
        while (block)
            if (DGifGetCodeNext(gif_, &block) == GIF_ERROR) return Fail();
        return NO_ERROR;
    }

private:
    ReadContext ctx_;
    GifFileType *gif_ = nullptr;
};

// Walks the records. `onExtension(code, first, bytes)` sees every sub-block of an extension
// (`first` for the first one; bytes[0] is the sub-block's length); `onImage()` is called after
// each image header and returns kDecodeHere when it read the pels itself, 0 to have them
// skipped, kDone to end the walk, or a failure code.
constexpr APIRET kDecodeHere = 1;
constexpr APIRET kDone = 2;

template <typename OnExtension, typename OnImage>
APIRET Walk(Decoder &dec, OnExtension &&onExtension, OnImage &&onImage) {
    GifFileType *gif = dec.get();
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return dec.Fail();
        switch (type) {
        case IMAGE_DESC_RECORD_TYPE: {
            bool noData = false;
            if (APIRET rc = dec.ReadImageHeader(&noData)) return rc;
            const APIRET r = onImage();
            if (r == 0) {
                if (APIRET rc = noData ? NO_ERROR : dec.SkipPels()) return rc;
            } else if (r != kDecodeHere) {
                return r == kDone ? NO_ERROR : r;
            }
            break;
        }
        case EXTENSION_RECORD_TYPE: {
            int code = 0;
            GifByteType *ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return dec.Fail();
            bool first = true;
            while (ext) {
                onExtension(code, first, ext);
                first = false;
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return dec.Fail();
            }
            break;
        }
        case TERMINATE_RECORD_TYPE: return NO_ERROR;
        default: return IFH_ERR_CORRUPT;
        }
    }
}

// The effective colour map of the current image.
std::vector<GifColorType> EffectiveColors(const GifFileType *gif) {
    const ColorMapObject *map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
    if (!map || !map->Colors || map->ColorCount <= 0) return {};
    return {map->Colors, map->Colors + std::min(map->ColorCount, 256)};
}

bool SameColors(const std::vector<GifColorType> &a, const std::vector<GifColorType> &b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const GifColorType &x, const GifColorType &y) {
               return x.Red == y.Red && x.Green == y.Green && x.Blue == y.Blue;
           });
}

// The part of a frame that lies on the screen.
struct Rect {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};
Rect Clip(const FrameMeta &f, uint32_t w, uint32_t h) {
    Rect r;
    r.x0 = static_cast<uint32_t>(std::clamp<int64_t>(f.left, 0, w));
    r.y0 = static_cast<uint32_t>(std::clamp<int64_t>(f.top, 0, h));
    r.x1 = static_cast<uint32_t>(std::clamp<int64_t>(int64_t{f.left} + f.width, 0, w));
    r.y1 = static_cast<uint32_t>(std::clamp<int64_t>(int64_t{f.top} + f.height, 0, h));
    return r;
}

// Chooses the natural format from the frames alone. The screen starts transparent; it is known
// opaque once a frame without a transparent index covers it whole, and stops being so when a
// frame is disposed to the background; restore-to-previous brings back the state before that
// frame. 8 bits when the screen is opaque and every frame used the same colour map, 24 bits
// when it is opaque with several maps, else 32.
void ChooseFormat(Plan *plan) {
    bool opaque = false;
    std::vector<bool> before(plan->frames.size());
    bool oneMap = true;
    for (size_t i = 0; i < plan->frames.size(); ++i) {
        const FrameMeta &f = plan->frames[i];
        if (i > 0) {
            const FrameMeta &prev = plan->frames[i - 1];
            if (prev.disposal == DISPOSE_BACKGROUND && !Clip(prev, plan->width, plan->height).empty())
                opaque = false;
            else if (prev.disposal == DISPOSE_PREVIOUS)
                opaque = before[i - 1];
        }
        before[i] = opaque;
        const Rect r = Clip(f, plan->width, plan->height);
        if (f.transparent < 0 && r.x0 == 0 && r.y0 == 0 && r.x1 == plan->width && r.y1 == plan->height)
            opaque = true;
        oneMap = oneMap && f.firstMap;
    }
    plan->bits = !opaque ? 32 : oneMap ? 8 : 24;
}

// Row of the frame for the n-th line of its data.
uint32_t InterlacedRow(uint32_t n, uint32_t height) {
    static constexpr uint32_t kStart[4] = {0, 4, 2, 1};
    static constexpr uint32_t kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        const uint32_t rows = height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
        if (n < rows) return kStart[pass] + n * kStep[pass];
        n -= rows;
    }
    return height;  // beyond the frame
}

// The screen during compositing: an 8-, 24- or 32-bit bitmap written in place.
class Canvas {
public:
    Canvas(kit::BitmapBuilder &bmp, int background) : bmp_(bmp), bpp_(bmp.bits() / 8), background_(background) {}

    void Clear() {
        for (uint32_t y = 0; y < bmp_.height(); ++y) Fill(bmp_.RowFromBottom(y), bmp_.width());
    }
    void ClearRect(const Rect &r) {
        if (r.empty()) return;
        for (uint32_t y = r.y0; y < r.y1; ++y) Fill(bmp_.RowFromTop(y) + size_t{r.x0} * bpp_, r.x1 - r.x0);
    }
    void Save(const Rect &r, std::vector<uint8_t> *keep) const {
        keep->clear();
        if (r.empty()) return;
        const size_t row = size_t{r.x1 - r.x0} * bpp_;
        keep->resize(row * (r.y1 - r.y0));
        for (uint32_t y = r.y0; y < r.y1; ++y)
            std::memcpy(keep->data() + (y - r.y0) * row, bmp_.RowFromTop(y) + size_t{r.x0} * bpp_, row);
    }
    void Restore(const Rect &r, const std::vector<uint8_t> &keep) {
        if (r.empty()) return;
        const size_t row = size_t{r.x1 - r.x0} * bpp_;
        for (uint32_t y = r.y0; y < r.y1; ++y)
            std::memcpy(bmp_.RowFromTop(y) + size_t{r.x0} * bpp_, keep.data() + (y - r.y0) * row, row);
    }
    // Draws pels [x0, x1) of a frame line at screen row y; `line` starts at screen column `left`.
    void DrawLine(uint32_t y, const GifPixelType *line, int left, uint32_t x0, uint32_t x1, int transparent,
                  const RGB2 (&colors)[256]) {
        uint8_t *d = bmp_.RowFromTop(y) + size_t{x0} * bpp_;
        const GifPixelType *s = line + (int64_t{x0} - left);
        for (uint32_t x = x0; x < x1; ++x, ++s, d += bpp_) {
            if (*s == transparent) continue;
            if (bpp_ == 1) {
                *d = *s;
            } else {
                const RGB2 &c = colors[*s];
                d[0] = c.bBlue, d[1] = c.bGreen, d[2] = c.bRed;
                if (bpp_ == 4) d[3] = 255;
            }
        }
    }

private:
    // Transparent black in 32 bits; in 8 and 24 bits (where nothing transparent can show at
    // the end) the background colour index or black.
    void Fill(uint8_t *p, uint32_t n) {
        if (bpp_ == 1) std::memset(p, background_, n);
        else std::memset(p, 0, size_t{n} * bpp_);
    }

    kit::BitmapBuilder &bmp_;
    uint32_t bpp_;
    int background_;
};

}  // namespace

APIRET PlanFrame(HGSI stream, uint32_t index, Plan *plan) {
    Decoder dec(stream);
    if (APIRET rc = dec.Open()) return rc;
    GifFileType *gif = dec.get();
    plan->width = static_cast<uint32_t>(gif->SWidth);
    plan->height = static_cast<uint32_t>(gif->SHeight);

    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    bool timed = false;
    bool found = false;
    // Where the walk is inside an extension: its kind and sub-block number.
    enum class Inside { Other, Loop, Comment } inside = Inside::Other;
    int subBlock = 0;
    APIRET rc = Walk(
        dec,
        [&](int code, bool first, const GifByteType *ext) {
            if (first) {
                subBlock = 0;
                inside = Inside::Other;
                if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] == 4) {
                    DGifExtensionToGCB(ext[0], ext + 1, &gcb);
                    timed = true;
                } else if (code == APPLICATION_EXT_FUNC_CODE && ext[0] == 11 &&
                           (std::memcmp(ext + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(ext + 1, "ANIMEXTS1.0", 11) == 0)) {
                    inside = Inside::Loop;
                } else if (code == COMMENT_EXT_FUNC_CODE && !plan->hasComment) {
                    inside = Inside::Comment;
                    plan->hasComment = true;
                }
            }
            // The loop sub-block: 1, then the repeats after the first play (16 bits, 0 for ever).
            if (inside == Inside::Loop && subBlock == 1 && ext[0] >= 3 && ext[1] == 1 && !plan->looping) {
                const ULONG repeats = ext[2] | (ext[3] << 8);
                plan->looping = true;
                plan->loops = repeats == 0 ? 0 : repeats + 1;
            }
            if (inside == Inside::Comment) {
                constexpr size_t kMax = std::min<size_t>(kTable.limits.maxTextBytes, GPI_META_MAX_COMMENT);
                const size_t n = std::min<size_t>(ext[0], kMax - std::min(kMax, plan->comment.size()));
                plan->comment.append(reinterpret_cast<const char *>(ext + 1), n);
            }
            ++subBlock;
        },
        [&]() -> APIRET {
            FrameMeta f;
            f.left = gif->Image.Left;
            f.top = gif->Image.Top;
            f.width = gif->Image.Width;
            f.height = gif->Image.Height;
            f.interlace = gif->Image.Interlace;
            f.disposal = gcb.DisposalMode;
            f.transparent = gcb.TransparentColor;
            f.delay = gcb.DelayTime;
            f.timed = timed;
            timed = false;
            inside = Inside::Other;
            const std::vector<GifColorType> colors = EffectiveColors(gif);
            if (colors.empty()) return IFH_ERR_CORRUPT;
            if (plan->frames.empty()) plan->palette = colors;
            else f.firstMap = SameColors(colors, plan->palette);
            if (f.width < 0 || f.height < 0) return IFH_ERR_CORRUPT;
            plan->frames.push_back(std::move(f));
            gcb = GraphicsControlBlock{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
            if (plan->frames.size() == size_t{index} + 1) {
                found = true;
                return kDone;
            }
            return 0;
        });
    if (rc) return rc;
    // A file without any image block holds no picture at all: corrupt, not a wrong index.
    if (!found) return plan->frames.empty() ? IFH_ERR_CORRUPT : IFH_ERR_BAD_PARAM;
    ChooseFormat(plan);
    // The comment ends at its first NUL, as the comment property's text does.
    const size_t nul = plan->comment.find('\0');
    if (nul != std::string::npos) plan->comment.resize(nul);
    return NO_ERROR;
}

bool FrameTiming(const Plan &plan, GPIFRAMEINFO *timing) {
    if (plan.frames.empty()) return false;
    const FrameMeta &f = plan.frames.back();
    if (plan.frames.size() == 1 && !f.timed && !plan.looping) return false;
    *timing = GPIFRAMEINFO{};
    timing->cbFix = sizeof *timing;
    timing->ulDelayMs = static_cast<ULONG>(f.delay) * 10;
    timing->usDisposal = f.disposal == DISPOSE_BACKGROUND ? GPI_DISPOSE_BACKGROUND
                         : f.disposal == DISPOSE_PREVIOUS ? GPI_DISPOSE_PREVIOUS
                                                          : GPI_DISPOSE_NONE;
    timing->ulLoopCount = plan.loops;
    return true;
}

APIRET DecodeFrame(HGSI stream, const Plan &plan, uint32_t bits, kit::BitmapBuilder *out) {
    if (!bits) bits = plan.bits;
    const bool flatten = bits == 24 && plan.bits == 32;  // composite over white at the end
    const uint32_t canvasBits = flatten ? 32 : (bits == 8 ? 8 : bits);

    std::vector<RGB2> palette;
    if (canvasBits == 8) {
        for (const GifColorType &c : plan.palette) palette.push_back(RGB2{c.Blue, c.Green, c.Red, 0});
    }
    // Without flattening the canvas is the result itself.
    kit::BitmapBuilder full;
    kit::BitmapBuilder &canvasBmp = flatten ? full : *out;
    if (APIRET rc = canvasBmp.Create(plan.width, plan.height, canvasBits, palette)) return rc;

    Decoder dec(stream);
    if (APIRET rc = dec.Open()) return rc;
    GifFileType *gif = dec.get();
    if (static_cast<uint32_t>(gif->SWidth) != plan.width || static_cast<uint32_t>(gif->SHeight) != plan.height)
        return IFH_ERR_IO;  // the stream changed between the two passes

    const int background = canvasBits == 8 && gif->SBackGroundColor < static_cast<int>(palette.size())
                               ? gif->SBackGroundColor
                               : 0;
    Canvas canvas(canvasBmp, background);
    canvas.Clear();

    size_t frame = 0;
    std::vector<GifPixelType> line;
    std::vector<uint8_t> keep;  // the screen under a frame that is restored to previous
    Rect pending;               // the frame whose disposal is due before the next one draws
    int pendingDisposal = 0;
    APIRET rc = Walk(
        dec, [](int, bool, const GifByteType *) {},
        [&]() -> APIRET {
            if (frame >= plan.frames.size()) return kDone;
            const FrameMeta &f = plan.frames[frame];
            if (gif->Image.Width != f.width || gif->Image.Height != f.height) return IFH_ERR_IO;
            // Disposal of the previous frame.
            if (pendingDisposal == DISPOSE_BACKGROUND) canvas.ClearRect(pending);
            else if (pendingDisposal == DISPOSE_PREVIOUS) canvas.Restore(pending, keep);

            const Rect r = Clip(f, plan.width, plan.height);
            if (f.disposal == DISPOSE_PREVIOUS && frame + 1 < plan.frames.size()) canvas.Save(r, &keep);
            pending = r;
            pendingDisposal = f.disposal;

            RGB2 colors[256] = {};
            const std::vector<GifColorType> map = EffectiveColors(gif);
            for (size_t i = 0; i < map.size(); ++i) colors[i] = RGB2{map[i].Blue, map[i].Green, map[i].Red, 0};
            ++frame;
            if (f.width == 0 || f.height == 0) return frame == plan.frames.size() ? kDone : 0;
            line.resize(static_cast<size_t>(f.width));
            const uint32_t h = static_cast<uint32_t>(f.height);
            for (uint32_t n = 0; n < h; ++n) {
                if (DGifGetLine(gif, line.data(), f.width) == GIF_ERROR) return dec.Fail();
                const uint32_t row = f.interlace ? InterlacedRow(n, h) : n;
                const int64_t y = int64_t{f.top} + row;
                if (r.empty() || y < r.y0 || y >= r.y1) continue;
                canvas.DrawLine(static_cast<uint32_t>(y), line.data(), f.left, r.x0, r.x1, f.transparent, colors);
            }
            return frame == plan.frames.size() ? kDone : kDecodeHere;
        });
    if (rc) return rc;
    if (frame != plan.frames.size()) return IFH_ERR_TRUNCATED;

    if (!flatten) return NO_ERROR;
    kit::BitmapBuilder &flat = *out;
    if (APIRET rc2 = flat.Create(plan.width, plan.height, 24)) return rc2;
    for (uint32_t y = 0; y < plan.height; ++y)
        kit::FlattenOverWhite(canvasBmp.RowFromBottom(y), flat.RowFromBottom(y), plan.width);
    return NO_ERROR;
}

APIRET Survey(HGSI stream, uint32_t *frames, std::string *comment) {
    Decoder dec(stream);
    if (APIRET rc = dec.Open()) return rc;
    uint32_t count = 0;
    bool collecting = false, seen = false;  // inside the first comment; a comment was met
    APIRET rc = Walk(
        dec,
        [&](int code, bool first, const GifByteType *ext) {
            if (first) {
                collecting = code == COMMENT_EXT_FUNC_CODE && !seen;
                seen = seen || collecting;
            }
            if (!collecting || !comment) return;
            constexpr size_t kMaxComment = kTable.limits.maxTextBytes;
            const size_t n = std::min<size_t>(ext[0], kMaxComment - std::min(kMaxComment, comment->size()));
            comment->append(reinterpret_cast<const char *>(ext + 1), n);
        },
        [&]() -> APIRET {
            collecting = false;
            if (++count > kTable.limits.maxFrames) return IFH_ERR_TOO_LARGE;
            return 0;
        });
    if (rc) return rc;
    *frames = count;
    if (comment) {
        // The text ends at its first NUL, as the caller's string would.
        const size_t nul = comment->find('\0');
        if (nul != std::string::npos) comment->resize(nul);
    }
    return NO_ERROR;
}

APIRET FirstColorMap(HGSI stream, std::vector<RGB2> *palette) {
    Decoder dec(stream);
    if (APIRET rc = dec.Open()) return rc;
    GifFileType *gif = dec.get();
    std::vector<GifColorType> colors;
    if (gif->SColorMap) {
        colors = EffectiveColors(gif);
    } else {
        APIRET rc = Walk(
            dec, [](int, bool, const GifByteType *) {},
            [&]() -> APIRET {
                colors = EffectiveColors(gif);
                return kDone;
            });
        if (rc) return rc;
    }
    palette->clear();
    for (const GifColorType &c : colors) palette->push_back(RGB2{c.Blue, c.Green, c.Red, 0});
    return NO_ERROR;
}

}  // namespace pxl::gif
