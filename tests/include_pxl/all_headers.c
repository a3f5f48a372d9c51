/* Every public header in a C11 translation unit; the facts it sees are compared with C++'s. */
#include <pxl/os2.h>
#include <pxl/os2def.h>
#include <pxl/os2dos.h>
#include <pxl/os2gpi.h>
#include <pxl/os2prf.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include "layout_facts.h"

static const PxlLayoutFact kFacts[] = {PXL_LAYOUT_FACTS(PXL_LAYOUT_FACT_ENTRY)};

const PxlLayoutFact *PxlLayoutFactsOfC(size_t *count) {
    *count = sizeof kFacts / sizeof kFacts[0];
    return kFacts;
}
