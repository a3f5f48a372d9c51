// libFuzzer program for the profile reader over damaged bytes. Each process writes its
// profiles to a folder of its own, in /dev/shm when that is writable, removed at exit.
#include "profile_target.h"

#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (APIRET rc = pxlfuzz::SetProfileFolder(pxlfuzz::MakeWorkFolder("pxlfuzz-profile"))) {
        std::fprintf(stderr, "cannot write the valid profile: 0x%lX\n", static_cast<unsigned long>(rc));
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pxlfuzz::AbortOnFindings(pxlfuzz::ExerciseProfileBytes({data, size}));
    return 0;
}
