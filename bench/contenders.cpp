/*
 * Loads the same picture along three routes: through PxlLoadImage, through a handler library's
 * IfhLoadImage called directly, and through gdk-pixbuf. DirectHandler keeps a handler library open
 * and holds its entry point for LoadWithIfh. The first two routes leave an HBITMAP in a
 * BitmapHandle, which DigestOfBitmap and BitmapBytes can then examine. The digests of all routes
 * use one sample order, so equal pictures give equal values.
 */
#include "contenders.h"

#include "handler_call.h"

#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <dlfcn.h>

#include <cstring>
#include <vector>

namespace pxl::bench {

// The function pointer taken in Open points into this module, so it must not be called once the
// object is gone.
DirectHandler::~DirectHandler() {
    if (module_) dlclose(module_);
}

bool DirectHandler::Open(const std::string &path, std::string *error) {
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
        *error = dlerror();
        return false;
    }
    void *sym = dlsym(module_, "IfhLoadImage");
    // The module stays open on this path and the destructor closes it.
    if (!sym) {
        *error = path + ": no IfhLoadImage";
        return false;
    }
    load_ = reinterpret_cast<PFN_IfhLoadImage>(sym);
    return true;
}

// Clearing the handle makes a second Reset do nothing instead of deleting the bitmap twice.
void BitmapHandle::Reset() {
    if (hbm_) GpiDeleteBitmap(hbm_);
    hbm_ = 0;
}

namespace {

// Closes the stream on every return of the two loaders; a handle left at 0 by a failed open is
// skipped.
struct StreamHandle {
    HGSI hgsi = 0;
    ~StreamHandle() {
        if (hgsi) GsiClose(hgsi);
    }
};

}  // namespace

APIRET LoadWithPxl(const std::string &path, BitmapHandle *bitmap, USHORT *handlerId) {
    StreamHandle s;
    if (APIRET rc = GsiOpenFile(path.c_str(), GSI_OPEN_READ, &s.hgsi)) return rc;
    USHORT loadParam1 = 0, loadParam2 = kWantBits, id = 0;
    const APIRET rc = PxlLoadImage(s.hgsi, &loadParam1, bitmap->out(), &id, &loadParam2);
    // The id is passed on even when the load failed; if the file could not be opened, *handlerId
    // is left untouched.
    if (handlerId) *handlerId = id;
    return rc;
}

// Here handlerId is an input that the caller must know, whereas LoadWithPxl reports it.
APIRET LoadWithIfh(PFN_IfhLoadImage load, USHORT handlerId, const std::string &path,
                   BitmapHandle *bitmap) {
    StreamHandle s;
    if (APIRET rc = GsiOpenFile(path.c_str(), GSI_OPEN_READ, &s.hgsi)) return rc;
    return pxlcall::Load(load, s.hgsi, bitmap->out(), 0, kWantBits, handlerId);
}

bool LoadWithPixbuf(const std::string &path, std::string *error, uint64_t *digest) {
    GError *gerror = nullptr;
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &gerror);
    if (!pixbuf) {
        *error = gerror ? gerror->message : "gdk-pixbuf failed";
        if (gerror) g_error_free(gerror);
        return false;
    }
    // A null digest skips the pass over the pels, leaving just the load and the release.
    if (digest) {
        const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guchar *pels = gdk_pixbuf_read_pixels(pixbuf);
        // One row buffer is enough, because DigestBgrRows consumes a row before it asks for the
        // next. Stepping by `channels` skips an alpha byte.
        std::vector<uint8_t> bgr(size_t(w) * 3);
        *digest = DigestBgrRows(uint32_t(w), uint32_t(h), [&](uint32_t y) {
            const guchar *src = pels + size_t(y) * size_t(stride);
            for (int x = 0; x < w; ++x, src += channels) {
                bgr[size_t(x) * 3 + 0] = src[2];
                bgr[size_t(x) * 3 + 1] = src[1];
                bgr[size_t(x) * 3 + 2] = src[0];
            }
            return bgr.data();
        });
    }
    g_object_unref(pixbuf);
    return true;
}

bool DigestOfBitmap(HBITMAP hbm, uint64_t *digest) {
    BITMAPINFOHEADER2 header;
    std::memset(&header, 0, sizeof header);
    header.cbFix = sizeof header;
    PBYTE bits = nullptr;
    ULONG size = 0;
    if (!GpiQueryBitmapInfoHeader(hbm, &header) || header.cBitCount != 24 ||
        header.ulCompression != BCA_UNCOMP || !GpiQueryBitmapPointer(hbm, &bits, &size))
        return false;
    const ULONG stride = GpiRowBytes(header.cx, 24);
    // The product is formed in 64 bits so that it cannot wrap and let a short buffer through.
    if (stride == 0 || uint64_t{stride} * header.cy > size) return false;
    *digest = DigestBgrRows(header.cx, header.cy, [&](uint32_t y) {
        // Rows are stored bottom-up: with cy = 256, row 255 from the top lies at offset 0.
        return bits + size_t(header.cy - 1 - y) * stride;
    });
    return true;
}

// Gives 0 when the bitmap's memory cannot be queried.
uint64_t BitmapBytes(HBITMAP hbm) {
    PBYTE bits = nullptr;
    ULONG size = 0;
    return GpiQueryBitmapPointer(hbm, &bits, &size) ? size : 0;
}

}  // namespace pxl::bench
