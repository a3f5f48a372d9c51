// The image calls addressed to one handler by its HandlerId: PxlSaveImage, PxlQueryImageProp
// and PxlLoadColorTable. Each gives the handler's result unchanged, or the code of the step
// that failed before it; the export file runs them behind the library's guard.
#pragma once

#include <pxl/os2def.h>
#include <pxl/pxlutil.h>

namespace pxl::dispatch {

// PXL_ERR_BITMAP when the bitmap's header cannot be queried or its uncompressed copy cannot be
// made; both are examined before the HandlerId.
APIRET SaveImage(HGSI stream, HBITMAP bitmap, USHORT handlerId, USHORT saveParam1,
                 ULONG saveParam2);

APIRET QueryImageProp(PXLPARAM propParam1, USHORT handlerId, USHORT propParam2,
                      PXLPARAM propParam3, PXLPARAM propParam4);

APIRET LoadColorTable(HGSI stream, PVOID pColorTable, USHORT handlerId);

}  // namespace pxl::dispatch
