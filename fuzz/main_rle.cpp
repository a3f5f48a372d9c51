// libFuzzer program for the RLE8/RLE4/RLE24 decoders (input layout: codec_target.h).
#include "codec_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pxlfuzz::AbortOnFindings(pxlfuzz::ExerciseRle({data, size}));
    return 0;
}
