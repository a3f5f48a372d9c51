// TIFF metadata: the ICC profile (tag 34675), XMP (700) and description (270) through libtiff;
// EXIF as a TIFF-structured block, made from the page's EXIF, GPS and interoperability
// directories read raw (libtiff would only give them as typed fields), and written back the
// same way. Every directory read is bounded: entry counts, value sizes and the whole block
// stay within the engine's EXIF limit, offsets within the data, and the fixed nesting (page ->
// EXIF -> interoperability, page -> GPS) cannot loop.
#include "tiff_internal.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace pxl::tiff {
namespace {

constexpr uint16_t kTagExif = 34665, kTagGps = 34853, kTagInterop = 40965;
constexpr uint16_t kTypeShort = 3, kTypeLong = 4;
constexpr size_t kMaxEntries = 1024;  // entries of one directory; more is taken as damage

// First-directory tags the block keeps from the page (text, resolution) besides the orientation.
constexpr uint16_t kPageTags[] = {271, 272, 282, 283, 296, 305, 306, 315, 316, 33432};
// Of those, the text tags a save gives back to the page.
constexpr uint16_t kTextTags[] = {271, 272, 305, 306, 315, 316, 33432};

// Bytes of one value of a TIFF field type; 0 for a type classic TIFF cannot hold here.
size_t TypeSize(uint16_t type) {
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;      // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                      // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4;    // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;            // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;                             // 64-bit BigTIFF types, unknown types
    }
}

// Bytes in the unit a byte-order change reverses (rationals are two LONGs).
size_t SwapUnit(uint16_t type) {
    switch (type) {
    case 5: case 10: return 4;
    default: return TypeSize(type);
    }
}

struct Entry {
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> data;  // the values, in the byte order of the directory they came from
};

struct Child;
struct Directory {
    bool bigEndian = false;
    std::vector<Entry> entries;   // without the pointer entries
    std::vector<Child> children;  // the directories its pointer tags lead to
};
struct Child {
    uint16_t tag = 0;
    Directory dir;
};

// Reads bytes at offsets of a TIFF structure (a file being read, or a block in memory).
using ReadAt = std::function<bool(uint64_t offset, void *dst, size_t n)>;

struct Layout {
    bool bigEndian = false;
    bool bigTiff = false;
};

uint64_t Get(const uint8_t *p, size_t n, bool bigEndian) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{p[bigEndian ? n - 1 - i : i]} << (8 * i);
    return v;
}

void Put(std::vector<uint8_t> &out, size_t at, uint64_t v, size_t n, bool bigEndian) {
    for (size_t i = 0; i < n; ++i) out[at + (bigEndian ? n - 1 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads the directory at `offset`: the entries `keep` names (every one when empty), and the
// directories behind the pointer tags in `follow`, each read with `followInside` for its own
// pointers. `budget` is what the block may still take.
bool ReadDirectory(const ReadAt &read, const Layout &layout, uint64_t offset, std::span<const uint16_t> keep,
                   std::span<const uint16_t> follow, bool followInterop, size_t *budget, Directory *out) {
    out->bigEndian = layout.bigEndian;
    const size_t countBytes = layout.bigTiff ? 8 : 2, entryBytes = layout.bigTiff ? 20 : 12;
    const size_t inlineBytes = layout.bigTiff ? 8 : 4;
    uint8_t head[8];
    if (!read(offset, head, countBytes)) return false;
    const uint64_t count = Get(head, countBytes, layout.bigEndian);
    if (count > kMaxEntries) return false;
    std::vector<uint8_t> table(static_cast<size_t>(count) * entryBytes);
    if (count && !read(offset + countBytes, table.data(), table.size())) return false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *e = &table[i * entryBytes];
        Entry entry;
        entry.tag = static_cast<uint16_t>(Get(e, 2, layout.bigEndian));
        entry.type = static_cast<uint16_t>(Get(e + 2, 2, layout.bigEndian));
        const uint64_t n = Get(e + 4, layout.bigTiff ? 8 : 4, layout.bigEndian);
        const uint8_t *value = e + (layout.bigTiff ? 12 : 8);
        const bool pointer = std::find(follow.begin(), follow.end(), entry.tag) != follow.end();
        if (pointer) {
            if (n != 1 || (entry.type != kTypeLong && entry.type != 13 && entry.type != 16 && entry.type != 18)) continue;
            const uint64_t at = Get(value, entry.type >= 16 ? 8 : 4, layout.bigEndian);
            Directory child;
            const uint16_t interop[] = {kTagInterop};
            const std::span<const uint16_t> inside = followInterop && entry.tag == kTagExif
                                                         ? std::span<const uint16_t>(interop)
                                                         : std::span<const uint16_t>();
            if (ReadDirectory(read, layout, at, {}, inside, false, budget, &child))
                out->children.push_back(Child{entry.tag, std::move(child)});
            continue;
        }
        if (entry.tag == kTagExif || entry.tag == kTagGps || entry.tag == kTagInterop) continue;  // not followed
        if (!keep.empty() && std::find(keep.begin(), keep.end(), entry.tag) == keep.end()) continue;
        const size_t unit = TypeSize(entry.type);
        if (unit == 0 || n == 0 || n > *budget / unit) continue;  // unholdable or over the limit
        const size_t bytes = static_cast<size_t>(n) * unit;
        // Entries, directory heads and the header count against the limit too.
        if (bytes + 24 > *budget) continue;
        entry.count = static_cast<uint32_t>(n);
        entry.data.resize(bytes);
        if (bytes <= inlineBytes) {
            std::memcpy(entry.data.data(), value, bytes);
        } else if (!read(Get(value, inlineBytes, layout.bigEndian), entry.data.data(), bytes)) {
            continue;  // a value beyond the data is left out
        }
        *budget -= bytes + 12;
        out->entries.push_back(std::move(entry));
    }
    return true;
}

// Reverses the units of a value for the other byte order.
void Swap(Entry &e) {
    const size_t unit = SwapUnit(e.type);
    if (unit <= 1) return;
    for (size_t at = 0; at + unit <= e.data.size(); at += unit) std::reverse(e.data.begin() + at, e.data.begin() + at + unit);
}

// Appends `dir` as a classic TIFF directory at out.size(), which is `origin` bytes past the
// structure's start: entries, the next-directory field (0), values, then the directories of
// its pointers. Values are put in `bigEndian` order.
void Serialize(const Directory &dir, uint64_t origin, bool bigEndian, std::vector<uint8_t> &out) {
    struct Item {
        uint16_t tag;
        const Entry *entry;
        const Directory *child;
    };
    std::vector<Item> items;
    for (const Entry &e : dir.entries) items.push_back({e.tag, &e, nullptr});
    for (const auto &[tag, child] : dir.children) items.push_back({tag, nullptr, &child});
    std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.tag < b.tag; });
    const size_t start = out.size();
    const size_t tableBytes = 2 + 12 * items.size() + 4;
    out.resize(start + tableBytes, 0);
    Put(out, start, items.size(), 2, bigEndian);
    auto align = [&] {
        if ((origin + out.size()) & 1) out.push_back(0);
    };
    std::vector<std::pair<size_t, const Directory *>> pending;  // value field -> directory
    for (size_t i = 0; i < items.size(); ++i) {
        const size_t at = start + 2 + 12 * i;
        Put(out, at, items[i].tag, 2, bigEndian);
        if (items[i].child) {
            Put(out, at + 2, kTypeLong, 2, bigEndian);
            Put(out, at + 4, 1, 4, bigEndian);
            pending.emplace_back(at + 8, items[i].child);
            continue;
        }
        Entry e = *items[i].entry;
        if (dir.bigEndian != bigEndian) Swap(e);
        Put(out, at + 2, e.type, 2, bigEndian);
        Put(out, at + 4, e.count, 4, bigEndian);
        if (e.data.size() <= 4) {
            std::memcpy(&out[at + 8], e.data.data(), e.data.size());
        } else {
            align();
            Put(out, at + 8, origin + out.size(), 4, bigEndian);
            out.insert(out.end(), e.data.begin(), e.data.end());
        }
    }
    for (const auto &[field, child] : pending) {
        align();
        Put(out, field, origin + out.size(), 4, bigEndian);
        Serialize(*child, origin, bigEndian, out);
    }
}

Layout LayoutOf(TIFF *tif) { return Layout{TIFFIsBigEndian(tif) != 0, TIFFIsBigTIFF(tif) != 0}; }

// Raw reads of the file libtiff has open; the stream's position is put back by the caller.
ReadAt FileReader(TiffFile &file) {
    return [&file](uint64_t offset, void *dst, size_t n) {
        kit::StreamReader in(file.stream);
        uint64_t size = 0;
        if (in.Size(&size) || size < file.base || offset > size - file.base || n > size - file.base - offset) return false;
        return in.Seek(file.base + offset) == NO_ERROR && in.Read(dst, n) == NO_ERROR;
    };
}

// Puts the stream back where it was when the object was made.
class KeepPosition {
public:
    explicit KeepPosition(HGSI stream) : stream_(stream) { ok_ = kit::StreamReader(stream).Tell(&pos_) == NO_ERROR; }
    ~KeepPosition() {
        if (ok_) kit::StreamReader(stream_).Seek(pos_);
    }
    KeepPosition(const KeepPosition &) = delete;
    KeepPosition &operator=(const KeepPosition &) = delete;

private:
    HGSI stream_;
    uint64_t pos_ = 0;
    bool ok_ = false;
};

template <typename T>
std::vector<uint8_t> Bytes(const T *p, size_t n) {
    const auto *b = reinterpret_cast<const uint8_t *>(p);
    return p ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
}

}  // namespace

std::vector<uint8_t> ReadExifBlock(TiffFile &file, uint32_t orientation) {
    TIFF *tif = file.get();
    uint64_t exifAt = 0, gpsAt = 0;
    const bool hasExif = TIFFGetField(tif, TIFFTAG_EXIFIFD, &exifAt) && exifAt;
    const bool hasGps = TIFFGetField(tif, TIFFTAG_GPSIFD, &gpsAt) && gpsAt;
    // A page without the sub-directories still carries EXIF when its first directory names
    // the camera or the author (EXIF's own first-directory tags); Software and DateTime alone
    // do not count, since every writer may set them.
    const char *text = nullptr;
    const bool hasCamera = (TIFFGetField(tif, TIFFTAG_MAKE, &text) && text) ||
                           (TIFFGetField(tif, TIFFTAG_MODEL, &text) && text) ||
                           (TIFFGetField(tif, TIFFTAG_ARTIST, &text) && text) ||
                           (TIFFGetField(tif, TIFFTAG_COPYRIGHT, &text) && text);
    if (!hasExif && !hasGps && !hasCamera) return {};
    KeepPosition keep(file.stream);
    const Layout layout = LayoutOf(tif);
    size_t budget = GPI_META_MAX_EXIF - 64;
    Directory page;
    const uint16_t follow[] = {kTagExif, kTagGps};
    if (!ReadDirectory(FileReader(file), layout, TIFFCurrentDirOffset(tif), kPageTags, follow, true, &budget, &page))
        return {};
    if (page.children.empty() && (hasExif || hasGps)) return {};  // they could not be read
    Entry o;
    o.tag = 274;
    o.type = kTypeShort;
    o.count = 1;
    o.data.resize(2);
    o.data[layout.bigEndian ? 1 : 0] = static_cast<uint8_t>(orientation);
    page.entries.push_back(std::move(o));
    std::vector<uint8_t> out = layout.bigEndian ? std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8}
                                                : std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0};
    Serialize(page, 0, layout.bigEndian, out);
    if (out.size() > GPI_META_MAX_EXIF) return {};
    return out;
}

PageMeta ReadPageMeta(TiffFile &file) {
    TIFF *tif = file.get();
    PageMeta meta;
    uint32_t n = 0;
    void *data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &n, &data)) meta.icc = Bytes(static_cast<uint8_t *>(data), n);
    n = 0, data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &n, &data)) meta.xmp = Bytes(static_cast<uint8_t *>(data), n);
    const char *text = nullptr;
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) && text) meta.comment = Bytes(text, std::strlen(text));
    meta.exif = ReadExifBlock(file, ResidualOrientation(tif));
    return meta;
}

APIRET WriteExifBlock(TiffFile &file, std::span<const uint8_t> exif) {
    if (exif.size() < 8) return NO_ERROR;
    Layout layout;
    if (exif[0] == 'I' && exif[1] == 'I' && exif[2] == 42 && exif[3] == 0) layout.bigEndian = false;
    else if (exif[0] == 'M' && exif[1] == 'M' && exif[2] == 0 && exif[3] == 42) layout.bigEndian = true;
    else return NO_ERROR;  // not a TIFF structure: nothing to write
    const ReadAt fromBlock = [exif](uint64_t offset, void *dst, size_t n) {
        if (offset > exif.size() || n > exif.size() - offset) return false;
        std::memcpy(dst, exif.data() + offset, n);
        return true;
    };
    size_t budget = GPI_META_MAX_EXIF;
    Directory first;
    const uint16_t follow[] = {kTagExif, kTagGps};
    if (!ReadDirectory(fromBlock, layout, Get(exif.data() + 4, 4, layout.bigEndian), kTextTags, follow, true, &budget,
                       &first))
        return NO_ERROR;
    TIFF *tif = file.get();
    for (const Entry &e : first.entries) {
        if (e.type != 2) continue;
        const std::string text(e.data.begin(), std::find(e.data.begin(), e.data.end(), uint8_t{0}));
        if (!text.empty()) TIFFSetField(tif, e.tag, text.c_str());
    }
    const bool bigEndian = TIFFIsBigEndian(tif) != 0;
    kit::StreamReader in(file.stream);
    for (const auto &[tag, dir] : first.children) {
        uint64_t size = 0;
        if (APIRET rc = in.Size(&size)) return rc;
        if (size < file.base) return IFH_ERR_IO;
        const uint64_t origin = size - file.base;
        std::vector<uint8_t> bytes;
        if (origin & 1) bytes.push_back(0);  // directories start on a word boundary
        const uint64_t at = origin + bytes.size();
        Serialize(dir, origin, bigEndian, bytes);
        if (APIRET rc = in.Seek(size)) return rc;
        if (APIRET rc = kit::StreamWriter(file.stream).Write(bytes)) return rc;
        TIFFSetField(tif, tag == kTagExif ? TIFFTAG_EXIFIFD : TIFFTAG_GPSIFD, at);
    }
    return NO_ERROR;
}

APIRET DescribeFile(TiffFile &file, IFHFILEINFO *info) {
    TIFF *tif = file.get();
    uint16_t bps = 1, spp = 1, format = SAMPLEFORMAT_UINT, photometric = 0, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    uint16_t extraCount = 0;
    uint16_t *extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    *info = IFHFILEINFO{};
    info->cbFix = sizeof *info;
    info->ulBitsPerSample = bps;
    info->ulSamples = spp;
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: info->ulColorSpace = IFH_CS_GREY; break;
    case PHOTOMETRIC_RGB: info->ulColorSpace = IFH_CS_RGB; break;
    case PHOTOMETRIC_PALETTE: info->ulColorSpace = IFH_CS_PALETTE; break;
    case PHOTOMETRIC_SEPARATED: info->ulColorSpace = IFH_CS_CMYK; break;
    case PHOTOMETRIC_YCBCR: info->ulColorSpace = IFH_CS_YCBCR; break;
    default: info->ulColorSpace = IFH_CS_UNKNOWN; break;
    }
    info->ulSampleFormat = format == SAMPLEFORMAT_INT ? IFH_SAMPLE_INT : format == SAMPLEFORMAT_IEEEFP ? IFH_SAMPLE_FLOAT : IFH_SAMPLE_UINT;
    info->fAlpha = extraCount >= 1 && extra && (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
    info->ulImages = PageCount(file);
    const char *word = "other";
    switch (compression) {
    case COMPRESSION_NONE: word = "none"; break;
    case COMPRESSION_LZW: word = "lzw"; break;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: word = "deflate"; break;
    case COMPRESSION_PACKBITS: word = "packbits"; break;
    case COMPRESSION_JPEG: word = "jpeg"; break;
    case COMPRESSION_OJPEG: word = "old-jpeg"; break;
    case COMPRESSION_CCITTRLE: word = "ccitt-rle"; break;
    case COMPRESSION_CCITTFAX3: word = "ccitt-g3"; break;
    case COMPRESSION_CCITTFAX4: word = "ccitt-g4"; break;
    case COMPRESSION_SGILOG:
    case COMPRESSION_SGILOG24: word = "sgilog"; break;
    case COMPRESSION_WEBP: word = "webp"; break;
    case COMPRESSION_ZSTD: word = "zstd"; break;
    case COMPRESSION_LZMA: word = "lzma"; break;
    default: break;
    }
    std::strncpy(info->szCompression, word, sizeof info->szCompression - 1);
    return NO_ERROR;
}

}  // namespace pxl::tiff
