/* Counters of the graphics engine for tests (test builds only: PXL_TEST_SEAMS).
 *
 * A release build neither compiles nor exports this. Tests include it by path. */
#ifndef PXL_GPI_TEST_SEAM_H
#define PXL_GPI_TEST_SEAM_H

#include <pxl/os2def.h>

PXL_BEGIN_DECLS

typedef struct _GPITESTCOUNTERS {
    ULONG cDcsOpened;         /* DevOpenDC successes since the process started */
    ULONG cDcsOpen;           /* device contexts open now */
    ULONG cSpacesOpen;        /* presentation spaces that exist now */
    ULONG cBitmaps;           /* bitmap handles that exist now */
    ULONG cPelAllocations;    /* attempts to allocate bitmap or decoding memory */
    ULONG cMappedAllocations; /* of those, blocks served by an anonymous mapping */
} GPITESTCOUNTERS;

PXLAPI void GpiTestQueryCounters(GPITESTCOUNTERS *pCounters);

PXL_END_DECLS

#endif
