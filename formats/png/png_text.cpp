/*
 * Walks the chunks of a PNG one after another and reduces its text chunks to one comment string.
 * FindComment reads the eight bytes of length and type, skips what is not text or is too long, and
 * checks the CRC of the rest. ParseText then splits off the keyword and calls Inflate where the
 * text is compressed; a chunk it refuses is passed over and the walk goes on. The position in the
 * source carries the walk, so a turn that goes on must have consumed the whole chunk, CRC
 * included.
 */
#include "png_text.h"

#include <zlib.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace pxl::png {

namespace {

constexpr uint64_t kMaxTextChunkBytes = kTable.limits.maxTextChunkBytes;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFFu;  // lengths are 31-bit

uint32_t Be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Inflates a zlib stream, stopping at kMaxCommentBytes of output; nullopt when it is damaged.
std::optional<std::string> Inflate(std::string_view in) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    std::string out;
    // zlib declares next_in without const by default, hence the cast; inflate does not write to
    // its input.
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    char piece[16384];
    // The size is tested between pieces, so out may pass the limit by up to 16383 bytes before it
    // is trimmed below.
    while (rc == Z_OK && out.size() < kMaxCommentBytes) {
        z.next_out = reinterpret_cast<Bytef *>(piece);
        z.avail_out = sizeof piece;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(piece, sizeof piece - z.avail_out);
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // input ended early
    }
    inflateEnd(&z);
    // Complete, or cut at the limit; a stream that breaks off or is damaged is no text.
    if (rc != Z_STREAM_END && out.size() < kMaxCommentBytes) return std::nullopt;
    if (out.size() > kMaxCommentBytes) out.resize(kMaxCommentBytes);
    return out;
}

struct Text {
    std::string keyword;
    std::string text;
};

// Parses the data of a tEXt, zTXt or iTXt chunk; nullopt for a malformed one.
std::optional<Text> ParseText(std::string_view type, std::string_view data) {
    const size_t nul = data.find('\0');
    // The keyword must have 1 to 79 bytes before its NUL.
    if (nul == std::string_view::npos || nul == 0 || nul > 79) return std::nullopt;
    Text t;
    t.keyword.assign(data.substr(0, nul));
    std::string_view rest = data.substr(nul + 1);
    if (type == "tEXt") {
        t.text.assign(rest);
    } else if (type == "zTXt") {
        if (rest.empty() || rest[0] != 0) return std::nullopt;  // method 0: deflate
        auto text = Inflate(rest.substr(1));
        if (!text) return std::nullopt;
        t.text = std::move(*text);
    } else {  // iTXt: flag, method, language NUL, translated keyword NUL, text
        if (rest.size() < 2) return std::nullopt;
        const bool compressed = rest[0] != 0;
        if (compressed && rest[1] != 0) return std::nullopt;
        rest.remove_prefix(2);
        // Both fields may be empty; their text is dropped, but their NULs must be there to find
        // where the text starts.
        for (int field = 0; field < 2; ++field) {
            const size_t end = rest.find('\0');
            if (end == std::string_view::npos) return std::nullopt;
            rest.remove_prefix(end + 1);
        }
        if (compressed) {
            auto text = Inflate(rest);
            if (!text) return std::nullopt;
            t.text = std::move(*text);
        } else {
            t.text.assign(rest);
        }
    }
    if (const size_t end = t.text.find('\0'); end != std::string::npos) t.text.resize(end);
    // Matters for text stored uncompressed; Inflate has already cut its own output.
    if (t.text.size() > kMaxCommentBytes) t.text.resize(kMaxCommentBytes);
    return t;
}

}  // namespace

APIRET FindComment(BufferedSource &source, std::string *comment) {
    std::optional<std::string> first;
    std::vector<uint8_t> data;
    for (;;) {
        uint8_t head[8];
        size_t got = 0;
        if (APIRET rc = source.ReadSome(head, sizeof head, &got)) return rc;
        if (got < sizeof head) break;  // the data ends without IEND: keep what was found
        const uint32_t length = Be32(head);
        if (length > kMaxChunkLength) return IFH_ERR_CORRUPT;
        const std::string_view type(reinterpret_cast<const char *>(head + 4), 4);
        if (type == "IEND") break;
        const bool isText = type == "tEXt" || type == "zTXt" || type == "iTXt";
        if (!isText || length > kMaxTextChunkBytes) {
            // A failed skip or data read ends the walk but keeps the text found so far, unlike an
            // error while reading a chunk's head.
            if (source.Skip(uint64_t{length} + 4) != NO_ERROR) break;
            continue;
        }
        // Four bytes more than the data, so that one read also takes the CRC behind it.
        data.resize(size_t{length} + 4);
        if (source.Read(data.data(), data.size()) != NO_ERROR) break;
        // The CRC covers the type and the data but not the length, so it starts at head + 4 and is
        // continued over the data.
        uLong crc = crc32(0, head + 4, 4);
        crc = crc32(crc, data.data(), length);
        if (crc != Be32(data.data() + length)) continue;
        auto text = ParseText(type, std::string_view(reinterpret_cast<const char *>(data.data()), length));
        if (!text) continue;
        if (text->keyword == "Comment") {
            *comment = std::move(text->text);
            return NO_ERROR;
        }
        // A fallback, as a later "Comment" chunk still wins. An empty text counts as the first one
        // too.
        if (!first) first = std::move(text->text);
    }
    *comment = first ? std::move(*first) : std::string();
    return NO_ERROR;
}

}  // namespace pxl::png
