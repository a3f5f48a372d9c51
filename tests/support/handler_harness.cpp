/*
 * Wraps streams, bitmaps and handler libraries in owning objects, so that a test can pass bytes in
 * and get pixels, headers or palettes out. HandlerLib looks up an entry point by name on each call
 * and goes through the pxlcall functions or straight to the handler; a resulting bitmap is read
 * back with ReadPixels. Move assignment of Stream and Bitmap releases the old handle and clears
 * the source's, so one handle has one owner. Libraries from BuiltHandler stay loaded until the
 * process ends.
 */
#include "handler_harness.h"

#include "handler_call.h"
#include "testsupport.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace pxltest {

// The body runs before the members are destroyed, so a memory stream is closed while its bytes
// still exist.
Stream::~Stream() {
    if (h_) GsiClose(h_);
}

Stream &Stream::operator=(Stream &&o) noexcept {
    if (this != &o) {
        // The old stream is closed before bytes_ is replaced below, because it may still refer to
        // the old string.
        if (h_) GsiClose(h_);
        h_ = o.h_;
        o.h_ = 0;
        bytes_ = std::move(o.bytes_);
    }
    return *this;
}

Stream Stream::Memory(std::string_view bytes, const char *name) {
    Stream s;
    // The string lives on the heap so that its data keeps its address when the Stream is moved; a
    // short string held directly would move along with the object.
    s.bytes_ = std::make_unique<std::string>(bytes);
    HGSI h = 0;
    if (GsiOpenMemory(s.bytes_->data(), static_cast<ULONG>(s.bytes_->size()), GSI_MEM_READONLY, name, &h) == 0)
        s.h_ = h;
    return s;
}

Stream Stream::Growable(const char *name) {
    HGSI h = 0;
    if (GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, name, &h) != 0) return Stream();
    return Stream(h);
}

Stream Stream::File(const std::filesystem::path &path, ULONG mode) {
    HGSI h = 0;
    if (GsiOpenFile(path.c_str(), mode, &h) != 0) return Stream();
    return Stream(h);
}

std::string Stream::Contents() const {
    const void *data = nullptr;
    ULONG size = 0;
    if (GsiQueryMemory(h_, &data, &size) != 0 || !data) return {};
    // Copied by size, so zero bytes are kept and the result does not depend on the stream staying
    // open.
    return std::string(static_cast<const char *>(data), size);
}

Bitmap::~Bitmap() {
    if (h_) GpiDeleteBitmap(h_);
}

Bitmap &Bitmap::operator=(Bitmap &&o) noexcept {
    if (this != &o) {
        if (h_) GpiDeleteBitmap(h_);
        h_ = o.h_;
        o.h_ = 0;
    }
    return *this;
}

BITMAPINFOHEADER2 Bitmap::Header() const {
    BITMAPINFOHEADER2 hdr{};
    hdr.cbFix = sizeof hdr;
    // A failed query gives an all-zero header, so cbFix 0 tells failure from a real answer.
    if (!GpiQueryBitmapInfoHeader(h_, &hdr)) hdr = BITMAPINFOHEADER2{};
    return hdr;
}

std::vector<RGB2> BitmapColors(const Bitmap &bmp) {
    RGB2 colors[256];
    const LONG n = GpiQueryBitmapColors(bmp.get(), colors, 256);
    // The count is capped at the array's 256 entries before it is used as a range; zero or a
    // negative result gives an empty vector.
    return n > 0 ? std::vector<RGB2>(colors, colors + std::min<LONG>(n, 256)) : std::vector<RGB2>();
}

bool ReadPixels(HBITMAP hbm, Pixels *out) {
    const std::optional<pxlcall::Pels> pels = pxlcall::ReadPels(hbm, 32);
    // On failure *out keeps its former contents.
    if (!pels) return false;
    out->width = pels->width;
    out->height = pels->height;
    out->bgra = pxlcall::TopDown(*pels);
    return true;
}

Bitmap MakeBitmap(uint32_t width, uint32_t height, uint32_t bits,
                  const std::vector<uint8_t> &topDownRows, const std::vector<RGB2> &palette) {
    const size_t stride = GpiRowBytes(width, bits);
    std::vector<uint8_t> info(sizeof(BITMAPINFO2) + 256 * sizeof(RGB2), 0);
    auto *bmi = reinterpret_cast<BITMAPINFO2 *>(info.data());
    bmi->cbFix = sizeof(BITMAPINFOHEADER2);
    bmi->cx = width;
    bmi->cy = height;
    bmi->cPlanes = 1;
    bmi->cBitCount = static_cast<USHORT>(bits);
    bmi->cclrUsed = static_cast<ULONG>(palette.size());
    if (!palette.empty()) std::memcpy(bmi->argbColor, palette.data(), palette.size() * sizeof(RGB2));
    std::vector<uint8_t> bottomUp(stride * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        const size_t srcOff = size_t(y) * stride;
        // Rows that the input does not hold completely stay 0. With a stride of 8, a height of 3
        // and 20 bytes, the rows ending at 8 and 16 are copied; the third would end at 24, so the
        // bottom row stays blank.
        if (srcOff + stride <= topDownRows.size())
            std::memcpy(&bottomUp[size_t(height - 1 - y) * stride], &topDownRows[srcOff], stride);
    }
    HBITMAP h = GpiCreateBitmap(0, reinterpret_cast<BITMAPINFOHEADER2 *>(bmi), CBM_INIT,
                                bottomUp.data(), bmi);
    return Bitmap(h);
}

HandlerLib::HandlerLib(const std::filesystem::path &dll) {
    char err[256] = {0};
    // A failed load does not throw: the code is kept in loadRc_, and without a module handle Proc
    // returns null.
    loadRc_ = DosLoadModule(err, sizeof err, dll.c_str(), &hmod_);
}

HandlerLib::~HandlerLib() {
    if (hmod_) DosFreeModule(hmod_);
}

PFN HandlerLib::Proc(const char *name) const {
    PFN pfn = nullptr;
    if (!hmod_ || DosQueryProcAddr(hmod_, 0, name, &pfn) != 0) return nullptr;
    return pfn;
}

APIRET HandlerLib::Describe(std::vector<HandlerInfo> *records) const {
    auto fn = Entry<PFN_IfhQueryHandlerInfo>("IfhQueryHandlerInfo");
    if (!fn) return ERROR_PROC_NOT_FOUND;
    USHORT count = 0;
    // The first call passes no buffer and asks only for the count. If it fails, *records is left
    // untouched.
    if (APIRET rc = fn(&count, nullptr)) return rc;
    records->assign(count, HandlerInfo{});
    // An empty vector's data() may be null, so with no records the count query is simply repeated
    // for its return code.
    if (count == 0) return fn(&count, nullptr);
    APIRET rc = fn(&count, records->data());
    // Keeps as many records as the second call reports, which may differ from the first count.
    records->resize(count);
    return rc;
}

APIRET HandlerLib::Load(HGSI stream, HBITMAP *bitmap, USHORT loadParam1, USHORT loadParam2,
                        USHORT handlerId) const {
    auto fn = Entry<PFN_IfhLoadImage>("IfhLoadImage");  // null: ERROR_PROC_NOT_FOUND
    return pxlcall::Load(fn, stream, bitmap, loadParam1, loadParam2, handlerId);
}

APIRET HandlerLib::Info(HGSI stream, BITMAPINFOHEADER2 *info, USHORT infoParam) const {
    auto fn = Entry<PFN_IfhQueryImageInfo>("IfhQueryImageInfo");
    if (!fn) return ERROR_PROC_NOT_FOUND;
    return fn(stream, infoParam, info);
}

APIRET HandlerLib::LoadBytes(std::string_view bytes, Bitmap *bitmap, USHORT loadParam1,
                             USHORT loadParam2) const {
    // The stream lasts only for this call; what outlives it is the bitmap handle.
    Stream s = Stream::Memory(bytes);
    return Load(s.get(), bitmap->out(), loadParam1, loadParam2);
}

APIRET HandlerLib::InfoBytes(std::string_view bytes, BITMAPINFOHEADER2 *info, USHORT infoParam) const {
    *info = BITMAPINFOHEADER2{};
    // The structure's size must be in place before the handler sees it; the other fields start at
    // 0.
    info->cbFix = sizeof *info;
    Stream s = Stream::Memory(bytes);
    return Info(s.get(), info, infoParam);
}

APIRET HandlerLib::Save(HGSI stream, HBITMAP bitmap, USHORT saveParam1, ULONG saveParam2,
                        USHORT handlerId) const {
    auto fn = Entry<PFN_IfhSaveImage>("IfhSaveImage");  // null: ERROR_PROC_NOT_FOUND
    return pxlcall::Save(fn, stream, bitmap, handlerId, saveParam1, saveParam2);
}

APIRET HandlerLib::Prop(PXLPARAM p1, USHORT handlerId, USHORT property, void *buffer,
                        size_t size) const {
    auto fn = Entry<PFN_IfhImageProp>("IfhImageProp");
    if (!fn) return ERROR_PROC_NOT_FOUND;
    return fn(p1, handlerId, property, reinterpret_cast<PXLPARAM>(buffer), size, 0);
}

APIRET HandlerLib::ColorTable(HGSI stream, std::vector<RGB2> *palette, USHORT handlerId) const {
    auto fn = Entry<PFN_IfhGetColorTable>("IfhGetColorTable");  // null: ERROR_PROC_NOT_FOUND
    // Zeroed so that the count reads 0 when the handler writes nothing or has no such entry point.
    alignas(4) uint8_t table[IFH_COLOR_TABLE_BYTES] = {0};
    const APIRET rc = pxlcall::ColorTable(fn, stream, handlerId, table);
    ULONG n = 0;
    std::memcpy(&n, table, sizeof n);
    palette->clear();
    // A count above 256 leaves the palette empty although rc is still 0. With a count of 16, 16
    // entries are copied from byte 4, just after the count.
    if (rc == 0 && n <= 256) {
        palette->resize(n);
        if (n) std::memcpy(palette->data(), table + 4, n * sizeof(RGB2));
    }
    return rc;
}

std::filesystem::path HandlerPath(std::string_view dllName) {
    return BinaryDir() / "lib" / "pxl" / "handlers" / std::string(dllName);
}

// Loads each library once per name and hands out the same object afterwards, even when the load
// failed. The lock covers both lookup and load, so two threads cannot load one name twice. Entries
// are never removed, which keeps returned references valid while the map exists.
const HandlerLib &BuiltHandler(std::string_view dllName) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<HandlerLib>, std::less<>> loaded;
    const std::lock_guard<std::mutex> lock(mutex);
    auto it = loaded.find(dllName);
    if (it == loaded.end())
        it = loaded.emplace(std::string(dllName), std::make_unique<HandlerLib>(HandlerPath(dllName))).first;
    return *it->second;
}

}  // namespace pxltest
