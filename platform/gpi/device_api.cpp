// Memory device contexts and presentation spaces.
//
// A memory DC ("DISPLAY" driver, OD_MEMORY) holds no pels of its own; a presentation space is
// associated with exactly one DC (GPIA_ASSOC) and a DC with at most one PS, as the
// presentation manager of OS/2 has it. Bitmaps are set into presentation spaces (GpiSetBitmap) and read or written through
// them (GpiQueryBitmapBits, GpiSetBitmapBits).

#include <pxl/os2gpi.h>
#include <pxlguard.h>

#include "gpi/engine.h"

#include <cstring>
#include <new>

namespace pxl::gpi {

Engine &TheEngine() {
    // Never destroyed: bitmaps may still be deleted by other libraries' exit-time destructors.
    static Engine *engine = new Engine;
    return *engine;
}

std::shared_ptr<Bitmap> Engine::BitmapOf(HPS hps) {
    std::lock_guard lock(assoc);
    auto ps = spaces.Get(hps);
    return ps ? ps->bitmap : nullptr;
}

namespace {

bool IsDisplayDriver(PCSZ name) {
    if (name == nullptr) return false;
    static constexpr char kDisplay[] = "DISPLAY";
    for (size_t i = 0; i < sizeof kDisplay; ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != kDisplay[i]) return false;
    }
    return true;
}

// Takes the bitmap out of the presentation space (lock held).
void ReleaseBitmap(PresentationSpace &ps) {
    if (ps.bitmap) ps.bitmap->owner = 0;
    ps.bitmap.reset();
    ps.hbm = 0;
}

HDC OpenDc(LONG lType, LONG lCount, PVOID pdopData) {
    if (lType != OD_MEMORY) return DEV_ERROR;
    // The driver name is the second item of DEVOPENSTRUC.
    if (pdopData == nullptr || lCount < 2) return DEV_ERROR;
    const auto *dop = static_cast<const DEVOPENSTRUC *>(pdopData);
    if (!IsDisplayDriver(dop->pszDriverName)) return DEV_ERROR;
    Engine &e = TheEngine();
    const HDC hdc = e.dcs.Add(std::make_shared<DeviceContext>());
    if (hdc == 0) return DEV_ERROR;
    e.dcsOpened.fetch_add(1, std::memory_order_relaxed);
    e.dcsOpen.fetch_add(1, std::memory_order_relaxed);
    return hdc;
}

HMF CloseDc(HDC hdc) {
    Engine &e = TheEngine();
    std::lock_guard lock(e.assoc);
    auto dc = e.dcs.Get(hdc);
    if (!dc || dc->ps != 0) return DEV_ERROR;  // a PS still associated keeps its DC open
    e.dcs.Remove(hdc);
    e.dcsOpen.fetch_sub(1, std::memory_order_relaxed);
    return DEV_OK;
}

HPS CreatePs(HDC hdc, const SIZEL *size, ULONG options) {
    if ((options & GPIA_ASSOC) == 0) return GPI_ERROR;  // only associated spaces hold bitmaps
    Engine &e = TheEngine();
    std::lock_guard lock(e.assoc);
    auto dc = e.dcs.Get(hdc);
    if (!dc || dc->ps != 0) return GPI_ERROR;
    auto ps = std::make_shared<PresentationSpace>();
    ps->dc = hdc;
    if (size) ps->size = *size;
    ps->options = options;
    const HPS hps = e.spaces.Add(std::move(ps));
    if (hps == 0) return GPI_ERROR;
    dc->ps = hps;
    e.spacesOpen.fetch_add(1, std::memory_order_relaxed);
    return hps;
}

BOOL DestroyPs(HPS hps) {
    Engine &e = TheEngine();
    std::lock_guard lock(e.assoc);
    auto ps = e.spaces.Remove(hps);
    if (!ps) return FALSE;
    ReleaseBitmap(*ps);
    if (auto dc = e.dcs.Get(ps->dc)) dc->ps = 0;
    e.spacesOpen.fetch_sub(1, std::memory_order_relaxed);
    return TRUE;
}

HBITMAP SetBitmap(HPS hps, HBITMAP hbm) {
    Engine &e = TheEngine();
    std::lock_guard lock(e.assoc);
    auto ps = e.spaces.Get(hps);
    if (!ps) return HBM_ERROR;
    const HBITMAP previous = ps->hbm;
    if (hbm == 0) {
        ReleaseBitmap(*ps);
        return previous;
    }
    auto bitmap = e.bitmaps.Get(hbm);
    if (!bitmap) return HBM_ERROR;
    if (bitmap->owner != 0 && bitmap->owner != hps) return HBM_ERROR;  // set elsewhere
    if (previous != hbm) {
        ReleaseBitmap(*ps);
        ps->bitmap = std::move(bitmap);
        ps->hbm = hbm;
        ps->bitmap->owner = hps;
    }
    return previous;
}

}  // namespace
}  // namespace pxl::gpi

using namespace pxl::gpi;
using pxl::guard::GuardedValue;

// Each export reports every exception as its failure value (pxlguard.h).
extern "C" {

PXLAPI HDC DevOpenDC(HAB, LONG lType, PCSZ, LONG lCount, PVOID pdopData, HDC) {
    return GuardedValue<HDC>(DEV_ERROR, [&] { return OpenDc(lType, lCount, pdopData); });
}

PXLAPI HMF DevCloseDC(HDC hdc) {
    return GuardedValue<HMF>(DEV_ERROR, [&] { return CloseDc(hdc); });
}

PXLAPI HPS GpiCreatePS(HAB, HDC hdc, SIZEL *psizlSize, ULONG flOptions) {
    return GuardedValue<HPS>(GPI_ERROR, [&] { return CreatePs(hdc, psizlSize, flOptions); });
}

PXLAPI BOOL GpiDestroyPS(HPS hps) {
    return GuardedValue<BOOL>(FALSE, [&] { return DestroyPs(hps); });
}

PXLAPI HBITMAP GpiSetBitmap(HPS hps, HBITMAP hbm) {
    return GuardedValue<HBITMAP>(HBM_ERROR, [&] { return SetBitmap(hps, hbm); });
}

}  // extern "C"
