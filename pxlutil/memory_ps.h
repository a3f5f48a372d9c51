// A memory device context with a presentation space, for reading and writing a bitmap's pels
// through the engine's public interface as an application would.
#pragma once

#include <pxl/os2gpi.h>

namespace pxl::util {

// Released in reverse order of creation.
class MemoryPs {
public:
    MemoryPs(ULONG cx, ULONG cy) {
        DEVOPENSTRUC dop{};
        dop.pszDriverName = const_cast<PSZ>("DISPLAY");
        hdc_ = DevOpenDC(0, OD_MEMORY, "*", 5, &dop, 0);
        if (hdc_ == DEV_ERROR) return;
        SIZEL size{static_cast<LONG>(cx), static_cast<LONG>(cy)};
        hps_ = GpiCreatePS(0, hdc_, &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    }
    ~MemoryPs() {
        if (hps_ != 0) {
            if (set_) GpiSetBitmap(hps_, 0);
            GpiDestroyPS(hps_);
        }
        if (hdc_ != DEV_ERROR) DevCloseDC(hdc_);
    }
    MemoryPs(const MemoryPs &) = delete;
    MemoryPs &operator=(const MemoryPs &) = delete;

    bool Set(HBITMAP hbm) {
        if (hps_ == 0 || GpiSetBitmap(hps_, hbm) == HBM_ERROR) return false;
        set_ = true;
        return true;
    }
    HPS hps() const { return hps_; }

private:
    HDC hdc_ = DEV_ERROR;
    HPS hps_ = 0;
    bool set_ = false;
};

}  // namespace pxl::util
