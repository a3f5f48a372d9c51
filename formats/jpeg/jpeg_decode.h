// JPEG reading over libjpeg-turbo: recognition, the header, and decoding straight into a
// bitmap's rows (JCS_EXT_BGR / JCS_EXT_BGRA / JCS_GRAYSCALE), bottom-up.
//
// Grey images load as 8-bit bitmaps with the grey ramp (i, i, i); colour images as 24-bit.
// Four-component images (CMYK, or YCCK converted to CMYK by libjpeg) are converted per row:
// with an Adobe marker the samples are stored inverted, as Adobe applications write them, and
// r = c * k / 255 (rounded); without it r = (255 - c) * (255 - k) / 255 (likewise g from m, b
// from y). 12-bit images are refused with IFH_ERR_UNSUPPORTED.
#pragma once

#include "jpeg_common.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pxl::jpeg {

struct Header {
    uint32_t width = 0, height = 0;
    int components = 0;
    J_COLOR_SPACE colorSpace = JCS_UNKNOWN;
    bool adobe = false;  // an Adobe APP14 marker: CMYK samples are stored inverted
};

struct Layout {
    uint32_t bits = 0;  // 8 (grey ramp), 24 or 32
};
Layout LayoutFor(const Header &h, uint32_t wantBits);

class Decoder;

// libjpeg's managers with a way back to their decoder (libjpeg's part first).
struct DecoderSource {
    jpeg_source_mgr pub;
    Decoder *owner;
};
struct DecoderProgress {
    jpeg_progress_mgr pub;
    Decoder *owner;
};

class Decoder {
public:
    explicit Decoder(HGSI stream);
    ~Decoder();
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // Recognises the image (declining with the stream restored) and reads the markers up to
    // the first scan. With wantComment, the first COM marker is kept (see comment()).
    APIRET Open(bool wantComment = false);
    const Header &header() const { return header_; }
    const std::string &comment() const { return comment_; }

    // Decodes every row into `bitmap`, created with `layout`'s format, and reads on to EOI;
    // the stream is then left just past the image.
    APIRET Decode(const Layout &layout, kit::BitmapBuilder &bitmap);

    // Puts the stream back where the image began.
    APIRET Restore() { return started_ ? reader_.Seek(start_) : NO_ERROR; }

    // For the libjpeg callbacks.
    void FillBuffer();
    void ReadComment();
    void CheckProgress();

private:
    uint8_t NextByte();
    void ConvertCmyk(const uint8_t *cmyk, uint8_t *out, uint32_t bytesPerPel) const;

    kit::StreamReader reader_;
    uint64_t start_ = 0;
    bool started_ = false;  // start_ is known
    uint64_t fetched_ = 0;  // bytes read from the stream since start_
    ErrorManager err_;
    jpeg_decompress_struct cinfo_{};
    bool created_ = false;
    DecoderSource source_{};
    DecoderProgress progress_{};
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> scratch_;   // rows of CMYK samples before conversion
    std::vector<char> commentBuf_;   // the first COM marker's bytes (at most 65533)
    size_t commentLength_ = 0;       // up to its first NUL
    bool wantComment_ = false, haveComment_ = false;
    std::string comment_;
    Header header_;
};

}  // namespace pxl::jpeg
