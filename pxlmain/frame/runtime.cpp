#include "frame/runtime.h"

#include <cstdlib>
#include <cstring>

namespace pxl::frame {

bool StartRuntime() {
#if PXL_TEST_SEAMS
    if (const char *fail = std::getenv("PXL_TEST_RUNTIME_START_FAIL");
        fail && std::strcmp(fail, "1") == 0)
        return false;
#endif
    return true;
}

void StopRuntime() {}

}  // namespace pxl::frame
