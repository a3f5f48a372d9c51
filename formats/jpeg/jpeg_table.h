// pxljpeg.dll's table: its handler, what it can do, the save options and the limits.
#pragma once

#include "handler_kit.h"

#include <string_view>

namespace pxl::jpeg {

using namespace std::string_view_literals;

inline constexpr kit::HandlerRow kHandlers[] = {{
    .name = "JPEG"sv,
    .extensions = "JPG JPEG JPE JFIF"sv,
    .signature = "\xFF\xD8\xFF"sv,
    .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE,
    .mime = "image/jpeg"sv,
    .description = "JPEG/JFIF: baseline, progressive, arithmetic, in grey, colour or CMYK"sv,
    .handlerData = 0,
    .handlerId = 1,
}};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions = "quality:p1:int=1-100:quality, 90 when not given;"
                   "progressive:p2:flag=0x0001:progressive scans"sv,
    .limits = {
        // Progressive files with more scans are refused (IFH_ERR_TOO_LARGE): each scan costs a
        // pass over the coefficients, so a file of tiny scans would take unbounded time.
        .maxScans = 500,
        // libjpeg's memory for one image (coefficient buffers of progressive images are the
        // large part).
        .maxCodecMemory = GPI_MAX_BITMAP_BYTES,
        .ioBufferBytes = 64 * 1024,  // the source and destination buffers
    },
};

}  // namespace pxl::jpeg
