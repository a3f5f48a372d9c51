/*
 * Decodes a JPEG stream through libjpeg into a bitmap. Open must succeed first: it checks the
 * signature, connects libjpeg to the stream and reads the header; Decode then fills the bitmap and
 * leaves the stream just past the image. Data passes through one buffer that FillBuffer refills,
 * and libjpeg's plain callbacks reach the Decoder through owner pointers beside its structures.
 * Errors longjmp into err_.jump, which Open and Decode each set for themselves, as a jump into a
 * finished function is undefined.
 */
#include "jpeg_decode.h"

#include <jerror.h>

#include <algorithm>
#include <cstring>

namespace pxl::jpeg {

namespace {

// ---- libjpeg callbacks: none holds an object with a destructor when libjpeg longjmps ----

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

// Clears the padding after the pels of a row.
void ClearRowTail(uint8_t *row, size_t used, size_t stride) {
    if (used < stride) std::memset(row + used, 0, stride - used);
}

}  // namespace

// A wish other than 24 or 32 bits gives the image's own depth: 8 for one component, 24 for the
// rest, CMYK included.
Layout LayoutFor(const Header &h, uint32_t wantBits) {
    if (wantBits == 24 || wantBits == 32) return Layout{wantBits};
    return Layout{h.components == 1 ? 8u : 24u};
}

Decoder::Decoder(HGSI stream) : reader_(stream) {}

Decoder::~Decoder() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
}

// Refills the empty buffer or does not return: ERREXIT jumps out. The code is set first so that
// OnErrorExit keeps it, here the stream's own error.
void Decoder::FillBuffer() {
    size_t got = 0;
    if (APIRET rc = reader_.ReadSome(buffer_.data(), buffer_.size(), &got)) {
        err_.code = rc;
        ERREXIT(&cinfo_, JERR_FILE_READ);
    }
    if (got == 0) {
        // The data ends before the image does: an error, not libjpeg's grey fill-in.
        err_.code = IFH_ERR_TRUNCATED;
        ERREXIT(&cinfo_, JERR_INPUT_EOF);
    }
    // Counts the bytes taken from the stream; Decode works out the end of the image from it.
    fetched_ += got;
    source_.pub.next_input_byte = buffer_.data();
    source_.pub.bytes_in_buffer = got;
}

uint8_t Decoder::NextByte() {
    if (source_.pub.bytes_in_buffer == 0) FillBuffer();
    --source_.pub.bytes_in_buffer;
    return *source_.pub.next_input_byte++;
}

// COM marker: the first one is kept, later ones skipped.
void Decoder::ReadComment() {
    // The length is big-endian and includes its own two bytes: 0x00 0x07 means 5 bytes of text. A
    // value below 2 would wrap in the subtraction.
    unsigned length = static_cast<unsigned>(NextByte()) << 8;
    length |= NextByte();
    if (length < 2) ERREXIT(&cinfo_, JERR_BAD_LENGTH);
    length -= 2;
    const bool keep = wantComment_ && !haveComment_;
    // Unwanted bytes are read as well, since libjpeg looks for the next marker right behind the
    // segment.
    for (unsigned i = 0; i < length; ++i) {
        const uint8_t b = NextByte();
        if (keep && i < commentBuf_.size()) commentBuf_[i] = static_cast<char>(b);
    }
    if (keep) {
        haveComment_ = true;
        const size_t n = std::min<size_t>(length, commentBuf_.size());
        // The text ends at its first NUL, if it has one.
        const auto *end = std::find(commentBuf_.data(), commentBuf_.data() + n, '\0');
        commentLength_ = static_cast<size_t>(end - commentBuf_.data());
    }
}

void Decoder::CheckProgress() {
    // A small progressive file can hold very many scans, each costing a pass over the image, so
    // their number is capped.
    if (cinfo_.input_scan_number > static_cast<int>(kTable.limits.maxScans)) {
        err_.code = IFH_ERR_TOO_LARGE;
        ERREXIT(&cinfo_, JERR_NOT_COMPILED);
    }
}

namespace {

Decoder *SourceOwner(j_decompress_ptr cinfo) {
    // The cast holds only while `pub` is the first member of DecoderSource; the same goes for
    // DecoderProgress in OnProgress.
    return reinterpret_cast<DecoderSource *>(cinfo->src)->owner;
}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
    SourceOwner(cinfo)->FillBuffer();
    return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr *src = cinfo->src;
    auto n = static_cast<size_t>(count);
    // A skip may span several buffers: with 10 bytes left and 25 to skip, 10 are dropped, the
    // buffer is refilled and the pointer moves on by 15. If the data ends first, FillBuffer raises
    // the error.
    while (n > src->bytes_in_buffer) {
        n -= src->bytes_in_buffer;
        src->bytes_in_buffer = 0;
        SourceOwner(cinfo)->FillBuffer();
    }
    src->next_input_byte += n;
    src->bytes_in_buffer -= n;
}

boolean ReadCommentMarker(j_decompress_ptr cinfo) {
    SourceOwner(cinfo)->ReadComment();
    return TRUE;
}

void OnProgress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    reinterpret_cast<DecoderProgress *>(cinfo->progress)->owner->CheckProgress();
}

}  // namespace

APIRET Decoder::Open(bool wantComment) {
    kit::Peek peek;
    const APIRET rc = kit::PeekSignature(reader_.handle(), kTable, &peek);
    start_ = peek.start;
    started_ = peek.located;
    if (rc) return rc;

    buffer_.resize(kTable.limits.ioBufferBytes);
    wantComment_ = wantComment;
    // The longest comment: a 16-bit length of 65535 less its own 2 bytes. Allocated here so that
    // the callback need not allocate.
    if (wantComment) commentBuf_.resize(65533);
    cinfo_.err = InstallErrorManager(err_);
    // From here on a libjpeg error lands on this line, so this must stand before the first libjpeg
    // call.
    if (setjmp(err_.jump)) return err_.code;
    // Destroying is safe from here on, even when creating fails halfway (mem is then null or
    // holds what was allocated).
    created_ = true;
    jpeg_create_decompress(&cinfo_);
    // libjpeg's memory for one image stays within the engine's cap (coefficient buffers of
    // progressive images are the large part).
    cinfo_.mem->max_memory_to_use = static_cast<long>(kTable.limits.maxCodecMemory);

    // Set after jpeg_create_decompress, which clears the structure apart from the error manager.
    source_.owner = this;
    source_.pub.init_source = InitSource;
    source_.pub.fill_input_buffer = FillInputBuffer;
    source_.pub.skip_input_data = SkipInputData;
    source_.pub.resync_to_restart = jpeg_resync_to_restart;
    source_.pub.term_source = TermSource;
    // An empty buffer makes libjpeg's first read call FillInputBuffer.
    source_.pub.bytes_in_buffer = 0;
    source_.pub.next_input_byte = nullptr;
    cinfo_.src = &source_.pub;
    progress_.owner = this;
    progress_.pub.progress_monitor = OnProgress;
    cinfo_.progress = &progress_.pub;
    jpeg_set_marker_processor(&cinfo_, JPEG_COM, ReadCommentMarker);

    // TRUE makes a stream that holds only tables and no image an error.
    jpeg_read_header(&cinfo_, TRUE);
    header_.width = cinfo_.image_width;
    header_.height = cinfo_.image_height;
    header_.components = cinfo_.num_components;
    header_.colorSpace = cinfo_.jpeg_color_space;
    header_.adobe = cinfo_.saw_Adobe_marker != 0;
    if (haveComment_) comment_.assign(commentBuf_.data(), commentLength_);
    return NO_ERROR;
}

// Each colour is its ink value times black, with 255 as no ink. Adobe files store the values that
// way round already; others are turned over first. Adding 127 rounds: 128 and 128 give (16384 +
// 127) / 255 = 64.
void Decoder::ConvertCmyk(const uint8_t *cmyk, uint8_t *out, uint32_t bytesPerPel) const {
    const bool inverted = header_.adobe;
    for (uint32_t x = 0; x < header_.width; ++x, cmyk += 4, out += bytesPerPel) {
        unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        out[0] = static_cast<uint8_t>((y * k + 127) / 255);
        out[1] = static_cast<uint8_t>((m * k + 127) / 255);
        out[2] = static_cast<uint8_t>((c * k + 127) / 255);
        if (bytesPerPel == 4) out[3] = 0xFF;
    }
}

APIRET Decoder::Decode(const Layout &layout, kit::BitmapBuilder &bitmap) {
    const bool cmyk = header_.components == 4;
    // Sized before the setjmp, outside the libjpeg calls.
    if (cmyk) scratch_.resize(static_cast<size_t>(header_.width) * 4);
    if (setjmp(err_.jump)) return err_.code;
    if (cmyk)
        cinfo_.out_color_space = JCS_CMYK;  // libjpeg turns YCCK into CMYK
    else if (layout.bits == 8)
        cinfo_.out_color_space = JCS_GRAYSCALE;
    else
        cinfo_.out_color_space = layout.bits == 32 ? JCS_EXT_BGRA : JCS_EXT_BGR;
    jpeg_start_decompress(&cinfo_);
    const int wantComponents = cmyk ? 4 : static_cast<int>(layout.bits / 8);
    // libjpeg writes whole rows of its own size, so its output must match the bitmap's before any
    // row is handed to it.
    if (cinfo_.output_width != header_.width || cinfo_.output_height != header_.height ||
        cinfo_.output_components != wantComponents) {
        err_.code = IFH_ERR_INTERNAL;
        return err_.code;
    }
    const uint32_t bytesPerPel = layout.bits / 8;
    while (cinfo_.output_scanline < cinfo_.output_height) {
        const uint32_t y = cinfo_.output_scanline;
        if (cmyk) {
            JSAMPROW row = scratch_.data();
            if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1) ERREXIT(&cinfo_, JERR_INPUT_EOF);
            ConvertCmyk(scratch_.data(), bitmap.RowFromTop(y), bytesPerPel);
        } else {
            // Straight into the bitmap: as many rows as libjpeg likes to give at once.
            JSAMPROW rows[4];
            // The last batch is cut to the rows that remain, so no pointer lies past the bitmap:
            // with 2 rows left, at most 2 are asked for.
            const uint32_t n = std::min<uint32_t>(
                {static_cast<uint32_t>(std::max(cinfo_.rec_outbuf_height, 1)), 4u,
                 cinfo_.output_height - y});
            for (uint32_t i = 0; i < n; ++i) rows[i] = bitmap.RowFromTop(y + i);
            if (jpeg_read_scanlines(&cinfo_, rows, n) == 0) ERREXIT(&cinfo_, JERR_INPUT_EOF);
        }
    }
    // Reads on to the end-of-image marker, so the position worked out below lies behind it.
    jpeg_finish_decompress(&cinfo_);
    const size_t used = static_cast<size_t>(header_.width) * bytesPerPel;
    // At 24 bits, 5 pels use 15 bytes of a 16-byte row, and the last byte is cleared.
    for (uint32_t y = 0; y < header_.height; ++y) ClearRowTail(bitmap.RowFromBottom(y), used, bitmap.stride());
    // Past the image: what was fetched, less what libjpeg left unread.
    return reader_.Seek(start_ + fetched_ - source_.pub.bytes_in_buffer);
}

}  // namespace pxl::jpeg
