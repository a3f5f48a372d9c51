// The process's thread budget (PxlReserveThreads / PxlReleaseThreads): one count of the threads
// in use, each reserving thread counted once however many reservations it nests.
#include <pxl/pxlutil.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// Threads counted in the budget: reserving threads plus the extra threads granted to them.
std::atomic<ULONG> g_inUse{0};

// What this thread holds: its reservations not yet released and the extra threads they got.
thread_local ULONG t_reservations = 0;
thread_local ULONG t_extra = 0;

// The cores the calling thread may run on (its affinity mask), at least 1.
ULONG Cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<ULONG>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

extern "C" PXLAPI ULONG PxlReserveThreads(ULONG wanted) {
    const ULONG cores = Cores();
    const ULONG self = t_reservations == 0 ? 1 : 0;
    ULONG used = g_inUse.load(std::memory_order_relaxed);
    ULONG take = 0;
    for (;;) {
        // `used` never passes the count of threads that exist, far below ULONG's range.
        const ULONG counted = used + self;
        take = counted >= cores ? 0 : std::min(wanted, cores - counted);
        if (g_inUse.compare_exchange_weak(used, counted + take, std::memory_order_acq_rel, std::memory_order_relaxed))
            break;
    }
    ++t_reservations;
    t_extra += take;
    return take;
}

extern "C" PXLAPI void PxlReleaseThreads(ULONG granted) {
    if (t_reservations == 0) return;
    --t_reservations;
    // The thread's last reservation gives back whatever it still holds.
    granted = t_reservations == 0 ? t_extra : std::min(granted, t_extra);
    t_extra -= granted;
    g_inUse.fetch_sub(granted + (t_reservations == 0 ? 1 : 0), std::memory_order_acq_rel);
}
