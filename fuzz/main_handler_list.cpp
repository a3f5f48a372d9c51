// libFuzzer program for the handler-list reader. Each process writes its registry to a
// profile of its own, in /dev/shm when that is writable (a profile write per operation is the
// cost of every input), removed at exit.
#include "handler_list_target.h"

#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("USER_INI", (pxlfuzz::MakeWorkFolder("pxlfuzz") + "/user.ini.db").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pxlfuzz::AbortOnFindings(pxlfuzz::ExerciseHandlerList({data, size}));
    return 0;
}
