// Helpers of the install, query and scan tests: a profile and an attached (empty) handler list
// per test, snapshots of the profile and of directories, library keys as the install builds
// them, and test handler modules held by the test to read their call logs.
#pragma once

#include "registry/handler_list.h"
#include "registry_testing.h"
#include "testhandler_log.h"

#include <pxl/os2dos.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include <pxlfaults.h>

#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace install_testing {

using namespace registry_testing;
namespace fs = std::filesystem;

// What the caller's record buffers hold before a call, so that bytes a call wrote show.
inline constexpr BYTE kFill = 0xA5;

template <typename Record>
std::vector<Record> Filled(std::size_t n) {
    std::vector<Record> records(n);
    std::memset(records.data(), kFill, n * sizeof(Record));
    return records;
}

template <typename Record>
bool Untouched(const Record &r) {
    const auto *bytes = reinterpret_cast<const BYTE *>(&r);
    return std::all_of(bytes, bytes + sizeof r, [](BYTE b) { return b == kFill; });
}

inline constexpr const char *kApps[] = {"PXL110_DLLS", "PXL110_HANDLERS", "PXL110_SIGNATURES",
                                        "PXL110_FLAVORS"};

// Every value of the four applications, as "APPLICATION|key" -> stored bytes.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot Profile() {
    Snapshot all;
    for (const char *app : kApps) {
        for (const std::string &key : Keys(app)) {
            auto value = Value(app, key);
            all[std::string(app) + "|" + key] = value.value_or("<unreadable>");
        }
    }
    return all;
}

// The entries of `after` that `before` lacks or holds with another value.
inline std::set<std::string> Added(const Snapshot &before, const Snapshot &after) {
    std::set<std::string> keys;
    for (const auto &[k, v] : after) {
        auto it = before.find(k);
        if (it == before.end() || it->second != v) keys.insert(k);
    }
    return keys;
}

inline void ClearProfile() {
    for (const char *app : kApps) PrfWriteProfileString(HINI_USERPROFILE, app, nullptr, nullptr);
}

// The names in a directory (empty when it does not exist).
inline std::set<std::string> Listing(const fs::path &dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
    return names;
}

// The letters a to z upper-cased, every other byte kept.
inline std::string Upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A directory's full path as AssertFile resolves it.
inline std::string Resolved(const fs::path &dir) {
    char buf[CCHMAXPATH] = {};
    EXPECT_NE(AssertFile(dir.c_str(), buf, sizeof buf, 0), 0u) << dir;
    return buf;
}

// The key of a library copied into `dir` under `fileName`.
inline std::string CopyKey(const fs::path &dir, const std::string &fileName) {
    return Upper(Resolved(dir) + "\\" + fileName);
}

// A test handler library copied to `to` (a new file, so a new module).
inline fs::path CopyLibrary(const std::string &handler, const fs::path &to) {
    fs::create_directories(to.parent_path());
    fs::remove(to);
    fs::copy_file(TestHandler(handler), to);
    return to;
}

inline std::string Count2(USHORT n) {
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
}

// The handler keys of a library in all three handler applications, and its library key.
inline std::set<std::string> EntriesOf(const std::string &key, int handlers) {
    std::set<std::string> all = {std::string("PXL110_DLLS|") + key};
    for (int n = 1; n <= handlers; ++n)
        for (const char *app : {"PXL110_HANDLERS", "PXL110_SIGNATURES", "PXL110_FLAVORS"})
            all.insert(std::string(app) + "|" + key + "." + std::to_string(n));
    return all;
}

inline std::set<std::string> KeysOf(const Snapshot &s) {
    std::set<std::string> keys;
    for (const auto &[k, v] : s) keys.insert(k);
    return keys;
}

// Changes the current directory for the object's life.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path &dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;

private:
    fs::path old_;
};

// A library held loaded by the test (one use of its module), to read its call log.
class HeldModule {
public:
    explicit HeldModule(const fs::path &path) {
        char error[256] = {};
        rc_ = DosLoadModule(error, sizeof error, path.c_str(), &h_);
    }
    ~HeldModule() {
        if (h_) DosFreeModule(h_);
    }
    HeldModule(const HeldModule &) = delete;
    HeldModule &operator=(const HeldModule &) = delete;

    APIRET rc() const { return rc_; }
    HMODULE handle() const { return h_; }
    template <typename F>
    F Proc(const char *name) const {
        PFN pfn = nullptr;
        EXPECT_EQ(DosQueryProcAddr(h_, 0, name, &pfn), NO_ERROR) << name;
        return reinterpret_cast<F>(reinterpret_cast<void (*)()>(pfn));
    }
    std::vector<TestHandlerCall> Log() const {
        auto query = Proc<PFN_TestHandlerQueryLog>("TestHandlerQueryLog");
        std::vector<TestHandlerCall> calls(query(nullptr, 0));
        calls.resize(query(calls.data(), static_cast<ULONG>(calls.size())));
        return calls;
    }
    void ClearLog() const { Proc<PFN_TestHandlerClearLog>("TestHandlerClearLog")(); }

private:
    HMODULE h_ = NULLHANDLE;
    APIRET rc_ = 0;
};

// The records a library reports through the two-call protocol, asked directly.
inline std::vector<HandlerInfo> OwnRecords(const fs::path &path) {
    HeldModule m(path);
    EXPECT_EQ(m.rc(), NO_ERROR) << path;
    if (m.rc() != NO_ERROR) return {};
    auto describe = m.Proc<PFN_IfhQueryHandlerInfo>("IfhQueryHandlerInfo");
    USHORT count = 0;
    EXPECT_EQ(describe(&count, nullptr), NO_ERROR);
    std::vector<HandlerInfo> records(count);
    if (count > 0) {
        EXPECT_EQ(describe(&count, records.data()), NO_ERROR);
    }
    return records;
}

// What LoadModuleProc answers for a path (the module released again).
inline APIRET LoadModuleCode(const std::string &path) {
    HMODULE h = NULLHANDLE;
    PFN pfn = nullptr;
    APIRET rc = LoadModuleProc(path.c_str(), &h, "IfhQueryHandlerInfo", &pfn);
    if (h) DosFreeModule(h);
    return rc;
}

// Every test: its own profile and a handler list attached to it (empty at first), freed at
// the end; no profile write fault left armed.
class InstallTest : public ProfileTest {
protected:
    void SetUp() override { pxl::registry::LoadHandlerList(); }
    void TearDown() override {
        PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 0, PXL_FAULT_FAIL);
        pxl::registry::FreeHandlerList();
    }
    static USHORT ListCount() { return pxl::registry::ProcessHandlerList().count(); }
};

}  // namespace install_testing
