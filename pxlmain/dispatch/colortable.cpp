// PxlQueryColorTable: the colour table of a bitmap the application holds, with no handler.
//
// The table is read as an application reads it: the bitmap is set into a micro presentation
// space of a temporary memory device context and its bits are queried with no scan lines,
// which fills only the colour table. The results of opening the device context, creating the
// presentation space and setting the bitmap are not examined: when one of them fails, the bits
// query fails and its GPI_ALTERROR is the result.
//
// The query buffer is zero-filled, so a failed bits query copies zero entries, never
// uninitialised memory; a null pTableSize gives PXL_ERR_NULL_POINTER before anything is
// queried or written.

#include "dispatch/colortable.h"

#include <pxl/os2gpi.h>
#include <pxl/pxlmain.h>
#include <pxlfaults.h>

#include <cstring>
#include <memory>
#include <new>

namespace pxl::dispatch {
namespace {

constexpr ULONG kHeaderBytes = 64;      // the BITMAPINFOHEADER2 at the query buffer's start
constexpr ULONG kReportedExtra = 1028;  // added to the table size in the reported size

static_assert(sizeof(BITMAPINFOHEADER2) == kHeaderBytes);

// The query buffer, zero-filled; null when it cannot be had (in test builds also at the fault
// site PXL_FAULT_COLORTABLE_BUFFER).
std::unique_ptr<BYTE[]> AllocateQueryBuffer(size_t bytes) {
    if (faults::Due(PXL_FAULT_COLORTABLE_BUFFER)) return nullptr;
    return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[bytes]());
}

}  // namespace

APIRET QueryColorTable(HBITMAP bitmap, PULONG pTableSize, PVOID pTable) {
    if (pTableSize == nullptr) return PXL_ERR_NULL_POINTER;

    BITMAPINFOHEADER2 header{};
    header.cbFix = kHeaderBytes;
    if (!GpiQueryBitmapInfoHeader(bitmap, &header)) return PXL_ERR_BITMAP;

    const ColorTableSizes sizes = ColorTableSizesFor(header.cBitCount);
    *pTableSize = sizes.reported;
    if (pTable == nullptr) return NO_ERROR;

    auto *table = static_cast<BYTE *>(pTable);
    std::memcpy(table, &sizes.count, sizeof sizes.count);

    const size_t bufferBytes = size_t{kHeaderBytes} + sizes.tableBytes;
    std::unique_ptr<BYTE[]> buffer = AllocateQueryBuffer(bufferBytes);
    if (!buffer) return PXL_ERR_NO_MEMORY;
    std::memcpy(buffer.get(), &header, kHeaderBytes);

    DEVOPENSTRUC dop{};
    dop.pszDriverName = const_cast<PSZ>("DISPLAY");
    const HDC hdc = DevOpenDC(0, OD_MEMORY, "*", 5, &dop, 0);
    SIZEL size{static_cast<LONG>(header.cx), static_cast<LONG>(header.cy)};
    const HPS hps = GpiCreatePS(0, hdc, &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    GpiSetBitmap(hps, bitmap);

    const LONG result =
        GpiQueryBitmapBits(hps, 0, 0, nullptr, reinterpret_cast<BITMAPINFO2 *>(buffer.get()));

    GpiDestroyPS(hps);
    DevCloseDC(hdc);

    std::memcpy(table + sizeof sizes.count, buffer.get() + kHeaderBytes, sizes.tableBytes);
    return static_cast<APIRET>(result);
}

ColorTableSizes ColorTableSizesFor(ULONG bitCount) {
    ColorTableSizes s{};
    s.count = bitCount >= 32 ? 0 : ULONG{1} << bitCount;
    s.tableBytes = bitCount == 24 ? 0 : static_cast<ULONG>(4u * s.count);  // wraps at 2^32
    s.reported = s.tableBytes + kReportedExtra;
    return s;
}

}  // namespace pxl::dispatch
