// Runs the pxl program as a child process, the way a user or a script does, and collects what
// it wrote to stdout and stderr.
#pragma once

#include "child_process.h"

#include <filesystem>
#include <string>
#include <vector>

namespace pxltest {

// RunProcess with USER_INI, NO_COLOR and TERM of the test's own environment removed, and
// SYSTEM_INI set empty (no system profile), so that they reach the child only when options.env
// gives them.
ChildResult Run(const std::vector<std::string> &argv, const ChildOptions &options = {});

// The pxl program of this build tree.
std::filesystem::path PxlExe();

}  // namespace pxltest
