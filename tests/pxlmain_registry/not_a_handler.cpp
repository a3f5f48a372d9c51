// A shared object that loads like a handler library but exports no IfhQueryHandlerInfo.
#include <pxl/os2def.h>

extern "C" PXLAPI ULONG NotAHandler(void) { return 1; }
