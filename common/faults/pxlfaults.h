/* The fault-injection seam of test builds (PXL_TEST_SEAMS): numbered sites in the libraries'
 * code where a test makes one pass fail, or kills the process there, and one arming call.
 *
 * A site is a point where a real fault cannot be made on demand (a profile write, an
 * allocation, the runtime's start). An armed site acts on the n-th pass after arming, that one
 * pass only:
 *
 *   PXL_FAULT_FAIL   the pass fails as the site's real fault would (the site says how)
 *   PXL_FAULT_KILL   the process ends with SIGKILL there, before the site's work is done
 *
 * Every site also counts its passes since it was last armed (PxlTestFaultPasses), armed or
 * not, so a test can tell how many passes there are to arm.
 *
 * The state lives once per process in libpxlos2.so, the lowest layer, so a site in any
 * library and a test arming it see the same count. A child process is armed through the
 * environment, read once, when the process first passes a site or arms one:
 *
 *   PXL_TEST_FAULTS=<site>=<n>[:fail|:kill][,<site>=<n>...]
 *
 * with the site names below (e.g. "profile-write=3,runtime-start=1:kill"). A value that does
 * not parse ends the process with a message on stderr: a test whose fault was never armed would
 * pass for the wrong reason. An arming call made after that takes precedence over it.
 *
 * Release builds compile none of it: the declarations exist only with PXL_TEST_SEAMS, and the
 * C++ check a site makes, pxl::faults::Due, is then a constant false.
 *
 * Two test probes of the same builds are no sites, as they observe and change nothing: the
 * graphics engine's counters (GpiTestQueryCounters, live counts of its objects) and
 * libpxlmain's attach trace (PXL_TEST_ATTACH_TRACE, a record of the handler list attach built). */
#ifndef PXL_FAULTS_H
#define PXL_FAULTS_H

#include <pxl/os2def.h>

/* The sites. Numbers are stable; a new site takes the next one. */
typedef enum _PXLFAULTSITE {
    PXL_FAULT_PROFILE_WRITE = 1,     /* "profile-write": each PrfWriteProfileString/Data call,
                                        deletions included; fails with FALSE, store untouched */
    PXL_FAULT_RUNTIME_START = 2,     /* "runtime-start": libpxlmain's runtime start at attach;
                                        the attach fails before the profile is read */
    PXL_FAULT_COLORTABLE_BUFFER = 3, /* "colortable-buffer": PxlQueryColorTable's query buffer
                                        cannot be allocated (PXL_ERR_NO_MEMORY) */
    PXL_FAULT_RECORD_BLOCK = 4,      /* "record-block": the HandlerInfo block of a library's
                                        description (count above 0) cannot be allocated */
    PXL_FAULT_SITE_LIMIT             /* one past the last site */
} PXLFAULTSITE;

/* What an armed site does on its n-th pass. */
typedef enum _PXLFAULTACTION {
    PXL_FAULT_FAIL = 0,
    PXL_FAULT_KILL = 1
} PXLFAULTACTION;

#ifdef PXL_TEST_SEAMS

PXL_BEGIN_DECLS

/* Arms `site` to act on its `after`-th pass from now (1 is the very next); 0 disarms. Sets the
 * site's pass count to 0 whatever is armed. NO_ERROR, or ERROR_INVALID_PARAMETER for a site or
 * action that does not exist (nothing changes then). */
PXLAPI APIRET PxlTestArmFault(ULONG site, ULONG after, ULONG action);

/* Called by a site on each pass: counts it and tells whether the armed fault falls on it
 * (TRUE: the site fails now). Never returns for a kill. FALSE for an unknown site. */
PXLAPI BOOL PxlTestFaultDue(ULONG site);

/* The passes of `site` since it was last armed (since the process started when never);
 * 0 for an unknown site. */
PXLAPI ULONG PxlTestFaultPasses(ULONG site);

PXL_END_DECLS

#endif

#ifdef __cplusplus
namespace pxl::faults {
/* The check a site makes: true when this pass is to fail. */
#ifdef PXL_TEST_SEAMS
inline bool Due(PXLFAULTSITE site) { return PxlTestFaultDue(site) != 0; }
#else
constexpr bool Due(PXLFAULTSITE) { return false; }
#endif
}  // namespace pxl::faults
#endif

#endif
