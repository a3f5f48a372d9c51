#include "bmp_embedded.h"

#include "bmp_pels.h"
#include "bmp_table.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

namespace pxl::bmp {
namespace {

// Neither decoder's callbacks hold an object with a destructor when the library longjmps out
// of them, and no function that calls setjmp creates such an object after it.

// ---- Shared ---------------------------------------------------------------------------------

// A grey ramp of `levels` entries from black to white.
std::vector<RGB2> GreyRamp(uint32_t levels) {
    std::vector<RGB2> ramp(levels);
    for (uint32_t i = 0; i < levels; ++i) {
        const auto v = static_cast<BYTE>(i * 255u / (levels - 1));
        ramp[i] = RGB2{v, v, v, 0};
    }
    return ramp;
}

// Clears what follows `usedBits` of pels in a row: the rest of the last byte and the padding.
void ClearRowTail(uint8_t *row, uint64_t usedBits, size_t stride) {
    const size_t full = static_cast<size_t>(usedBits / 8);
    const unsigned rest = static_cast<unsigned>(usedBits % 8);
    size_t from = full;
    if (rest) {
        row[full] &= static_cast<uint8_t>(0xFF << (8 - rest));
        from = full + 1;
    }
    if (from < stride) std::memset(row + from, 0, stride - from);
}

APIRET CheckSize(uint32_t width, uint32_t height, const ImageHeader &header) {
    return width == header.width && height == header.height ? NO_ERROR : IFH_ERR_CORRUPT;
}

// ---- PNG ------------------------------------------------------------------------------------

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Ancillary chunks a load does not use: skipped as they are read, never held.
constexpr png_byte kPngSkipped[] = {
    'b', 'K', 'G', 'D', '\0', 'c', 'H', 'R', 'M', '\0', 'e', 'X', 'I', 'f', '\0',
    'g', 'A', 'M', 'A', '\0', 'h', 'I', 'S', 'T', '\0', 'i', 'C', 'C', 'P', '\0',
    'i', 'T', 'X', 't', '\0', 'o', 'F', 'F', 's', '\0', 'p', 'C', 'A', 'L', '\0',
    'p', 'H', 'Y', 's', '\0', 's', 'B', 'I', 'T', '\0', 's', 'C', 'A', 'L', '\0',
    's', 'P', 'L', 'T', '\0', 's', 'R', 'G', 'B', '\0', 's', 'T', 'E', 'R', '\0',
    't', 'E', 'X', 't', '\0', 't', 'I', 'M', 'E', '\0', 'z', 'T', 'X', 't', '\0',
};

class PngReader {
public:
    explicit PngReader(kit::StreamReader &in) : in_(in) {}
    ~PngReader() {
        if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
    }
    PngReader(const PngReader &) = delete;
    PngReader &operator=(const PngReader &) = delete;

    // Checks the signature at `pos` and reads the chunks before the image data.
    APIRET Open(uint64_t pos);
    // The natural bitmap of the image.
    void Natural(uint32_t *bits, std::vector<RGB2> *palette) const;
    // Decodes every row into `bm` (outBits: the natural count, 24 or 32) and reads to IEND.
    APIRET Decode(uint32_t outBits, kit::BitmapBuilder &bm);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

    // For the callbacks.
    kit::StreamReader &in_;
    APIRET code = NO_ERROR;
    bool memoryFailed = false;

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    uint32_t width_ = 0, height_ = 0;
    int depth_ = 0, colorType_ = 0;
    bool alpha_ = false;
};

void PngOnError(png_structp png, png_const_charp) {
    auto *r = static_cast<PngReader *>(png_get_error_ptr(png));
    if (r->code == NO_ERROR) r->code = r->memoryFailed ? IFH_ERR_NO_MEMORY : IFH_ERR_CORRUPT;
    png_longjmp(png, 1);
}

void PngOnWarning(png_structp, png_const_charp) {}

png_voidp PngOnMalloc(png_structp png, png_alloc_size_t size) {
    void *p = std::malloc(size);
    if (!p) static_cast<PngReader *>(png_get_mem_ptr(png))->memoryFailed = true;
    return p;
}

void PngOnFree(png_structp, png_voidp p) { std::free(p); }

void PngOnRead(png_structp png, png_bytep out, size_t n) {
    auto *r = static_cast<PngReader *>(png_get_io_ptr(png));
    if (APIRET rc = r->in_.Read(out, n)) {
        r->code = rc;
        png_error(png, "read failed");
    }
}

// Composites BGRA rows over white into BGR, in place (4 bytes a pel become 3).
void PngCompositeOverWhite(png_structp, png_row_infop row, png_bytep data) {
    if (row->channels != 4 || row->bit_depth != 8) return;
    kit::FlattenOverWhite(data, data, row->width);
}

// Widens 2-bit pels to 4-bit ones in place, from the right end so that no pel is overwritten
// before it is read.
void Widen2To4(uint8_t *row, uint32_t width) {
    const uint32_t outBytes = (width + 1) / 2;
    for (uint32_t k = outBytes; k-- > 0;) {
        const uint8_t in = row[k / 2];
        const unsigned shift = (k % 2) ? 2 : 6;  // pels 2k and 2k+1 of the 2-bit row
        row[k] = static_cast<uint8_t>(((in >> shift) & 3) << 4 | ((in >> (shift - 2)) & 3));
    }
}

APIRET PngReader::Open(uint64_t pos) {
    uint8_t signature[sizeof kPngSignature];
    if (APIRET rc = in_.Seek(pos)) return rc;
    if (APIRET rc = in_.Read(signature, sizeof signature)) return rc;
    if (std::memcmp(signature, kPngSignature, sizeof signature) != 0) return IFH_ERR_CORRUPT;
    png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, this, PngOnError, PngOnWarning, this,
                                    PngOnMalloc, PngOnFree);
    if (!png_) return IFH_ERR_NO_MEMORY;
    info_ = png_create_info_struct(png_);
    if (!info_) return IFH_ERR_NO_MEMORY;
    png_set_read_fn(png_, this, PngOnRead);
    // The size is checked against the bitmap header's; libpng's own default limit (a million
    // pels a side) would refuse sizes the engine can hold.
    png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(png_, kTable.limits.maxChunkBytes);
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, kPngSkipped,
                                static_cast<int>(sizeof kPngSkipped / 5));
    if (setjmp(png_jmpbuf(png_))) return code;
    png_set_sig_bytes(png_, sizeof kPngSignature);
    png_read_info(png_, info_);
    png_uint_32 w = 0, h = 0;
    png_get_IHDR(png_, info_, &w, &h, &depth_, &colorType_, nullptr, nullptr, nullptr);
    width_ = w;
    height_ = h;
    alpha_ = (colorType_ & PNG_COLOR_MASK_ALPHA) || png_get_valid(png_, info_, PNG_INFO_tRNS);
    if (colorType_ == PNG_COLOR_TYPE_PALETTE) {
        png_colorp plte = nullptr;
        int n = 0;
        if (png_get_PLTE(png_, info_, &plte, &n) == 0 || n <= 0) return IFH_ERR_CORRUPT;
    }
    return NO_ERROR;
}

void PngReader::Natural(uint32_t *bits, std::vector<RGB2> *palette) const {
    palette->clear();
    if (alpha_) {
        *bits = 32;
    } else if (colorType_ == PNG_COLOR_TYPE_PALETTE) {
        *bits = depth_ == 2 ? 4 : static_cast<uint32_t>(depth_);
        png_colorp plte = nullptr;
        int n = 0;
        png_get_PLTE(png_, info_, &plte, &n);
        const int used = std::min(n, 1 << depth_);
        for (int i = 0; i < used; ++i) palette->push_back(RGB2{plte[i].blue, plte[i].green, plte[i].red, 0});
    } else if (colorType_ == PNG_COLOR_TYPE_GRAY) {
        *bits = depth_ == 2 ? 4 : depth_ == 16 ? 8 : static_cast<uint32_t>(depth_);
        *palette = GreyRamp(1u << std::min(depth_, 8));
    } else {
        *bits = 24;
    }
}

APIRET PngReader::Decode(uint32_t outBits, kit::BitmapBuilder &bm) {
    if (setjmp(png_jmpbuf(png_))) return code;
    if (outBits <= 8) {
        // Indices and grey levels stay as stored; 16-bit grey is reduced to 8 bits.
        if (depth_ == 16) png_set_scale_16(png_);
    } else {
        png_set_expand(png_);  // palette to colour, grey to 8 bits, tRNS to an alpha channel
        if (depth_ == 16) png_set_scale_16(png_);
        if (!(colorType_ & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png_);
        png_set_bgr(png_);
        if (outBits == 32 && !alpha_) png_set_filler(png_, 0xFF, PNG_FILLER_AFTER);
        if (outBits == 24 && alpha_) {
            png_set_read_user_transform_fn(png_, PngCompositeOverWhite);
            png_set_user_transform_info(png_, nullptr, 8, 3);
        }
    }
    const int passes = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    // What libpng writes into a row must be what the bitmap's row holds.
    const bool widen = outBits == 4 && depth_ == 2;
    const uint64_t usedBits = uint64_t{width_} * (widen ? 2 : outBits);
    const size_t rowBytes = png_get_rowbytes(png_, info_);
    if (rowBytes != (usedBits + 7) / 8 || rowBytes > bm.stride()) {
        code = IFH_ERR_INTERNAL;
        return code;
    }
    // Interlaced images: each pass's pels go into the rows in place.
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < height_; ++y) png_read_row(png_, bm.RowFromTop(y), nullptr);
    png_read_end(png_, nullptr);
    for (uint32_t y = 0; y < height_; ++y) {
        uint8_t *row = bm.RowFromBottom(y);
        if (widen) Widen2To4(row, width_);
        ClearRowTail(row, uint64_t{width_} * outBits, bm.stride());
    }
    return NO_ERROR;
}

// ---- JPEG -----------------------------------------------------------------------------------


APIRET JpegCode(int msgCode) {
    switch (msgCode) {
    case JERR_OUT_OF_MEMORY: return IFH_ERR_NO_MEMORY;
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
    case JERR_NO_BACKING_STORE: return IFH_ERR_TOO_LARGE;  // beyond the memory limit
    case JERR_BAD_PRECISION:
    case JERR_NOT_COMPILED:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_SOF_UNSUPPORTED:
    case JERR_COMPONENT_COUNT: return IFH_ERR_UNSUPPORTED;
    case JERR_INPUT_EOF:
    case JERR_INPUT_EMPTY: return IFH_ERR_TRUNCATED;
    default: return IFH_ERR_CORRUPT;
    }
}

class JpegReader;

// libjpeg's structures first, so that libjpeg's pointers are ours.
struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
    APIRET code = NO_ERROR;  // set before the longjmp; a callback may set it first
};
struct JpegSource {
    jpeg_source_mgr pub;
    JpegReader *owner;
};
struct JpegProgress {
    jpeg_progress_mgr pub;
    JpegReader *owner;
};

class JpegReader {
public:
    explicit JpegReader(kit::StreamReader &in) : in_(in) {}
    ~JpegReader() {
        if (created_) jpeg_destroy_decompress(&cinfo_);
    }
    JpegReader(const JpegReader &) = delete;
    JpegReader &operator=(const JpegReader &) = delete;

    // Checks the start of image at `pos` and reads the markers up to the first scan.
    APIRET Open(uint64_t pos);
    void Natural(uint32_t *bits, std::vector<RGB2> *palette) const;
    // Decodes every row into `bm` (8 bits for grey images, 24 or 32) and reads to EOI.
    APIRET Decode(uint32_t outBits, kit::BitmapBuilder &bm);

    uint32_t width() const { return cinfo_.image_width; }
    uint32_t height() const { return cinfo_.image_height; }

    // For the callbacks.
    void Fill();
    void Skip(long count);
    void CheckScans();

private:
    kit::StreamReader &in_;
    JpegError err_;
    jpeg_decompress_struct cinfo_{};
    bool created_ = false;
    JpegSource source_{};
    JpegProgress progress_{};
    std::vector<uint8_t> buffer_;
};

void JpegOnErrorExit(j_common_ptr cinfo) {
    auto *err = reinterpret_cast<JpegError *>(cinfo->err);
    if (err->code == NO_ERROR) err->code = JpegCode(cinfo->err->msg_code);
    longjmp(err->jump, 1);
}
void JpegOnEmitMessage(j_common_ptr, int) {}  // warnings: data libjpeg recovers from
void JpegOnOutputMessage(j_common_ptr) {}
void JpegInitSource(j_decompress_ptr) {}
void JpegTermSource(j_decompress_ptr) {}

JpegReader *OwnerOf(j_decompress_ptr cinfo) {
    return reinterpret_cast<JpegSource *>(cinfo->src)->owner;
}
boolean JpegFillInputBuffer(j_decompress_ptr cinfo) {
    OwnerOf(cinfo)->Fill();
    return TRUE;
}
void JpegSkipInputData(j_decompress_ptr cinfo, long count) { OwnerOf(cinfo)->Skip(count); }
void JpegOnProgress(j_common_ptr cinfo) {
    if (cinfo->is_decompressor) reinterpret_cast<JpegProgress *>(cinfo->progress)->owner->CheckScans();
}

void JpegReader::Fill() {
    size_t got = 0;
    if (APIRET rc = in_.ReadSome(buffer_.data(), buffer_.size(), &got)) {
        err_.code = rc;
        ERREXIT(&cinfo_, JERR_FILE_READ);
    }
    if (got == 0) {
        // The data ends before the image does: an error, not libjpeg's grey fill-in.
        err_.code = IFH_ERR_TRUNCATED;
        ERREXIT(&cinfo_, JERR_INPUT_EOF);
    }
    source_.pub.next_input_byte = buffer_.data();
    source_.pub.bytes_in_buffer = got;
}

void JpegReader::Skip(long count) {
    if (count <= 0) return;
    auto n = static_cast<size_t>(count);
    while (n > source_.pub.bytes_in_buffer) {
        n -= source_.pub.bytes_in_buffer;
        source_.pub.bytes_in_buffer = 0;
        Fill();
    }
    source_.pub.next_input_byte += n;
    source_.pub.bytes_in_buffer -= n;
}

void JpegReader::CheckScans() {
    if (cinfo_.input_scan_number > static_cast<int>(kTable.limits.maxScans)) {
        err_.code = IFH_ERR_TOO_LARGE;
        ERREXIT(&cinfo_, JERR_NOT_COMPILED);
    }
}

APIRET JpegReader::Open(uint64_t pos) {
    uint8_t soi[2];
    if (APIRET rc = in_.Seek(pos)) return rc;
    if (APIRET rc = in_.Read(soi, sizeof soi)) return rc;
    if (soi[0] != 0xFF || soi[1] != 0xD8) return IFH_ERR_CORRUPT;
    if (APIRET rc = in_.Seek(pos)) return rc;
    buffer_.resize(kTable.limits.ioBufferBytes);

    cinfo_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = JpegOnErrorExit;
    err_.pub.emit_message = JpegOnEmitMessage;
    err_.pub.output_message = JpegOnOutputMessage;
    if (setjmp(err_.jump)) return err_.code;
    created_ = true;  // destroying is safe from here on, even after a failed creation
    jpeg_create_decompress(&cinfo_);
    // libjpeg's memory for one image stays within the engine's cap (the coefficients of
    // progressive images are its large part).
    cinfo_.mem->max_memory_to_use = static_cast<long>(kTable.limits.maxCodecMemory);
    source_.owner = this;
    source_.pub.init_source = JpegInitSource;
    source_.pub.fill_input_buffer = JpegFillInputBuffer;
    source_.pub.skip_input_data = JpegSkipInputData;
    source_.pub.resync_to_restart = jpeg_resync_to_restart;
    source_.pub.term_source = JpegTermSource;
    cinfo_.src = &source_.pub;
    progress_.owner = this;
    progress_.pub.progress_monitor = JpegOnProgress;
    cinfo_.progress = &progress_.pub;
    jpeg_read_header(&cinfo_, TRUE);
    if (cinfo_.num_components != 1 && cinfo_.num_components != 3) return IFH_ERR_UNSUPPORTED;
    return NO_ERROR;
}

void JpegReader::Natural(uint32_t *bits, std::vector<RGB2> *palette) const {
    palette->clear();
    if (cinfo_.num_components == 1) {
        *bits = 8;
        *palette = GreyRamp(256);
    } else {
        *bits = 24;
    }
}

APIRET JpegReader::Decode(uint32_t outBits, kit::BitmapBuilder &bm) {
    if (setjmp(err_.jump)) return err_.code;
    cinfo_.out_color_space = outBits == 8 ? JCS_GRAYSCALE : outBits == 32 ? JCS_EXT_BGRA : JCS_EXT_BGR;
    jpeg_start_decompress(&cinfo_);
    if (cinfo_.output_width != width() || cinfo_.output_height != height() ||
        cinfo_.output_components != static_cast<int>(outBits / 8)) {
        err_.code = IFH_ERR_INTERNAL;
        return err_.code;
    }
    const size_t used = size_t{width()} * (outBits / 8);
    for (uint32_t y = 0; y < height(); ++y) {
        JSAMPROW row = bm.RowFromTop(y);
        if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1) {
            err_.code = IFH_ERR_TRUNCATED;  // only a suspending source returns no row
            return err_.code;
        }
        if (used < bm.stride()) std::memset(row + used, 0, bm.stride() - used);
    }
    jpeg_finish_decompress(&cinfo_);
    return NO_ERROR;
}

}  // namespace

APIRET ProbeEmbedded(kit::StreamReader &in, const ImageHeader &header, uint32_t *bits,
                     std::vector<RGB2> *palette) {
    if (header.scheme == Scheme::kPng) {
        PngReader png(in);
        if (APIRET rc = png.Open(header.dataPos)) return rc;
        if (APIRET rc = CheckSize(png.width(), png.height(), header)) return rc;
        png.Natural(bits, palette);
        return NO_ERROR;
    }
    if (header.scheme != Scheme::kJpeg) return IFH_ERR_INTERNAL;
    JpegReader jpeg(in);
    if (APIRET rc = jpeg.Open(header.dataPos)) return rc;
    if (APIRET rc = CheckSize(jpeg.width(), jpeg.height(), header)) return rc;
    jpeg.Natural(bits, palette);
    return NO_ERROR;
}

APIRET DecodeEmbedded(kit::StreamReader &in, const ImageHeader &header,
                      std::span<const RGB2> palette, uint32_t outBits, HBITMAP *bitmap) {
    kit::BitmapBuilder bm;
    if (APIRET rc = bm.Create(header.width, header.height, outBits,
                              outBits <= 8 ? palette : std::span<const RGB2>()))
        return rc;
    if (header.scheme == Scheme::kPng) {
        PngReader png(in);
        if (APIRET rc = png.Open(header.dataPos)) return rc;
        if (APIRET rc = CheckSize(png.width(), png.height(), header)) return rc;
        if (APIRET rc = png.Decode(outBits, bm)) return rc;
    } else if (header.scheme == Scheme::kJpeg) {
        JpegReader jpeg(in);
        if (APIRET rc = jpeg.Open(header.dataPos)) return rc;
        if (APIRET rc = CheckSize(jpeg.width(), jpeg.height(), header)) return rc;
        if (APIRET rc = jpeg.Decode(outBits, bm)) return rc;
    } else {
        return IFH_ERR_INTERNAL;
    }
    *bitmap = bm.Release();
    return NO_ERROR;
}

}  // namespace pxl::bmp
