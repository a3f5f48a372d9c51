/*
 * Gives format libraries their common ground: handler records, stream access, size checks, bitmap
 * creation and viewing, request parsing, property output and metadata. Stream calls go through
 * StreamReader and StreamWriter, which cut large requests into pieces and turn engine codes into
 * IFH_ERR codes. Image sizes come from ImageBytes, whose 0 result its callers must handle. Outputs
 * to a caller's buffer check its pointer, and its size where one is given, before they write.
 * LoadAtDepth and SaveAtDepth wrap a library's own load or save and convert 48- and 64-bit bitmaps
 * for libraries that work at 8 bits a sample.
 */
#include "handler_kit.h"

#include <pxl/os2gpi.h>
#include <pxl/pxlutil.h>
#include <pxlexif.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace pxl::kit {

// Returns the full length without the terminator, even when the text was cut to fit, so a result
// of `size` or more means truncation. With size 0 nothing is written and only the length is
// counted.
size_t FormatFlavors(const HandlerRow &handler, char *out, size_t size) {
    size_t length = 0;
    auto put = [&](std::string_view text) {
        // Testing length + 1 first keeps size - 1 - length from wrapping. With size 8 and "caps="
        // written, room is 2: a four-letter word leaves two letters in the buffer, yet length goes
        // on to 9.
        if (length + 1 < size) {
            const size_t room = size - 1 - length;
            std::memcpy(out + length, text.data(), std::min(room, text.size()));
        }
        length += text.size();
    };
    put("caps=");
    bool first = true;
    for (const auto &[bit, word] : kIfhCapWords) {
        if (!(handler.caps & bit)) continue;
        if (!first) put(",");
        put(word);
        first = false;
    }
    put(";mime=");
    put(handler.mime);
    put(";desc=");
    put(handler.description);
    if (size) out[std::min(length, size - 1)] = '\0';
    return length;
}

// Without records the call only reports how many handlers there are. With them, *count is the room
// on entry and the number of records filled on return.
APIRET Describe(const LibraryTable &library, PUSHORT count, HandlerInfo *records) {
    if (!count) return IFH_ERR_NULL_POINTER;
    const auto total = static_cast<USHORT>(library.handlers.size());
    if (!records) {
        *count = total;
        return NO_ERROR;
    }
    const USHORT n = std::min<USHORT>(*count, total);
    for (USHORT i = 0; i < n; ++i) {
        const HandlerRow &d = library.handlers[i];
        HandlerInfo &r = records[i];
        // Zeroing also ends the name and extensions strings, whose copies below stop at least one
        // byte short of the field. The signature may fill its field, since its length is stored
        // beside it.
        std::memset(&r, 0, sizeof r);
        r.flags = d.flags;
        r.handlerData = d.handlerData;
        // A row without an id gets its position in the table, counted from 1.
        r.handlerId = d.handlerId ? d.handlerId : static_cast<USHORT>(i + 1);
        r.signatureLength = static_cast<ULONG>(std::min<size_t>(d.signature.size(), sizeof r.signature));
        std::memcpy(r.signature, d.signature.data(), r.signatureLength);
        std::memcpy(r.name, d.name.data(), std::min(d.name.size(), sizeof r.name - 1));
        FormatFlavors(d, r.flavors, sizeof r.flavors);
        std::memcpy(r.extensions, d.extensions.data(),
                    std::min(d.extensions.size(), sizeof r.extensions - 1));
    }
    *count = n;
    return NO_ERROR;
}

// ---- Streams ---------------------------------------------------------------------------

static APIRET StreamCode(APIRET rc) {
    // Only the end of the stream counts as truncation; other failures are reported as I/O errors.
    return rc == ERROR_HANDLE_EOF ? IFH_ERR_TRUNCATED : IFH_ERR_IO;
}

// Reads up to n bytes and treats the end of the stream as success, so the caller must look at
// *got. Read below is the strict form.
APIRET StreamReader::ReadSome(void *dst, size_t n, size_t *got) {
    *got = 0;
    auto *out = static_cast<uint8_t *>(dst);
    while (n > 0) {
        // Gsi counts are 32-bit; read huge requests in pieces.
        const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
        ULONG actual = 0;
        APIRET rc = GsiRead(stream_, out, chunk, &actual);
        *got += actual;
        // The count is added before rc is examined, so bytes delivered together with an
        // end-of-stream code are not lost.
        out += actual;
        n -= actual;
        if (rc == ERROR_HANDLE_EOF) return NO_ERROR;
        if (rc != NO_ERROR) return IFH_ERR_IO;
        // A successful read of zero bytes ends the loop, which would otherwise never finish.
        if (actual == 0) return NO_ERROR;
    }
    return NO_ERROR;
}

APIRET StreamReader::Read(void *dst, size_t n) {
    size_t got = 0;
    APIRET rc = ReadSome(dst, n, &got);
    if (rc != NO_ERROR) return rc;
    return got == n ? NO_ERROR : IFH_ERR_TRUNCATED;
}

// Moves forward only within the stream's size; a skip that lands exactly on the end is allowed.
APIRET StreamReader::Skip(uint64_t n) {
    uint64_t pos = 0;
    if (APIRET rc = Tell(&pos)) return rc;
    uint64_t size = 0;
    if (APIRET rc = Size(&size)) return rc;
    // Written without pos + n, which could wrap; the first test keeps size - n from wrapping too.
    // With size 100 and n 30, position 70 passes and 71 is refused.
    if (n > size || pos > size - n) return IFH_ERR_TRUNCATED;
    return Seek(pos + n);
}

APIRET StreamReader::Seek(uint64_t pos) {
    // The engine takes a signed LONG, so a larger position would not survive the cast. It is
    // reported as truncation, like an offset past the end of the data.
    if (pos > static_cast<uint64_t>(std::numeric_limits<LONG>::max())) return IFH_ERR_TRUNCATED;
    APIRET rc = GsiSetPos(stream_, static_cast<LONG>(pos), GSI_SEEK_BEGIN, nullptr);
    return rc == NO_ERROR ? NO_ERROR : StreamCode(rc);
}

APIRET StreamReader::Tell(uint64_t *pos) const {
    ULONG p = 0;
    if (GsiQueryPos(stream_, &p) != NO_ERROR) return IFH_ERR_IO;
    *pos = p;
    return NO_ERROR;
}

APIRET StreamReader::Size(uint64_t *size) const {
    ULONG s = 0;
    if (GsiQuerySize(stream_, &s) != NO_ERROR) return IFH_ERR_IO;
    *size = s;
    return NO_ERROR;
}

APIRET StreamWriter::Write(const void *src, size_t n) {
    const auto *in = static_cast<const uint8_t *>(src);
    while (n > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
        ULONG actual = 0;
        // A short write is a failure even when the engine reports none, so the steps below can
        // advance by the whole chunk.
        if (GsiWrite(stream_, in, chunk, &actual) != NO_ERROR || actual != chunk) return IFH_ERR_IO;
        in += chunk;
        n -= chunk;
    }
    return NO_ERROR;
}

// Reads the first bytes and puts the position back, also after a failed read. A read error takes
// precedence over a failure to seek back. Fewer bytes than asked for is no error; peek->got tells
// how many came.
APIRET PeekBytes(HGSI stream, std::span<uint8_t> head, Peek *peek) {
    *peek = Peek{};
    StreamReader in(stream);
    if (APIRET rc = in.Tell(&peek->start)) return rc;
    // Set once the position is known, so that peek->start can be told from its default value.
    peek->located = true;
    const APIRET read = in.ReadSome(head.data(), head.size(), &peek->got);
    const APIRET back = in.Seek(peek->start);
    return read != NO_ERROR ? read : back;
}

// The first row whose signature matches wins, so the order of the table matters when one signature
// begins another. The stream is back at its start position on a match as well, and a caller must
// skip the signature itself.
APIRET PeekSignature(HGSI stream, const LibraryTable &library, Peek *peek, size_t *handler) {
    uint8_t head[PXL_SIGNATURE_SIZE];
    size_t longest = 0;
    for (const HandlerRow &h : library.handlers) longest = std::max(longest, h.signature.size());
    if (APIRET rc = PeekBytes(stream, std::span(head, std::min(longest, sizeof head)), peek)) return rc;
    for (size_t i = 0; i < library.handlers.size(); ++i) {
        const std::string_view sig = library.handlers[i].signature;
        // The check on got lets a very short stream still match a short signature, and keeps
        // memcmp away from bytes of head that were not read. An empty signature never matches.
        if (!sig.empty() && peek->got >= sig.size() && std::memcmp(head, sig.data(), sig.size()) == 0) {
            if (handler) *handler = i;
            return NO_ERROR;
        }
    }
    return PXL_ERR_UNKNOWN_FORMAT;
}

// The low byte goes first whatever the machine's own order: 0x1234 is appended as 34 12.
void PutLe16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutLe32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// ---- Sizes -----------------------------------------------------------------------------

uint64_t ImageBytes(uint32_t width, uint32_t height, uint32_t bits) {
    uint64_t total = 0;
    // An overflowing product gives 0, the same as an empty image, so callers must treat 0 as
    // unusable.
    if (!CheckedMul(RowBytes(width, bits), height, &total)) return 0;
    return total;
}

APIRET CheckDimensions(uint32_t width, uint32_t height, uint32_t bits) {
    // Empty sides are refused first, so that a 0 from ImageBytes below can be reported as too
    // large.
    if (width == 0 || height == 0) return IFH_ERR_CORRUPT;
    const uint64_t bytes = ImageBytes(width, height, bits);
    if (bytes == 0 || bytes > GPI_MAX_BITMAP_BYTES) return IFH_ERR_TOO_LARGE;
    return NO_ERROR;
}

// ---- Bitmaps ---------------------------------------------------------------------------

BitmapBuilder::~BitmapBuilder() {
    // Deletes the bitmap unless Release has handed it over, so an early return from a decoder
    // leaks nothing.
    if (hbm_) GpiDeleteBitmap(hbm_);
}

// Builds the new bitmap completely before it replaces an earlier one; on failure the builder still
// holds what it had.
APIRET BitmapBuilder::Create(uint32_t width, uint32_t height, uint32_t bits,
                             std::span<const RGB2> palette) {
    if (APIRET rc = CheckDimensions(width, height, bits)) return rc;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32 && bits != 48 && bits != 64)
        return IFH_ERR_UNSUPPORTED;
    // Colours beyond what the depth can index are dropped: 300 entries at 4 bits become 16. Depths
    // above 8 bits get no table, and at most 256 entries fit the block below.
    const size_t colors = bits <= 8 ? std::min<size_t>(palette.size(), size_t{1} << bits) : 0;

    // Header and colour table in one BITMAPINFO2-shaped block.
    std::vector<uint8_t> info(sizeof(BITMAPINFOHEADER2) + 256 * sizeof(RGB2), 0);
    auto *bmi = reinterpret_cast<BITMAPINFO2 *>(info.data());
    bmi->cbFix = sizeof(BITMAPINFOHEADER2);
    bmi->cx = width;
    bmi->cy = height;
    bmi->cPlanes = 1;
    bmi->cBitCount = static_cast<USHORT>(bits);
    bmi->cclrUsed = static_cast<ULONG>(colors);
    // The table must follow the header directly, as BITMAPINFO2 lays it out.
    if (colors) std::memcpy(info.data() + sizeof(BITMAPINFOHEADER2), palette.data(), colors * sizeof(RGB2));

    PBYTE bits0 = nullptr;
    HBITMAP hbm = GpiCreateBitmapInPlace(reinterpret_cast<const BITMAPINFOHEADER2 *>(bmi),
                                         colors ? bmi : nullptr, &bits0);
    if (!hbm || !bits0) return IFH_ERR_BITMAP;
    if (hbm_) GpiDeleteBitmap(hbm_);
    hbm_ = hbm;
    bits0_ = bits0;
    width_ = width;
    height_ = height;
    bits_ = bits;
    stride_ = static_cast<size_t>(RowBytes(width, bits));
    return NO_ERROR;
}

// Ownership passes to the caller. Clearing hbm_ keeps the destructor from deleting the bitmap, and
// the pel pointer goes with it.
HBITMAP BitmapBuilder::Release() {
    HBITMAP hbm = hbm_;
    hbm_ = 0;
    bits0_ = nullptr;
    return hbm;
}

// Fills the view with the pel pointer that the engine returns, not with a copy of the pels, so the
// view depends on the bitmap staying alive. Compressed bitmaps are refused, as the size check and
// stride hold only for plain rows.
APIRET ViewBitmap(HBITMAP hbm, BitmapView *view) {
    BITMAPINFOHEADER2 hdr{};
    hdr.cbFix = sizeof hdr;
    if (!GpiQueryBitmapInfoHeader(hbm, &hdr)) return IFH_ERR_BITMAP;
    if (hdr.ulCompression != BCA_UNCOMP) return IFH_ERR_UNSUPPORTED;
    PBYTE data = nullptr;
    ULONG size = 0;
    if (!GpiQueryBitmapPointer(hbm, &data, &size) || !data) return IFH_ERR_BITMAP;
    const uint64_t need = ImageBytes(hdr.cx, hdr.cy, hdr.cBitCount);
    // Makes sure that every row computed from the header lies inside the memory the engine
    // reported. A need of 0 means an empty or overflowing size.
    if (need == 0 || need > size) return IFH_ERR_BITMAP;
    view->width = hdr.cx;
    view->height = hdr.cy;
    view->bits = hdr.cBitCount;
    view->stride = static_cast<size_t>(RowBytes(hdr.cx, hdr.cBitCount));
    view->data = data;
    view->palette.clear();
    if (hdr.cBitCount <= 8) {
        RGB2 colors[256];
        LONG n = GpiQueryBitmapColors(hbm, colors, 256);
        if (n < 0) return IFH_ERR_BITMAP;
        // The count is capped at the size of the local array.
        view->palette.assign(colors, colors + std::min<LONG>(n, 256));
    }
    return NO_ERROR;
}

// ---- Parameters and outputs ------------------------------------------------------------

APIRET ParseLoadRequest(const LoadImageBlock *block, LoadRequest *req) {
    // Both parameters are optional: a null pointer reads as 0, which selects index 0 and makes no
    // request for a depth.
    if (!block) return IFH_ERR_NULL_POINTER;
    const USHORT p1 = block->pLoadParam1 ? *block->pLoadParam1 : 0;
    const USHORT p2 = block->pLoadParam2 ? *block->pLoadParam2 : 0;
    req->index = p1;
    req->wantBits = p2 & IFH_LOAD_BITS_MASK;
    req->keepCompressed = (p2 & IFH_LOAD_KEEP_COMPRESSED) != 0;
    // Depth 0 leaves the choice to the loader. Depths of 8 bits or fewer cannot be asked for, so 8
    // gives IFH_ERR_BAD_PARAM.
    switch (req->wantBits) {
    case 0: case 24: case 32: case 48: case 64: return NO_ERROR;
    default: return IFH_ERR_BAD_PARAM;
    }
    return NO_ERROR;
}

// The caller states the size of its header in cbFix, and exactly that many bytes are written back,
// so shorter headers work too.
APIRET WriteInfoHeader(PVOID pInfo, uint32_t width, uint32_t height, uint32_t bits,
                       uint32_t colorsUsed, uint32_t compression) {
    if (!pInfo) return IFH_ERR_NULL_POINTER;
    ULONG cbFix = 0;
    std::memcpy(&cbFix, pInfo, sizeof cbFix);
    // 16 bytes reach just to the end of the bit count, the least that describes an image.
    if (cbFix < 16 || cbFix > sizeof(BITMAPINFOHEADER2)) return IFH_ERR_BAD_PARAM;
    BITMAPINFOHEADER2 hdr{};
    hdr.cbFix = cbFix;
    hdr.cx = width;
    hdr.cy = height;
    hdr.cPlanes = 1;
    hdr.cBitCount = static_cast<USHORT>(bits);
    hdr.ulCompression = compression;
    const uint64_t bytes = ImageBytes(width, height, bits);
    // A size beyond 32 bits is given as 0 rather than cut to a wrong number.
    hdr.cbImage = bytes <= 0xFFFFFFFFu ? static_cast<ULONG>(bytes) : 0;
    hdr.cclrUsed = colorsUsed;
    std::memcpy(pInfo, &hdr, cbFix);
    return NO_ERROR;
}

// Writes a ULONG count followed by the entries. No buffer size is passed in, so the caller must
// provide room for the count and up to 256 entries.
APIRET WriteColorTable(PVOID pColorTable, std::span<const RGB2> palette) {
    if (!pColorTable) return IFH_ERR_NULL_POINTER;
    const ULONG n = static_cast<ULONG>(std::min<size_t>(palette.size(), 256));
    auto *out = static_cast<uint8_t *>(pColorTable);
    std::memcpy(out, &n, sizeof n);
    if (n) std::memcpy(out + sizeof n, palette.data(), n * sizeof(RGB2));
    return NO_ERROR;
}

APIRET WriteText(PXLPARAM buffer, PXLPARAM size, std::string_view text) {
    if (!buffer) return IFH_ERR_NULL_POINTER;
    // The text is written whole or not at all; five characters need a size of 6 because of the
    // terminator.
    if (size < text.size() + 1) return IFH_ERR_BAD_PARAM;
    auto *out = reinterpret_cast<char *>(buffer);
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return NO_ERROR;
}

APIRET WriteUlong(PXLPARAM buffer, PXLPARAM size, ULONG value) {
    if (!buffer) return IFH_ERR_NULL_POINTER;
    if (size < sizeof value) return IFH_ERR_BAD_PARAM;
    std::memcpy(reinterpret_cast<void *>(buffer), &value, sizeof value);
    return NO_ERROR;
}

// ---- Metadata --------------------------------------------------------------------------

bool AttachMeta(HBITMAP hbm, std::string_view name, std::span<const uint8_t> bytes) {
    // An empty blob is refused, and so is a name that leaves no room for the terminator. The name
    // is copied because a string_view need not end in a zero byte, which the engine's call
    // expects.
    if (bytes.empty() || name.size() >= GPI_META_MAX_NAME) return false;
    char key[GPI_META_MAX_NAME];
    std::memcpy(key, name.data(), name.size());
    key[name.size()] = '\0';
    // The engine checks the limits before it copies anything.
    if (bytes.size() > std::numeric_limits<ULONG>::max()) return false;
    return GpiSetBitmapMeta(hbm, key, bytes.data(), static_cast<ULONG>(bytes.size())) != FALSE;
}

bool AttachOrientation(HBITMAP hbm, uint32_t orientation) {
    // The values 1 to 8 are the ones Exif defines.
    if (orientation < 1 || orientation > 8) return false;
    const uint8_t value = static_cast<uint8_t>(orientation);
    return AttachMeta(hbm, GPI_META_ORIENTATION, {&value, 1});
}

bool AttachFrame(HBITMAP hbm, const GPIFRAMEINFO &frame) {
    // Works on a copy so that cbFix matches the stored size whatever the caller put there.
    GPIFRAMEINFO f = frame;
    f.cbFix = sizeof f;
    return AttachMeta(hbm, GPI_META_FRAME, {reinterpret_cast<const uint8_t *>(&f), sizeof f});
}

// Asks for the size first, then for the bytes. An empty result stands for a missing item, a failed
// query or a name that is too long.
std::vector<uint8_t> QueryMeta(HBITMAP hbm, std::string_view name) {
    if (name.size() >= GPI_META_MAX_NAME) return {};
    char key[GPI_META_MAX_NAME];
    std::memcpy(key, name.data(), name.size());
    key[name.size()] = '\0';
    const LONG size = GpiQueryBitmapMeta(hbm, key, nullptr, 0);
    if (size <= 0) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // If the size no longer agrees with the first answer, the result is dropped rather than
    // returned half filled.
    if (GpiQueryBitmapMeta(hbm, key, bytes.data(), static_cast<ULONG>(size)) != size) return {};
    return bytes;
}

uint32_t QueryOrientation(HBITMAP hbm) {
    const std::vector<uint8_t> v = QueryMeta(hbm, GPI_META_ORIENTATION);
    // A missing, wrongly sized or out-of-range item counts as 1, the upright orientation.
    return v.size() == 1 && v[0] >= 1 && v[0] <= 8 ? v[0] : 1;
}

bool QueryFrame(HBITMAP hbm, GPIFRAMEINFO *frame) {
    const std::vector<uint8_t> v = QueryMeta(hbm, GPI_META_FRAME);
    // A longer blob is accepted and only its leading part is copied.
    if (v.size() < sizeof(GPIFRAMEINFO)) return false;
    std::memcpy(frame, v.data(), sizeof *frame);
    return true;
}

uint32_t ExifOrientation(std::span<const uint8_t> exif) { return pxl::exif::Orientation(exif); }

bool SetExifOrientation(std::span<uint8_t> exif, uint32_t orientation) {
    return pxl::exif::SetOrientation(exif, orientation);
}

// The box starts with a big-endian offset to the TIFF header, counted from after the offset field.
// A value of 6, which steps over "Exif" and two zero bytes, gives position 10. The returned span
// points into `box`, which must outlive it.
std::span<const uint8_t> ExifFromBox(std::span<const uint8_t> box) {
    if (box.size() < 4) return {};
    // Widened to 64 bits so that a huge offset cannot wrap round to a small position.
    const uint64_t at = uint64_t{Be32(box.data())} + 4;
    // 8 bytes is the length of a TIFF header; the subtraction is reached only when `at` lies
    // within the box.
    if (at > box.size() || box.size() - at < 8) return {};
    const std::span<const uint8_t> tiff = box.subspan(static_cast<size_t>(at));
    if (std::memcmp(tiff.data(), "II*\0", 4) != 0 && std::memcmp(tiff.data(), "MM\0*", 4) != 0) return {};
    return tiff;
}

// The bitmap's own orientation item overrides the one inside the Exif data. The test for its
// presence is needed because QueryOrientation answers 1 for a missing item, which would overwrite
// a real value in the Exif data.
std::vector<uint8_t> ExifForSave(HBITMAP hbm) {
    std::vector<uint8_t> exif = QueryMeta(hbm, GPI_META_EXIF);
    if (!exif.empty() && !QueryMeta(hbm, GPI_META_ORIENTATION).empty())
        SetExifOrientation(exif, QueryOrientation(hbm));
    return exif;
}

// Writes the blob's whole length, then as many bytes as fit, and succeeds even when the blob is
// cut. A 100-byte blob with size 24 gives the number 100 and 20 bytes, so a caller can learn the
// length with a ULONG-sized buffer and call again.
APIRET WriteBlobProp(PXLPARAM buffer, PXLPARAM size, std::span<const uint8_t> blob) {
    if (!buffer) return IFH_ERR_NULL_POINTER;
    if (size < sizeof(ULONG)) return IFH_ERR_BAD_PARAM;
    const ULONG whole = static_cast<ULONG>(std::min<size_t>(blob.size(), 0xFFFFFFFFu));
    auto *out = reinterpret_cast<uint8_t *>(buffer);
    std::memcpy(out, &whole, sizeof whole);
    const size_t n = std::min<size_t>(blob.size(), size_t(size) - sizeof whole);
    if (n) std::memcpy(out + sizeof whole, blob.data(), n);
    return NO_ERROR;
}

APIRET WriteFileInfo(PXLPARAM buffer, PXLPARAM size, const IFHFILEINFO &info) {
    if (!buffer) return IFH_ERR_NULL_POINTER;
    ULONG cbFix = 0;
    if (size < sizeof cbFix) return IFH_ERR_BAD_PARAM;
    std::memcpy(&cbFix, reinterpret_cast<const void *>(buffer), sizeof cbFix);
    // The structure size the caller claims must also fit the buffer size it passed, since cbFix
    // bytes are written below.
    if (cbFix < 8 || cbFix > sizeof(IFHFILEINFO) || cbFix > size) return IFH_ERR_BAD_PARAM;
    IFHFILEINFO out = info;
    out.cbFix = cbFix;
    // Guarantees a terminator in the full structure, even if a library filled the whole field.
    out.szCompression[sizeof out.szCompression - 1] = '\0';
    std::memcpy(reinterpret_cast<void *>(buffer), &out, cbFix);
    return NO_ERROR;
}

// ---- What the entry points do for every library ----------------------------------------

BitmapCopy::BitmapCopy(HBITMAP source, uint32_t bits) {
    BITMAPINFOHEADER2 hdr{};
    hdr.cbFix = sizeof hdr;
    // A constructor returns no code, so callers recognise failure by the missing handle.
    if (!source || !GpiQueryBitmapInfoHeader(source, &hdr)) return;
    BITMAPINFOHEADER2 target{};
    target.cbFix = sizeof target;
    target.cx = hdr.cx;
    target.cy = hdr.cy;
    target.cPlanes = 1;
    target.cBitCount = static_cast<USHORT>(bits);
    hbm_ = PxlCopyBitmap(source, &target, PXL_COPY_CONVERT);
}

BitmapCopy::~BitmapCopy() {
    if (hbm_) GpiDeleteBitmap(hbm_);
}

APIRET LoadAtDepth(const LibraryTable &library, LoadImageBlock &block,
                   APIRET (*load)(LoadImageBlock &)) {
    const USHORT p2 = block.pLoadParam2 ? *block.pLoadParam2 : 0;
    const uint32_t want = p2 & IFH_LOAD_BITS_MASK;
    // A deep library handles every request itself, and the other depths need no conversion.
    if (library.deep || (want != 48 && want != 64)) return load(block);
    // The library loads at 8 bits a sample (alpha composited over white for 48, as for 24);
    // the caller's variable keeps its request.
    LoadImageBlock narrow = block;
    // Only the depth bits change, 48 to 24 and 64 to 32; other load flags are kept. The variable
    // must live until load returns, as the block points to it.
    USHORT p2Narrow = static_cast<USHORT>((p2 & ~IFH_LOAD_BITS_MASK) | (want == 48 ? 24 : 32));
    narrow.pLoadParam2 = &p2Narrow;
    if (APIRET rc = load(narrow)) return rc;
    // The copied block shares the pBitmap pointer, so the result of the narrow load arrives in the
    // caller's variable.
    const HBITMAP loaded = *block.pBitmap;
    BitmapCopy deep(loaded, want);
    // The loaded bitmap is deleted whether or not the widening worked; the caller's handle is then
    // replaced by the wide copy, or by none on failure.
    GpiDeleteBitmap(loaded);
    *block.pBitmap = deep.Release();
    return *block.pBitmap ? NO_ERROR : IFH_ERR_BITMAP;
}

APIRET SaveAtDepth(const LibraryTable &library, const SaveImageBlock &block,
                   APIRET (*save)(const SaveImageBlock &)) {
    // Sequence flags are refused unless the library declares that it can save several images, so
    // that no image of a sequence is written as if it stood alone.
    if ((block.saveParam2 & (IFH_SAVE_MORE | IFH_SAVE_ABANDON)) &&
        !(LibraryCaps(library) & IFH_CAP_MULTISAVE))
        return IFH_ERR_UNSUPPORTED;
    // An abandon call goes straight through because it saves no image, so its bitmap is not
    // queried.
    if (library.deep || (block.saveParam2 & IFH_SAVE_ABANDON)) return save(block);
    BITMAPINFOHEADER2 hdr{};
    hdr.cbFix = sizeof hdr;
    if (!GpiQueryBitmapInfoHeader(block.bitmap, &hdr)) return save(block);  // the body refuses it
    if (hdr.cBitCount != 48 && hdr.cBitCount != 64) return save(block);
    // The narrow copy is deleted when this function returns. A save body that gathers several
    // images must therefore encode or copy the pels during the call and not keep the handle.
    const BitmapCopy narrow(block.bitmap, hdr.cBitCount == 48 ? 24 : 32);
    if (!narrow.get()) return IFH_ERR_NO_MEMORY;
    SaveImageBlock b = block;
    b.bitmap = narrow.get();
    return save(b);
}

}  // namespace pxl::kit
