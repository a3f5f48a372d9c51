// The image calls whose handler is found by detection: PxlLoadImage and PxlQueryImageInfo
// (detection.cpp says how the passes run). Each gives the code of the call; the export file
// runs them behind the library's guard.
#pragma once

#include <pxl/os2def.h>
#include <pxl/pxlutil.h>

namespace pxl::dispatch {

// A named handler (a non-zero *pHandlerId) is called alone; otherwise the signature and
// extension passes. PXL_ERR_NULL_POINTER for a null pBitmap, before the stream is read.
APIRET LoadImage(HGSI stream, PUSHORT pLoadParam1, HBITMAP *pBitmap, PUSHORT pHandlerId,
                 PUSHORT pLoadParam2);

// The signature, extension and remaining-handlers passes.
APIRET QueryImageInfo(HGSI stream, USHORT infoParam, PVOID pInfo);

}  // namespace pxl::dispatch
