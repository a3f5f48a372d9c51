// MD5 (RFC 1321) for comparing decoded pels with the md5 sums of the reference decoder's files.
#pragma once

#include <string>
#include <string_view>

namespace pxltest {

// The digest of `bytes` as 32 lower-case hex digits.
std::string Md5Hex(std::string_view bytes);

}  // namespace pxltest
