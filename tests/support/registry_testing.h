// Helpers of the libpxlmain tests (registry, frame, util): a user profile in a temporary
// folder, records, raw profile access, and the test handler libraries (PXL_TEST_HANDLER_DIR).
#pragma once

#include "testsupport.h"

#include <pxl/os2prf.h>
#include <pxl/pxlmain.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace registry_testing {

// Every test gets its own profile: USER_INI names a database in a fresh folder.
class ProfileTest : public ::testing::Test {
protected:
    pxltest::TempDir dir_;
    std::filesystem::path profile_ = dir_ / "user.ini.db";
    pxltest::ScopedEnv ini_{"USER_INI", profile_.string()};
};

// A record as a handler library reports it. `signature` may hold any bytes (also NUL).
inline HandlerInfo Record(USHORT handlerId, ULONG handlerData, std::string_view name,
                          std::string_view extensions, ULONG flags,
                          std::string_view signature = {}, std::string_view flavors = {}) {
    HandlerInfo r;
    std::memset(&r, 0, sizeof r);
    r.handlerId = handlerId;
    r.handlerData = handlerData;
    r.flags = flags;
    auto copy = [](void *field, std::size_t room, std::string_view bytes) {
        if (!bytes.empty()) std::memcpy(field, bytes.data(), std::min(bytes.size(), room));
    };
    copy(r.name, sizeof r.name - 1, name);
    copy(r.extensions, sizeof r.extensions - 1, extensions);
    r.signatureLength = static_cast<ULONG>(signature.size());
    copy(r.signature, sizeof r.signature, signature);
    copy(r.flavors, sizeof r.flavors - 1, flavors);
    return r;
}

// n records of one library: handlerId k, name "<tag> k", extensions "<TAG>k", signature
// "<tag>k", flags k, handlerData 10 * k, flavors "desc=<tag> k".
inline std::vector<HandlerInfo> Records(std::string_view tag, int n) {
    std::vector<HandlerInfo> records;
    for (int k = 1; k <= n; ++k) {
        std::string num = std::to_string(k);
        std::string upper(tag);
        for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        records.push_back(Record(static_cast<USHORT>(k), static_cast<ULONG>(10 * k),
                                 std::string(tag) + " " + num, upper + num,
                                 static_cast<ULONG>(k), std::string(tag) + num,
                                 "desc=" + std::string(tag) + " " + num));
    }
    return records;
}

// ---- Raw profile access -----------------------------------------------------------------

inline void PutData(const char *app, const std::string &key, std::string_view bytes) {
    ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, app, key.c_str(), bytes.data(),
                                    static_cast<ULONG>(bytes.size())))
        << app << " " << key;
}

inline void PutString(const char *app, const std::string &key, const std::string &text) {
    ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, app, key.c_str(), text.c_str()))
        << app << " " << key;
}

inline void Delete(const char *app, const std::string &key) {
    PrfWriteProfileString(HINI_USERPROFILE, app, key.c_str(), nullptr);
}

inline void PutCount(const std::string &libraryKey, USHORT count) {
    const char bytes[2] = {static_cast<char>(count & 0xFF), static_cast<char>(count >> 8)};
    PutData("PXL110_DLLS", libraryKey, std::string_view(bytes, 2));
}

// The stored bytes of a value, or nullopt when the key is absent.
inline std::optional<std::string> Value(const char *app, const std::string &key) {
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_USERPROFILE, app, key.c_str(), &size)) return std::nullopt;
    std::string bytes(size, '\0');
    ULONG got = size;
    if (!PrfQueryProfileData(HINI_USERPROFILE, app, key.c_str(), bytes.data(), &got))
        return std::nullopt;
    bytes.resize(got);
    return bytes;
}

// The keys of an application, in the profile's order.
inline std::vector<std::string> Keys(const char *app) {
    std::vector<std::string> keys;
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_USERPROFILE, app, nullptr, &size) || size == 0) return keys;
    std::string buf(size + 2, '\0');
    PrfQueryProfileString(HINI_USERPROFILE, app, nullptr, nullptr, buf.data(), size);
    for (std::size_t pos = 0; pos < size;) {
        std::string key(buf.c_str() + pos);
        if (key.empty()) break;
        pos += key.size() + 1;
        keys.push_back(key);
    }
    return keys;
}

// ---- Test handler libraries -------------------------------------------------------------

inline std::string TestHandler(std::string_view name) {
    return (std::filesystem::path(PXL_TEST_HANDLER_DIR) / (std::string(name) + ".dll")).string();
}

}  // namespace registry_testing
