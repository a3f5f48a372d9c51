// benchprobe.dll: one handler ("Bench probe", signature "PXLBENCH", extension "PXLB") that
// takes every image it is offered and does nothing with it. A load through it costs the
// library's detection and dispatch and nothing else, which is what the registry benchmarks
// measure. It is installed first, so that it is the last handler every pass meets.
#include "handler_kit.h"

#include <string_view>

namespace {

using namespace std::string_view_literals;

constexpr pxl::kit::HandlerRow kHandlers[] = {
    {.name = "Bench probe"sv,
     .extensions = "PXLB"sv,
     .signature = "PXLBENCH"sv,
     .caps = IFH_CAP_LOAD | IFH_CAP_INFO,
     .mime = "x-pxl/bench-probe"sv,
     .description = "takes every image, does nothing"sv,
     .handlerId = 1},
};
constexpr pxl::kit::LibraryTable kTable{.handlers = kHandlers, .saveOptions = {}, .limits = {}};

}  // namespace

PXLAPI APIRET IfhQueryHandlerInfo(PUSHORT count, HandlerInfo *records) {
    return pxl::kit::Guard([&] { return pxl::kit::Describe(kTable, count, records); });
}

// Success without a bitmap: the caller's bitmap variable keeps the 0 the library stored.
PXLAPI APIRET IfhLoadImage(LoadImageBlock *block) { return block ? NO_ERROR : IFH_ERR_NULL_POINTER; }

PXLAPI APIRET IfhQueryImageInfo(HGSI, USHORT, PVOID pInfo) {
    return pInfo ? NO_ERROR : IFH_ERR_NULL_POINTER;
}

PXLAPI APIRET IfhSaveImage(SaveImageBlock *) { return IFH_ERR_UNSUPPORTED; }

PXLAPI APIRET IfhImageProp(PXLPARAM, USHORT, USHORT, PXLPARAM, PXLPARAM, PXLPARAM) {
    return IFH_ERR_UNSUPPORTED;
}

PXLAPI APIRET IfhGetColorTable(LoadImageBlock *, USHORT, ULONG, PVOID) { return IFH_ERR_UNSUPPORTED; }
