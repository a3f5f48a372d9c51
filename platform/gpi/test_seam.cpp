// Counters for tests; compiled only into test builds.
#ifdef PXL_TEST_SEAMS

#include "gpi/engine.h"
#include "gpi/gpi_test_seam.h"

using namespace pxl::gpi;

extern "C" PXLAPI void GpiTestQueryCounters(GPITESTCOUNTERS *pCounters) {
    if (pCounters == nullptr) return;
    Engine &e = TheEngine();
    // Queried once, so that the allocation and mapped counts below come from the same result.
    const PelMemoryStats stats = QueryPelMemoryStats();
    // Each counter is loaded by itself, so fields may disagree while other threads open or close
    // things.
    pCounters->cDcsOpened = static_cast<ULONG>(e.dcsOpened.load());
    pCounters->cDcsOpen = e.dcsOpen.load();
    pCounters->cSpacesOpen = e.spacesOpen.load();
    pCounters->cBitmaps = e.bitmapsLive.load();
    pCounters->cPelAllocations = static_cast<ULONG>(stats.allocations);
    pCounters->cMappedAllocations = static_cast<ULONG>(stats.mapped);
}

#endif
