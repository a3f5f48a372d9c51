/*
 * Turns libjpeg's errors into handler codes and a longjmp, and fills the grey palette. The caller
 * installs the manager and must call setjmp on its jump buffer before libjpeg can fail.
 */
#include "jpeg_common.h"

#include <jerror.h>

namespace pxl::jpeg {

namespace {

void OnErrorExit(j_common_ptr cinfo) {
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    // A code set beforehand wins: CheckProgress reports too many scans as IFH_ERR_TOO_LARGE,
    // though the message it raises would map to IFH_ERR_UNSUPPORTED.
    if (err->code == NO_ERROR) err->code = CodeForMessage(cinfo->err->msg_code);
    longjmp(err->jump, 1);
}

void OnEmitMessage(j_common_ptr, int) {}
void OnOutputMessage(j_common_ptr) {}

}  // namespace

jpeg_error_mgr *InstallErrorManager(ErrorManager &err) {
    // Fills in all of libjpeg's defaults, so our handlers must be set after it.
    jpeg_error_mgr *pub = jpeg_std_error(&err.pub);
    pub->error_exit = OnErrorExit;
    pub->emit_message = OnEmitMessage;
    pub->output_message = OnOutputMessage;
    err.code = NO_ERROR;
    return pub;
}

APIRET CodeForMessage(int msgCode) {
    switch (msgCode) {
    case JERR_OUT_OF_MEMORY:
        return IFH_ERR_NO_MEMORY;
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
    case JERR_NO_BACKING_STORE:  // the memory limit would need a temporary file
        return IFH_ERR_TOO_LARGE;
    case JERR_BAD_PRECISION:     // 12-bit samples in an 8-bit build
    case JERR_NOT_COMPILED:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_SOF_UNSUPPORTED:   // lossless, hierarchical
    case JERR_COMPONENT_COUNT:
        return IFH_ERR_UNSUPPORTED;
    case JERR_INPUT_EOF:
    case JERR_INPUT_EMPTY:
        return IFH_ERR_TRUNCATED;
    case JERR_FILE_READ:
    case JERR_FILE_WRITE:
        return IFH_ERR_IO;
    // Messages not named above count as damaged data.
    default:
        return IFH_ERR_CORRUPT;
    }
}

void GreyRamp(RGB2 (&ramp)[256]) {
    for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<BYTE>(i);
        ramp[i] = RGB2{v, v, v, 0};
    }
}

}  // namespace pxl::jpeg
