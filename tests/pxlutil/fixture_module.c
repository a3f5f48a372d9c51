/* A tiny loadable module: two entry points with known answers. */
#include <pxl/os2def.h>

PXLAPI APIRET FixtureAnswer(void) { return 42; }
PXLAPI APIRET FixtureOther(void) { return 7; }
