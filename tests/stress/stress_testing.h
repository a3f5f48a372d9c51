// Helpers of the stress and fault tests: the child program (started and killed through
// pxltest::ChildProcess), the registry as it stands in a profile, and what a library registers.
#pragma once

#include "testsupport.h"

#include <pxl/pxlmain.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace stress {

namespace fs = std::filesystem;

inline const char *kChild = PXL_STRESS_CHILD;

fs::path TestHandler(const std::string &name);  // a test handler library of this build

// Runs the child program with USER_INI set to `profile` (and `env`); its standard output in
// `out`.
int RunChild(const fs::path &profile, const std::vector<std::string> &args, std::string *out = nullptr,
             const std::vector<std::string> &env = {});

// The whitespace-separated words of a text.
std::vector<std::string> Words(const std::string &text);

std::string Upper(std::string s);

// Every value of the four registry applications in the profile USER_INI names now, as
// "APPLICATION|key" -> bytes.
using Registry = std::map<std::string, std::string>;
Registry ReadRegistry();

// What a fresh install of the library writes, under the library key `key`.
Registry EntriesOf(const fs::path &library, const std::string &key);

// Random bytes of a seed of their own (the same every run).
std::string NoiseBytes(size_t n, unsigned seed);

}  // namespace stress
