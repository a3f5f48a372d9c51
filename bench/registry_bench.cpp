// The registry suite: what the library costs beyond the handler, with N handlers registered
// (the profile filled by --prepare-registry: the probe first, so every pass meets it last).
//
//   detect/signature/N  PxlLoadImage of a memory stream that begins with the probe's signature:
//                       the signature pass walks all N entries, then the probe runs
//   detect/extension/N  a stream that no signature matches, named *.pxlb: the signature pass
//                       walks all N, the extension pass walks all N to the probe
//   probe/direct/N      the probe's IfhLoadImage straight through dlsym (what detection adds to)
//   query/pageK/N       PxlQueryRegHandlerInfo paging through all N handlers, K records a call
#include "pxl_bench.h"

#include "contenders.h"
#include "handler_call.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace pxl::bench {
namespace {

// Stream contents, alive for the whole process.
const BYTE kSignatureBytes[32] = {'P', 'X', 'L', 'B', 'E', 'N', 'C', 'H', 0x20};
const BYTE kUnknownBytes[32] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

HGSI OpenProbeStream(const BYTE *bytes, const char *name) {
    HGSI s = 0;
    if (GsiOpenMemory(bytes, 32, GSI_MEM_READONLY, name, &s)) return 0;
    return s;
}

APIRET LoadFrom(HGSI stream, USHORT *id) {
    USHORT loadParam1 = 0, loadParam2 = 0;
    HBITMAP hbm = 0;
    *id = 0;
    const APIRET rc = PxlLoadImage(stream, &loadParam1, &hbm, id, &loadParam2);
    if (hbm) GpiDeleteBitmap(hbm);
    return rc;
}

void RegisterMicro(const std::string &name, std::function<bool()> body, const char *what) {
    benchmark::RegisterBenchmark(name.c_str(), [body, what](benchmark::State &st) {
        for (auto _ : st) {
            if (!body()) {
                st.SkipWithError(what);
                break;
            }
        }
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace

bool RegisterRegistrySuite(const Options &) {
    USHORT count = 0;
    if (PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 0, &count, nullptr, 0) || count == 0) {
        std::fprintf(stderr, "pxl-bench: no handlers registered (run --prepare-registry)\n");
        return false;
    }
    const auto names = RegisteredHandlers();
    const auto probe = names.find("Bench probe");
    if (probe == names.end()) {
        std::fprintf(stderr, "pxl-bench: the probe handler is not registered\n");
        return false;
    }
    const USHORT probeId = probe->second;
    const std::string n = std::to_string(count);

    const HGSI bySignature = OpenProbeStream(kSignatureBytes, "probe.bin");
    const HGSI byExtension = OpenProbeStream(kUnknownBytes, "probe.pxlb");
    if (!bySignature || !byExtension) {
        std::fprintf(stderr, "pxl-bench: cannot open memory streams\n");
        return false;
    }
    // Both streams reach the probe (its module is loaded from here on).
    for (HGSI s : {bySignature, byExtension}) {
        USHORT id = 0;
        const APIRET rc = LoadFrom(s, &id);
        if (rc != NO_ERROR || id != probeId) {
            std::fprintf(stderr, "pxl-bench: a probe load gave 0x%04X from handler %u, not 0 from %u\n",
                         unsigned(rc), id, probeId);
            return false;
        }
    }
    static DirectHandler direct;
    std::string error;
    if (!direct.Open(std::string(PXL_BENCH_HANDLER_DIR) + "/benchprobe.dll", &error)) {
        std::fprintf(stderr, "pxl-bench: %s\n", error.c_str());
        return false;
    }
    const PFN_IfhLoadImage load = direct.load();

    RegisterMicro("detect/signature/" + n, [bySignature, probeId] {
        USHORT id = 0;
        return LoadFrom(bySignature, &id) == NO_ERROR && id == probeId;
    }, "the signature pass missed the probe");
    RegisterMicro("detect/extension/" + n, [byExtension, probeId] {
        USHORT id = 0;
        return LoadFrom(byExtension, &id) == NO_ERROR && id == probeId;
    }, "the extension pass missed the probe");
    RegisterMicro("probe/direct/" + n, [bySignature, load, probeId] {
        HBITMAP hbm = 0;
        return pxlcall::Load(load, bySignature, &hbm, 0, 0, probeId) == NO_ERROR;
    }, "the probe failed");
    for (USHORT page : {USHORT(1), USHORT(100)}) {
        auto records = std::make_shared<std::vector<HandlerInfo>>(page);
        RegisterMicro("query/page" + std::to_string(page) + "/" + n, [count, page, records] {
            USHORT total = 0;
            if (PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 0, &total, nullptr, 0) || total != count) return false;
            unsigned seen = 0;
            for (unsigned start = 1; start <= total; start += page) {
                USHORT wanted = page;
                if (PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, USHORT(start), &wanted, records->data(), 0))
                    return false;
                seen += wanted;
            }
            benchmark::DoNotOptimize(records->data());
            return seen == total;
        }, "the query failed");
    }
    return true;
}

}  // namespace pxl::bench
