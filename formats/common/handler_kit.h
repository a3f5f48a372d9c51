// The handler kit: the pieces every handler library of ours shares.
//
// - LibraryTable: the library's table (handlers, capabilities, save options, limits); the
//   records, the flavors' caps= text and the table's properties are made from it.
// - PXL_IFH_ENTRY_POINTS: the six exports, with the null checks and the table's answers.
// - PeekBytes / PeekSignature: the stream's leading bytes, the position put back.
// - WithFile: a body run over a parsed file, the stream put back where it was found.
// - StreamReader / StreamWriter: Gsi streams with the handler's error codes (a short read is
//   IFH_ERR_TRUNCATED, any other stream failure IFH_ERR_IO).
// - BitmapBuilder: a bitmap whose rows the decoder writes in place, deleted unless released.
// - BitmapView: read access to a bitmap that is to be saved.
// - Small helpers for the load parameters, the info header, the colour table and text outputs.
// - Pels: compositing over white; the index and colour of a pel of a palette bitmap, a pel as
//   R, G, B, A.
// - Metadata: blobs attached to loaded bitmaps within their limits, read back for saves; the
//   EXIF orientation; the EXIF block of an ISO-media Exif box; the metadata and file-info
//   property outputs.
// - Depth: 48/64-bit requests and deep bitmaps for libraries that do not serve them
//   themselves (widened after the load, rounded before the save).
// - SaveSequences: the state a library keeps between the calls of a multi-image save.
// - ThreadGrant: extra threads for one piece of work from the process's thread budget.
//
// Nothing here throws across the C boundary: entry points wrap their bodies in Guard().
#pragma once

#include <pxl/os2gpi.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlutil.h>
#include <pxlguard.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace pxl::kit {

// ---- The library's table -----------------------------------------------------------------
//
// A handler library states once, as data, what its handlers are and what it can do: one
// LibraryTable per library (in its <format>_table.h). The kit makes the records, the flavors'
// caps= text and the answers of IFH_PROP_CAPS and IFH_PROP_SAVE_OPTIONS from it.

// What a handler is: the fields of its record, its IFH_CAP_* bits and the flavors' words.
struct HandlerRow {
    std::string_view name;         // at most 39 characters, no ";"
    std::string_view extensions;   // upper case, space-separated, no ";"
    std::string_view signature;    // at most 16 bytes; the leading bytes detection compares
    ULONG caps = 0;                // IFH_CAP_* bits; the flavors' caps= list is made from them
    std::string_view mime;         // the flavors' mime=
    std::string_view description;  // the flavors' desc=
    ULONG flags = 0;
    ULONG handlerData = 0;         // our libraries put the handler's own index here
    USHORT handlerId = 0;          // the number the library gives the handler (1-based)
};

// The bounds a library holds its reading and writing to, in one place. A field the library
// has no use for stays 0. Bytes unless said otherwise.
struct Limits {
    uint64_t maxChunkBytes = 0;      // one chunk or segment read into memory
    uint64_t maxTextChunkBytes = 0;  // one text chunk, inflated
    uint64_t maxTextBytes = 0;       // comment text kept (longer text is cut)
    uint32_t maxScans = 0;           // scans of a progressive image a decode follows
    uint32_t maxFrames = 0;          // images a file may hold
    uint32_t maxSide = 0;            // pels of the widest or highest picture a save writes
    uint64_t maxFileBytes = 0;       // a whole file read into memory
    uint64_t maxAllocBytes = 0;      // one allocation of the codec library
    uint64_t maxCodecMemory = 0;     // the codec library's working memory for one image
    size_t ioBufferBytes = 0;        // the buffer between a stream and the codec library
    size_t rowBufferBytes = 0;       // rows converted at a time
};

struct LibraryTable {
    std::span<const HandlerRow> handlers;
    std::string_view saveOptions;  // the IFH_PROP_SAVE_OPTIONS text
    Limits limits;
    // The library's bodies take 48/64-bit load requests and deep bitmaps to save. When false
    // the entry points serve them: a 48/64-bit request is loaded at 24/32 bits and widened
    // (v * 257), a deep bitmap is rounded to 24/32 bits before the save sees it.
    bool deep = false;
};

// True when every record the table makes is well formed: names of at most 39 characters,
// signatures of at most 16 bytes, upper-case extensions, and no ";" in a name, the extensions,
// the mime type or the description (";" separates the flavors' pairs). Checked at compile time
// by PXL_IFH_ENTRY_POINTS.
consteval bool WellFormed(const LibraryTable &library) {
    auto clean = [](std::string_view text) { return text.find(';') == std::string_view::npos; };
    for (const HandlerRow &h : library.handlers) {
        if (h.name.empty() || h.name.size() > 39 || h.signature.size() > 16) return false;
        if (!clean(h.name) || !clean(h.extensions) || !clean(h.mime) || !clean(h.description))
            return false;
        for (char c : h.extensions)
            if (c >= 'a' && c <= 'z') return false;
    }
    return true;
}

// What the library as a whole can do (IFH_PROP_CAPS): the union of its handlers' bits. The
// image calls are not told which handler is asked, so every one serves all of them.
constexpr ULONG LibraryCaps(const LibraryTable &library) {
    ULONG caps = 0;
    for (const HandlerRow &h : library.handlers) caps |= h.caps;
    return caps;
}

// The flavors text of a handler, "caps=<words>;mime=<mime>;desc=<description>", the words of
// its caps bits in the order of pxl::kIfhCapWords, comma-separated. Writes at most
// size - 1 characters and a NUL (a longer text is cut); returns the text's full length.
size_t FormatFlavors(const HandlerRow &handler, char *out, size_t size);

// IfhQueryHandlerInfo over the table: the count call stores the count; the fill call writes at
// most *count records (never more than the block the caller sized by the count call).
APIRET Describe(const LibraryTable &library, PUSHORT count, HandlerInfo *records);

// IfhImageProp: IFH_PROP_CAPS and IFH_PROP_SAVE_OPTIONS from the table; for the stream
// properties (IFH_PROP_IMAGE_COUNT, _COMMENT, _ICC, _EXIF, _XMP, _ORIENTATION, _FILE_INFO,
// _HOTSPOT) a
// null buffer is IFH_ERR_NULL_POINTER, else `streamProp(stream, property, buffer, size)`
// answers (IFH_ERR_BAD_PARAM for one the library does not serve); any other property
// IFH_ERR_BAD_PARAM.
template <typename StreamProp>
APIRET AnswerProp(const LibraryTable &library, PXLPARAM p1, USHORT property, PXLPARAM buffer,
                  PXLPARAM size, StreamProp &&streamProp);

// ---- Streams ---------------------------------------------------------------------------

class StreamReader {
public:
    explicit StreamReader(HGSI stream) : stream_(stream) {}

    // Exactly n bytes, or IFH_ERR_TRUNCATED (end met) / IFH_ERR_IO.
    APIRET Read(void *dst, size_t n);
    // Up to n bytes; *got receives the number read. 0 also at the end.
    APIRET ReadSome(void *dst, size_t n, size_t *got);
    APIRET Skip(uint64_t n);
    // Absolute positions in the stream.
    APIRET Seek(uint64_t pos);
    APIRET Tell(uint64_t *pos) const;
    APIRET Size(uint64_t *size) const;
    HGSI handle() const { return stream_; }

private:
    HGSI stream_;
};

class StreamWriter {
public:
    explicit StreamWriter(HGSI stream) : stream_(stream) {}
    APIRET Write(const void *src, size_t n);  // all n bytes, or IFH_ERR_IO
    APIRET Write(std::span<const uint8_t> bytes) { return Write(bytes.data(), bytes.size()); }
    HGSI handle() const { return stream_; }

private:
    HGSI stream_;
};

// The leading bytes of a stream, read at its position, which is put back whatever the outcome
// (also when the read fails). `head` receives up to its size in bytes.
struct Peek {
    uint64_t start = 0;     // the stream's position, where it is left
    bool located = false;   // start is known (the position could be asked)
    size_t got = 0;         // bytes read into head
};
// IFH_ERR_IO when the stream fails; a stream shorter than head is no failure (got tells).
APIRET PeekBytes(HGSI stream, std::span<uint8_t> head, Peek *peek);

// PeekBytes over the longest signature of the table; *handler receives the index of the first
// handler whose signature the stream begins with. PXL_ERR_UNKNOWN_FORMAT when none matches.
APIRET PeekSignature(HGSI stream, const LibraryTable &library, Peek *peek, size_t *handler = nullptr);

// Little-endian field access within a bounded buffer (callers check the size first).
inline uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// Big-endian, likewise.
inline uint32_t Be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
void PutLe16(std::vector<uint8_t> &out, uint16_t v);
void PutLe32(std::vector<uint8_t> &out, uint32_t v);

// Runs `body(file)` over what `open(stream, &file)` parsed at the stream's position and puts
// the stream back where it was found, whatever the outcome; the body is not run when open
// fails. Returns open's or the body's code, else the seek's. IFH_ERR_IO, the stream left
// alone, when its position cannot be asked. File is default-constructible; the body receives
// it as const File &.
template <typename File, typename Body>
APIRET WithFile(HGSI stream, APIRET (*open)(HGSI, File *), Body &&body) {
    StreamReader in(stream);
    uint64_t start = 0;
    if (APIRET rc = in.Tell(&start)) return rc;
    File file;
    APIRET rc = open(stream, &file);
    if (rc == NO_ERROR) rc = body(static_cast<const File &>(file));
    const APIRET back = in.Seek(start);
    return rc ? rc : back;
}

// ---- Sizes -----------------------------------------------------------------------------

// a * b without overflow of uint64_t; false when it would overflow.
inline bool CheckedMul(uint64_t a, uint64_t b, uint64_t *out) {
    return !__builtin_mul_overflow(a, b, out);
}

// Bytes of one padded row as the engine lays bitmaps out (its GpiRowBytes), and of a whole
// uncompressed bitmap; 0 when it would overflow (or for a zero width or bit count).
inline uint64_t RowBytes(uint32_t width, uint32_t bits) { return GpiRowBytes(width, bits); }
uint64_t ImageBytes(uint32_t width, uint32_t height, uint32_t bits);

// 0 when an image of this size fits the engine's cap, else IFH_ERR_TOO_LARGE (also for a zero
// width or height, which no format allows: IFH_ERR_CORRUPT).
APIRET CheckDimensions(uint32_t width, uint32_t height, uint32_t bits);

// ---- Bitmaps ---------------------------------------------------------------------------

// A bitmap under construction. The pel memory is not cleared: write every row.
class BitmapBuilder {
public:
    BitmapBuilder() = default;
    ~BitmapBuilder();
    BitmapBuilder(const BitmapBuilder &) = delete;
    BitmapBuilder &operator=(const BitmapBuilder &) = delete;

    // bits 1, 4, 8, 24, 32, 48 or 64; palette used for 1/4/8 (missing entries black).
    APIRET Create(uint32_t width, uint32_t height, uint32_t bits, std::span<const RGB2> palette = {});

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t bits() const { return bits_; }
    size_t stride() const { return stride_; }
    // Row y counted from the top of the picture (rows are stored bottom-up).
    uint8_t *RowFromTop(uint32_t y) { return bits0_ + static_cast<size_t>(height_ - 1 - y) * stride_; }
    // Row y counted from the bottom, as stored.
    uint8_t *RowFromBottom(uint32_t y) { return bits0_ + static_cast<size_t>(y) * stride_; }
    uint8_t *data() { return bits0_; }

    // Gives the bitmap to the caller; the builder no longer deletes it.
    HBITMAP Release();

private:
    HBITMAP hbm_ = 0;
    uint8_t *bits0_ = nullptr;
    uint32_t width_ = 0, height_ = 0, bits_ = 0;
    size_t stride_ = 0;
};

// Read access to an uncompressed bitmap (what IfhSaveImage receives).
struct BitmapView {
    uint32_t width = 0, height = 0, bits = 0;
    size_t stride = 0;
    const uint8_t *data = nullptr;  // row 0 = bottom
    std::vector<RGB2> palette;      // for 1/4/8 bits
    const uint8_t *RowFromTop(uint32_t y) const {
        return data + static_cast<size_t>(height - 1 - y) * stride;
    }
};
// IFH_ERR_BITMAP for a handle that is no bitmap, IFH_ERR_UNSUPPORTED for a compressed one.
APIRET ViewBitmap(HBITMAP hbm, BitmapView *view);

// ---- Parameters and outputs ------------------------------------------------------------

struct LoadRequest {
    uint32_t index = 0;        // loadParam1: the image in a multi-image file
    uint32_t wantBits = 0;     // 0 natural, 24, 32, 48 or 64 (48/64 only in deep libraries)
    bool keepCompressed = false;
};
// IFH_ERR_BAD_PARAM for a wanted bit count other than 0, 24, 32, 48 and 64.
APIRET ParseLoadRequest(const LoadImageBlock *block, LoadRequest *req);

// Fills the caller's BITMAPINFOHEADER2 (pInfo) up to its cbFix (16..64, else IFH_ERR_BAD_PARAM).
APIRET WriteInfoHeader(PVOID pInfo, uint32_t width, uint32_t height, uint32_t bits,
                       uint32_t colorsUsed, uint32_t compression = BCA_UNCOMP);

// Writes the colour-table output of IfhGetColorTable: a ULONG count, then the entries (at most
// 256). An empty palette writes count 0.
APIRET WriteColorTable(PVOID pColorTable, std::span<const RGB2> palette);

// Copies text with its NUL into a caller's buffer of `size` bytes; IFH_ERR_BAD_PARAM when it
// does not fit (nothing beyond the buffer is written).
APIRET WriteText(PXLPARAM buffer, PXLPARAM size, std::string_view text);
APIRET WriteUlong(PXLPARAM buffer, PXLPARAM size, ULONG value);

// ---- Samples of deep bitmaps -----------------------------------------------------------

// 16-bit samples to 8 bits rounded, and 8-bit samples to 16 bits exactly, as the engine does.
inline uint8_t To8(uint16_t v) { return static_cast<uint8_t>((uint32_t(v) * 255u + 32767u) / 65535u); }
inline uint16_t To16(uint8_t v) { return static_cast<uint16_t>(v * 257u); }

// ---- Pels ------------------------------------------------------------------------------

// A sample with alpha composited over white, rounded: (c * a + 255 * (255 - a) + 127) / 255;
// at 16 bits (c * a + 65535 * (65535 - a) + 32767) / 65535. An opaque pel keeps its sample.
inline uint8_t OverWhite(uint8_t c, uint8_t a) {
    return static_cast<uint8_t>((uint32_t{c} * a + 255u * (255u - a) + 127u) / 255u);
}
inline uint16_t OverWhite16(uint16_t c, uint16_t a) {
    return static_cast<uint16_t>((uint64_t{c} * a + 65535u * uint64_t{65535u - a} + 32767u) / 65535u);
}
// `width` pels of B, G, R, A composited over white into B, G, R. `bgr` may be `bgra` itself
// (the row shrinks in place); otherwise the two must not overlap.
inline void FlattenOverWhite(const uint8_t *bgra, uint8_t *bgr, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, bgra += 4, bgr += 3) {
        const uint8_t a = bgra[3];
        bgr[0] = OverWhite(bgra[0], a), bgr[1] = OverWhite(bgra[1], a), bgr[2] = OverWhite(bgra[2], a);
    }
}

// The colour index of pel x of a row of 1, 4 or 8 bits a pel (the first pel in the high bits).
inline uint32_t PelIndex(const uint8_t *row, uint32_t x, uint32_t bits) {
    const uint64_t bit = uint64_t{x} * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}
// The colour of pel x of a row of a 1/4/8-bit bitmap: its colour table's entry, black for an
// index beyond the table.
inline RGB2 PaletteColour(const BitmapView &view, const uint8_t *row, uint32_t x) {
    const uint32_t index = PelIndex(row, x, view.bits);
    return index < view.palette.size() ? view.palette[index] : RGB2{};
}
// Pel x of a row of a 1, 4, 8, 24 or 32-bit bitmap as R, G, B into out[0..2] and, when
// `alpha`, its alpha into out[3] (255 for a pel that has none).
inline void PelToRgba(const BitmapView &view, const uint8_t *row, uint32_t x, uint8_t *out, bool alpha) {
    uint8_t b, g, r, a = 255;
    if (view.bits <= 8) {
        const RGB2 e = PaletteColour(view, row, x);
        b = e.bBlue, g = e.bGreen, r = e.bRed;
    } else {
        const uint8_t *p = row + size_t{x} * (view.bits / 8);
        b = p[0], g = p[1], r = p[2];
        if (view.bits == 32) a = p[3];
    }
    out[0] = r, out[1] = g, out[2] = b;
    if (alpha) out[3] = a;
}

// ---- Metadata --------------------------------------------------------------------------

// Attaches a blob to a bitmap being loaded. A blob above its limit (or one that would pass the
// bitmap's total) is left off and false returned: metadata never fails a load. Empty bytes
// attach nothing.
bool AttachMeta(HBITMAP hbm, std::string_view name, std::span<const uint8_t> bytes);
// EXIF orientation 1..8 (anything else is ignored, false).
bool AttachOrientation(HBITMAP hbm, uint32_t orientation);
bool AttachFrame(HBITMAP hbm, const GPIFRAMEINFO &frame);
// The bitmap's blob, empty when it has none.
std::vector<uint8_t> QueryMeta(HBITMAP hbm, std::string_view name);
// The orientation blob, 1 when none.
uint32_t QueryOrientation(HBITMAP hbm);
// The frame blob; false when the bitmap has none (or a short one).
bool QueryFrame(HBITMAP hbm, GPIFRAMEINFO *frame);

// IFD0's orientation tag of a TIFF-structured EXIF block (pxlexif.h): 1..8, 1 when absent or
// unreadable; the in-place rewrite is false when the block has no readable tag.
uint32_t ExifOrientation(std::span<const uint8_t> exif);
bool SetExifOrientation(std::span<uint8_t> exif, uint32_t orientation);
// The TIFF-structured EXIF block in the payload of an ISO-media Exif box or item (HEIF, JPEG
// XL): a 32-bit big-endian offset, counted from the end of that field, to the TIFF header,
// then the block. The bytes from the header to the end of the box, or empty when the box is
// shorter than the field, the offset reaches beyond it, fewer than the 8 bytes of a TIFF
// header follow, or they begin with neither "II*\0" nor "MM\0*".
std::span<const uint8_t> ExifFromBox(std::span<const uint8_t> box);
// What a save writes as EXIF: the bitmap's block, its orientation tag set to the bitmap's
// orientation blob when it has both (a turned picture says 1). Empty when the bitmap has none.
std::vector<uint8_t> ExifForSave(HBITMAP hbm);

// IFH_PROP_ICC / _EXIF / _XMP output: a ULONG, the blob's whole size, then the bytes that fit.
// IFH_ERR_BAD_PARAM for a buffer under 4 bytes.
APIRET WriteBlobProp(PXLPARAM buffer, PXLPARAM size, std::span<const uint8_t> blob);
// IFH_PROP_FILE_INFO output: as many bytes of `info` as the caller's cbFix says (8 to
// sizeof(IFHFILEINFO), else IFH_ERR_BAD_PARAM); cbFix is left as the caller set it.
APIRET WriteFileInfo(PXLPARAM buffer, PXLPARAM size, const IFHFILEINFO &info);

// ---- Multi-image saves -----------------------------------------------------------------

// The state of the IFH_SAVE_MORE sequences in progress, one per stream. Thread-safe; a
// sequence's state is taken out for the call that works on it and put back when more follow.
template <typename State>
class SaveSequences {
public:
    std::unique_ptr<State> Take(HGSI stream) {
        std::lock_guard lock(mutex_);
        auto it = states_.find(stream);
        if (it == states_.end()) return nullptr;
        std::unique_ptr<State> state = std::move(it->second);
        states_.erase(it);
        return state;
    }
    void Put(HGSI stream, std::unique_ptr<State> state) {
        std::lock_guard lock(mutex_);
        states_[stream] = std::move(state);
    }

private:
    std::mutex mutex_;
    std::map<HGSI, std::unique_ptr<State>> states_;
};

// A copy of a bitmap at another bit count (PxlCopyBitmap, metadata kept), deleted with the
// object; get() is 0 when the copy could not be made (or the source is 0).
class BitmapCopy {
public:
    BitmapCopy(HBITMAP source, uint32_t bits);
    ~BitmapCopy();
    BitmapCopy(const BitmapCopy &) = delete;
    BitmapCopy &operator=(const BitmapCopy &) = delete;
    HBITMAP get() const { return hbm_; }
    // Gives the copy to the caller.
    HBITMAP Release() {
        const HBITMAP hbm = hbm_;
        hbm_ = 0;
        return hbm;
    }

private:
    HBITMAP hbm_ = 0;
};

// Extra threads for one piece of work, from the process's budget (PxlReserveThreads): up to
// `wanted` besides the calling thread, held until the object goes, which must be on the thread
// that made it. Work that may use several threads runs on threads() of them (the caller's
// among them) and no more, so that saves and loads running side by side, and the jobs of a
// batch, keep within the cores.
class ThreadGrant {
public:
    explicit ThreadGrant(unsigned wanted) : extra_(PxlReserveThreads(wanted)) {}
    ~ThreadGrant() { PxlReleaseThreads(extra_); }
    ThreadGrant(const ThreadGrant &) = delete;
    ThreadGrant &operator=(const ThreadGrant &) = delete;
    unsigned extra() const { return extra_; }
    unsigned threads() const { return extra_ + 1; }

private:
    unsigned extra_;
};

// ---- What the entry points do for every library ----------------------------------------

// A load through `load`, with 48/64-bit requests served by widening when the library is not
// deep (see LibraryTable::deep).
APIRET LoadAtDepth(const LibraryTable &library, LoadImageBlock &block,
                   APIRET (*load)(LoadImageBlock &));
// A save through `save`: IFH_SAVE_MORE / IFH_SAVE_ABANDON refused with IFH_ERR_UNSUPPORTED
// unless the library has IFH_CAP_MULTISAVE; a deep bitmap rounded to 24/32 bits first when the
// library is not deep.
APIRET SaveAtDepth(const LibraryTable &library, const SaveImageBlock &block,
                   APIRET (*save)(const SaveImageBlock &));

template <typename StreamProp>
APIRET AnswerProp(const LibraryTable &library, PXLPARAM p1, USHORT property, PXLPARAM buffer,
                  PXLPARAM size, StreamProp &&streamProp) {
    switch (property) {
    case IFH_PROP_CAPS: return WriteUlong(buffer, size, LibraryCaps(library));
    case IFH_PROP_SAVE_OPTIONS: return WriteText(buffer, size, library.saveOptions);
    case IFH_PROP_IMAGE_COUNT:
    case IFH_PROP_COMMENT:
    case IFH_PROP_ICC:
    case IFH_PROP_EXIF:
    case IFH_PROP_XMP:
    case IFH_PROP_ORIENTATION:
    case IFH_PROP_FILE_INFO:
    case IFH_PROP_HOTSPOT:
        if (!buffer) return IFH_ERR_NULL_POINTER;
        return streamProp(static_cast<HGSI>(p1), property, buffer, size);
    default: return IFH_ERR_BAD_PARAM;
    }
}

// Runs an entry point body under the shared guard with the handlers' codes (pxlguard.h):
// IFH_ERR_NO_MEMORY when memory runs out, IFH_ERR_INTERNAL for any other exception.
template <typename Fn>
APIRET Guard(Fn &&fn) noexcept {
    return ::pxl::guard::Guarded<::pxl::guard::kHandlerCodes>(static_cast<Fn &&>(fn));
}

}  // namespace pxl::kit

// Defines the six exported entry points of a handler library over namespace `ns`: kTable (the
// library's table) and the bodies Load(LoadImageBlock &), Info(stream, infoParam, pInfo),
// Save(const SaveImageBlock &), StreamProp(stream, property, buffer, size) (image count and
// comment) and ColorTable(const LoadImageBlock &, pColorTable). The kit answers the handler
// records and the table's properties (the table checked at compile time, WellFormed), and
// refuses null blocks and output pointers
// (IFH_ERR_NULL_POINTER) before a body is called; each call runs inside kit::Guard, so no
// exception leaves the library. Use it once, at file scope.
#define PXL_IFH_ENTRY_POINTS(ns)                                                               \
    static_assert(::pxl::kit::WellFormed(ns::kTable), "a record of the table is malformed");  \
    extern "C" {                                                                               \
    PXLAPI APIRET IfhQueryHandlerInfo(PUSHORT count, HandlerInfo *records) {                   \
        return ::pxl::kit::Guard([&] { return ::pxl::kit::Describe(ns::kTable, count, records); }); \
    }                                                                                          \
    PXLAPI APIRET IfhLoadImage(LoadImageBlock *block) {                                        \
        return ::pxl::kit::Guard([&]() -> APIRET {                                             \
            if (!block || !block->pBitmap) return IFH_ERR_NULL_POINTER;                        \
            return ::pxl::kit::LoadAtDepth(ns::kTable, *block, ns::Load);                      \
        });                                                                                    \
    }                                                                                          \
    PXLAPI APIRET IfhQueryImageInfo(HGSI stream, USHORT infoParam, PVOID pInfo) {              \
        return ::pxl::kit::Guard([&]() -> APIRET {                                             \
            if (!pInfo) return IFH_ERR_NULL_POINTER;                                           \
            return ns::Info(stream, infoParam, pInfo);                                         \
        });                                                                                    \
    }                                                                                          \
    PXLAPI APIRET IfhSaveImage(SaveImageBlock *block) {                                        \
        return ::pxl::kit::Guard([&]() -> APIRET {                                             \
            if (!block) return IFH_ERR_NULL_POINTER;                                           \
            return ::pxl::kit::SaveAtDepth(ns::kTable, *block, ns::Save);                      \
        });                                                                                    \
    }                                                                                          \
    PXLAPI APIRET IfhImageProp(PXLPARAM propParam1, USHORT, USHORT propParam2,                 \
                               PXLPARAM propParam3, PXLPARAM propParam4, PXLPARAM) {           \
        return ::pxl::kit::Guard([&] {                                                         \
            return ::pxl::kit::AnswerProp(ns::kTable, propParam1, propParam2, propParam3,       \
                                          propParam4, ns::StreamProp);                         \
        });                                                                                    \
    }                                                                                          \
    PXLAPI APIRET IfhGetColorTable(LoadImageBlock *block, USHORT, ULONG, PVOID pColorTable) {  \
        return ::pxl::kit::Guard([&]() -> APIRET {                                             \
            if (!block || !pColorTable) return IFH_ERR_NULL_POINTER;                           \
            return ns::ColorTable(*block, pColorTable);                                        \
        });                                                                                    \
    }                                                                                          \
    }
