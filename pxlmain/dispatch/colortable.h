// The colour table query of PxlQueryColorTable: its size arithmetic, for the export and tests.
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

#if PXL_TEST_SEAMS
namespace test {
// Makes the next allocation of the query buffer fail (one call only).
void FailNextQueryBuffer();
}  // namespace test
#endif

}  // namespace pxl::dispatch
