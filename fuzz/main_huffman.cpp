// libFuzzer program for the Huffman 1D decoder (input layout: codec_target.h).
#include "codec_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pxlfuzz::AbortOnFindings(pxlfuzz::ExerciseHuffman1D({data, size}));
    return 0;
}
