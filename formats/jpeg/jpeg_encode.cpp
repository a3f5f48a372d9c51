/*
 * Compresses a bitmap view to a JPEG on a stream, one row at a time. Encode refuses unsuitable
 * depths and sizes, Prepare chooses how rows are converted, and Run feeds libjpeg the rows
 * InputRow returns, while compressed bytes leave through the destination callbacks and buffer_.
 * Prepare must come before Run: it sizes buffer_ and settles grey_, from which Run takes the input
 * colour space. An error inside libjpeg or from the stream ends at the setjmp in Run, which
 * returns err_.code.
 */
#include "jpeg_encode.h"

#include <jerror.h>

#include <algorithm>
#include <vector>

namespace pxl::jpeg {

namespace {

class Encoder;

struct EncoderDestination {
    jpeg_destination_mgr pub;  // first, so libjpeg's pointer is ours
    Encoder *owner;
};

// How the bitmap's rows become libjpeg's input rows.
enum class RowSource { Direct, GreyLevels, PaletteColours, Composite };

class Encoder {
public:
    Encoder(HGSI stream, const kit::BitmapView &view, const SaveOptions &options, const Metadata &meta)
        : writer_(stream), view_(view), options_(options), meta_(meta) {}
    // Run sets created_ just before creating the compressor, so an encoder that never ran has
    // nothing to destroy.
    ~Encoder() {
        if (created_) jpeg_destroy_compress(&cinfo_);
    }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    void Prepare();
    APIRET Run();

    // For the destination callbacks.
    void Reset() {
        dest_.pub.next_output_byte = buffer_.data();
        dest_.pub.free_in_buffer = buffer_.size();
    }
    void Drain(size_t n) {
        // The stream's code is stored before ERREXIT, which does not return, so that it is at hand
        // when control lands in Run.
        if (APIRET rc = writer_.Write(buffer_.data(), n)) {
            err_.code = rc;
            ERREXIT(&cinfo_, JERR_FILE_WRITE);
        }
        Reset();
    }
    size_t BufferSize() const { return buffer_.size(); }

private:
    const uint8_t *InputRow(uint32_t y);

    kit::StreamWriter writer_;
    // Held by reference, like meta_, so both must outlive the encoder; Encode keeps it within one
    // call.
    const kit::BitmapView &view_;
    SaveOptions options_;
    const Metadata &meta_;
    ErrorManager err_;
    jpeg_compress_struct cinfo_{};
    bool created_ = false;
    EncoderDestination dest_{};
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> scratch_;  // one converted row
    RowSource rows_ = RowSource::Direct;
    // Rows hold one component a pel; stays false for 24 and 32 bits, where Prepare returns early.
    bool grey_ = false;
    uint8_t lut_[256][3] = {};      // index to (b, g, r), or to its grey level in [0]
};

Encoder *OwnerOf(j_compress_ptr cinfo) {
    return reinterpret_cast<EncoderDestination *>(cinfo->dest)->owner;
}

void InitDestination(j_compress_ptr cinfo) { OwnerOf(cinfo)->Reset(); }

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    // libjpeg hands over the whole buffer, whatever free_in_buffer says.
    Encoder *enc = OwnerOf(cinfo);
    enc->Drain(enc->BufferSize());
    return TRUE;
}

// jpeg_finish_compress calls this for the last, partly filled buffer: with 1000 bytes of which 300
// are free, 700 are written.
void TermDestination(j_compress_ptr cinfo) {
    Encoder *enc = OwnerOf(cinfo);
    enc->Drain(enc->BufferSize() - cinfo->dest->free_in_buffer);
}

void Encoder::Prepare() {
    buffer_.resize(kTable.limits.ioBufferBytes);
    if (view_.bits == 24) {
        rows_ = RowSource::Direct;
        return;
    }
    if (view_.bits == 32) {
        rows_ = RowSource::Composite;
        scratch_.resize(static_cast<size_t>(view_.width) * 3);
        return;
    }
    // Palette bitmaps: indices beyond the palette are black.
    grey_ = true;
    // lut_ starts as zeros, so entries the palette lacks stay black. One coloured entry, even an
    // unused one, clears grey_ for the whole image.
    for (size_t i = 0; i < view_.palette.size() && i < 256; ++i) {
        const RGB2 &c = view_.palette[i];
        lut_[i][0] = c.bBlue;
        lut_[i][1] = c.bGreen;
        lut_[i][2] = c.bRed;
        if (c.bBlue != c.bGreen || c.bGreen != c.bRed) grey_ = false;
    }
    // Rows can go out unconverted only if each index equals its level. A ramp of 255 entries fails
    // this, because index 255 must come out as 0, not 255.
    bool identity = grey_ && view_.bits == 8 && view_.palette.size() == 256;
    for (size_t i = 0; identity && i < 256; ++i) identity = lut_[i][0] == i;
    if (identity) {
        rows_ = RowSource::Direct;
        return;
    }
    rows_ = grey_ ? RowSource::GreyLevels : RowSource::PaletteColours;
    scratch_.resize(static_cast<size_t>(view_.width) * (grey_ ? 1 : 3));
}

// Gives row y, counted from the top, in the layout Run declared to libjpeg. Unless rows_ is Direct
// the pointer is to scratch_, which the next call overwrites, so a row must be consumed before
// asking for another.
const uint8_t *Encoder::InputRow(uint32_t y) {
    const uint8_t *row = view_.RowFromTop(y);
    uint8_t *out = scratch_.data();
    switch (rows_) {
    case RowSource::Direct:
        return row;
    case RowSource::Composite:
        kit::FlattenOverWhite(row, out, view_.width);
        return scratch_.data();
    case RowSource::GreyLevels:
    case RowSource::PaletteColours: {
        for (uint32_t x = 0; x < view_.width; ++x) {
            // With at most 8 bits a pel the index stays below 256, within lut_. A 1-bit bitmap
            // with palette white, black turns index 0 into level 255.
            const uint32_t index = kit::PelIndex(row, x, view_.bits);
            if (grey_) {
                *out++ = lut_[index][0];
            } else {
                *out++ = lut_[index][0];
                *out++ = lut_[index][1];
                *out++ = lut_[index][2];
            }
        }
        return scratch_.data();
    }
    }
    return row;
}

APIRET Encoder::Run() {
    cinfo_.err = InstallErrorManager(err_);
    // Later libjpeg errors jump back here past the frames in between, so nothing called below may
    // hold an object whose destructor matters.
    if (setjmp(err_.jump)) return err_.code;
    created_ = true;  // destroying is safe even when creating fails halfway
    jpeg_create_compress(&cinfo_);
    dest_.owner = this;
    dest_.pub.init_destination = InitDestination;
    dest_.pub.empty_output_buffer = EmptyOutputBuffer;
    dest_.pub.term_destination = TermDestination;
    cinfo_.dest = &dest_.pub;

    cinfo_.image_width = view_.width;
    cinfo_.image_height = view_.height;
    if (grey_) {
        cinfo_.input_components = 1;
        cinfo_.in_color_space = JCS_GRAYSCALE;
    } else {
        cinfo_.input_components = 3;
        cinfo_.in_color_space = JCS_EXT_BGR;  // the bitmap's rows, or scratch rows alike
    }
    // The defaults depend on in_color_space, so it is set first; they would also overwrite the
    // quality and progression chosen below.
    jpeg_set_defaults(&cinfo_);
    // TRUE caps quantiser steps at 255, keeping low qualities within baseline's 8-bit tables.
    jpeg_set_quality(&cinfo_, options_.quality, TRUE);
    if (options_.progressive) jpeg_simple_progression(&cinfo_);
    jpeg_start_compress(&cinfo_, TRUE);
    WriteMetadata(&cinfo_, meta_);
    while (cinfo_.next_scanline < cinfo_.image_height) {
        // libjpeg only reads the rows it is given.
        JSAMPROW row = const_cast<JSAMPROW>(InputRow(cinfo_.next_scanline));
        jpeg_write_scanlines(&cinfo_, &row, 1);
    }
    // Flushes the remaining data through TermDestination; until then the file has no end marker.
    jpeg_finish_compress(&cinfo_);
    return NO_ERROR;
}

}  // namespace

// A refused quality leaves *out untouched.
APIRET ParseSaveOptions(USHORT saveParam1, ULONG saveParam2, SaveOptions *out) {
    if (saveParam1 > 100) return IFH_ERR_BAD_PARAM;
    out->strip = (saveParam2 & IFH_SAVE_STRIP) != 0;
    out->quality = saveParam1 == 0 ? kDefaultQuality : saveParam1;
    out->progressive = (saveParam2 & IFH_SAVE_INTERLACED) != 0;
    return NO_ERROR;
}

// Both checks come before the stream is touched. The strip option is not consulted here: the
// caller applies it when gathering `meta`.
APIRET Encode(HGSI stream, const kit::BitmapView &view, const SaveOptions &options, const Metadata &meta) {
    if (view.bits != 1 && view.bits != 4 && view.bits != 8 && view.bits != 24 && view.bits != 32)
        return IFH_ERR_UNSUPPORTED;
    if (view.width > JPEG_MAX_DIMENSION || view.height > JPEG_MAX_DIMENSION) return IFH_ERR_TOO_LARGE;
    Encoder enc(stream, view, options, meta);
    enc.Prepare();
    return enc.Run();
}

}  // namespace pxl::jpeg
