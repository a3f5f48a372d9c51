// benchfiller.dll: handlers that fill the registry of the registry benchmarks and match
// nothing: 4-byte signatures beginning with 0x01 and three-character extensions "Qnn", which
// neither benchmark stream nor extension has. Every image call declines or fails.
//
// PXL_BENCH_FILLER_COUNT (1 to 99, default 10) sets how many handlers the library describes,
// so that one file, copied under several names, can fill a registry to any count. It is read
// by the description query, that is, when the library is installed.
#include "handler_kit.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kMaxFillers = 99;

struct Texts {
    std::array<std::string, kMaxFillers> names, extensions, signatures;
    std::vector<pxl::kit::HandlerRow> descs;
};

const Texts &Fillers() {
    static const Texts texts = [] {
        Texts t;
        int count = 10;
        if (const char *env = std::getenv("PXL_BENCH_FILLER_COUNT")) count = std::atoi(env);
        if (count < 1 || count > kMaxFillers) count = 10;
        for (int i = 0; i < count; ++i) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "Bench filler %02d", i + 1);
            t.names[i] = buf;
            std::snprintf(buf, sizeof buf, "Q%02d", i + 1);
            t.extensions[i] = buf;
            t.signatures[i] = std::string{'\x01', 'F', 'L', static_cast<char>(i + 1)};
            t.descs.push_back({.name = t.names[i],
                               .extensions = t.extensions[i],
                               .signature = t.signatures[i],
                               .caps = IFH_CAP_LOAD,
                               .mime = "x-pxl/bench-filler",
                               .description = "matches nothing",
                               .handlerData = static_cast<ULONG>(i),
                               .handlerId = static_cast<USHORT>(i + 1)});
        }
        return t;
    }();
    return texts;
}

}  // namespace

PXLAPI APIRET IfhQueryHandlerInfo(PUSHORT count, HandlerInfo *records) {
    return pxl::kit::Guard([&] {
        const pxl::kit::LibraryTable library{.handlers = Fillers().descs, .saveOptions = {}, .limits = {}};
        return pxl::kit::Describe(library, count, records);
    });
}

PXLAPI APIRET IfhLoadImage(LoadImageBlock *) { return PXL_ERR_UNKNOWN_FORMAT; }
PXLAPI APIRET IfhQueryImageInfo(HGSI, USHORT, PVOID) { return PXL_ERR_UNKNOWN_FORMAT; }
PXLAPI APIRET IfhSaveImage(SaveImageBlock *) { return IFH_ERR_UNSUPPORTED; }
PXLAPI APIRET IfhImageProp(PXLPARAM, USHORT, USHORT, PXLPARAM, PXLPARAM, PXLPARAM) {
    return IFH_ERR_UNSUPPORTED;
}
PXLAPI APIRET IfhGetColorTable(LoadImageBlock *, USHORT, ULONG, PVOID) { return IFH_ERR_UNSUPPORTED; }
