// The fixture of the tool's tests: the pxl program run as a child process against a
// throw-away profile and the real handler libraries of this build, and the small helpers the
// tests share.
#pragma once

#include "run_tool.h"
#include "sample.h"
#include "testsupport.h"

#include <pxl/os2prf.h>
#include <pxl/pxl.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tooltest {

namespace fs = std::filesystem;
using nlohmann::json;
using pxltest::ChildOptions;
using pxltest::ChildResult;

inline std::string Hex(APIRET code) { return pxl::hexCode(code); }
inline std::string Text(APIRET code) { return PxlErrorText(code); }

inline std::string Upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

inline bool HasEscape(const std::string &s) { return s.find('\x1b') != std::string::npos; }

// Entries of a directory whose names begin with "." (the tool's temporary outputs).
inline std::vector<std::string> HiddenEntries(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
    return out;
}

// The names in the profile's folder, to see that nothing appeared beside it.
inline std::vector<std::string> Names(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        out.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

inline fs::path HandlerDir() { return pxltest::BinaryDir() / "lib" / "pxl" / "handlers"; }

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(pxltest::PxlExe())) << pxltest::PxlExe();
        profile_ = tmp_ / "profile.db";
    }

    ChildResult Pxl(std::vector<std::string> args, ChildOptions options = {}) {
        return RunExe(pxltest::PxlExe().string(), std::move(args), std::move(options));
    }
    // `exe`, another copy of the tool, with the test's profile and working directory.
    ChildResult RunExe(const std::string &exe, std::vector<std::string> args, ChildOptions options = {}) {
        args.insert(args.begin(), exe);
        options.env.push_back("USER_INI=" + profile_.string());
        if (options.cwd.empty()) options.cwd = tmp_.path();
        return pxltest::Run(args, options);
    }

    // Runs and parses stdout as one JSON document.
    json PxlJson(std::vector<std::string> args, int expectStatus = 0) {
        const ChildResult r = Pxl(std::move(args));
        EXPECT_EQ(r.status, expectStatus) << r.err;
        json doc = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << "stdout is not one JSON document:\n" << r.out;
        return doc;
    }

    // The shared objects the dynamic loader mapped in one run of the tool (its LD_DEBUG=libs
    // trace), as one text.
    std::string LoaderTrace(const std::string &name, std::vector<std::string> args) {
        const fs::path dir = tmp_ / ("ld-" + name);
        fs::create_directories(dir);
        ChildOptions o;
        o.env = {"LD_DEBUG=libs", "LD_DEBUG_OUTPUT=" + (dir / "trace").string()};
        const ChildResult r = Pxl(std::move(args), o);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string trace;
        for (const auto &e : fs::directory_iterator(dir)) trace += pxltest::ReadFile(e.path());
        EXPECT_NE(trace.find("libpxlmain"), std::string::npos) << "no loader trace in " << dir;
        return trace;
    }

    void RegisterBundled() {
        const ChildResult r = Pxl({"setup"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The generated sample as a 24-bit BMP written without the library.
    fs::path Sample(const std::string &name = "sample.bmp", uint32_t w = 96, uint32_t h = 64) {
        const fs::path p = tmp_ / name;
        fs::create_directories(p.parent_path());
        EXPECT_TRUE(pxl::sample::WriteBmp24(p.string(), pxl::sample::Picture(w, h)));
        return p;
    }

    // The profile of the test, read and written in this process through the platform's calls.
    std::vector<std::string> StoredKeys(const char *app) const {
        pxltest::ScopedEnv ini("USER_INI", profile_.string());
        std::vector<std::string> keys;
        ULONG size = 0;
        if (!PrfQueryProfileSize(HINI_USERPROFILE, app, nullptr, &size)) return keys;
        std::string list(size, '\0');
        if (!PrfQueryProfileData(HINI_USERPROFILE, app, nullptr, list.data(), &size)) return keys;
        for (size_t at = 0; at < list.size() && list[at] != '\0'; at = list.find('\0', at) + 1)
            keys.push_back(list.substr(at, list.find('\0', at) - at));
        return keys;
    }
    // Writes `value` under `app` and `key` (a null key with no value deletes the application).
    bool Store(const char *app, const std::string *key, std::optional<std::string_view> value) const {
        pxltest::ScopedEnv ini("USER_INI", profile_.string());
        return PrfWriteProfileData(HINI_USERPROFILE, app, key ? key->c_str() : nullptr,
                                   value ? value->data() : nullptr, value ? ULONG(value->size()) : 0);
    }
    bool Store(const char *app, const std::string &key, std::string_view value) const {
        return Store(app, &key, value);
    }
    // Where an earlier version of the tool kept its record.
    fs::path EarlierRecord() const { return profile_.string() + ".pxl-tool.json"; }

    pxltest::TempDir tmp_;
    fs::path profile_;
};


}  // namespace tooltest
