#include "png_decode.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pxl::png {

namespace {

// ---- libpng callbacks ----------------------------------------------------------------
// None of them holds an object with a destructor when libpng longjmps out of it.

void OnError(png_structp png, png_const_charp) {
    auto *dec = static_cast<Decoder *>(png_get_error_ptr(png));
    if (dec->code == NO_ERROR)
        dec->code = dec->memoryFailed        ? IFH_ERR_NO_MEMORY
                    : dec->allocationRefused ? IFH_ERR_TOO_LARGE
                                             : IFH_ERR_CORRUPT;
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

png_voidp OnMalloc(png_structp png, png_alloc_size_t size) {
    auto *dec = static_cast<Decoder *>(png_get_mem_ptr(png));
    if (size > dec->AllocationLimit()) {
        dec->allocationRefused = true;
        return nullptr;
    }
    void *p = std::malloc(size);
    if (!p) dec->memoryFailed = true;
    return p;
}

void OnFree(png_structp, png_voidp p) { std::free(p); }

using kit::Be32;

void OnRead(png_structp png, png_bytep out, size_t n) {
    auto *dec = static_cast<Decoder *>(png_get_io_ptr(png));
    if (APIRET rc = dec->source().Read(out, n)) {
        dec->code = rc;
        png_error(png, "read failed");
    }
    if (n == 4 && png_get_io_state(png) == (PNG_IO_READING | PNG_IO_CHUNK_CRC))
        std::memcpy(dec->lastCrc, out, 4);
    // A chunk header (length, type): an ancillary chunk whose data and CRC the stream does not
    // hold is refused before libpng sizes anything by its length. Critical chunks are left to
    // libpng, which reads IDAT piecewise (an information query stops at its header).
    if (n == 8 && png_get_io_state(png) == (PNG_IO_READING | PNG_IO_CHUNK_HDR) && (out[4] & 0x20)) {
        uint64_t remaining = 0;
        if (APIRET rc = dec->source().Remaining(&remaining)) {
            dec->code = rc;
            png_error(png, "read failed");
        }
        if (uint64_t{Be32(out)} + 4 > remaining) {
            dec->code = IFH_ERR_TRUNCATED;
            png_error(png, "chunk beyond the end of the stream");
        }
    }
}

// Composites BGRA rows over white into BGR, in place (the row shrinks from 4 to 3 bytes a pel).
void CompositeOverWhite(png_structp, png_row_infop row, png_bytep data) {
    if (row->channels != 4 || row->bit_depth != 8) return;
    kit::FlattenOverWhite(data, data, row->width);
}

// Composites 16-bit BGRA rows (little-endian, as the bitmap holds them) over white into BGR, in
// place (8 bytes a pel become 6).
void CompositeOverWhite16(png_structp, png_row_infop row, png_bytep data) {
    if (row->channels != 4 || row->bit_depth != 16) return;
    const png_uint_32 n = row->width;
    for (png_uint_32 i = 0; i < n; ++i) {
        const uint8_t *p = data + 8 * size_t{i};
        const uint16_t a = kit::Le16(p + 6);
        uint16_t c[3];
        for (int k = 0; k < 3; ++k) c[k] = kit::OverWhite16(kit::Le16(p + 2 * k), a);
        uint8_t *q = data + 6 * size_t{i};
        for (int k = 0; k < 3; ++k) {
            q[2 * k] = static_cast<uint8_t>(c[k]);
            q[2 * k + 1] = static_cast<uint8_t>(c[k] >> 8);
        }
    }
}

// Metadata chunks reach the collector here, when their CRC is right; other unknown chunks go
// back to libpng (0), which passes over ancillary ones and refuses critical ones.
int OnUserChunk(png_structp png, png_unknown_chunkp chunk) {
    auto *dec = static_cast<Decoder *>(png_get_user_chunk_ptr(png));
    const std::string_view type(reinterpret_cast<const char *>(chunk->name), 4);
    if (!IsMetaChunk(type)) return 0;
    uLong crc = crc32(0, chunk->name, 4);
    if (chunk->size) crc = crc32(crc, chunk->data, static_cast<uInt>(chunk->size));
    if (dec->meta && crc == Be32(dec->lastCrc)) {
        try {
            dec->meta->Offer(type, std::span<const uint8_t>(chunk->data, chunk->size));
        } catch (...) {
            // Out of memory for a blob: it is left off, the picture still loads.
        }
    }
    return 1;
}

// Chunks that a load does not need; libpng skips them instead of keeping them in memory.
constexpr png_byte kSkippedChunks[] = {
    't', 'E', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0', 'i', 'T', 'X', 't', '\0',
    'i', 'C', 'C', 'P', '\0', 's', 'P', 'L', 'T', '\0', 'e', 'X', 'I', 'f', '\0',
};

// Widens 2-bit pels to 4-bit ones in place, from the right end so no pel is overwritten
// before it is read. The pad nibble of an odd width is cleared.
void Widen2To4(uint8_t *row, uint32_t width) {
    const uint32_t outBytes = (width + 1) / 2;
    for (uint32_t k = outBytes; k-- > 0;) {
        const uint8_t in = row[k / 2];
        const unsigned shift = (k % 2) ? 2 : 6;  // pels 2k, 2k+1 of the 2-bit row
        const uint8_t hi = (in >> shift) & 3;
        const uint8_t lo = (in >> (shift - 2)) & 3;
        const bool lastOdd = (k == outBytes - 1) && (width % 2);
        row[k] = static_cast<uint8_t>((hi << 4) | (lastOdd ? 0 : lo));
    }
}

// Clears what follows the pels in a row: the unused bits of the last byte and the padding.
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

std::vector<RGB2> GreyRamp(int depth) {
    const unsigned levels = 1u << std::min(depth, 8);
    std::vector<RGB2> ramp(levels);
    for (unsigned i = 0; i < levels; ++i) {
        const auto v = static_cast<BYTE>(i * 255u / (levels - 1));
        ramp[i] = RGB2{v, v, v, 0};
    }
    return ramp;
}

}  // namespace

APIRET CheckSize(uint32_t width, uint32_t height, uint32_t bits) {
    if (APIRET rc = kit::CheckDimensions(width, height, bits)) return rc;
    // libpng keeps two rows of up to 8 bytes a pel (16-bit RGBA) besides the bitmap.
    uint64_t rowBytes = 0;
    if (!kit::CheckedMul(width, 8, &rowBytes) || rowBytes > GPI_MAX_BITMAP_BYTES / 4)
        return IFH_ERR_TOO_LARGE;
    return NO_ERROR;
}

APIRET CheckAnnouncedSize(const uint8_t (&head)[33]) {
    if (Be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0) return NO_ERROR;
    if (crc32(crc32(0, nullptr, 0), head + 12, 17) != Be32(head + 29)) return NO_ERROR;
    Header h;
    h.width = Be32(head + 16);
    h.height = Be32(head + 20);
    h.depth = head[24];
    h.colorType = head[25];
    const bool known = h.colorType == PNG_COLOR_TYPE_GRAY || h.colorType == PNG_COLOR_TYPE_RGB ||
                       h.colorType == PNG_COLOR_TYPE_PALETTE || h.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ||
                       h.colorType == PNG_COLOR_TYPE_RGB_ALPHA;
    const bool depthOk = h.depth == 1 || h.depth == 2 || h.depth == 4 || h.depth == 8 || h.depth == 16;
    if (h.width == 0 || h.height == 0 || !known || !depthOk) return NO_ERROR;  // libpng's to judge
    // The smallest bitmap the image can give (a later tRNS chunk only makes it larger).
    const APIRET rc = CheckSize(h.width, h.height, LayoutFor(h, 0).bits);
    return rc == IFH_ERR_TOO_LARGE ? rc : NO_ERROR;
}

APIRET Recognise(const uint8_t *head, size_t n) {
    if (n >= 8 && std::memcmp(head, kSignature.data(), kSignature.size()) == 0) return NO_ERROR;
    if (n >= 16 && std::memcmp(head + 12, "IHDR", 4) == 0) return IFH_ERR_CORRUPT;
    return PXL_ERR_UNKNOWN_FORMAT;
}

Layout LayoutFor(const Header &h, uint32_t wantBits) {
    Layout out;
    const bool alpha = h.hasTrns || (h.colorType & PNG_COLOR_MASK_ALPHA);
    if (wantBits == 24 || wantBits == 32 || wantBits == 48 || wantBits == 64) {
        out.bits = wantBits;
        return out;
    }
    if (alpha) {
        out.bits = 32;
    } else if (h.colorType == PNG_COLOR_TYPE_PALETTE) {
        out.bits = h.depth == 2 ? 4 : static_cast<uint32_t>(h.depth);
        out.palette = h.plte;
    } else if (h.colorType == PNG_COLOR_TYPE_GRAY) {
        out.bits = h.depth == 2 ? 4 : h.depth == 16 ? 8 : static_cast<uint32_t>(h.depth);
        out.palette = GreyRamp(h.depth);
    } else {
        out.bits = 24;
    }
    return out;
}

Decoder::Decoder(HGSI stream, MetaCollector *collector) : meta(collector), source_(stream) {}

Decoder::~Decoder() {
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
}

APIRET Decoder::Create() {
    png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, this, OnError, OnWarning, this,
                                    OnMalloc, OnFree);
    if (!png_) return IFH_ERR_NO_MEMORY;
    info_ = png_create_info_struct(png_);
    if (!info_) return IFH_ERR_NO_MEMORY;
    png_set_read_fn(png_, this, OnRead);
    // The engine's cap is checked against the real size once the header is known; libpng's
    // own defaults (a million pels a side) would refuse images the engine can hold.
    png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(png_, kTable.limits.maxChunkBytes);
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks,
                                static_cast<int>(sizeof kSkippedChunks / 5));
    if (meta) png_set_read_user_chunk_fn(png_, this, OnUserChunk);
    return NO_ERROR;
}

size_t Decoder::AllocationLimit() const {
    // libpng's row buffers: up to 8 bytes a pel (16-bit RGBA) over the width rounded up to 8
    // pels, a filter byte and some alignment. The width is 0 until IHDR has been read.
    const uint64_t width = png_ && info_ ? png_get_image_width(png_, info_) : 0;
    const uint64_t rows = 8 * (width + 8) + 64;
    return static_cast<size_t>(std::max<uint64_t>(kTable.limits.maxChunkBytes + 1024, rows));
}

APIRET Decoder::Open(bool forLoad) {
    if (APIRET rc = source_.Begin()) return rc;
    uint8_t head[33];  // signature and IHDR
    size_t got = 0;
    if (APIRET rc = source_.ReadSome(head, sizeof head, &got)) return rc;
    if (APIRET rc = Recognise(head, got)) {
        if (rc == PXL_ERR_UNKNOWN_FORMAT) {
            if (APIRET back = source_.Restore()) return back;
        }
        return rc;
    }
    if (forLoad && got == sizeof head) {
        if (APIRET rc = CheckAnnouncedSize(head)) return rc;
    }
    // libpng continues after the signature; hand it the bytes read past it.
    if (APIRET rc = source_.Restore()) return rc;
    if (APIRET rc = source_.Skip(8)) return rc;
    if (APIRET rc = Create()) return rc;
    if (setjmp(png_jmpbuf(png_))) return code;
    png_set_sig_bytes(png_, 8);
    png_read_info(png_, info_);

    png_uint_32 w = 0, h = 0;
    int depth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png_, info_, &w, &h, &depth, &colorType, &interlace, nullptr, nullptr);
    header_.width = w;
    header_.height = h;
    header_.depth = depth;
    header_.colorType = colorType;
    header_.interlaced = interlace != PNG_INTERLACE_NONE;
    header_.hasTrns = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
    header_.plte.clear();
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp plte = nullptr;
        int n = 0;
        if (png_get_PLTE(png_, info_, &plte, &n) == 0 || n <= 0) {
            code = IFH_ERR_CORRUPT;  // a palette image needs its palette
            return code;
        }
        header_.plte.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            header_.plte[i] = RGB2{plte[i].blue, plte[i].green, plte[i].red, 0};
    }
    return NO_ERROR;
}

APIRET Decoder::CheckLimits(const Layout &layout) const {
    return CheckSize(header_.width, header_.height, layout.bits);
}

void Decoder::SetTransforms(const Layout &layout) {
    const int ct = header_.colorType;
    if (layout.bits <= 8) {
        // Indices (or grey levels) stay as stored, only 16-bit grey is reduced.
        if (header_.depth == 16) png_set_scale_16(png_);
        return;
    }
    const bool alpha = header_.hasTrns || (ct & PNG_COLOR_MASK_ALPHA);
    if (layout.bits >= 48) {
        // 16-bit samples: fewer bits expanded (palette to RGB, tRNS to alpha) and replicated.
        png_set_expand(png_);
        if (header_.depth < 16) png_set_expand_16(png_);
        if (!(ct & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png_);
        png_set_bgr(png_);
        png_set_swap(png_);  // the bitmap's samples are little-endian
        if (layout.bits == 64 && !alpha) png_set_filler(png_, 0xFFFF, PNG_FILLER_AFTER);
        if (layout.bits == 48 && alpha) {
            png_set_read_user_transform_fn(png_, CompositeOverWhite16);
            png_set_user_transform_info(png_, nullptr, 16, 3);
        }
        return;
    }
    png_set_expand(png_);  // palette to RGB, grey to 8 bits, tRNS to an alpha channel
    if (header_.depth == 16) png_set_scale_16(png_);
    if (!(ct & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png_);
    png_set_bgr(png_);
    if (layout.bits == 32 && !alpha) png_set_filler(png_, 0xFF, PNG_FILLER_AFTER);
    if (layout.bits == 24 && alpha) {
        png_set_read_user_transform_fn(png_, CompositeOverWhite);
        png_set_user_transform_info(png_, nullptr, 8, 3);
    }
}

APIRET Decoder::Decode(const Layout &layout, kit::BitmapBuilder &bitmap) {
    if (setjmp(png_jmpbuf(png_))) return code;
    SetTransforms(layout);
    const int passes = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);

    // What libpng will write into each row must fit the bitmap's row.
    const size_t rowBytes = png_get_rowbytes(png_, info_);
    const uint32_t width = header_.width, height = header_.height;
    const bool widen = layout.bits == 4 && header_.depth == 2;
    const uint64_t usedBits = static_cast<uint64_t>(width) * (widen ? 2 : layout.bits);
    if (rowBytes != (usedBits + 7) / 8 || rowBytes > bitmap.stride()) {
        code = IFH_ERR_INTERNAL;
        return code;
    }
    // Interlaced images: libpng writes each pass's pels into the rows in place.
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < height; ++y) png_read_row(png_, bitmap.RowFromTop(y), nullptr);
    // With the info structure, chunks after the image data reach the metadata collector.
    png_read_end(png_, info_);

    const uint64_t finalBits = static_cast<uint64_t>(width) * layout.bits;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t *row = bitmap.RowFromBottom(y);
        if (widen) Widen2To4(row, width);
        ClearRowTail(row, finalBits, bitmap.stride());
    }
    return source_.Settle();
}

}  // namespace pxl::png
