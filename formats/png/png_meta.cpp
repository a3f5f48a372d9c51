/*
 * Reads and builds the PNG chunks that hold the ICC profile, EXIF, XMP and comment. WalkChunks
 * steps through a BufferedSource, checks each metadata chunk's CRC and offers it to a
 * MetaCollector, which unpacks it and marks its kind as found; the walk ends once all wanted kinds
 * are. The first usable chunk of a kind is kept, and a malformed one is passed over, so a later
 * one can still count. For a save, the ChunkData functions build a chunk's data alone, without
 * length, type or CRC, and give nothing for empty input.
 */
#include "png_meta.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace pxl::png {

namespace {

constexpr uint32_t kMaxChunkLength = 0x7FFFFFFFu;  // lengths are 31-bit

using kit::Be32;

std::string_view AsText(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char *>(b.data()), b.size()};
}

// Inflates a zlib stream into at most `limit` bytes. Beyond the limit the output is cut there
// when `cut`, else the stream counts as too large (nullopt); a damaged or broken-off stream is
// nullopt unless it was cut at the limit first.
std::optional<std::vector<uint8_t>> Inflate(std::span<const uint8_t> in, size_t limit, bool cut) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    std::vector<uint8_t> out;
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    uint8_t piece[16384];
    // The loop may run past the limit by up to one piece, and that is how too long an output is
    // noticed. An output of exactly limit bytes is not over it, and out never holds more than
    // limit + 16384 bytes.
    while (rc == Z_OK && out.size() <= limit) {
        z.next_out = piece;
        z.avail_out = sizeof piece;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.insert(out.end(), piece, piece + (sizeof piece - z.avail_out));
        // With room left in the piece and no input, another call could not get further. A full
        // piece is different: zlib may still hold output, so the loop goes on.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // input ended early
    }
    inflateEnd(&z);
    // Tested before rc, so that a stream which passed the limit still gives its cut text although
    // its end was never reached.
    if (out.size() > limit) {
        if (!cut) return std::nullopt;
        out.resize(limit);
        return out;
    }
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// A text chunk's fields: keyword and payload, which is deflated when `compressed`.
struct TextFields {
    std::string_view keyword;
    bool compressed = false;
    bool utf8 = false;  // iTXt
    std::span<const uint8_t> payload;
};

// Parses the data of a tEXt, zTXt or iTXt chunk; nullopt for a malformed one.
std::optional<TextFields> ParseText(std::string_view type, std::span<const uint8_t> data) {
    const std::string_view all = AsText(data);
    const size_t nul = all.find('\0');
    // The index of the NUL is the keyword's length, which PNG sets at 1 to 79 bytes.
    if (nul == std::string_view::npos || nul == 0 || nul > 79) return std::nullopt;
    TextFields t;
    t.keyword = all.substr(0, nul);
    size_t at = nul + 1;
    if (type == "zTXt") {
        if (at >= all.size() || all[at] != 0) return std::nullopt;  // method 0: deflate
        t.compressed = true;
        ++at;
    } else if (type == "iTXt") {  // flag, method, language NUL, translated keyword NUL, text
        // The flag and the method must both be present before they are read. The method matters
        // only when the flag says the text is compressed.
        if (all.size() - at < 2) return std::nullopt;
        t.compressed = all[at] != 0;
        if (t.compressed && all[at + 1] != 0) return std::nullopt;
        at += 2;
        // Steps over the language and the translated keyword. Either may be empty, and then at
        // moves on by just its NUL.
        for (int field = 0; field < 2; ++field) {
            const size_t end = all.find('\0', at);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 1;
        }
        t.utf8 = true;
    }
    // Here at may equal the size of the data, which gives an empty payload and not an error.
    t.payload = data.subspan(at);
    return t;
}

// The payload of a text chunk, inflated when it is compressed, within `limit` bytes.
std::optional<std::vector<uint8_t>> Payload(const TextFields &t, size_t limit, bool cut) {
    if (t.compressed) return Inflate(t.payload, limit, cut);
    // The same rule as in Inflate: Offer has comments cut at the limit, but an XMP packet that is
    // too long is refused, as a part of it would be broken XML.
    if (t.payload.size() > limit && !cut) return std::nullopt;
    const size_t n = std::min(t.payload.size(), limit);
    return std::vector<uint8_t>(t.payload.begin(), t.payload.begin() + n);
}

// True only for well-formed UTF-8 with at least one byte from 0x80 up. Plain ASCII and broken
// UTF-8 both give false, so false does not mean the text is ASCII.
bool IsUtf8BeyondAscii(std::span<const uint8_t> s) {
    bool beyond = false;
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        beyond = true;
        size_t n = 0;
        uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
        else return false;
        // The lead byte announces n more bytes; a sequence cut off by the end of the text is
        // invalid.
        if (s.size() - i <= n) return false;
        for (size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // least[n] is the smallest code point that needs n + 1 bytes, so overlong forms are
        // refused: C0 AF decodes to 0x2F, which is below 0x80. Surrogates and values above
        // 0x10FFFF are refused as well.
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return beyond;
}

void PutText(std::vector<uint8_t> &out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

bool IsMetaChunk(std::string_view type) {
    return type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "iCCP" || type == "eXIf";
}

// Only the wanted bits are compared, so a collector that wants nothing is done at once.
bool MetaCollector::Done() const { return (found_ & wanted_) == wanted_; }

void MetaCollector::Offer(std::string_view type, std::span<const uint8_t> data) {
    if (type == "iCCP") {
        if (!(wanted_ & kMetaIcc) || (found_ & kMetaIcc) || data.size() > kTable.limits.maxChunkBytes) return;
        // Profile name (1-79 bytes) NUL, method 0, zlib stream.
        const std::string_view all = AsText(data);
        const size_t nul = all.find('\0');
        if (nul == std::string_view::npos || nul == 0 || nul > 79 || nul + 1 >= all.size() || all[nul + 1] != 0)
            return;
        // Not cut at the limit, since part of a profile is of no use. On failure found_ stays
        // unset.
        auto profile = Inflate(data.subspan(nul + 2), GPI_META_MAX_ICC, false);
        if (!profile || profile->empty()) return;
        meta_.icc = std::move(*profile);
        found_ |= kMetaIcc;
    } else if (type == "eXIf") {
        if (!(wanted_ & kMetaExif) || (found_ & kMetaExif)) return;
        // Some writers keep JPEG's "Exif\0\0" before the TIFF header; the blob starts at the header.
        std::span<const uint8_t> block = data;
        if (block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0) block = block.subspan(6);
        if (block.empty() || block.size() > GPI_META_MAX_EXIF) return;
        meta_.exif.assign(block.begin(), block.end());
        found_ |= kMetaExif;
    } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
        if (data.size() > kTable.limits.maxTextChunkBytes) return;
        const auto fields = ParseText(type, data);
        if (!fields) return;
        if (fields->keyword == kXmpKeyword) {
            // XMP is accepted from iTXt only. Under this keyword any other text chunk is dropped
            // here, so that it never ends up as the comment.
            if (type != "iTXt" || !(wanted_ & kMetaXmp) || (found_ & kMetaXmp)) return;
            auto xmp = Payload(*fields, GPI_META_MAX_XMP, false);
            if (!xmp || xmp->empty()) return;
            meta_.xmp = std::move(*xmp);
            found_ |= kMetaXmp;
            return;
        }
        if (!(wanted_ & kMetaComment) || (found_ & kMetaComment)) return;
        const bool isComment = fields->keyword == "Comment";
        // Text under another keyword is a fallback: the first one is kept in firstText without
        // setting found_, so the walk goes on looking for a real "Comment".
        if (!isComment && meta_.firstText) return;
        auto text = Payload(*fields, kMaxCommentBytes, true);
        // Unlike the other kinds, empty text is accepted, so an empty "Comment" chunk also ends
        // the search.
        if (!text) return;
        std::string s(text->begin(), text->end());
        if (const size_t end = s.find('\0'); end != std::string::npos) s.resize(end);
        if (isComment) {
            meta_.comment = std::move(s);
            found_ |= kMetaComment;
        } else {
            meta_.firstText = std::move(s);
        }
    }
}

APIRET WalkChunks(BufferedSource &source, MetaCollector &collector) {
    std::vector<uint8_t> data;
    while (!collector.Done()) {
        uint8_t head[8];
        size_t got = 0;
        if (APIRET rc = source.ReadSome(head, sizeof head, &got)) return rc;
        if (got < sizeof head) break;  // the data ends without IEND: keep what was found
        const uint32_t length = Be32(head);
        if (length > kMaxChunkLength) return IFH_ERR_CORRUPT;
        const std::string_view type(reinterpret_cast<const char *>(head + 4), 4);
        if (type == "IEND") break;
        const bool isText = type == "tEXt" || type == "zTXt" || type == "iTXt";
        const uint64_t limit = isText ? kTable.limits.maxTextChunkBytes : kTable.limits.maxChunkBytes;
        if (!IsMetaChunk(type) || length > limit) {
            // The 4 covers the CRC, and the sum is made in 64 bits so that it cannot wrap. If the
            // skip fails the walk ends, but what was found so far stands.
            if (source.Skip(uint64_t{length} + 4) != NO_ERROR) break;
            continue;
        }
        // Holds the chunk's data followed by its CRC. The vector is reused, so what Offer receives
        // is valid only during that call.
        data.resize(size_t{length} + 4);
        if (source.Read(data.data(), data.size()) != NO_ERROR) break;
        // PNG's CRC covers the type and the data but not the length, hence the start at head + 4.
        uLong crc = crc32(0, head + 4, 4);
        crc = crc32(crc, data.data(), length);
        if (crc != Be32(data.data() + length)) continue;  // damaged: passed over, as libpng does
        collector.Offer(type, std::span<const uint8_t>(data.data(), length));
    }
    return NO_ERROR;
}

std::vector<uint8_t> IccChunkData(std::span<const uint8_t> profile) {
    if (profile.empty()) return {};
    std::vector<uint8_t> out;
    PutText(out, "ICC profile");
    out.push_back(0);
    out.push_back(0);  // deflate
    const size_t head = out.size();
    // Goes in as the room available and comes back as the size used, so the second resize trims
    // the vector to the 13 bytes of name and method plus the actual zlib stream.
    uLongf bound = compressBound(static_cast<uLong>(profile.size()));
    out.resize(head + bound);
    // When compression fails the result is empty, and the image is saved without its profile.
    if (compress2(out.data() + head, &bound, profile.data(), static_cast<uLong>(profile.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return {};
    out.resize(head + bound);
    return out;
}

std::vector<uint8_t> XmpChunkData(std::span<const uint8_t> xmp) {
    if (xmp.empty()) return {};
    std::vector<uint8_t> out;
    PutText(out, kXmpKeyword);
    const uint8_t fields[] = {0, 0, 0, 0, 0};  // NUL, uncompressed, method, no language, no translation
    out.insert(out.end(), fields, fields + sizeof fields);
    out.insert(out.end(), xmp.begin(), xmp.end());
    return out;
}

// *type is set only when there is a comment, so a caller must look at the returned data before
// using it.
std::vector<uint8_t> CommentChunkData(std::span<const uint8_t> comment, std::string *type) {
    if (comment.empty()) return {};
    std::vector<uint8_t> out;
    PutText(out, "Comment");
    out.push_back(0);
    // PNG defines tEXt as Latin-1, so UTF-8 beyond ASCII needs iTXt. The bytes 63 61 66 C3 A9 go
    // out as iTXt; 63 61 66 E9 is not valid UTF-8 and goes out as tEXt.
    if (IsUtf8BeyondAscii(comment)) {
        *type = "iTXt";
        const uint8_t fields[] = {0, 0, 0, 0};  // uncompressed, method, no language, no translation
        out.insert(out.end(), fields, fields + sizeof fields);
    } else {
        *type = "tEXt";
    }
    out.insert(out.end(), comment.begin(), comment.end());
    return out;
}

}  // namespace pxl::png
