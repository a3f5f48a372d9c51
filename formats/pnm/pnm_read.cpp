// Reading PBM, PGM, PPM, PAM and PFM: the buffered source, the headers, the rasters.
#include "pnm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace pnm {

// ---- Source ------------------------------------------------------------------------------

APIRET Source::Open() {
    // This position is both what Restore returns to and the origin of the buffer's positions. The
    // buffer starts empty, so the first Peek or Read fills it.
    if (APIRET rc = reader_.Tell(&start_)) return rc;
    bufferPos_ = start_;
    next_ = end_ = 0;
    buffer_.resize(kTable.limits.ioBufferBytes);
    return NO_ERROR;
}

// Replaces the buffer with the next piece of the stream. Call it once the buffer is used up, since
// unread bytes would be lost. Adding the old end_ moves bufferPos_ to where the reader stands;
// end_ left at 0 means the stream has ended.
APIRET Source::Fill() {
    bufferPos_ += end_;
    next_ = end_ = 0;
    size_t got = 0;
    if (APIRET rc = reader_.ReadSome(buffer_.data(), buffer_.size(), &got)) return rc;
    end_ = got;
    return NO_ERROR;
}

// Leaves the byte unconsumed, so a parser can stop at a delimiter and let the next step read it.
// The end of the stream is -1 with NO_ERROR, so callers must test *c as well as the return code.
APIRET Source::Peek(int *c) {
    if (next_ == end_) {
        if (APIRET rc = Fill()) return rc;
    }
    *c = next_ < end_ ? buffer_[next_] : -1;
    return NO_ERROR;
}

APIRET Source::Get(int *c) {
    if (APIRET rc = Peek(c)) return rc;
    // At the end of the stream next_ stays put, so Tell does not count a byte that was not there.
    if (*c >= 0) ++next_;
    return NO_ERROR;
}

// Copies piece by piece and refills between pieces, so n may be larger than the buffer. When the
// stream ends first, the bytes before its end have already been consumed and written to dst.
APIRET Source::Read(uint8_t *dst, size_t n) {
    while (n > 0) {
        if (next_ == end_) {
            if (APIRET rc = Fill()) return rc;
            if (end_ == 0) return IFH_ERR_TRUNCATED;
        }
        const size_t take = std::min(n, end_ - next_);
        std::memcpy(dst, buffer_.data() + next_, take);
        next_ += take;
        dst += take;
        n -= take;
    }
    return NO_ERROR;
}

APIRET Source::SeekTo(uint64_t pos) {
    // Within the buffered range moving next_ is enough. The end counts as inside, because next_ ==
    // end_ makes the next read call Fill. With bufferPos_ 1000 and end_ 200, positions 1000 to
    // 1200 need no seek.
    if (pos >= bufferPos_ && pos <= bufferPos_ + end_) {
        next_ = static_cast<size_t>(pos - bufferPos_);
        return NO_ERROR;
    }
    if (APIRET rc = reader_.Seek(pos)) return rc;
    bufferPos_ = pos;
    next_ = end_ = 0;
    return NO_ERROR;
}

// ---- Headers -----------------------------------------------------------------------------

namespace {

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Keeps the text of one comment line (without "#" and the line end), within the limit.
void KeepComment(Image *image, const std::string &line) {
    // Past this test at least one byte is free, so the line feed fits and the subtraction below
    // cannot wrap; at worst no room is left for the text.
    if (image->comment.size() >= kMaxCommentBytes) return;
    if (!image->comment.empty()) image->comment += '\n';
    std::string_view text = line;
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    image->comment.append(text.substr(0, kMaxCommentBytes - image->comment.size()));
}

// Reads to the end of the line; the "#" has been read.
APIRET ReadComment(Source &src, Image *image, uint64_t headerEnd) {
    std::string line;
    for (;;) {
        int c;
        if (APIRET rc = src.Get(&c)) return rc;
        if (c < 0) return IFH_ERR_TRUNCATED;
        // A CR ends the comment too; the LF of a CR LF pair is then skipped by SkipSpace as white
        // space.
        if (c == '\n' || c == '\r') break;
        if (src.Tell() > headerEnd) return IFH_ERR_CORRUPT;
        // Bytes beyond the limit are still consumed, just not kept, so that parsing resumes at the
        // end of the line.
        if (line.size() < kMaxCommentBytes) line += static_cast<char>(c);
    }
    KeepComment(image, line);
    return NO_ERROR;
}

// Skips white space and comments before a header field.
APIRET SkipSpace(Source &src, Image *image, uint64_t headerEnd) {
    for (;;) {
        int c;
        if (APIRET rc = src.Peek(&c)) return rc;
        if (c < 0) return IFH_ERR_TRUNCATED;
        // Without this bound, a file of nothing but white space after its magic number would be
        // read to its end.
        if (src.Tell() > headerEnd) return IFH_ERR_CORRUPT;
        if (c == '#') {
            src.Get(&c);
            if (APIRET rc = ReadComment(src, image, headerEnd)) return rc;
        } else if (IsSpace(c)) {
            src.Get(&c);
        } else {
            return NO_ERROR;
        }
    }
}

// A decimal number of at most `max`.
APIRET ReadNumber(Source &src, uint32_t max, uint32_t *value) {
    uint64_t v = 0;
    int digits = 0;
    for (;;) {
        int c;
        if (APIRET rc = src.Peek(&c)) return rc;
        // The end of the stream (-1) stops the loop as well. With no digit read that is corrupt;
        // otherwise the number stands and the next step meets the end.
        if (c < '0' || c > '9') break;
        src.Get(&c);
        v = v * 10 + static_cast<uint32_t>(c - '0');
        // Tested after each digit, so v is at most `max` before the next multiplication and cannot
        // overflow 64 bits.
        if (v > max) return IFH_ERR_CORRUPT;
        // Leading zeros do not raise v, so the digits are counted as well.
        if (++digits > 10) return IFH_ERR_CORRUPT;
    }
    if (digits == 0) return IFH_ERR_CORRUPT;
    *value = static_cast<uint32_t>(v);
    return NO_ERROR;
}

// The one white-space byte that ends a header before a binary raster.
APIRET EndHeader(Source &src) {
    // Takes exactly one byte. The next one may be a sample that happens to have the value of a
    // white-space character, such as 0x0A, and skipping it would shift the whole raster.
    int c;
    if (APIRET rc = src.Get(&c)) return rc;
    if (c < 0) return IFH_ERR_TRUNCATED;
    return IsSpace(c) ? NO_ERROR : IFH_ERR_CORRUPT;
}

constexpr uint32_t kMaxSide = 0x7FFFFFFF;

// Reads the fields of P1 to P6. `kind` must be set beforehand, since it decides whether a maxval
// is expected.
APIRET ReadNetpbmHeader(Source &src, Image *img, uint64_t headerEnd) {
    if (APIRET rc = SkipSpace(src, img, headerEnd)) return rc;
    if (APIRET rc = ReadNumber(src, kMaxSide, &img->width)) return rc;
    if (APIRET rc = SkipSpace(src, img, headerEnd)) return rc;
    if (APIRET rc = ReadNumber(src, kMaxSide, &img->height)) return rc;
    if (img->kind == Kind::Pbm) {
        img->maxval = 1;
    } else {
        if (APIRET rc = SkipSpace(src, img, headerEnd)) return rc;
        if (APIRET rc = ReadNumber(src, 65535, &img->maxval)) return rc;
    }
    return EndHeader(src);
}

// One line of a PAM header, without its line end.
APIRET ReadLine(Source &src, std::string *line, uint64_t headerEnd) {
    line->clear();
    for (;;) {
        int c;
        if (APIRET rc = src.Get(&c)) return rc;
        if (c < 0) return IFH_ERR_TRUNCATED;
        if (c == '\n') return NO_ERROR;
        if (src.Tell() > headerEnd) return IFH_ERR_CORRUPT;
        *line += static_cast<char>(c);
    }
}

// Accepts one number with white space around it: " 12 " gives 12, "12 3" is refused. The limit of
// 10 characters keeps v far from overflowing, so one test against `max` after the loop is enough.
bool ParseField(std::string_view text, uint32_t max, uint32_t *value) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > max) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Takes the fields in any order until ENDHDR. The four flags record which were read, as all four
// are required; a repeated field overwrites the earlier value, and an unknown key makes the header
// corrupt.
APIRET ReadPamHeader(Source &src, Image *img, uint64_t headerEnd) {
    // "P7" is followed by a line end; then one field a line up to ENDHDR.
    if (APIRET rc = EndHeader(src)) return rc;
    std::string line, tupltype;
    bool width = false, height = false, depth = false, maxval = false;
    for (;;) {
        if (APIRET rc = ReadLine(src, &line, headerEnd)) return rc;
        std::string_view l = line;
        while (!l.empty() && IsSpace(l.front())) l.remove_prefix(1);
        if (l.empty()) continue;
        if (l.front() == '#') {
            KeepComment(img, std::string(l.substr(1)));
            continue;
        }
        // On a line without a blank, find_first_of returns npos and min turns that into the line's
        // length: the key is the whole line and the value is empty.
        const size_t cut = std::min(l.find_first_of(" \t"), l.size());
        const std::string_view key = l.substr(0, cut), value = l.substr(cut);
        if (key == "ENDHDR") break;
        bool ok = true;
        // The chained assignment marks the field as read and passes the same result to ok.
        if (key == "WIDTH") ok = width = ParseField(value, kMaxSide, &img->width);
        else if (key == "HEIGHT") ok = height = ParseField(value, kMaxSide, &img->height);
        else if (key == "DEPTH") ok = depth = ParseField(value, 65535, &img->depth);
        else if (key == "MAXVAL") ok = maxval = ParseField(value, 65535, &img->maxval);
        else if (key == "TUPLTYPE") {
            std::string_view v = value;
            while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
            // Several TUPLTYPE lines add up to one string with spaces between them, bounded at 256
            // characters.
            if (!tupltype.empty()) tupltype += ' ';
            if (tupltype.size() + v.size() > 256) return IFH_ERR_CORRUPT;
            tupltype.append(v);
        } else {
            return IFH_ERR_CORRUPT;
        }
        if (!ok) return IFH_ERR_CORRUPT;
    }
    if (!width || !height || !depth || !maxval) return IFH_ERR_CORRUPT;
    while (!tupltype.empty() && IsSpace(tupltype.back())) tupltype.pop_back();
    if (img->depth < 1 || img->depth > 4) return IFH_ERR_UNSUPPORTED;
    // Alpha follows from the depth alone, whatever the tuple type says: 2 is grey with alpha, 4 is
    // RGB with alpha.
    img->alpha = img->depth == 2 || img->depth == 4;
    // A prefix test, so BLACKANDWHITE_ALPHA matches too. With depth 2 such an image still loads at
    // 32 bits, because NaturalBits asks for alpha first.
    img->blackWhite = tupltype.rfind("BLACKANDWHITE", 0) == 0;
    if (img->blackWhite && img->maxval != 1) return IFH_ERR_CORRUPT;
    return NO_ERROR;
}

// Expects depth to be set already from the magic number, as the header has no field for it.
APIRET ReadPfmHeader(Source &src, Image *img, uint64_t headerEnd) {
    if (APIRET rc = SkipSpace(src, img, headerEnd)) return rc;
    if (APIRET rc = ReadNumber(src, kMaxSide, &img->width)) return rc;
    if (APIRET rc = SkipSpace(src, img, headerEnd)) return rc;
    if (APIRET rc = ReadNumber(src, kMaxSide, &img->height)) return rc;
    if (APIRET rc = SkipSpace(src, img, headerEnd)) return rc;
    // The scale: a decimal number whose sign gives the byte order (negative: little-endian).
    std::string text;
    // Peek leaves the closing white space for EndHeader. The characters let through cannot spell
    // "inf", "nan" or a hexadecimal number, which strtod would otherwise accept.
    for (;;) {
        int c;
        if (APIRET rc = src.Peek(&c)) return rc;
        if (c < 0) return IFH_ERR_TRUNCATED;
        if (IsSpace(c)) break;
        if (!(c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9')))
            return IFH_ERR_CORRUPT;
        if (text.size() >= 32) return IFH_ERR_CORRUPT;
        text += static_cast<char>(c);
        src.Get(&c);
    }
    char *end = nullptr;
    const double scale = std::strtod(text.c_str(), &end);
    // *end catches text that strtod reads only in part, such as "1-2". Zero is refused because the
    // comparison below could not tell its sign.
    if (text.empty() || *end != '\0' || !std::isfinite(scale) || scale == 0) return IFH_ERR_CORRUPT;
    // The sign is all that is kept; the size of the scale does not change the samples.
    img->littleEndian = scale < 0;
    img->maxval = 0;
    return EndHeader(src);
}

}  // namespace

// The order matters: alpha comes first, since 1-bit and 8-bit rows have no place for it.
uint32_t Image::NaturalBits() const {
    if (alpha) return 32;
    if (blackWhite) return 1;
    return depth == 1 ? 8 : 24;
}

// PBM packs eight pels a byte and pads each row to a whole byte, so width 9 takes 2 bytes. Other
// kinds take width * depth samples of 1, 2 or 4 bytes: a PPM of 3 by 2 pels with maxval 65535 has
// rows of 3 * 3 * 2 = 18 bytes, 36 in total.
bool Image::RasterBytes(uint64_t *bytes) const {
    uint64_t row = 0;
    if (kind == Kind::Pbm) {
        row = (static_cast<uint64_t>(width) + 7) / 8;
    } else {
        const uint64_t sampleBytes = kind == Kind::Pfm ? 4 : (maxval > 255 ? 2 : 1);
        if (!kit::CheckedMul(width, depth, &row) || !kit::CheckedMul(row, sampleBytes, &row)) return false;
    }
    return kit::CheckedMul(row, height, bytes);
}

// Separates "not ours" from "damaged": data too short for a magic number, or without a known one
// followed by white space, gives PXL_ERR_UNKNOWN_FORMAT, while later failures give the header's
// own errors. Parsing fills a local Image, so *image is unchanged on failure.
APIRET ReadHeader(Source &src, Image *image) {
    const uint64_t begin = src.Tell();
    uint8_t magic[2];
    APIRET rc = src.Read(magic, 2);
    if (rc == IFH_ERR_TRUNCATED) return PXL_ERR_UNKNOWN_FORMAT;
    if (rc) return rc;
    int next;
    if (APIRET prc = src.Peek(&next)) return prc;
    // A magic number is "P" and a letter or digit, then white space: anything else is not ours.
    if (magic[0] != 'P' || !IsSpace(next)) return PXL_ERR_UNKNOWN_FORMAT;
    Image img;
    switch (magic[1]) {
    case '1': img.kind = Kind::Pbm; img.plain = true; break;
    case '2': img.kind = Kind::Pgm; img.plain = true; break;
    case '3': img.kind = Kind::Ppm; img.plain = true; break;
    case '4': img.kind = Kind::Pbm; break;
    case '5': img.kind = Kind::Pgm; break;
    case '6': img.kind = Kind::Ppm; break;
    case '7': img.kind = Kind::Pam; break;
    // The case of the letter stands in for a depth field: "F" has three samples a pel, "f" one.
    case 'F': img.kind = Kind::Pfm; img.depth = 3; break;
    case 'f': img.kind = Kind::Pfm; img.depth = 1; break;
    default: return PXL_ERR_UNKNOWN_FORMAT;
    }
    if (img.kind == Kind::Pbm) {
        img.depth = 1;
        img.blackWhite = true;
    } else if (img.kind == Kind::Pgm) {
        img.depth = 1;
    } else if (img.kind == Kind::Ppm) {
        img.depth = 3;
    }
    const uint64_t headerEnd = begin + kMaxHeaderBytes;
    switch (img.kind) {
    case Kind::Pam: rc = ReadPamHeader(src, &img, headerEnd); break;
    case Kind::Pfm: rc = ReadPfmHeader(src, &img, headerEnd); break;
    default: rc = ReadNetpbmHeader(src, &img, headerEnd); break;
    }
    if (rc) return rc;
    if (img.width == 0 || img.height == 0 || (img.kind != Kind::Pfm && img.maxval == 0))
        return IFH_ERR_CORRUPT;
    if (APIRET drc = kit::CheckDimensions(img.width, img.height, img.NaturalBits())) return drc;
    // SkipRaster counts from here, so this has to come after the byte that ends the header.
    img.rasterStart = src.Tell();
    *image = std::move(img);
    return NO_ERROR;
}

// A binary raster has a known size and is skipped by seeking from rasterStart, wherever in the
// raster the source stands. A plain one has to be parsed to find its end, so the source must stand
// at its first sample.
APIRET SkipRaster(Source &src, const Image &image) {
    if (!image.plain) {
        uint64_t bytes = 0;
        if (!image.RasterBytes(&bytes)) return IFH_ERR_TOO_LARGE;
        return src.SeekTo(image.rasterStart + bytes);
    }
    RowReader rows(src, image);
    std::vector<uint16_t> row(static_cast<size_t>(image.width) * 4);
    for (uint32_t y = 0; y < image.height; ++y)
        if (APIRET rc = rows.Next(row.data())) return rc;
    return NO_ERROR;
}

namespace {

// Moves past white space between two images; false at the end of the stream.
APIRET NextImage(Source &src, bool *more) {
    // The first byte that is not white space stays unread, because ReadHeader must find the magic
    // number at the source's position.
    for (;;) {
        int c;
        if (APIRET rc = src.Peek(&c)) return rc;
        if (c < 0) {
            *more = false;
            return NO_ERROR;
        }
        if (!IsSpace(c)) break;
        src.Get(&c);
    }
    *more = true;
    return NO_ERROR;
}

}  // namespace

// *image serves twice in each turn: it describes the raster to skip, then receives the next
// header. Errors of the first header are returned as they are, so the caller can still recognise
// PXL_ERR_UNKNOWN_FORMAT.
APIRET Locate(Source &src, uint32_t index, Image *image) {
    if (APIRET rc = ReadHeader(src, image)) return rc;
    for (uint32_t i = 0; i < index; ++i) {
        // The same cap as in CountImages: the highest index accepted is maxFrames - 1.
        if (i + 1 >= kTable.limits.maxFrames) return IFH_ERR_BAD_PARAM;
        // A later image that is missing or cannot be read lies beyond the stream's count.
        if (SkipRaster(src, *image)) return IFH_ERR_BAD_PARAM;
        bool more = false;
        if (APIRET rc = NextImage(src, &more)) return rc;
        if (!more || ReadHeader(src, image)) return IFH_ERR_BAD_PARAM;
    }
    return NO_ERROR;
}

// An error in the first header is returned. A later raster or header that fails just ends the
// count, so foreign data after the last image does not spoil the result.
APIRET CountImages(Source &src, uint32_t *count) {
    Image image;
    if (APIRET rc = ReadHeader(src, &image)) return rc;
    uint32_t n = 1;
    while (n < kTable.limits.maxFrames) {
        bool more = false;
        if (SkipRaster(src, image)) break;
        if (APIRET rc = NextImage(src, &more)) return rc;
        if (!more || ReadHeader(src, &image)) break;
        ++n;
    }
    *count = n;
    return NO_ERROR;
}

// ---- Rasters -----------------------------------------------------------------------------

APIRET RowReader::Sample(uint32_t *value) {
    // Plain samples: decimal numbers apart by white space; P1's are single digits, white space
    // between them optional.
    int c;
    do {
        if (APIRET rc = src_.Get(&c)) return rc;
        if (c < 0) return IFH_ERR_TRUNCATED;
    } while (IsSpace(c));
    if (c < '0' || c > '9') return IFH_ERR_CORRUPT;
    uint32_t v = static_cast<uint32_t>(c - '0');
    if (image_.kind != Kind::Pbm) {
        // The digits are consumed one by one and the delimiter is left unread. Six digits are the
        // most, leading zeros included, so v stays below 1000000. PBM skips this loop: "101" is
        // three samples there, but the number 101 in a PGM.
        for (int digits = 1;; ++digits) {
            int d;
            if (APIRET rc = src_.Peek(&d)) return rc;
            if (d < '0' || d > '9') break;
            if (digits >= 6) return IFH_ERR_CORRUPT;
            src_.Get(&d);
            v = v * 10 + static_cast<uint32_t>(d - '0');
        }
    }
    // Also refuses a PBM digit above 1, as maxval is 1 there.
    if (v > image_.maxval) return IFH_ERR_CORRUPT;
    *value = v;
    return NO_ERROR;
}

namespace {

// Maps 0..maxval onto 0..65535; adding maxval / 2 rounds to the nearest value. With maxval 31, v =
// 16 gives (1048560 + 15) / 31 = 33825, where plain division would give 33824. maxval must not be
// 0, which ReadHeader ensures for the kinds that come here.
uint16_t Scale16(uint32_t v, uint32_t maxval) {
    if (maxval == 65535) return static_cast<uint16_t>(v);
    if (maxval == 255) return kit::To16(static_cast<uint8_t>(v));
    return static_cast<uint16_t>((static_cast<uint64_t>(v) * 65535 + maxval / 2) / maxval);
}

// Clamps to 0..1 before scaling: negative values and NaN give 0, values of 1 and above, infinity
// included, give 65535. 0.5 becomes 32767.5 and is rounded to 32768.
uint16_t Float16(const uint8_t *p, bool littleEndian) {
    uint32_t bits = littleEndian ? kit::Le32(p)
                                 : (static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                    static_cast<uint32_t>(p[2]) << 8 | p[3]);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!(f > 0)) return 0;  // also NaN
    if (f >= 1) return 65535;
    return static_cast<uint16_t>(std::lround(f * 65535.0f));
}

}  // namespace

// Works in two steps: the branch for the raster's kind fills s with samples scaled to 16 bits,
// then the last loop spreads them to four a pel. `rgba` must have room for width * 4 values. No
// row number is kept; the source's position decides which row comes next.
APIRET RowReader::Next(uint16_t *rgba) {
    const Image &im = image_;
    const size_t w = im.width;
    // The samples of one row, scaled to 16 bits, `depth` a pel.
    std::vector<uint16_t> s(w * im.depth);
    if (im.kind == Kind::Pbm && !im.plain) {
        raw_.resize((w + 7) / 8);
        if (APIRET rc = src_.Read(raw_.data(), raw_.size())) return rc;
        // The leftmost pel is the top bit, and a set bit is black: 0xA0 gives black, white, black
        // and five white pels. In a PAM the last branch applies instead, where 1 scales to 65535,
        // white.
        for (size_t x = 0; x < w; ++x) s[x] = (raw_[x / 8] >> (7 - x % 8)) & 1 ? 0 : 65535;
    } else if (im.plain) {
        for (size_t i = 0; i < s.size(); ++i) {
            uint32_t v = 0;
            if (APIRET rc = Sample(&v)) return rc;
            s[i] = im.kind == Kind::Pbm ? (v ? 0 : 65535) : Scale16(v, im.maxval);
        }
    } else if (im.kind == Kind::Pfm) {
        raw_.resize(s.size() * 4);
        if (APIRET rc = src_.Read(raw_.data(), raw_.size())) return rc;
        for (size_t i = 0; i < s.size(); ++i) s[i] = Float16(&raw_[i * 4], im.littleEndian);
    } else {
        const size_t bytes = im.maxval > 255 ? 2 : 1;
        raw_.resize(s.size() * bytes);
        if (APIRET rc = src_.Read(raw_.data(), raw_.size())) return rc;
        for (size_t i = 0; i < s.size(); ++i) {
            // Two-byte samples have the high byte first: 0x01 0x2C is 300.
            const uint32_t v = bytes == 2 ? (raw_[2 * i] << 8 | raw_[2 * i + 1]) : raw_[i];
            if (v > im.maxval) return IFH_ERR_CORRUPT;
            s[i] = Scale16(v, im.maxval);
        }
    }
    // Depth 4 leaves three colours with alpha in p[3]; depth 2 leaves one, copied to red, green
    // and blue, with alpha in p[1].
    const uint32_t colours = im.alpha ? im.depth - 1 : im.depth;
    for (size_t x = 0; x < w; ++x) {
        const uint16_t *p = &s[x * im.depth];
        uint16_t *o = rgba + x * 4;
        o[0] = p[0];
        o[1] = colours == 3 ? p[1] : p[0];
        o[2] = colours == 3 ? p[2] : p[0];
        o[3] = im.alpha ? p[colours] : 65535;
    }
    return NO_ERROR;
}

// ---- Bitmap rows -------------------------------------------------------------------------

namespace {

// A sample composited over white by its alpha.
uint32_t OverWhite(uint32_t c, uint32_t a) {
    // Adding 32767 rounds the division. The sum peaks at 65535 * 65535 + 32767 = 4294868992, which
    // still fits 32 bits. Black (c = 0) gives 65535 at alpha 0, 32767 at alpha 32768 and 0 at
    // alpha 65535.
    return (c * a + 65535u * (65535u - a) + 32767u) / 65535u;
}

// Low byte first, the order in which GetRow reads 48-bit and 64-bit rows back.
void Put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void PutRow(const uint16_t *rgba, uint32_t width, uint32_t bits, uint8_t *row, size_t stride) {
    // The 1-bit case only sets bits, so the row has to start cleared; this also zeroes the padding
    // up to the stride.
    std::memset(row, 0, stride);
    for (uint32_t x = 0; x < width; ++x) {
        const uint16_t *p = rgba + static_cast<size_t>(x) * 4;
        switch (bits) {
        case 1:
            // The upper half of the range becomes index 1, white. Pel 10 lands in byte 1 under
            // mask 0x80 >> 2 = 0x20.
            if (p[0] >= 32768) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            break;
        case 8: row[x] = kit::To8(p[0]); break;
        case 24:
            // Bitmap rows hold blue, green, red, so p[2 - i] reverses the order. With no place for
            // alpha here, it is blended into the colour first.
            for (int i = 0; i < 3; ++i) row[x * 3 + i] = kit::To8(static_cast<uint16_t>(OverWhite(p[2 - i], p[3])));
            break;
        case 32:
            // The colour is stored unblended, since alpha is kept beside it in the fourth byte;
            // the 64-bit case does the same.
            for (int i = 0; i < 3; ++i) row[x * 4 + i] = kit::To8(p[2 - i]);
            row[x * 4 + 3] = kit::To8(p[3]);
            break;
        case 48:
            for (int i = 0; i < 3; ++i) Put16(row + x * 6 + i * 2, OverWhite(p[2 - i], p[3]));
            break;
        case 64:
            for (int i = 0; i < 3; ++i) Put16(row + x * 8 + i * 2, p[2 - i]);
            Put16(row + x * 8 + 6, p[3]);
            break;
        }
    }
}

// The counterpart of PutRow: undoes the blue, green, red order and widens the samples to 16 bits.
// Formats without alpha give 65535, fully opaque.
void GetRow(const kit::BitmapView &view, uint32_t yFromTop, uint16_t *rgba) {
    const uint8_t *row = view.RowFromTop(yFromTop);
    for (uint32_t x = 0; x < view.width; ++x) {
        uint16_t *o = rgba + static_cast<size_t>(x) * 4;
        if (view.bits <= 8) {
            // Packed pels run from the high bits down: with 4 bits, pel 0 is the upper half of
            // byte 0 and pel 1 the lower half.
            uint32_t index = 0;
            if (view.bits == 8) index = row[x];
            else if (view.bits == 4) index = (row[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F;
            else index = (row[x / 8] >> (7 - x % 8)) & 1;
            // An index beyond the palette gives RGB2{}, so a short palette is not read past its
            // end.
            const RGB2 c = index < view.palette.size() ? view.palette[index] : RGB2{};
            o[0] = kit::To16(c.bRed);
            o[1] = kit::To16(c.bGreen);
            o[2] = kit::To16(c.bBlue);
            o[3] = 65535;
        } else if (view.bits == 24 || view.bits == 32) {
            const uint8_t *p = row + static_cast<size_t>(x) * (view.bits / 8);
            o[0] = kit::To16(p[2]);
            o[1] = kit::To16(p[1]);
            o[2] = kit::To16(p[0]);
            o[3] = view.bits == 32 ? kit::To16(p[3]) : 65535;
        } else {
            const uint8_t *p = row + static_cast<size_t>(x) * (view.bits / 8);
            o[0] = kit::Le16(p + 4);
            o[1] = kit::Le16(p + 2);
            o[2] = kit::Le16(p);
            o[3] = view.bits == 64 ? kit::Le16(p + 6) : 65535;
        }
    }
}

}  // namespace pnm
