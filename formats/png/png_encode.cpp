/*
 * Turns a bitmap view into a PNG through libpng, with the output gathered in a buffered sink.
 * Encode builds one Encoder: its Prepare picks the colour type and makes the palette, the deflated
 * image data, the metadata chunks and the libpng structures, and its Run then writes them all
 * under one setjmp. A libpng error goes through OnError, which settles the encoder's code and
 * jumps back into Run. Run needs a successful Prepare, as it uses png_ and info_ unchecked.
 */
#include "png_encode.h"

#include "png_deflate.h"
#include "png_io.h"
#include "png_meta.h"

#include <png.h>

#include <algorithm>
#include <string>
#include <cstdlib>
#include <vector>

namespace pxl::png {

namespace {

// A grey PNG carries no palette and its reader derives the levels from the depth, so only an exact
// match may be saved as grey. At 4 bits the levels are i * 17 (0, 17, up to 255), at 1 bit they
// are 0 and 255.
bool IsGreyRamp(const std::vector<RGB2> &palette, uint32_t bits) {
    const size_t levels = size_t{1} << bits;
    if (palette.size() != levels) return false;
    for (size_t i = 0; i < levels; ++i) {
        const auto v = static_cast<BYTE>(i * 255 / (levels - 1));
        const RGB2 &c = palette[i];
        if (c.bRed != v || c.bGreen != v || c.bBlue != v) return false;
    }
    return true;
}

// The highest index any pel of a palette bitmap uses.
unsigned MaxIndex(const kit::BitmapView &v) {
    unsigned top = 0;
    const unsigned mask = (1u << v.bits) - 1;
    for (uint32_t y = 0; y < v.height; ++y) {
        const uint8_t *row = v.RowFromTop(y);
        if (v.bits == 8) {
            top = std::max<unsigned>(top, *std::max_element(row, row + v.width));
        } else {
            for (uint32_t x = 0; x < v.width; ++x) top = std::max(top, kit::PelIndex(row, x, v.bits));
        }
        // The mask is the highest index the depth can hold, 15 at 4 bits, so no later row can
        // raise top any further.
        if (top == mask) break;
    }
    return top;
}

// Keeps references to the view and the blobs, so both must outlive it. It owns the libpng
// structures, and libpng holds its address for the callbacks, so it must be neither copied nor
// moved.
class Encoder {
public:
    Encoder(HGSI stream, const kit::BitmapView &view, const SaveOptions &options, const SaveBlobs &blobs)
        : sink_(stream), view_(view), options_(options), blobs_(blobs) {}
    // Frees the structures on every path, a jump out of libpng included. When Prepare fails
    // between the two create calls, info_ is still null and only png_ is freed.
    ~Encoder() {
        if (png_) png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
    }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    APIRET Prepare();
    APIRET Run();
    // An empty vector stands for metadata the image does not have, so it gives no chunk at all
    // rather than an empty one.
    void WriteChunk(const char *type, const std::vector<uint8_t> &data) {
        if (!data.empty())
            png_write_chunk(png_, reinterpret_cast<png_const_bytep>(type), data.data(), data.size());
    }

    // One IDAT chunk a segment, the zlib header in the first, the adler32 in the last.
    void WriteImageData() {
        // Index 0 is the zlib header and the final index the adler32, so the segments are 1 to
        // size - 2. Five pieces mean three segments and three chunks; with one segment, i == 1 and
        // i == last both hold and a single chunk takes all three pieces.
        const size_t last = imageData_.size() - 2;
        for (size_t i = 1; i <= last; ++i) {
            const std::vector<uint8_t> &piece = imageData_[i];
            // The length goes out ahead of the data, so it has to count the header and the adler32
            // beforehand and agree with the writes below.
            size_t length = piece.size();
            if (i == 1) length += imageData_.front().size();
            if (i == last) length += imageData_.back().size();
            png_write_chunk_start(png_, reinterpret_cast<png_const_bytep>("IDAT"), static_cast<png_uint_32>(length));
            if (i == 1) png_write_chunk_data(png_, imageData_.front().data(), imageData_.front().size());
            png_write_chunk_data(png_, piece.data(), piece.size());
            if (i == last) png_write_chunk_data(png_, imageData_.back().data(), imageData_.back().size());
            png_write_chunk_end(png_);
        }
    }

    BufferedSink &sink() { return sink_; }
    APIRET code = NO_ERROR;
    // Lets OnError tell a failed allocation from libpng's other errors, which reach it in the same
    // way.
    bool memoryFailed = false;

private:
    BufferedSink sink_;
    const kit::BitmapView &view_;
    SaveOptions options_;
    const SaveBlobs &blobs_;
    // The metadata chunks' data, made before libpng starts (nothing with a destructor is made
    // between setjmp and a longjmp).
    std::vector<uint8_t> iccChunk_, xmpChunk_, commentChunk_;
    std::string commentType_;
    // The image data when it is made here (on several threads) rather than by libpng's rows:
    // the zlib header, one piece a segment, the adler32.
    std::vector<std::vector<uint8_t>> imageData_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    int colorType_ = 0;
    int depth_ = 8;
    std::vector<png_color> plte_;
};

// libpng requires that its error handler does not return, hence the jump to the setjmp in Run. A
// code that is already set is kept.
void OnError(png_structp png, png_const_charp) {
    auto *enc = static_cast<Encoder *>(png_get_error_ptr(png));
    if (enc->code == NO_ERROR) enc->code = enc->memoryFailed ? IFH_ERR_NO_MEMORY : IFH_ERR_INTERNAL;
    png_longjmp(png, 1);
}

// Replaces libpng's default handler, which prints warnings to stderr.
void OnWarning(png_structp, png_const_charp) {}

png_voidp OnMalloc(png_structp png, png_alloc_size_t size) {
    void *p = std::malloc(size);
    if (!p) static_cast<Encoder *>(png_get_mem_ptr(png))->memoryFailed = true;
    return p;
}

void OnFree(png_structp, png_voidp p) { std::free(p); }

void OnWrite(png_structp png, png_bytep data, size_t n) {
    auto *enc = static_cast<Encoder *>(png_get_io_ptr(png));
    if (APIRET rc = enc->sink().Write(data, n)) {
        // Set before png_error, so that OnError keeps the stream's own error instead of putting
        // IFH_ERR_INTERNAL in its place.
        enc->code = rc;
        png_error(png, "write failed");
    }
}

// Nothing to do when libpng asks: Run flushes the sink itself after the last chunk.
void OnFlush(png_structp) {}

APIRET Encoder::Prepare() {
    switch (view_.bits) {
    case 1:
    case 4:
    case 8:
        depth_ = static_cast<int>(view_.bits);
        if (IsGreyRamp(view_.palette, view_.bits)) {
            colorType_ = PNG_COLOR_TYPE_GRAY;
        } else {
            colorType_ = PNG_COLOR_TYPE_PALETTE;
            // Every index a pel uses must have an entry; missing ones are black.
            const size_t entries = std::min<size_t>(
                std::max<size_t>(view_.palette.size(), MaxIndex(view_) + 1), size_t{1} << view_.bits);
            // With 3 palette entries and pels that reach index 9, a 4-bit bitmap gets 10 entries,
            // 3 to 9 black. A palette of more than 16 entries is cut to 16.
            plte_.assign(entries, png_color{0, 0, 0});
            for (size_t i = 0; i < view_.palette.size() && i < entries; ++i)
                plte_[i] = png_color{view_.palette[i].bRed, view_.palette[i].bGreen, view_.palette[i].bBlue};
        }
        break;
    case 24:
        colorType_ = PNG_COLOR_TYPE_RGB;
        break;
    case 32:
        colorType_ = PNG_COLOR_TYPE_RGB_ALPHA;
        break;
    case 48:
        colorType_ = PNG_COLOR_TYPE_RGB;
        depth_ = 16;
        break;
    case 64:
        colorType_ = PNG_COLOR_TYPE_RGB_ALPHA;
        depth_ = 16;
        break;
    default:
        return IFH_ERR_UNSUPPORTED;
    }
    // Deflated images without interlacing: the image data is made here, in parallel segments.
    if (!options_.interlaced && options_.level != 0) {
        // For stored or interlaced images imageData_ stays empty, which is how Run knows to send
        // the rows through libpng.
        ImageDataJob job;
        job.view = &view_;
        job.level = options_.level;
        job.adaptive = colorType_ != PNG_COLOR_TYPE_PALETTE && depth_ >= 8;
        if (APIRET rc = CompressImageData(job, &imageData_)) return rc;
    }
    iccChunk_ = IccChunkData(blobs_.icc);
    xmpChunk_ = XmpChunkData(blobs_.xmp);
    commentChunk_ = CommentChunkData(blobs_.comment, &commentType_);
    png_ = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, this, OnError, OnWarning, this,
                                     OnMalloc, OnFree);
    if (!png_) return IFH_ERR_NO_MEMORY;
    info_ = png_create_info_struct(png_);
    if (!info_) return IFH_ERR_NO_MEMORY;
    return NO_ERROR;
}

APIRET Encoder::Run() {
    // The direct call gives 0 and goes on; after png_longjmp it gives 1, with code already set by
    // OnError.
    if (setjmp(png_jmpbuf(png_))) return code;
    png_set_write_fn(png_, this, OnWrite, OnFlush);
    png_set_IHDR(png_, info_, view_.width, view_.height, depth_, colorType_,
                 options_.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!plte_.empty()) png_set_PLTE(png_, info_, plte_.data(), static_cast<int>(plte_.size()));
    if (options_.level >= 0) png_set_compression_level(png_, options_.level);
    // Filters only prepare the bytes for deflate, so stored rows go without them.
    if (options_.level == 0) png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    // The profile must precede PLTE; the other chunks follow it, all before the image data.
    png_write_info_before_PLTE(png_, info_);
    WriteChunk("iCCP", iccChunk_);
    // libpng remembers that the signature and IHDR are out and goes on from PLTE.
    png_write_info(png_, info_);
    WriteChunk("eXIf", blobs_.exif);
    WriteChunk("iTXt", xmpChunk_);
    if (!commentChunk_.empty()) WriteChunk(commentType_.c_str(), commentChunk_);
    if (!imageData_.empty()) {
        WriteImageData();
        // png_write_end only counts image data that went through libpng's own row writing and
        // would raise an error here, so IEND is written as a plain chunk.
        png_write_chunk(png_, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
        code = sink_.Flush();
        return code;
    }
    if (view_.bits >= 24) png_set_bgr(png_);
    if (depth_ == 16) png_set_swap(png_);  // the bitmap's samples are little-endian
    // Gives 7 for Adam7 and 1 otherwise. Each pass is handed every row, and libpng picks the pels
    // that belong to it.
    const int passes = png_set_interlace_handling(png_);
    // libpng copies each row before transforming it, so the bitmap is only read.
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < view_.height; ++y)
            png_write_row(png_, const_cast<png_bytep>(view_.RowFromTop(y)));
    png_write_end(png_, info_);
    code = sink_.Flush();
    return code;
}

}  // namespace

APIRET ParseSaveOptions(USHORT saveParam1, ULONG saveParam2, SaveOptions *out) {
    if (saveParam1 > IFH_PNG_STORE) return IFH_ERR_BAD_PARAM;
    // The two zeros differ: saveParam1 0 asks for the default and becomes -1, while level 0 means
    // stored and comes from IFH_PNG_STORE alone. A 6 stays 6.
    out->level = saveParam1 == 0 ? -1 : saveParam1 == IFH_PNG_STORE ? 0 : saveParam1;
    out->interlaced = (saveParam2 & IFH_SAVE_INTERLACED) != 0;
    return NO_ERROR;
}

APIRET Encode(HGSI stream, const kit::BitmapView &view, const SaveOptions &options,
              const SaveBlobs &blobs) {
    Encoder enc(stream, view, options, blobs);
    // A failure here comes before any byte is written; one in Run may leave part of a PNG in the
    // stream.
    if (APIRET rc = enc.Prepare()) return rc;
    return enc.Run();
}

}  // namespace pxl::png
