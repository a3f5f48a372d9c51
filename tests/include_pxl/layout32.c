/* Compiled with -m32 only (never linked): on a 32-bit target the parameter blocks keep their
 * 32-bit byte layout. The asserts do not rely on the headers' own pointer-width test. Valid
 * as C11 and as C++. */
#include <pxl/os2.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

PXL_STATIC_ASSERT(sizeof(void *) == 4, "this check must be compiled for a 32-bit target");
PXL_STATIC_ASSERT(sizeof(PXLPARAM) == 4, "PXLPARAM is 32 bits on a 32-bit target");
PXL_STATIC_ASSERT(sizeof(LoadImageBlock) == 44, "LoadImageBlock is 44 bytes");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, stream) == 4, "LoadImageBlock.stream");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, pHandlerId) == 8, "LoadImageBlock.pHandlerId");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, pLoadParam2) == 12, "LoadImageBlock.pLoadParam2");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, pLoadParam1) == 16, "LoadImageBlock.pLoadParam1");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, pBitmap) == 20, "LoadImageBlock.pBitmap");
PXL_STATIC_ASSERT(offsetof(LoadImageBlock, reserved2) == 24, "LoadImageBlock.reserved2");
PXL_STATIC_ASSERT(sizeof(SaveImageBlock) == 36, "SaveImageBlock is 36 bytes");
PXL_STATIC_ASSERT(sizeof(HandlerInfo) == 1112, "HandlerInfo is 1112 bytes");
PXL_STATIC_ASSERT(sizeof(HandlerLibInfo) == 532, "HandlerLibInfo is 532 bytes");
PXL_STATIC_ASSERT(sizeof(FILEFINDBUF3) == 285, "FILEFINDBUF3 is 285 bytes");
PXL_STATIC_ASSERT(sizeof(BITMAPINFOHEADER2) == 64, "BITMAPINFOHEADER2 is 64 bytes");
