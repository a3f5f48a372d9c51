// State of the graphics engine: the handle tables of device contexts, presentation spaces and
// bitmaps, and the associations between them.
//
// Each kind of object has its own handle range, so that a handle of one kind never names an
// object of another (a presentation space handle passed as a bitmap fails as no bitmap).
// Associations (a PS with its DC, a bitmap set into a PS) change only under the one
// association lock; the objects themselves are shared_ptrs, so a call that found one keeps it
// alive while it works, even when another thread deletes its handle.
#pragma once

#include <pxlhandles.h>
#include "gpi/bitmap.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace pxl::gpi {

struct DeviceContext {
    HPS ps = 0;  // the associated presentation space, 0 when none
};

struct PresentationSpace {
    HDC dc = 0;
    SIZEL size{0, 0};
    ULONG options = 0;
    HBITMAP hbm = 0;  // the bitmap set into it, 0 when none
    std::shared_ptr<Bitmap> bitmap;
};

class Engine {
public:
    static constexpr ULONG kFirstDc = 0x10000001;
    static constexpr ULONG kFirstPs = 0x20000001;
    static constexpr ULONG kFirstBitmap = 0x40000001;

    os2::HandleTable<DeviceContext> dcs{kFirstDc};
    os2::HandleTable<PresentationSpace> spaces{kFirstPs};
    os2::HandleTable<Bitmap> bitmaps{kFirstBitmap};

    // Guards DeviceContext::ps, PresentationSpace::hbm/bitmap and Bitmap::owner, and makes
    // the table changes that go with them atomic.
    std::mutex assoc;

    // Counts for the tests' seam.
    std::atomic<uint64_t> dcsOpened{0};
    std::atomic<uint32_t> dcsOpen{0};
    std::atomic<uint32_t> spacesOpen{0};
    std::atomic<uint32_t> bitmapsLive{0};

    // The bitmap set into a presentation space, or null.
    std::shared_ptr<Bitmap> BitmapOf(HPS hps);
};

Engine &TheEngine();

}  // namespace pxl::gpi
