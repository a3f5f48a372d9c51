#include "run_tool.h"

#include "testsupport.h"

namespace pxltest {

std::filesystem::path PxlExe() { return BinaryDir() / "bin" / "pxl"; }

ChildResult Run(const std::vector<std::string> &argv, const ChildOptions &options) {
    ChildOptions tool = options;
    // No system profile unless the test names one: a missing profile starts empty.
    tool.env = {"USER_INI", "NO_COLOR", "TERM", "SYSTEM_INI="};
    tool.env.insert(tool.env.end(), options.env.begin(), options.env.end());
    return RunProcess(argv, tool);
}

}  // namespace pxltest
