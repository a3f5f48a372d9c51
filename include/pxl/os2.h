/* The platform layer's services, all in one include. */
#ifndef PXL_OS2_H
#define PXL_OS2_H

#include "os2def.h"
#include "os2dos.h"
#include "os2gpi.h"
#include "os2prf.h"

#endif
