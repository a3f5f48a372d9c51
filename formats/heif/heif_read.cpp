// HEIF/AVIF reading over libheif (heif_read.h).
#include "heif_read.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace pxl::heif {
namespace {

using kit::Be32;

bool OneOf(std::string_view brand, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), brand) != list.end();
}

// libheif's limit on a picture's side, met before planes are allocated.
void SetLimits(heif_context *ctx) {
    // Open calls this before it hands libheif the file, so the limit already holds while the boxes
    // are parsed.
    heif_context_set_maximum_image_size_limit(ctx, static_cast<int>(kTable.limits.maxSide));
}

// One 16-bit sample from a coded one of `depth` bits (v16 = v * 65535 / max, rounded).
inline uint16_t Widen(uint32_t v, uint32_t max) {
    // A word can hold more than its depth allows. Without the clamp the quotient could pass 65535
    // and the cast would wrap a bright sample to a dark one.
    if (v > max) v = max;
    // At 10 bits max is 1023, so 512 gives (33553920 + 511) / 1023 = 32800 and 1023 gives 65535.
    // Even at 16 bits the largest sum, 65535 * 65535 + 32767, still fits 32 bits.
    return static_cast<uint16_t>((v * 65535u + max / 2) / max);
}

// One row of interleaved RGB(A) samples of libheif (8-bit bytes, or little-endian 16-bit
// words holding `depth`-bit values) into a bitmap row of `bits`.
void ConvertRow(const uint8_t *src, uint32_t width, uint32_t channels, uint32_t depth, uint8_t *dst,
                uint32_t bits) {
    // Bitmap rows hold blue first, then green, red and, at 32 or 64 bits, alpha, while libheif
    // delivers red first, so each path below swaps the order.
    const bool deepOut = bits >= 48;
    const bool alphaOut = bits == 32 || bits == 64;
    const uint32_t max = (1u << depth) - 1;
    for (uint32_t x = 0; x < width; ++x) {
        uint16_t s[4];  // r, g, b, a at 16 bits
        if (depth == 8) {
            const uint8_t *p = src + size_t(x) * channels;
            if (!deepOut) {
                // The 8-bit path keeps 8-bit arithmetic (exact and fast).
                const uint32_t a = channels == 4 ? p[3] : 255;
                if (alphaOut) {
                    dst[0] = p[2], dst[1] = p[1], dst[2] = p[0], dst[3] = static_cast<uint8_t>(a);
                    dst += 4;
                } else if (a == 255) {
                    dst[0] = p[2], dst[1] = p[1], dst[2] = p[0];
                    dst += 3;
                } else {
                    // A 24-bit pel has nowhere to keep alpha, so a pel that is not opaque is
                    // blended here; opaque ones take the plain copy above.
                    const uint8_t a8 = static_cast<uint8_t>(a);
                    dst[0] = kit::OverWhite(p[2], a8), dst[1] = kit::OverWhite(p[1], a8), dst[2] = kit::OverWhite(p[0], a8);
                    dst += 3;
                }
                continue;
            }
            // 8-bit samples get here only for a 48 or 64-bit bitmap. They are raised to 16 bits so
            // that the code below serves both sample sizes.
            for (uint32_t c = 0; c < 3; ++c) s[c] = kit::To16(p[c]);
            // A picture without alpha counts as opaque, which makes the blend below skip it and
            // fills the fourth sample of a 64-bit pel.
            s[3] = channels == 4 ? kit::To16(p[3]) : 65535;
        } else {
            const uint8_t *p = src + size_t(x) * channels * 2;
            for (uint32_t c = 0; c < channels; ++c) s[c] = Widen(kit::Le16(p + 2 * c), max);
            if (channels == 3) s[3] = 65535;
        }
        // The blend has to come before the samples are stored, since alpha is dropped for 24 and
        // 48 bits. It works on 16-bit samples even when the result is then cut to 8.
        if (!alphaOut && s[3] != 65535)
            for (int c = 0; c < 3; ++c) s[c] = kit::OverWhite16(s[c], s[3]);
        if (deepOut) {
            const uint16_t out[4] = {s[2], s[1], s[0], s[3]};
            const uint32_t n = alphaOut ? 4 : 3;
            // Each 16-bit sample is written low byte first whatever the host's byte order, so a
            // pel takes 6 bytes at 48 bits and 8 at 64.
            for (uint32_t c = 0; c < n; ++c) dst[2 * c] = uint8_t(out[c]), dst[2 * c + 1] = uint8_t(out[c] >> 8);
            dst += 2 * n;
        } else {
            dst[0] = kit::To8(s[2]), dst[1] = kit::To8(s[1]), dst[2] = kit::To8(s[0]);
            if (alphaOut) dst[3] = kit::To8(s[3]);
            dst += alphaOut ? 4 : 3;
        }
    }
}

// Returns the first block of `type` that passes every test. One that is empty, above `limit`, of
// another content type or unreadable is passed over and the next is tried; an empty vector means
// none was left. Only the first 16 blocks of the type are looked at.
std::vector<uint8_t> MetadataBlock(const heif_image_handle *handle, const char *type, const char *contentType,
                                   size_t limit) {
    heif_item_id ids[16];
    const int n = heif_image_handle_get_list_of_metadata_block_IDs(handle, type, ids, 16);
    for (int i = 0; i < n; ++i) {
        // A null contentType accepts every block of the type. "mime" items can carry other things
        // than XMP, so for them the content type has to decide.
        if (contentType && std::string_view(heif_image_handle_get_metadata_content_type(handle, ids[i])) != contentType)
            continue;
        const size_t size = heif_image_handle_get_metadata_size(handle, ids[i]);
        // The size comes from the file, so it is held to the limit before memory is taken for it.
        if (size == 0 || size > limit) continue;
        std::vector<uint8_t> data(size);
        if (heif_image_handle_get_metadata(handle, ids[i], data.data()).code != heif_error_Ok) continue;
        return data;
    }
    return {};
}

// A box of an ISO media file within [p, end): its type and payload.
struct Box {
    std::string_view type;
    const uint8_t *body = nullptr;
    size_t size = 0;
};

// The boxes of [p, p + n), in order; stops at the first that does not fit.
template <typename Fn>
void EachBox(const uint8_t *p, size_t n, Fn &&fn) {
    size_t at = 0;
    // `at` never passes n, because a box is stepped over only once it is known to fit, so n - at
    // cannot wrap.
    while (n - at >= 8) {
        uint64_t size = Be32(p + at);
        size_t header = 8;
        // A size field of 1 means the real size follows the type as 64 bits, which makes the
        // header 16 bytes; 0 means the box runs to the end of the range.
        if (size == 1) {
            if (n - at < 16) return;
            size = (uint64_t(Be32(p + at + 8)) << 32) | Be32(p + at + 12);
            header = 16;
        } else if (size == 0) {
            size = n - at;
        }
        // A size below the header would make the payload length wrap and, at 0, keep the walk in
        // place. Comparing with n - at, not at + size with n, avoids overflow for 64-bit sizes.
        if (size < header || size > n - at) return;
        const Box box{std::string_view(reinterpret_cast<const char *>(p + at + 4), 4), p + at + header,
                      size_t(size) - header};
        // The callback ends the walk by returning false, as the searches for a first match do.
        if (!fn(box)) return;
        at += size_t(size);
    }
}

// The picture's size once the item's transformations are applied, from its properties in
// the order the file associates them: ispe first, then each clap (the crop's size) and irot
// (a quarter turn swaps the sides). libheif's own answer takes them as they come, so an ispe
// listed after irot gives the size before the turn. false when the item has no ispe.
bool TransformedSize(std::span<const uint8_t> file, heif_item_id item, uint32_t *width, uint32_t *height) {
    // The boxes only point into `file`, so nothing is copied and they are valid as long as its
    // bytes are. The path taken is meta, then iprp, then its ipco (the properties) and ipma (which
    // item uses which).
    Box meta, iprp, ipco;
    EachBox(file.data(), file.size(), [&](const Box &b) { return b.type == "meta" ? (meta = b, false) : true; });
    // The payload of meta starts with 4 bytes of version and flags, and its child boxes follow. A
    // missing meta has size 0 and ends here too.
    if (meta.size < 4) return false;
    std::vector<Box> props, ipmas;
    EachBox(meta.body + 4, meta.size - 4, [&](const Box &b) { return b.type == "iprp" ? (iprp = b, false) : true; });
    if (!iprp.body) return false;
    EachBox(iprp.body, iprp.size, [&](const Box &b) {
        if (b.type == "ipco") ipco = b;
        if (b.type == "ipma") ipmas.push_back(b);
        return true;
    });
    if (!ipco.body) return false;
    // Every property is kept, even of a type not used here, because ipma refers to them by
    // position. An index has at most 15 bits, so properties past the cap could not be named
    // anyway.
    EachBox(ipco.body, ipco.size, [&](const Box &b) { return props.push_back(b), props.size() < 65536; });
    std::vector<uint32_t> indices;  // 1-based into props
    for (const Box &ipma : ipmas) {
        if (ipma.size < 8) continue;
        const uint8_t version = ipma.body[0];
        // The lowest flag bit selects two-byte associations, otherwise they are one byte each.
        const bool wide = ipma.body[3] & 1;
        const uint32_t entries = Be32(ipma.body + 4);
        size_t at = 8;
        // The entry count is the file's word, but the loop is bounded by the bytes: each entry
        // takes at least 3, and the walk breaks off when the box runs out.
        for (uint32_t e = 0; e < entries; ++e) {
            const size_t idBytes = version < 1 ? 2 : 4;
            if (ipma.size - at < idBytes + 1) break;
            const uint32_t id = version < 1 ? (uint32_t(ipma.body[at]) << 8 | ipma.body[at + 1]) : Be32(ipma.body + at);
            at += idBytes;
            const uint32_t count = ipma.body[at++];
            const size_t each = wide ? 2 : 1;
            // Dividing the bytes left avoids multiplying the count: with 5 bytes left and two-byte
            // associations, 2 fit and a count of 3 ends this box.
            if ((ipma.size - at) / each < count) break;
            for (uint32_t k = 0; k < count; ++k, at += each) {
                // The top bit marks a property as essential and is masked off, so 0x83 names
                // property 3. Index 0 stands for no property and is dropped, which lets i - 1
                // below be used without a test for zero.
                const uint32_t v = wide ? (uint32_t(ipma.body[at]) << 8 | ipma.body[at + 1]) & 0x7FFF : ipma.body[at] & 0x7F;
                if (id == item && v) indices.push_back(v);
            }
        }
    }
    bool haveIspe = false;
    uint32_t w = 0, h = 0;
    // The size is looked up in a pass of its own, so an ispe listed after an irot or clap still
    // gives the starting size. The first usable one wins.
    for (uint32_t i : indices)
        if (i <= props.size() && props[i - 1].type == "ispe" && props[i - 1].size >= 12) {
            w = Be32(props[i - 1].body + 4), h = Be32(props[i - 1].body + 8), haveIspe = true;
            break;
        }
    if (!haveIspe) return false;
    for (uint32_t i : indices) {
        if (i > props.size()) continue;
        const Box &p = props[i - 1];
        // The low two bits of irot count quarter turns, so an odd value swaps the sides: 4000 x
        // 3000 becomes 3000 x 4000 with 1 or 3 and stays as it is with 2.
        if (p.type == "irot" && p.size >= 1 && (p.body[0] & 1)) std::swap(w, h);
        if (p.type == "clap" && p.size >= 16) {
            // clap starts with the width and height as fractions; the offsets after them move the
            // crop but do not change its size.
            const uint32_t wn = Be32(p.body), wd = Be32(p.body + 4), hn = Be32(p.body + 8), hd = Be32(p.body + 12);
            if (wd && hd) {
                // Rounded to the nearest whole pel: 1921 / 2 gives (1921 + 1) / 2 = 961. The sum
                // is taken in 64 bits because it can pass 32.
                const uint64_t cw = (uint64_t(wn) + wd / 2) / wd, ch = (uint64_t(hn) + hd / 2) / hd;
                // An empty crop, or one larger than the picture as it stands at this step, is
                // ignored and the size so far is kept.
                if (cw && ch && cw <= w && ch <= h) w = uint32_t(cw), h = uint32_t(ch);
            }
        }
    }
    *width = w, *height = h;
    return true;
}

}  // namespace

APIRET ErrorCode(const heif_error &err) {
    switch (err.code) {
    case heif_error_Ok: return NO_ERROR;
    case heif_error_Memory_allocation_error: return IFH_ERR_NO_MEMORY;
    case heif_error_Unsupported_feature:
    case heif_error_Unsupported_filetype: return IFH_ERR_UNSUPPORTED;
    case heif_error_Usage_error: return IFH_ERR_INTERNAL;
    case heif_error_Invalid_input:
        // Invalid input covers several cases a caller wants told apart: a file cut short, one over
        // a limit, and everything else as corrupt.
        if (err.subcode == heif_suberror_End_of_data) return IFH_ERR_TRUNCATED;
        if (err.subcode == heif_suberror_Security_limit_exceeded) return IFH_ERR_TOO_LARGE;
        return IFH_ERR_CORRUPT;
    case heif_error_Decoder_plugin_error: return IFH_ERR_CORRUPT;
    default: return IFH_ERR_INTERNAL;
    }
}

// Decides from the ftyp box alone, on the `got` bytes at `head`. `kind` is set only when NO_ERROR
// is returned.
APIRET Recognise(const uint8_t *head, size_t got, Kind *kind) {
    if (got < 16 || std::memcmp(head + 4, "ftyp", 4) != 0) return PXL_ERR_UNKNOWN_FORMAT;
    const uint32_t boxSize = Be32(head);
    // The box holds its size, type, major brand and minor version, 16 bytes, then brands of 4
    // bytes each, so any other size is not a proper ftyp.
    if (boxSize < 16 || boxSize % 4 != 0) return PXL_ERR_UNKNOWN_FORMAT;
    auto brandAt = [&](size_t at) { return std::string_view(reinterpret_cast<const char *>(head + at), 4); };
    const std::string_view major = brandAt(8);
    if (OneOf(major, kAvifBrands)) return *kind = Kind::kAvif, NO_ERROR;
    // mif1 and msf1 are generic brands that AVIF files use as well, so as major brand they do not
    // settle the codec and the compatible brands are asked.
    if (OneOf(major, kHeifBrands) && major != "mif1" && major != "msf1") return *kind = Kind::kHeif, NO_ERROR;
    // Compatible brands follow the minor version, as far as the box and the bytes read reach.
    const size_t end = std::min<size_t>(boxSize, got);
    bool heif = OneOf(major, kHeifBrands);
    for (size_t at = 16; at + 4 <= end; at += 4) {
        // One AVIF brand anywhere in the list outweighs the HEIF ones: major mif1 with compatible
        // mif1, heic, avif gives kAvif.
        if (OneOf(brandAt(at), kAvifBrands)) return *kind = Kind::kAvif, NO_ERROR;
        heif = heif || OneOf(brandAt(at), kHeifBrands);
    }
    if (!heif) return PXL_ERR_UNKNOWN_FORMAT;
    *kind = Kind::kHeif;
    return NO_ERROR;
}

// Fills `file` in a fixed order: the kind from the first bytes, the whole file in memory, the
// libheif context over it, then the image list. The cheap checks come first, so a foreign or
// oversized stream is turned away before its bytes are read.
APIRET Open(HGSI stream, HeifFile *file) {
    uint8_t head[64];
    kit::Peek peek;
    if (APIRET rc = kit::PeekBytes(stream, head, &peek)) return rc;
    file->start = peek.start;
    if (APIRET rc = Recognise(head, peek.got, &file->kind)) return rc;
    kit::StreamReader in(stream);
    uint64_t size = 0;
    if (APIRET rc = in.Size(&size)) return rc;
    if (size < peek.start) return IFH_ERR_IO;
    // The file runs from where the stream stood to its end, so one that begins further on in a
    // stream is measured from its own start.
    const uint64_t length = size - peek.start;
    if (length > kTable.limits.maxFileBytes) return IFH_ERR_TOO_LARGE;
    file->bytes.resize(static_cast<size_t>(length));
    if (APIRET rc = in.Read(file->bytes.data(), file->bytes.size())) return rc;
    file->ctx.reset(heif_context_alloc());
    if (!file->ctx) return IFH_ERR_NO_MEMORY;
    SetLimits(file->ctx.get());
    // libheif keeps pointing into file->bytes, so the vector must not be resized or freed while
    // the context is in use.
    if (APIRET rc = ErrorCode(heif_context_read_from_memory_without_copy(file->ctx.get(), file->bytes.data(),
                                                                         file->bytes.size(), nullptr)))
        return rc;
    const int count = heif_context_get_number_of_top_level_images(file->ctx.get());
    if (count <= 0) return IFH_ERR_CORRUPT;
    if (static_cast<uint32_t>(count) > kTable.limits.maxFrames) return IFH_ERR_TOO_LARGE;
    std::vector<heif_item_id> ids(static_cast<size_t>(count));
    heif_context_get_list_of_top_level_image_IDs(file->ctx.get(), ids.data(), count);
    // A file whose primary item is no top-level image keeps the list's order.
    heif_item_id primary = 0;
    const bool hasPrimary = heif_context_get_primary_image_ID(file->ctx.get(), &primary).code == heif_error_Ok &&
                            std::find(ids.begin(), ids.end(), primary) != ids.end();
    // Index 0 is the primary image for every caller; with the list 1, 2, 3 and primary 2 the order
    // becomes 2, 1, 3. The loop skips it so that it is not listed twice.
    if (hasPrimary) file->images.push_back(primary);
    for (heif_item_id id : ids)
        if (!hasPrimary || id != primary) file->images.push_back(id);
    return NO_ERROR;
}

// `index` is a place in file.images, not libheif's item id. On success the caller's pointer owns
// the handle; on failure it is left as it was.
APIRET Handle(const HeifFile &file, uint32_t index, HandlePtr *handle) {
    if (index >= file.images.size()) return IFH_ERR_BAD_PARAM;
    heif_image_handle *h = nullptr;
    if (APIRET rc = ErrorCode(heif_context_get_image_handle(file.ctx.get(), file.images[index], &h))) return rc;
    handle->reset(h);
    return NO_ERROR;
}

Facts FactsOf(const HeifFile &file, uint32_t index, const heif_image_handle *handle) {
    Facts f;
    f.width = static_cast<uint32_t>(std::max(0, heif_image_handle_get_width(handle)));
    f.height = static_cast<uint32_t>(std::max(0, heif_image_handle_get_height(handle)));
    f.alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    const int luma = heif_image_handle_get_luma_bits_per_pixel(handle);
    // libheif gives a negative depth when it cannot tell, which counts as 8 bits.
    f.lumaBits = luma > 0 ? static_cast<uint32_t>(luma) : 8;
    // TransformedSize writes the sides only when it succeeds, so otherwise libheif's values from
    // above stand.
    if (index < file.images.size()) TransformedSize(file.bytes, file.images[index], &f.width, &f.height);
    return f;
}

APIRET Decode(const HeifFile &file, uint32_t index, const heif_image_handle *handle, uint32_t bits,
              kit::BitmapBuilder *out) {
    const Facts facts = FactsOf(file, index, handle);
    if (bits == 0) bits = facts.NaturalBits();
    // The cap is met before libheif decodes anything (at the widest of the bitmap and the
    // decoded planes).
    if (APIRET rc = kit::CheckDimensions(facts.width, facts.height, std::max<uint32_t>(bits, facts.lumaBits > 8 ? 64 : 32)))
        return rc;
    // The depth of the file, not of the bitmap asked for, picks the decoded layout. A 10-bit
    // picture wanted at 24 bits is decoded to 16-bit words and ConvertRow narrows it.
    const bool deep = facts.lumaBits > 8;
    const heif_chroma chroma = deep ? (facts.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (facts.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    // The default options leave the file's transformations switched on, so the decoded picture is
    // already turned and cropped.
    std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)> options(
        heif_decoding_options_alloc(), heif_decoding_options_free);
    if (!options) return IFH_ERR_NO_MEMORY;
    heif_image *raw = nullptr;
    if (APIRET rc = ErrorCode(heif_decode_image(handle, &raw, heif_colorspace_RGB, chroma, options.get()))) {
        if (raw) heif_image_release(raw);
        return rc;
    }
    ImagePtr image(raw);
    const int w = heif_image_get_width(raw, heif_channel_interleaved);
    const int h = heif_image_get_height(raw, heif_channel_interleaved);
    if (w <= 0 || h <= 0) return IFH_ERR_CORRUPT;
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &stride);
    if (!plane || stride <= 0) return IFH_ERR_CORRUPT;
    // This is the number of significant bits in a sample, such as 10, not the 16 bits it is stored
    // in; ConvertRow needs it to scale to the full range.
    const int range = heif_image_get_bits_per_pixel_range(raw, heif_channel_interleaved);
    const uint32_t depth = deep ? static_cast<uint32_t>(range) : 8;
    if (depth < 8 || depth > 16) return IFH_ERR_UNSUPPORTED;
    const uint32_t channels = facts.alpha ? 4 : 3;
    // A row has to hold every sample ConvertRow reads: 4000 pels of four 16-bit samples need 32000
    // bytes. The stride may be larger, as rows can be padded.
    const uint64_t need = uint64_t(w) * channels * (deep ? 2 : 1);
    if (need > uint64_t(stride)) return IFH_ERR_CORRUPT;
    if (APIRET rc = out->Create(static_cast<uint32_t>(w), static_cast<uint32_t>(h), bits)) return rc;
    for (uint32_t y = 0; y < out->height(); ++y)
        ConvertRow(plane + size_t(y) * size_t(stride), out->width(), channels, depth, out->RowFromTop(y), bits);
    return NO_ERROR;
}

// Each part is read on its own and stays empty when it is absent, too large or unreadable, so bad
// metadata does not make a load fail.
Metadata ReadMetadata(const heif_image_handle *handle) {
    Metadata meta;
    switch (heif_image_handle_get_color_profile_type(handle)) {
    case heif_color_profile_type_prof:
    case heif_color_profile_type_rICC: {
        const size_t size = heif_image_handle_get_raw_color_profile_size(handle);
        if (size > 0 && size <= GPI_META_MAX_ICC) {
            meta.icc.resize(size);
            // The buffer is already at full size here, so a failed read must empty it or the zeros
            // would pass for a profile.
            if (heif_image_handle_get_raw_color_profile(handle, meta.icc.data()).code != heif_error_Ok) meta.icc.clear();
        }
        break;
    }
    default: break;
    }
    heif_color_profile_nclx *nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok && nclx) {
        // Stored as 7 bytes, three big-endian 16-bit numbers and the range flag: 9, 16, 9 at full
        // range gives 00 09 00 10 00 09 01.
        const uint16_t v[3] = {static_cast<uint16_t>(nclx->color_primaries),
                               static_cast<uint16_t>(nclx->transfer_characteristics),
                               static_cast<uint16_t>(nclx->matrix_coefficients)};
        for (uint16_t x : v) meta.nclx.push_back(uint8_t(x >> 8)), meta.nclx.push_back(uint8_t(x));
        meta.nclx.push_back(nclx->full_range_flag ? 1 : 0);
        heif_nclx_color_profile_free(nclx);
    }
    // libheif's EXIF item: a 32-bit big-endian offset to the TIFF header, then the block.
    const std::vector<uint8_t> exif = MetadataBlock(handle, "Exif", nullptr, GPI_META_MAX_EXIF + 4 + 64);
    // `tiff` is a view into `exif`, which therefore has to live until the bytes are copied below.
    const std::span<const uint8_t> tiff = kit::ExifFromBox(exif);
    if (!tiff.empty()) {
        meta.exif.assign(tiff.begin(), tiff.end());
        // Decode has already applied the file's rotation, so an orientation left in the EXIF block
        // could make a reader turn the picture a second time.
        kit::SetExifOrientation(meta.exif, 1);
    }
    meta.xmp = MetadataBlock(handle, "mime", "application/rdf+xml", GPI_META_MAX_XMP);
    return meta;
}

}  // namespace pxl::heif
