// The decode contenders of one picture file, each a complete load into memory and its release:
//
//   pxl     GsiOpenFile, PxlLoadImage (detection, the handler's module already loaded),
//           GpiDeleteBitmap, GsiClose
//   ifh     the same with the handler's IfhLoadImage called straight through dlopen/dlsym
//   codec   the codec library straight into BGR bottom-up rows (codec_direct.h)
//   pixbuf  gdk_pixbuf_new_from_file, g_object_unref
//
// pxl and ifh ask for 24-bit bitmaps (loadParam2 24), the layout the codec contender writes.
#pragma once

#include "bench_common.h"

#include <pxl/pxlifh.h>

#include <string>

namespace pxl::bench {

inline constexpr USHORT kWantBits = 24;

// A handler library opened with dlopen, and its IfhLoadImage.
class DirectHandler {
public:
    DirectHandler() = default;
    ~DirectHandler();
    DirectHandler(const DirectHandler &) = delete;
    DirectHandler &operator=(const DirectHandler &) = delete;

    bool Open(const std::string &path, std::string *error);
    PFN_IfhLoadImage load() const { return load_; }

private:
    void *module_ = nullptr;
    PFN_IfhLoadImage load_ = nullptr;
};

// A bitmap, deleted with GpiDeleteBitmap.
class BitmapHandle {
public:
    BitmapHandle() = default;
    ~BitmapHandle() { Reset(); }
    BitmapHandle(const BitmapHandle &) = delete;
    BitmapHandle &operator=(const BitmapHandle &) = delete;
    void Reset();
    HBITMAP *out() {
        Reset();
        return &hbm_;
    }
    HBITMAP get() const { return hbm_; }

private:
    HBITMAP hbm_ = 0;
};

// Each returns 0 or the failing code; `handlerId` (may be null) receives the handler's number.
APIRET LoadWithPxl(const std::string &path, BitmapHandle *bitmap, USHORT *handlerId = nullptr);
APIRET LoadWithIfh(PFN_IfhLoadImage load, USHORT handlerId, const std::string &path,
                   BitmapHandle *bitmap);
// False with the reason in *error. `digest` (may be null) receives the picture's digest.
bool LoadWithPixbuf(const std::string &path, std::string *error, uint64_t *digest = nullptr);

// The digest of a 24-bit bitmap's picture; false for another format.
bool DigestOfBitmap(HBITMAP hbm, uint64_t *digest);
// Bytes of the bitmap's pel data.
uint64_t BitmapBytes(HBITMAP hbm);

}  // namespace pxl::bench
