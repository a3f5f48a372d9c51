// Test harness for handler libraries: loads a real handler .dll through the platform's module
// loader and calls its entry points as the library would, over real streams and bitmaps.
#pragma once

#include <pxl/os2.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlutil.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pxltest {

// A stream closed when the object dies.
class Stream {
public:
    Stream() = default;
    explicit Stream(HGSI h) : h_(h) {}
    ~Stream();
    Stream(Stream &&o) noexcept : h_(o.h_), bytes_(std::move(o.bytes_)) { o.h_ = 0; }
    Stream &operator=(Stream &&o) noexcept;
    HGSI get() const { return h_; }
    explicit operator bool() const { return h_ != 0; }

    // Read-only stream over a copy of the bytes (kept alive by the object), named `name`.
    static Stream Memory(std::string_view bytes, const char *name = nullptr);
    static Stream Growable(const char *name = nullptr);
    static Stream File(const std::filesystem::path &path, ULONG mode = GSI_OPEN_READ);
    // Contents of a growable memory stream.
    std::string Contents() const;

private:
    HGSI h_ = 0;
    // The bytes a read-only memory stream reads; on the heap so they stay put when the object
    // moves.
    std::unique_ptr<std::string> bytes_;
};

// A bitmap deleted when the object dies.
class Bitmap {
public:
    Bitmap() = default;
    explicit Bitmap(HBITMAP h) : h_(h) {}
    ~Bitmap();
    Bitmap(Bitmap &&o) noexcept : h_(o.h_) { o.h_ = 0; }
    Bitmap &operator=(Bitmap &&o) noexcept;
    HBITMAP get() const { return h_; }
    HBITMAP *out() { return &h_; }
    HBITMAP release() { HBITMAP h = h_; h_ = 0; return h; }
    explicit operator bool() const { return h_ != 0; }
    BITMAPINFOHEADER2 Header() const;  // cbFix 64; zeroed when the handle is no bitmap

private:
    HBITMAP h_ = 0;
};

// Pels of a bitmap as top-down rows of blue, green, red, alpha (4 bytes a pel), read through
// GpiQueryBitmapBits with a 32-bit request, as an application would.
struct Pixels {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bgra;  // width * height * 4, first row = top of the picture
    const uint8_t *At(uint32_t x, uint32_t y) const { return &bgra[(size_t(y) * width + x) * 4]; }
};
// false when the bits cannot be read.
bool ReadPixels(HBITMAP hbm, Pixels *out);
// The colour table of a bitmap (GpiQueryBitmapColors, at most 256 entries; none without one).
std::vector<RGB2> BitmapColors(const Bitmap &bmp);
// Creates a bitmap from top-down pels in `bits` format (1/4/8 with palette, 24, 32).
Bitmap MakeBitmap(uint32_t width, uint32_t height, uint32_t bits,
                  const std::vector<uint8_t> &topDownRows, const std::vector<RGB2> &palette = {});

// A handler library loaded for the test's life.
class HandlerLib {
public:
    explicit HandlerLib(const std::filesystem::path &dll);
    ~HandlerLib();
    HandlerLib(const HandlerLib &) = delete;
    HandlerLib &operator=(const HandlerLib &) = delete;

    APIRET loadError() const { return loadRc_; }
    HMODULE module() const { return hmod_; }
    PFN Proc(const char *name) const;
    // An entry point as its own type (converted through void(*)(), which the compiler accepts
    // for a change of signature); null when the library lacks it.
    template <typename Fn>
    Fn Entry(const char *name) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(Proc(name)));
    }

    APIRET Describe(std::vector<HandlerInfo> *records) const;
    // IfhLoadImage with a block built as the library builds it (handlerId = `handlerId`).
    APIRET Load(HGSI stream, HBITMAP *bitmap, USHORT loadParam1 = 0, USHORT loadParam2 = 0,
                USHORT handlerId = 1) const;
    APIRET Info(HGSI stream, BITMAPINFOHEADER2 *info, USHORT infoParam = 0) const;
    // Load and Info over a read-only memory stream of `bytes`; the header is zeroed with its
    // cbFix set to its full size first.
    APIRET LoadBytes(std::string_view bytes, Bitmap *bitmap, USHORT loadParam1 = 0,
                     USHORT loadParam2 = 0) const;
    APIRET InfoBytes(std::string_view bytes, BITMAPINFOHEADER2 *info, USHORT infoParam = 0) const;
    APIRET Save(HGSI stream, HBITMAP bitmap, USHORT saveParam1 = 0, ULONG saveParam2 = 0,
                USHORT handlerId = 1) const;
    APIRET Prop(PXLPARAM p1, USHORT handlerId, USHORT property, void *buffer, size_t size) const;
    // IfhGetColorTable into a 1028-byte table: a ULONG count then RGB2 entries.
    APIRET ColorTable(HGSI stream, std::vector<RGB2> *palette, USHORT handlerId = 1) const;

private:
    HMODULE hmod_ = 0;
    APIRET loadRc_ = 0;
};

// Path of a handler library built by this tree (lib/pxl/handlers/NAME).
std::filesystem::path HandlerPath(std::string_view dllName);
// The handler library NAME built by this tree (HandlerPath), loaded on the first call and kept
// loaded for the life of the process: every call with the same name gives the same object.
// Safe to call on several threads at once.
const HandlerLib &BuiltHandler(std::string_view dllName);

// One of the failure codes of handlers (IFH_ERR_*, 0xFE01-0xFE1F).
inline bool IsHandlerCode(APIRET rc) { return rc >= 0xFE01 && rc <= 0xFE1F; }

}  // namespace pxltest
