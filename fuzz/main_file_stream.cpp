// libFuzzer program for file streams. Each process keeps its files in a folder of its own, in
// /dev/shm when that is writable (the large files are sparse), removed at exit.
#include "file_stream_target.h"

#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pxlfuzz::SetFileStreamFolder(pxlfuzz::MakeWorkFolder("pxlfuzz-files"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pxlfuzz::AbortOnFindings(pxlfuzz::ExerciseFileStream({data, size}));
    return 0;
}
