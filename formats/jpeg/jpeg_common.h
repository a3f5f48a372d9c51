// What the JPEG reader and writer share: libjpeg's error manager turned into handler codes.
#pragma once

#include "handler_kit.h"
#include "jpeg_table.h"

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

namespace pxl::jpeg {

// libjpeg reports errors through error_exit, which must not return: ours records a handler
// code and longjmps back to the entry of the libjpeg call sequence. Messages are never
// printed; warnings (corrupt-data notices libjpeg recovers from) are ignored.
struct ErrorManager {
    jpeg_error_mgr pub;  // first, so libjpeg's pointer is ours
    jmp_buf jump;
    APIRET code = NO_ERROR;  // set before longjmp; a callback may set it first to explain
};

// Installs the silent, longjmp-ing handlers into `err` and returns libjpeg's view of it.
jpeg_error_mgr *InstallErrorManager(ErrorManager &err);

// The handler code for a libjpeg message code.
APIRET CodeForMessage(int msgCode);

// The grey ramp that grey JPEGs load with: entry i = (i, i, i).
void GreyRamp(RGB2 (&ramp)[256]);

}  // namespace pxl::jpeg
