// pxl.hpp: a C++ interface over the C exports of libpxlmain.so, libpxlutil.so and the graphics
// engine of libpxlos2.so. Header-only; needs C++20. Link libpxlmain, libpxlutil and libpxlos2
// (pkg-config pxlmain, or find_package(Pxl) and the target Pxl::pxlmain).
//
// - Every failure is thrown as pxl::Error, carrying the code and its PxlErrorText.
// - Streams and bitmaps are move-only owners of their handles.
// - Handler numbers (HandlerId) are valid until the next install or uninstall in this process.
// - Threads: loads, saves and queries may run on several threads at once; install and
//   uninstall rebuild the handler list and must not run while any other thread is inside the
//   library. The first use of a handler stores its library's module without a lock, so a
//   program that loads on several threads should touch each handler once first (warmUp()).
#ifndef PXL_PXL_HPP
#define PXL_PXL_HPP

#include "os2def.h"
#include "os2gpi.h"
#include "pxlifh.h"
#include "pxlmain.h"
#include "pxlutil.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pxl {

// ---- Errors ------------------------------------------------------------------------------

// A code as tools print it: four hex digits ("0xFF07", "0x0002"), eight for larger values
// ("0xFFFFFFFF", the graphics engine's GPI_ALTERROR).
inline std::string hexCode(APIRET code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, code > 0xFFFF ? "0x%08X" : "0x%04X", static_cast<unsigned>(code));
    return buf;
}

inline std::string errorText(APIRET code) { return PxlErrorText(code); }

class Error : public std::runtime_error {
public:
    Error(APIRET code, std::string_view context)
        : std::runtime_error(describe(code, context)), code_(code), context_(context) {}

    APIRET code() const noexcept { return code_; }
    // The library's short English text for the code; never empty.
    std::string_view text() const noexcept { return PxlErrorText(code_); }
    // What was being done ("a.png", "install X"); may be empty.
    const std::string &context() const noexcept { return context_; }

private:
    static std::string describe(APIRET code, std::string_view context) {
        std::string s(context);
        if (!s.empty()) s += ": ";
        return s + hexCode(code) + " " + PxlErrorText(code);
    }
    APIRET code_;
    std::string context_;
};

inline void check(APIRET rc, std::string_view context) {
    if (rc != NO_ERROR) throw Error(rc, context);
}

namespace detail {

inline size_t mulChecked(size_t a, size_t b) {
    size_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) throw Error(PXL_ERR_NO_MEMORY, "size overflow");
    return r;
}

inline ULONG toUlong(size_t n, std::string_view context) {
    if (n > std::numeric_limits<ULONG>::max()) throw Error(ERROR_INVALID_PARAMETER, context);
    return static_cast<ULONG>(n);
}

// A NUL-terminated field of a fixed-size record, without reading past the field.
template <size_t N>
std::string fieldText(const CHAR (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// A memory device context with a presentation space, for reading a bitmap's pels and table.
class MemoryPs {
public:
    MemoryPs(ULONG cx, ULONG cy) {
        DEVOPENSTRUC dop{};
        dop.pszDriverName = const_cast<PSZ>("DISPLAY");
        hdc_ = DevOpenDC(0, OD_MEMORY, "*", 5, &dop, 0);
        SIZEL size{static_cast<LONG>(std::min<ULONG>(cx, 0x7FFFFFFF)),
                   static_cast<LONG>(std::min<ULONG>(cy, 0x7FFFFFFF))};
        if (hdc_) hps_ = GpiCreatePS(0, hdc_, &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    }
    ~MemoryPs() {
        if (hps_) {
            if (set_) GpiSetBitmap(hps_, 0);
            GpiDestroyPS(hps_);
        }
        if (hdc_) DevCloseDC(hdc_);
    }
    MemoryPs(const MemoryPs &) = delete;
    MemoryPs &operator=(const MemoryPs &) = delete;

    // false when the bitmap cannot be set (for instance while another PS holds it).
    bool select(HBITMAP hbm) {
        if (!hps_ || GpiSetBitmap(hps_, hbm) == HBM_ERROR) return false;
        set_ = true;
        return true;
    }
    HPS get() const noexcept { return hps_; }

private:
    HDC hdc_ = 0;
    HPS hps_ = 0;
    bool set_ = false;
};

}  // namespace detail

// ---- Streams -----------------------------------------------------------------------------

class Stream {
public:
    Stream() noexcept = default;
    explicit Stream(HGSI handle) noexcept : h_(handle) {}
    ~Stream() { reset(); }
    Stream(Stream &&o) noexcept : h_(std::exchange(o.h_, 0)) {}
    Stream &operator=(Stream &&o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, 0);
        }
        return *this;
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // mode: GSI_OPEN_READ, GSI_OPEN_WRITE (created or truncated) or GSI_OPEN_READWRITE.
    static Stream open(const std::string &path, ULONG mode = GSI_OPEN_READ) {
        HGSI h = 0;
        check(GsiOpenFile(path.c_str(), mode, &h), path);
        return Stream(h);
    }
    static Stream create(const std::string &path) { return open(path, GSI_OPEN_WRITE); }
    // Read-only over the caller's bytes, which must outlive the stream. `name` is what the
    // detection takes the file extension from (may be null).
    static Stream memory(std::span<const std::byte> bytes, const char *name = nullptr) {
        HGSI h = 0;
        check(GsiOpenMemory(bytes.data(), detail::toUlong(bytes.size(), "memory stream"),
                            GSI_MEM_READONLY, name, &h),
              name ? name : "memory stream");
        return Stream(h);
    }
    // A memory stream that grows as it is written; contents() gives what was written.
    static Stream growable(const char *name = nullptr) {
        HGSI h = 0;
        check(GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, name, &h), name ? name : "memory stream");
        return Stream(h);
    }

    HGSI get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != 0; }
    HGSI release() noexcept { return std::exchange(h_, 0); }

    // Reads up to buffer.size() bytes; fewer only at the end of the stream.
    size_t read(std::span<std::byte> buffer) {
        size_t done = 0;
        while (done < buffer.size()) {
            const ULONG want =
                static_cast<ULONG>(std::min<size_t>(buffer.size() - done, 1u << 30));
            ULONG got = 0;
            const APIRET rc = GsiRead(h_, buffer.data() + done, want, &got);
            done += got;
            if (rc == ERROR_HANDLE_EOF) break;
            check(rc, "read");
            if (got == 0) break;
        }
        return done;
    }
    void write(std::span<const std::byte> bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ULONG want = static_cast<ULONG>(std::min<size_t>(bytes.size() - done, 1u << 30));
            ULONG put = 0;
            check(GsiWrite(h_, bytes.data() + done, want, &put), "write");
            if (put == 0) throw Error(ERROR_WRITE_FAULT, "write");
            done += put;
        }
    }
    // Returns the new position. method: GSI_SEEK_BEGIN, GSI_SEEK_CURRENT or GSI_SEEK_END.
    ULONG seek(LONG offset, ULONG method = GSI_SEEK_BEGIN) {
        ULONG pos = 0;
        check(GsiSetPos(h_, offset, method, &pos), "seek");
        return pos;
    }
    ULONG position() const {
        ULONG pos = 0;
        check(GsiQueryPos(h_, &pos), "position");
        return pos;
    }
    ULONG size() const {
        ULONG n = 0;
        check(GsiQuerySize(h_, &n), "size");
        return n;
    }
    // The full path of a file stream, or a memory stream's name ("" when it has none).
    std::string deviceName() const {
        CHAR buf[CCHMAXPATH] = {};
        check(GsiQueryDeviceName(h_, buf), "device name");
        return detail::fieldText(buf);
    }
    // What a memory stream holds, valid until the next write or close.
    std::span<const std::byte> contents() const {
        const void *data = nullptr;
        ULONG n = 0;
        check(GsiQueryMemory(h_, &data, &n), "contents");
        return {static_cast<const std::byte *>(data), n};
    }
    // Closes now and reports a failure to write out buffered data (the destructor cannot).
    void close() {
        if (!h_) return;
        check(GsiClose(std::exchange(h_, 0)), "close");
    }

private:
    void reset() noexcept {
        if (h_) GsiClose(std::exchange(h_, 0));
    }
    HGSI h_ = 0;
};

// ---- Bitmaps -----------------------------------------------------------------------------

// Pels as top-down rows of blue, green, red, alpha: four samples a pel, no padding.
template <typename Sample>
struct BasicPixels {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<Sample> bgra;

    const Sample *at(uint32_t x, uint32_t y) const {
        return bgra.data() + (size_t(y) * width + x) * 4;
    }
    Sample *at(uint32_t x, uint32_t y) { return bgra.data() + (size_t(y) * width + x) * 4; }
};
using Pixels = BasicPixels<uint8_t>;     // 8-bit samples
using Pixels16 = BasicPixels<uint16_t>;  // 16-bit samples, 0..65535

inline BITMAPINFOHEADER2 makeHeader(uint32_t width, uint32_t height, USHORT bitCount) {
    BITMAPINFOHEADER2 h{};
    h.cbFix = sizeof h;
    h.cx = width;
    h.cy = height;
    h.cPlanes = 1;
    h.cBitCount = bitCount;
    return h;
}

class Bitmap {
public:
    Bitmap() noexcept = default;
    explicit Bitmap(HBITMAP handle) noexcept : h_(handle) {}
    ~Bitmap() { reset(); }
    Bitmap(Bitmap &&o) noexcept : h_(std::exchange(o.h_, 0)) {}
    Bitmap &operator=(Bitmap &&o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, 0);
        }
        return *this;
    }
    Bitmap(const Bitmap &) = delete;
    Bitmap &operator=(const Bitmap &) = delete;

    // A 32-bit (blue, green, red, alpha) or 24-bit bitmap with the picture of `pixels`.
    static Bitmap fromPixels(const Pixels &pixels, USHORT bitCount = 32) {
        if (bitCount != 24 && bitCount != 32) throw Error(ERROR_INVALID_PARAMETER, "bit count");
        if (pixels.bgra.size() != detail::mulChecked(detail::mulChecked(pixels.width, pixels.height), 4))
            throw Error(ERROR_INVALID_PARAMETER, "pixels");
        const size_t stride = GpiRowBytes(pixels.width, bitCount);
        if (stride == 0 && pixels.width != 0) throw Error(IFH_ERR_TOO_LARGE, "bitmap");
        std::vector<uint8_t> rows(detail::mulChecked(stride, pixels.height), 0);
        for (uint32_t y = 0; y < pixels.height; ++y) {
            uint8_t *dst = rows.data() + size_t(pixels.height - 1 - y) * stride;  // bottom-up
            const uint8_t *src = pixels.at(0, y);
            if (bitCount == 32) {
                std::memcpy(dst, src, size_t(pixels.width) * 4);
            } else {
                for (uint32_t x = 0; x < pixels.width; ++x, src += 4, dst += 3)
                    std::memcpy(dst, src, 3);
            }
        }
        BITMAPINFO2 info{};
        auto header = makeHeader(pixels.width, pixels.height, bitCount);
        std::memcpy(&info, &header, sizeof header);
        return create(header, std::as_bytes(std::span(rows)), &info);
    }

    // A deep bitmap (64 bits: 16-bit blue, green, red, alpha; or 48 without alpha) with the
    // samples of `pixels`.
    static Bitmap fromPixels16(const Pixels16 &pixels, USHORT bitCount = GPI_BITCOUNT_DEEP_ALPHA) {
        if (bitCount != GPI_BITCOUNT_DEEP && bitCount != GPI_BITCOUNT_DEEP_ALPHA)
            throw Error(ERROR_INVALID_PARAMETER, "bit count");
        if (pixels.bgra.size() != detail::mulChecked(detail::mulChecked(pixels.width, pixels.height), 4))
            throw Error(ERROR_INVALID_PARAMETER, "pixels");
        const size_t stride = GpiRowBytes(pixels.width, bitCount);
        if (stride == 0 && pixels.width != 0) throw Error(IFH_ERR_TOO_LARGE, "bitmap");
        const size_t samples = bitCount == GPI_BITCOUNT_DEEP ? 3 : 4;
        std::vector<uint8_t> rows(detail::mulChecked(stride, pixels.height), 0);
        for (uint32_t y = 0; y < pixels.height; ++y) {
            uint8_t *dst = rows.data() + size_t(pixels.height - 1 - y) * stride;  // bottom-up
            for (uint32_t x = 0; x < pixels.width; ++x, dst += samples * 2)
                std::memcpy(dst, pixels.at(x, y), samples * 2);  // little-endian samples
        }
        BITMAPINFO2 info{};
        auto header = makeHeader(pixels.width, pixels.height, bitCount);
        std::memcpy(&info, &header, sizeof header);
        return create(header, std::as_bytes(std::span(rows)), &info);
    }

    // A bitmap of the header's size and format from pel data laid out as `layout` describes
    // (the header followed by its colour table).
    static Bitmap create(const BITMAPINFOHEADER2 &header, std::span<const std::byte> data,
                         const BITMAPINFO2 *layout) {
        const HBITMAP h = GpiCreateBitmap(0, &header, CBM_INIT,
                                          reinterpret_cast<const BYTE *>(data.data()), layout);
        if (h == 0) throw Error(IFH_ERR_BITMAP, "create bitmap");
        return Bitmap(h);
    }

    HBITMAP get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != 0; }
    HBITMAP release() noexcept { return std::exchange(h_, 0); }

    BITMAPINFOHEADER2 header() const {
        BITMAPINFOHEADER2 h{};
        h.cbFix = sizeof h;
        if (!GpiQueryBitmapInfoHeader(h_, &h)) throw Error(PXL_ERR_BITMAP, "bitmap header");
        return h;
    }
    uint32_t width() const { return header().cx; }
    uint32_t height() const { return header().cy; }
    USHORT bitCount() const { return header().cBitCount; }

    // The picture as 32-bit pels, palettes expanded and compressed data decoded.
    Pixels pixels() const { return rows<Pixels>(32); }

    // The picture as 16-bit samples: deep bitmaps as they are, others widened (v * 257, alpha
    // 65535 where the bitmap has none).
    Pixels16 pixels16() const { return rows<Pixels16>(GPI_BITCOUNT_DEEP_ALPHA); }

    // The bitmap's colour table through PxlQueryColorTable: empty for 24- and 32-bit bitmaps.
    std::vector<RGB2> colorTable() const {
        ULONG size = 0;
        check(PxlQueryColorTable(h_, &size, nullptr), "colour table");
        // The buffer holds a count word, the table, and 1024 bytes of slack. The count word
        // says 2^24 for 24-bit bitmaps though no entry follows: the entries are what the size
        // leaves room for, never the count word alone.
        constexpr ULONG kFixed = 1028;
        std::vector<std::byte> buf(std::max<ULONG>(size, kFixed));
        check(PxlQueryColorTable(h_, &size, buf.data()), "colour table");
        const size_t tableBytes = size > kFixed ? size - kFixed : 0;
        ULONG count = 0;
        std::memcpy(&count, buf.data(), sizeof count);
        const size_t entries = std::min<size_t>(count, tableBytes / sizeof(RGB2));
        std::vector<RGB2> table(entries);
        if (entries) std::memcpy(table.data(), buf.data() + 4, entries * sizeof(RGB2));
        return table;
    }

    // ---- Metadata blobs (GPI_META_*): named bytes that travel with the bitmap ----

    // The blob `name`, empty when the bitmap has none.
    std::vector<uint8_t> meta(const char *name) const {
        const LONG size = GpiQueryBitmapMeta(h_, name, nullptr, 0);
        if (size == GPI_ALTERROR) throw Error(PXL_ERR_BITMAP, std::string("metadata ") + name);
        std::vector<uint8_t> out(static_cast<size_t>(size));
        if (size > 0 && GpiQueryBitmapMeta(h_, name, out.data(), static_cast<ULONG>(size)) != size)
            throw Error(PXL_ERR_BITMAP, std::string("metadata ") + name);
        return out;
    }
    // Attaches (or with no bytes removes) the blob `name`; false when it is above its limit.
    bool setMeta(const char *name, std::span<const uint8_t> bytes) {
        return GpiSetBitmapMeta(h_, name, bytes.data(), detail::toUlong(bytes.size(), name)) != FALSE;
    }
    // The names of the bitmap's blobs, in byte order.
    std::vector<std::string> metaNames() const {
        std::vector<std::string> out;
        char name[GPI_META_MAX_NAME] = {};
        for (ULONG i = 0; GpiEnumBitmapMeta(h_, i, name, sizeof name); ++i) out.emplace_back(name);
        return out;
    }
    // The EXIF orientation 1..8 of the pels as stored (GPI_META_ORIENTATION), 1 when none.
    ULONG orientation() const {
        BYTE v = 0;
        const LONG size = GpiQueryBitmapMeta(h_, GPI_META_ORIENTATION, &v, 1);
        return size == 1 && v >= 1 && v <= 8 ? v : 1;
    }
    // Sets the timing this image has in an animation that a multi-image save writes.
    bool setFrameInfo(ULONG delayMs, USHORT disposal = GPI_DISPOSE_NONE, ULONG loopCount = 0) {
        const GPIFRAMEINFO f{sizeof(GPIFRAMEINFO), delayMs, disposal, 0, loopCount};
        return GpiSetBitmapMeta(h_, GPI_META_FRAME, reinterpret_cast<const BYTE *>(&f), sizeof f) != FALSE;
    }
    // The timing of this image of an animation (GPI_META_FRAME), nullopt when it has none.
    std::optional<GPIFRAMEINFO> frameInfo() const {
        GPIFRAMEINFO f{};
        const LONG size = GpiQueryBitmapMeta(h_, GPI_META_FRAME, reinterpret_cast<PBYTE>(&f), sizeof f);
        if (size < LONG(sizeof f)) return std::nullopt;
        return f;
    }
    // A new bitmap with the picture turned upright from `orientation` (EXIF 1..8; the bitmap's
    // own when 0), its metadata kept and its orientation set to 1.
    Bitmap oriented(ULONG orientation = 0) const {
        const HBITMAP turned = PxlOrientBitmap(h_, orientation ? orientation : this->orientation());
        if (turned == 0) throw Error(PXL_ERR_BITMAP, "orient bitmap");
        return Bitmap(turned);
    }
    // 48 or 64 bits: 16-bit samples (GPI_BITCOUNT_DEEP, _DEEP_ALPHA).
    bool deep() const {
        const USHORT bits = bitCount();
        return bits == GPI_BITCOUNT_DEEP || bits == GPI_BITCOUNT_DEEP_ALPHA;
    }

    // A new, uncompressed bitmap with the same picture in `bitCount` bits (1, 4, 8, 24, 32, and
    // the deep 48, 64), its metadata kept.
    Bitmap convertTo(USHORT bitCount) const {
        BITMAPINFOHEADER2 h = header();
        const auto want = makeHeader(h.cx, h.cy, bitCount);
        const HBITMAP copy = PxlCopyBitmap(h_, &want, PXL_COPY_CONVERT);
        if (copy == 0) throw Error(PXL_ERR_BITMAP, "convert bitmap");
        return Bitmap(copy);
    }

private:
    // The picture in `bits` (32, or 64 for 16-bit samples) through the engine's bits query, as
    // top-down rows of four samples a pel.
    template <typename Out>
    Out rows(USHORT bits) const {
        const BITMAPINFOHEADER2 h = header();
        if (h.cy > 0x7FFFFFFF) throw Error(IFH_ERR_TOO_LARGE, "bitmap");
        Out out;
        out.width = h.cx;
        out.height = h.cy;
        const size_t row = detail::mulChecked(h.cx, bits / 8);
        std::vector<uint8_t> bottomUp(detail::mulChecked(row, h.cy));
        detail::MemoryPs ps(h.cx, h.cy);
        if (!ps.select(h_)) throw Error(PXL_ERR_BITMAP, "bitmap pels");
        // The engine fills the colour table of the request too; room for 256 entries.
        std::vector<std::byte> request(sizeof(BITMAPINFO2) + 256 * sizeof(RGB2));
        auto *bmi = reinterpret_cast<BITMAPINFO2 *>(request.data());
        const auto want = makeHeader(h.cx, h.cy, bits);
        std::memcpy(bmi, &want, sizeof want);
        const LONG lines = GpiQueryBitmapBits(ps.get(), 0, static_cast<LONG>(h.cy),
                                              bottomUp.data(), bmi);
        if (lines != static_cast<LONG>(h.cy)) throw Error(PXL_ERR_BITMAP, "bitmap pels");
        out.bgra.resize(detail::mulChecked(size_t(h.cx) * h.cy, 4));
        auto *top = reinterpret_cast<uint8_t *>(out.bgra.data());
        for (uint32_t y = 0; y < h.cy; ++y)
            std::memcpy(top + size_t(y) * row, bottomUp.data() + size_t(h.cy - 1 - y) * row, row);
        return out;
    }
    void reset() noexcept {
        if (h_) GpiDeleteBitmap(std::exchange(h_, 0));
    }
    HBITMAP h_ = 0;
};

// ---- Loading, information and saving ----------------------------------------------------

struct LoadOptions {
    USHORT index = 0;            // image in a multi-image file, 0 the first (loadParam1)
    USHORT bitCount = 0;         // 0 natural, 24, 32, or 48/64 for 16-bit samples (loadParam2)
    bool keepCompressed = false; // IFH_LOAD_KEEP_COMPRESSED
    USHORT handlerId = 0;        // 0: the library detects the handler
};

struct Image {
    Bitmap bitmap;
    USHORT handlerId = 0;  // the handler that loaded it
};

// A load's failure: the code, and the handler that took the image and failed (0 when none
// took it), so that a caller can ask that handler about the file.
class LoadError : public Error {
public:
    LoadError(APIRET code, std::string_view context, USHORT handlerId)
        : Error(code, context), handlerId_(handlerId) {}
    USHORT handlerId() const noexcept { return handlerId_; }

private:
    USHORT handlerId_;
};

// Loads the image at the stream's position (the handler found by signature, then extension).
// Failures are thrown as LoadError.
inline Image load(Stream &stream, const LoadOptions &options = {}, std::string_view context = {}) {
    USHORT p1 = options.index;
    USHORT p2 = static_cast<USHORT>((options.bitCount & IFH_LOAD_BITS_MASK) |
                                    (options.keepCompressed ? IFH_LOAD_KEEP_COMPRESSED : 0));
    USHORT id = options.handlerId;
    HBITMAP hbm = 0;
    const APIRET rc = PxlLoadImage(stream.get(), &p1, &hbm, &id, &p2);
    Image image{Bitmap(hbm), id};  // owns whatever a failing handler left behind
    const std::string_view what = context.empty() ? "load" : context;
    // After a failure the library leaves the number of the last handler called; a decline by
    // every handler is no handler's.
    if (rc != NO_ERROR) throw LoadError(rc, what, rc == PXL_ERR_UNKNOWN_FORMAT ? 0 : id);
    if (!image.bitmap) throw LoadError(IFH_ERR_BITMAP, what, id);
    return image;
}

inline Image load(const std::string &path, const LoadOptions &options = {}) {
    Stream s = Stream::open(path);
    return load(s, options, path);
}

// The natural format of the image at the stream's position, as the load would give it.
inline BITMAPINFOHEADER2 info(Stream &stream, USHORT index = 0, std::string_view context = {}) {
    BITMAPINFOHEADER2 h{};
    h.cbFix = sizeof h;
    check(PxlQueryImageInfo(stream.get(), index, &h), context.empty() ? "info" : context);
    return h;
}

inline BITMAPINFOHEADER2 info(const std::string &path, USHORT index = 0) {
    Stream s = Stream::open(path);
    return info(s, index, path);
}

struct SaveOptions {
    USHORT param1 = 0;  // the format's main option (quality, level, scheme, header variant)
    ULONG param2 = 0;   // flags (IFH_SAVE_*)
};

inline void save(Stream &stream, const Bitmap &bitmap, USHORT handlerId,
                 const SaveOptions &options = {}, std::string_view context = {}) {
    check(PxlSaveImage(stream.get(), bitmap.get(), handlerId, options.param1, options.param2),
          context.empty() ? "save" : context);
}

// Several images into one stream through a handler with IFH_CAP_MULTISAVE: every image but
// the last is saved with IFH_SAVE_MORE, the last one finishes the file. A sequence that is not
// finished (an exception, an early return) is abandoned: the handler drops its state and the
// stream holds no valid file.
class SaveSequence {
public:
    SaveSequence(Stream &stream, USHORT handlerId, const SaveOptions &options = {})
        : stream_(stream), handlerId_(handlerId), options_(options) {}
    ~SaveSequence() { abandon(); }
    SaveSequence(const SaveSequence &) = delete;
    SaveSequence &operator=(const SaveSequence &) = delete;

    // Saves the next image; `last` finishes the file.
    void add(const Bitmap &bitmap, bool last, std::string_view context = {}) {
        if (finished_) throw Error(ERROR_INVALID_FUNCTION, "save sequence finished");
        const ULONG flags = options_.param2 | (last ? 0 : IFH_SAVE_MORE);
        if (!last) started_ = true;
        check(PxlSaveImage(stream_.get(), bitmap.get(), handlerId_, options_.param1, flags),
              context.empty() ? "save" : context);
        finished_ = last;
    }
    // Drops the handler's state for an unfinished sequence; nothing when none was begun.
    void abandon() noexcept {
        if (started_ && !finished_)
            PxlSaveImage(stream_.get(), 0, handlerId_, options_.param1, options_.param2 | IFH_SAVE_ABANDON);
        started_ = false;
    }

private:
    Stream &stream_;
    USHORT handlerId_;
    SaveOptions options_;
    bool started_ = false;
    bool finished_ = false;
};

// ---- Handlers and libraries ---------------------------------------------------------------

struct Handler {
    USHORT id = 0;  // HandlerId (registered) or position in the library (scan)
    ULONG flags = 0;
    ULONG handlerData = 0;
    std::vector<uint8_t> signature;
    std::string name;
    std::string flavors;
    std::string extensions;  // upper case, separated by spaces

    static Handler fromRecord(const HandlerInfo &r) {
        Handler h;
        h.id = r.handlerId;
        h.flags = r.flags;
        h.handlerData = r.handlerData;
        const size_t n = std::min<size_t>(r.signatureLength, PXL_SIGNATURE_SIZE);
        h.signature.assign(r.signature, r.signature + n);
        h.name = detail::fieldText(r.name);
        h.flavors = detail::fieldText(r.flavors);
        h.extensions = detail::fieldText(r.extensions);
        return h;
    }

    // Registered handlers: the library file is missing.
    bool libraryMissing() const noexcept { return (flags & PXL_LIB_MISSING) != 0; }

    // The value of "key=value" in the flavor text, or nullopt.
    std::optional<std::string> flavor(std::string_view key) const {
        std::string_view rest = flavors;
        while (!rest.empty()) {
            const size_t end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            const size_t eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == key)
                return std::string(pair.substr(eq + 1));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return std::nullopt;
    }

    // A word of the flavors' "caps=" list (load, info, save, prop, palette, multi, alpha).
    bool hasCap(std::string_view word) const {
        const auto caps = flavor("caps");
        if (!caps) return false;
        std::string_view rest = *caps;
        while (true) {
            const size_t end = rest.find(',');
            if (rest.substr(0, end) == word) return true;
            if (end == std::string_view::npos) return false;
            rest.remove_prefix(end + 1);
        }
    }

    // `ext` (without the dot, any case) is one of the words of `extensions`.
    bool hasExtension(std::string_view ext) const {
        if (ext.empty()) return false;
        std::string want(ext);
        for (char &c : want)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        std::string_view rest = extensions;
        while (!rest.empty()) {
            const size_t end = rest.find(' ');
            if (rest.substr(0, end) == want) return true;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return false;
    }
};

struct Library {
    USHORT number = 0;  // registered: the library number (uninstall(number)); scan: 1, 2, ...
    std::string path;   // registered: the library key; scan: the full path the scan built
    USHORT firstHandlerId = 0;
    USHORT handlerCount = 0;
    bool missing = false;     // registered: the file does not exist
    bool registered = false;  // scan: registered under exactly this path

    static Library fromRecord(const HandlerLibInfo &r, USHORT number, bool scan) {
        Library l;
        l.number = number;
        l.path = detail::fieldText(r.libraryPath);
        l.firstHandlerId = r.firstHandlerId;
        l.handlerCount = r.handlerCount;
        l.missing = !scan && (r.status & PXL_LIB_MISSING) != 0;
        l.registered = scan ? r.status == 1 : true;
        return l;
    }
};

namespace detail {
constexpr USHORT kPage = 32;
}

// The registered handlers in the order the detection tries them (highest HandlerId first);
// empty when nothing is registered.
inline std::vector<Handler> handlers() {
    USHORT total = 0;
    APIRET rc = PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 0, &total, nullptr, 0);
    if (rc == PXL_ERR_NO_HANDLERS) return {};
    check(rc, "registered handlers");
    std::vector<Handler> out;
    out.reserve(total);
    std::vector<HandlerInfo> page(detail::kPage);
    // Pages from the top, so that the whole list comes out in descending HandlerId order.
    for (ULONG end = total; end > 0;) {
        const USHORT n = static_cast<USHORT>(std::min<ULONG>(end, detail::kPage));
        const auto start = static_cast<USHORT>(end - n + 1);
        USHORT got = n;
        check(PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, start, &got, page.data(), 0),
              "registered handlers");
        for (USHORT i = 0; i < got && i < n; ++i) out.push_back(Handler::fromRecord(page[i]));
        end -= n;
    }
    return out;
}

// The registered handler libraries, numbered as uninstall(number) takes them. Libraries that
// hold no handler are registered but not listed (the library's own query does not count them).
inline std::vector<Library> libraries() {
    USHORT total = 0;
    APIRET rc = PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, &total, nullptr, 0);
    if (rc == PXL_ERR_NO_HANDLERS) return {};
    check(rc, "registered libraries");
    std::vector<Library> out;
    std::vector<HandlerLibInfo> page(detail::kPage);
    for (ULONG start = 1; start <= total; start += detail::kPage) {
        USHORT got = static_cast<USHORT>(std::min<ULONG>(detail::kPage, total - start + 1));
        rc = PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, static_cast<USHORT>(start), &got,
                                    page.data(), 0);
        if (rc != PXL_WARN_LIB_MISSING) check(rc, "registered libraries");
        for (USHORT i = 0; i < got && i < detail::kPage; ++i)
            out.push_back(Library::fromRecord(page[i], static_cast<USHORT>(start + i), false));
    }
    return out;
}

// The handlers that a library file on disk offers, registered or not; `id` is the position.
inline std::vector<Handler> scanLibrary(const std::string &path) {
    USHORT n = 0;
    check(PxlQueryHandlerInfo(PXL_QUERY_HANDLERS, 0, &n, nullptr, path.c_str()), path);
    if (n == 0) return {};
    std::vector<HandlerInfo> records(n);
    USHORT got = n;
    check(PxlQueryHandlerInfo(PXL_QUERY_HANDLERS, 1, &got, records.data(), path.c_str()), path);
    std::vector<Handler> out;
    for (USHORT i = 0; i < got && i < n; ++i) out.push_back(Handler::fromRecord(records[i]));
    return out;
}

// The handler libraries among the "*.DLL" files of a directory, registered or not.
inline std::vector<Library> scanDirectory(const std::string &dir) {
    std::vector<Library> out;
    std::vector<HandlerLibInfo> page(detail::kPage);
    for (ULONG start = 1; start <= 0xFFFF; start += detail::kPage) {
        USHORT got = detail::kPage;
        const APIRET rc = PxlQueryHandlerInfo(PXL_QUERY_LIBRARIES, static_cast<USHORT>(start),
                                              &got, page.data(), dir.c_str());
        // Past the last entry: the directory had a multiple of the page size (or nothing).
        if (rc == PXL_ERR_BAD_INDEX) break;
        if (rc != NO_ERROR && rc != ERROR_NO_MORE_FILES) check(rc, dir);
        for (USHORT i = 0; i < got && i < detail::kPage; ++i)
            out.push_back(Library::fromRecord(page[i], static_cast<USHORT>(out.size() + 1), true));
        if (rc == ERROR_NO_MORE_FILES) break;
    }
    return out;
}

// Registers a handler library where it is (the key is the path as given, upper-cased).
inline void install(const std::string &library) {
    check(PxlInstallLib(library.c_str(), nullptr), library);
}
// Copies a handler library into `directory` and registers the copy.
inline void install(const std::string &library, const std::string &directory) {
    check(PxlInstallLib(library.c_str(), directory.c_str()), library);
}
// Removes the registration of the library with this key, exactly as registered.
inline void uninstall(const std::string &key) {
    check(PxlDeinstallNamedLib(key.c_str()), key);
}
// Removes the registration of library `number` of libraries().
inline void uninstall(USHORT number) {
    check(PxlDeinstallLib(number), "library " + std::to_string(number));
}

// ---- Handler-addressed calls -------------------------------------------------------------

// The handler's IFH_CAP_* bits (IFH_PROP_CAPS).
inline ULONG caps(USHORT handlerId) {
    ULONG bits = 0;
    check(PxlQueryImageProp(0, handlerId, IFH_PROP_CAPS, reinterpret_cast<PXLPARAM>(&bits),
                            sizeof bits),
          "capabilities");
    return bits;
}

// A text property (IFH_PROP_COMMENT with the stream as param1, IFH_PROP_SAVE_OPTIONS).
inline std::string propertyText(USHORT handlerId, USHORT property, PXLPARAM param1 = 0) {
    std::vector<char> buf(4096, '\0');
    check(PxlQueryImageProp(param1, handlerId, property, reinterpret_cast<PXLPARAM>(buf.data()),
                            buf.size()),
          "property");
    return std::string(buf.data(), strnlen(buf.data(), buf.size()));
}

// The number of images in the stream, as the handler counts them.
inline ULONG imageCount(Stream &stream, USHORT handlerId) {
    ULONG n = 0;
    check(PxlQueryImageProp(stream.get(), handlerId, IFH_PROP_IMAGE_COUNT,
                            reinterpret_cast<PXLPARAM>(&n), sizeof n),
          "image count");
    return n;
}

// The colour table of the image in the stream, as the handler reads it from the file.
inline std::vector<RGB2> colorTable(Stream &stream, USHORT handlerId) {
    std::vector<std::byte> buf(IFH_COLOR_TABLE_BYTES);
    check(PxlLoadColorTable(stream.get(), 0, buf.data(), handlerId), "colour table");
    ULONG count = 0;
    std::memcpy(&count, buf.data(), sizeof count);
    count = std::min<ULONG>(count, 256);
    std::vector<RGB2> table(count);
    if (count) std::memcpy(table.data(), buf.data() + 4, count * sizeof(RGB2));
    return table;
}

// What the file in the stream stores (IFH_PROP_FILE_INFO of its first image): bits per
// sample, colour space, compression, images; nullopt when the handler does not tell.
inline std::optional<IFHFILEINFO> fileInfo(Stream &stream, USHORT handlerId) {
    IFHFILEINFO info{};
    info.cbFix = sizeof info;
    const APIRET rc = PxlQueryImageProp(stream.get(), handlerId, IFH_PROP_FILE_INFO,
                                        reinterpret_cast<PXLPARAM>(&info), sizeof info);
    if (rc != NO_ERROR) return std::nullopt;
    // An answer outside what the structure can mean is no answer.
    if (info.ulBitsPerSample < 1 || info.ulBitsPerSample > 64 || info.ulSamples < 1 ||
        info.ulSamples > 16 || info.ulColorSpace > IFH_CS_YCBCR || info.ulSampleFormat > IFH_SAMPLE_FLOAT)
        return std::nullopt;
    info.szCompression[sizeof info.szCompression - 1] = '\0';
    for (char &c : info.szCompression)
        if (c != '\0' && (c < ' ' || c > '~')) c = '?';
    return info;
}

// A metadata blob of the file in the stream, read without a load: IFH_PROP_ICC, _EXIF or _XMP.
// Empty when the file has none; nullopt when the handler does not tell. With `sizeOnly` only
// the size is asked (the bytes stay empty, the size goes to *size).
inline std::optional<std::vector<uint8_t>> metaProperty(Stream &stream, USHORT handlerId,
                                                        USHORT property, ULONG *size = nullptr,
                                                        bool sizeOnly = false) {
    ULONG whole = 0;
    if (PxlQueryImageProp(stream.get(), handlerId, property, reinterpret_cast<PXLPARAM>(&whole),
                          sizeof whole) != NO_ERROR)
        return std::nullopt;
    if (size) *size = whole;
    if (sizeOnly || whole == 0) return std::vector<uint8_t>{};
    // The engine's largest blob: a handler claiming more is not believed.
    if (whole > GPI_META_MAX_TOTAL) throw Error(IFH_ERR_TOO_LARGE, "metadata");
    std::vector<uint8_t> buf(size_t{whole} + 4);
    check(PxlQueryImageProp(stream.get(), handlerId, property, reinterpret_cast<PXLPARAM>(buf.data()),
                            buf.size()),
          "metadata");
    ULONG again = 0;
    std::memcpy(&again, buf.data(), sizeof again);
    if (again != whole) throw Error(IFH_ERR_CORRUPT, "metadata");
    return std::vector<uint8_t>(buf.begin() + 4, buf.end());
}

// The EXIF orientation (1..8) of the file in the stream; nullopt when the handler does not tell.
inline std::optional<ULONG> orientationProperty(Stream &stream, USHORT handlerId) {
    ULONG v = 0;
    if (PxlQueryImageProp(stream.get(), handlerId, IFH_PROP_ORIENTATION, reinterpret_cast<PXLPARAM>(&v),
                          sizeof v) != NO_ERROR)
        return std::nullopt;
    return v >= 1 && v <= 8 ? v : 1;
}

// Whether the handler saves: the "caps=" words of its flavors, or IFH_PROP_CAPS when the
// flavors hold no caps= list. A handler that cannot be asked does not save.
inline bool canSave(const Handler &h) {
    if (h.flavor("caps")) return h.hasCap("save");
    ULONG bits = 0;
    return PxlQueryImageProp(0, h.id, IFH_PROP_CAPS, reinterpret_cast<PXLPARAM>(&bits),
                             sizeof bits) == NO_ERROR &&
           (bits & IFH_CAP_SAVE) != 0;
}

// Whether the handler has capability `bit` (IFH_CAP_*): its flavors' caps= words, or
// IFH_PROP_CAPS when the flavors hold no caps= list.
inline bool hasCapability(const Handler &h, ULONG bit) {
    if (h.flavor("caps")) {
        for (const IfhCapWord &w : kIfhCapWords)
            if (w.bit == bit) return h.hasCap(w.word);
        return false;
    }
    ULONG bits = 0;
    return PxlQueryImageProp(0, h.id, IFH_PROP_CAPS, reinterpret_cast<PXLPARAM>(&bits),
                             sizeof bits) == NO_ERROR &&
           (bits & bit) != 0;
}

// The handler that saves files with extension `ext` (without the dot, any case): the first,
// in detection order, whose extensions hold it as a whole word and that saves.
inline std::optional<Handler> saverFor(std::string_view ext, const std::vector<Handler> &list) {
    for (const Handler &h : list)
        if (h.hasExtension(ext) && canSave(h)) return h;
    return std::nullopt;
}

// ---- Save options ---------------------------------------------------------------------------

// One option of a handler's IFH_PROP_SAVE_OPTIONS text ("name:target:type:description").
struct SaveOption {
    enum class Kind { Int, Enum, Flag };
    std::string name;
    bool param2 = false;  // target p2: the option sets bits of saveParam2; else saveParam1
    Kind kind = Kind::Int;
    USHORT min = 0, max = 0;                          // Int: the accepted range
    std::vector<std::pair<std::string, USHORT>> words;  // Enum: word and saveParam1 value
    ULONG bits = 0;                                   // Flag: the saveParam2 bits it sets
    std::string description;

    // How the option is given: "quality=1-100", "scheme=lzw|none", "lossless".
    std::string syntax() const {
        switch (kind) {
        case Kind::Int: return name + "=" + std::to_string(min) + "-" + std::to_string(max);
        case Kind::Enum: {
            std::string s = name + "=";
            for (size_t i = 0; i < words.size(); ++i) s += (i ? "|" : "") + words[i].first;
            return s;
        }
        case Kind::Flag: break;
        }
        return name;
    }
};

namespace detail {

inline bool parseNumber(std::string_view text, unsigned long long limit, unsigned long long *out) {
    if (text.empty() || text.size() > 20) return false;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    unsigned long long v = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return false;
        v = v * unsigned(base) + d;
        if (v > limit) return false;
    }
    *out = v;
    return true;
}

// Splits at `sep`, keeping empty pieces.
inline std::vector<std::string_view> splitAll(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        const size_t end = text.find(sep);
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return out;
        text.remove_prefix(end + 1);
    }
}

inline bool isOptionName(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

}  // namespace detail

// The options of a save-options text in the grammar of pxlifh.h; nullopt when the text is not
// in it (a handler that describes its options in free words), an empty list for "".
inline std::optional<std::vector<SaveOption>> parseSaveOptions(std::string_view text) {
    std::vector<SaveOption> out;
    if (text.empty()) return out;
    for (std::string_view entry : detail::splitAll(text, ';')) {
        // name:target:type:description, the description being the rest (it may hold ':').
        const auto parts = detail::splitAll(entry, ':');
        if (parts.size() < 4) return std::nullopt;
        SaveOption o;
        o.name = std::string(parts[0]);
        if (!detail::isOptionName(o.name)) return std::nullopt;
        for (const SaveOption &seen : out)
            if (seen.name == o.name) return std::nullopt;
        if (parts[1] == "p2") o.param2 = true;
        else if (parts[1] != "p1") return std::nullopt;
        const std::string_view type = parts[2];
        const size_t eq = type.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view kind = type.substr(0, eq), domain = type.substr(eq + 1);
        unsigned long long a = 0, b = 0;
        if (kind == "int" && !o.param2) {
            o.kind = SaveOption::Kind::Int;
            const size_t dash = domain.find('-');
            if (dash == std::string_view::npos || !detail::parseNumber(domain.substr(0, dash), 0xFFFF, &a) ||
                !detail::parseNumber(domain.substr(dash + 1), 0xFFFF, &b) || a > b)
                return std::nullopt;
            o.min = static_cast<USHORT>(a);
            o.max = static_cast<USHORT>(b);
        } else if (kind == "enum" && !o.param2) {
            o.kind = SaveOption::Kind::Enum;
            for (std::string_view item : detail::splitAll(domain, ',')) {
                const size_t slash = item.find('/');
                if (slash == std::string_view::npos || !detail::isOptionName(item.substr(0, slash)) ||
                    !detail::parseNumber(item.substr(slash + 1), 0xFFFF, &a))
                    return std::nullopt;
                for (const auto &w : o.words)
                    if (w.first == item.substr(0, slash)) return std::nullopt;
                o.words.emplace_back(std::string(item.substr(0, slash)), static_cast<USHORT>(a));
            }
        } else if (kind == "flag" && o.param2) {
            o.kind = SaveOption::Kind::Flag;
            if (!domain.starts_with("0x") || !detail::parseNumber(domain, 0xFFFFFFFF, &a) || a == 0)
                return std::nullopt;
            o.bits = static_cast<ULONG>(a);
        } else {
            return std::nullopt;
        }
        std::string_view description = entry.substr(parts[0].size() + parts[1].size() + parts[2].size() + 3);
        o.description = std::string(description);
        out.push_back(std::move(o));
    }
    return out;
}

// The save options of handler `handlerId`: empty when it offers none or describes them in
// words outside the grammar.
inline std::vector<SaveOption> saveOptions(USHORT handlerId) {
    const auto parsed = parseSaveOptions(propertyText(handlerId, IFH_PROP_SAVE_OPTIONS));
    return parsed ? *parsed : std::vector<SaveOption>{};
}

// Sets `setting` ("name" or "name=value") of `options` into `out`: false with the reason in
// `why` when the name is none of them or the value is not one the option takes.
inline bool applySaveOption(const std::vector<SaveOption> &options, std::string_view setting,
                            SaveOptions *out, std::string *why) {
    const size_t eq = setting.find('=');
    const std::string_view name = setting.substr(0, eq);
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view given = hasValue ? setting.substr(eq + 1) : std::string_view();
    const std::string_view *value = hasValue ? &given : nullptr;
    const SaveOption *o = nullptr;
    for (const SaveOption &candidate : options)
        if (candidate.name == name) o = &candidate;
    if (!o) {
        std::string names;
        for (const SaveOption &candidate : options) names += (names.empty() ? "" : ", ") + candidate.syntax();
        *why = "no option '" + std::string(name) + "'" +
               (names.empty() ? std::string("; the handler takes none") : "; the options are " + names);
        return false;
    }
    unsigned long long n = 0;
    switch (o->kind) {
    case SaveOption::Kind::Int:
        if (!value || !detail::parseNumber(*value, 0xFFFF, &n) || n < o->min || n > o->max) {
            *why = "option " + o->name + " takes a number " + std::to_string(o->min) + "-" +
                   std::to_string(o->max) + " (" + o->syntax() + ")";
            return false;
        }
        out->param1 = static_cast<USHORT>(n);
        return true;
    case SaveOption::Kind::Enum:
        for (const auto &[word, v] : o->words)
            if (value && *value == word) {
                out->param1 = v;
                return true;
            }
        *why = "option " + o->name + " takes one of " + o->syntax().substr(o->name.size() + 1);
        return false;
    case SaveOption::Kind::Flag:
        if (!value || *value == "1") out->param2 |= o->bits;
        else if (*value == "0") out->param2 &= ~o->bits;
        else {
            *why = "option " + o->name + " is a flag: " + o->name + " or " + o->name + "=0";
            return false;
        }
        return true;
    }
    return false;
}

// Loads the library of every registered handler into this process's handler list, so that
// later calls from several threads find it loaded. Failures are left for those calls to report.
inline void warmUp() {
    for (const Handler &h : handlers()) {
        ULONG bits = 0;
        PxlQueryImageProp(0, h.id, IFH_PROP_CAPS, reinterpret_cast<PXLPARAM>(&bits), sizeof bits);
    }
}

}  // namespace pxl

#endif
