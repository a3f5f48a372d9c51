// The colour table query of PxlQueryColorTable and its size arithmetic (for tests too).
#pragma once

#include <pxl/os2def.h>

namespace pxl::dispatch {

// Sizes derived from a bitmap's bits per pel, all in 32-bit arithmetic (products wrap: callers
// size their buffers from these values, so the 32-bit results are the contract):
//   tableBytes  4 * 2^bits; 0 for 24 bits and for 32 bits or more
//   count       2^bits;     0 for 32 bits or more (24 bits is no exception: 16777216)
//   reported    tableBytes + 1028, the buffer size the caller is told to pass
struct ColorTableSizes {
    ULONG tableBytes;
    ULONG count;
    ULONG reported;
};
ColorTableSizes ColorTableSizesFor(ULONG bitCount);

// The query: PXL_ERR_NULL_POINTER for a null pTableSize, PXL_ERR_BITMAP when the header cannot
// be queried, PXL_ERR_NO_MEMORY when the query buffer cannot be had, else the bits query's
// result (0 or GPI_ALTERROR). A null pTable asks for the size only.
APIRET QueryColorTable(HBITMAP bitmap, PULONG pTableSize, PVOID pTable);

}  // namespace pxl::dispatch
