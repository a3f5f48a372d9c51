// pxlqoi.dll's table: its handler, what it can do, the save options and the limits.
#pragma once

#include "handler_kit.h"

#include <string_view>

namespace pxl::qoi {

using namespace std::string_view_literals;

inline constexpr kit::HandlerRow kHandlers[] = {{
    .name = "QOI"sv,
    .extensions = "QOI"sv,
    .signature = "qoif"sv,
    .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_ALPHA,
    .mime = "image/qoi"sv,
    .description = "Quite OK Image: RGB and RGBA, lossless"sv,
    .handlerData = 0,
    .handlerId = 1,
}};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions = "alpha:p2:flag=0x0100:four channels also for a bitmap without alpha"sv,
    .limits = {
        // Coded data is read, and written, in pieces of this size.
        .ioBufferBytes = 256 * 1024,
    },
};

}  // namespace pxl::qoi
