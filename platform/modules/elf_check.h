// A check of a shared object's file before the loader maps it.
#pragma once

#include <string>

namespace pxl::os2 {

// False, with the reason in `why`, when `path` is an ELF object of this process's class whose
// loadable segments or program headers reach beyond the end of the file: the loader would map
// pages past the end, and touching them kills the process (SIGBUS) instead of failing the load.
// True for anything else, also for files that are no ELF object or cannot be read: the loader
// gives those its own answer.
bool SegmentsWithinFile(const std::string &path, std::string &why);

}  // namespace pxl::os2
