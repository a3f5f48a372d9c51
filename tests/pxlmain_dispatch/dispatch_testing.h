// Helpers of the image-export tests: a user profile in a temporary folder that registers copies
// of the test handler libraries, the calls those libraries record, and streams.
//
// A case describes its handlers in HandlerId order: handler n is a library of its own, the file
// "h<n>.dll" (a copy of a test handler variant, so every handler is a module of its own with a
// log of its own), registered n-th, so that the list runs from handler N down to handler 1.
#pragma once

#include "registry/handler_list.h"
#include "registry/profile_format.h"
#include "testhandler_log.h"
#include "testsupport.h"

#include <pxl/os2dos.h>
#include <pxl/os2prf.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace dispatch_testing {

// Variants of the test handler library (tests/fixtures/testhandler).
inline constexpr char kAccepts[] = "th_accepts";          // 0 to everything, bitmap 0x5A5A
inline constexpr char kDeclines[] = "th_declines";        // 0xFF07 to loads and queries
inline constexpr char kFails[] = "th_fails";              // 0xFE01.. to every image call
inline constexpr char kDeclinesAll[] = "th_declines_all"; // 0xFF07 to every image call
// Not a variant: the handler's library file does not exist (registered, then deleted).
inline constexpr char kDeleted[] = "deleted";
// Not a variant: a real shared object without the image entry points (PxlUtil itself).
inline constexpr char kNotAHandler[] = "not-a-handler";

inline constexpr HBITMAP kAcceptedBitmap = 0x5A5A;

struct Handler {
    const char *variant;
    std::string signature;   // raw bytes, at most 16
    std::string extensions;  // as registered
};

// One line of PXL_TEST_HANDLER_CALLS.
struct Call {
    int handler = 0;  // n of "h<n>.dll"; 0 for another file
    ULONG entry = 0;  // TH_ENTRY_*
    ULONG id = 0;     // the HandlerId the handler was given
    APIRET result = 0;
};

inline std::filesystem::path VariantPath(std::string_view variant) {
    return std::filesystem::path(PXL_TEST_HANDLER_DIR) / (std::string(variant) + ".dll");
}

inline HandlerInfo RecordFor(int n, const Handler &h) {
    HandlerInfo r;
    std::memset(&r, 0, sizeof r);
    r.handlerId = 1;
    r.handlerData = static_cast<ULONG>(n);
    std::snprintf(r.name, sizeof r.name, "h%d", n);
    std::snprintf(r.flavors, sizeof r.flavors, "desc=h%d", n);
    std::memcpy(r.extensions, h.extensions.data(),
                std::min(h.extensions.size(), sizeof r.extensions - 1));
    r.signatureLength = static_cast<ULONG>(std::min<std::size_t>(h.signature.size(), 16));
    std::memcpy(r.signature, h.signature.data(), r.signatureLength);
    return r;
}

// A read-only memory stream over its own bytes, with a name for GsiQueryDeviceName.
class MemoryStream {
public:
    MemoryStream(std::string bytes, const char *name, ULONG start = 0) : bytes_(std::move(bytes)) {
        EXPECT_EQ(GsiOpenMemory(bytes_.data(), static_cast<ULONG>(bytes_.size()),
                                GSI_MEM_READONLY, name, &h_),
                  NO_ERROR);
        if (start != 0) {
            EXPECT_EQ(GsiSetPos(h_, static_cast<LONG>(start), GSI_SEEK_BEGIN, nullptr), NO_ERROR);
        }
    }
    ~MemoryStream() {
        if (h_) GsiClose(h_);
    }
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;
    HGSI get() const { return h_; }

private:
    std::string bytes_;
    HGSI h_ = 0;
};

// A stream over a file, closed when the object dies.
class FileStream {
public:
    explicit FileStream(const std::filesystem::path &path, ULONG mode = GSI_OPEN_READ) {
        EXPECT_EQ(GsiOpenFile(path.c_str(), mode, &h_), NO_ERROR) << path;
    }
    ~FileStream() {
        if (h_) GsiClose(h_);
    }
    FileStream(const FileStream &) = delete;
    FileStream &operator=(const FileStream &) = delete;
    HGSI get() const { return h_; }

private:
    HGSI h_ = 0;
};

inline ULONG Position(HGSI stream) {
    ULONG pos = 0xFFFFFFFF;
    EXPECT_EQ(GsiQueryPos(stream, &pos), NO_ERROR);
    return pos;
}

// A module loaded for the test's own look at a handler library's log. Loading the file that
// the library under test loaded gives the same module.
class Module {
public:
    explicit Module(const std::filesystem::path &path) {
        char error[256] = {};
        EXPECT_EQ(DosLoadModule(error, sizeof error, path.c_str(), &h_), NO_ERROR) << error;
    }
    ~Module() {
        if (h_) DosFreeModule(h_);
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    HMODULE get() const { return h_; }

    std::vector<TestHandlerCall> Log() const {
        PFN pfn = nullptr;
        EXPECT_EQ(DosQueryProcAddr(h_, 0, "TestHandlerQueryLog", &pfn), NO_ERROR);
        if (!pfn) return {};
        auto query = reinterpret_cast<PFN_TestHandlerQueryLog>(reinterpret_cast<void (*)()>(pfn));
        std::vector<TestHandlerCall> calls(query(nullptr, 0));
        calls.resize(query(calls.data(), static_cast<ULONG>(calls.size())));
        return calls;
    }

private:
    HMODULE h_ = NULLHANDLE;
};

// Every test gets its own profile and call record; Use() registers a case's handlers.
class DispatchTest : public ::testing::Test {
protected:
    void TearDown() override { pxl::registry::FreeHandlerList(); }

    // Empties the registry, registers the handlers of a case into a fresh folder and loads the
    // handler list. Returns the folder.
    std::filesystem::path Use(const std::vector<Handler> &handlers) {
        pxl::registry::FreeHandlerList();
        for (const char *app :
             {"PXL110_DLLS", "PXL110_HANDLERS", "PXL110_SIGNATURES", "PXL110_FLAVORS"})
            PrfWriteProfileString(HINI_USERPROFILE, app, nullptr, nullptr);
        folder_ = dir_ / ("case" + std::to_string(++cases_));
        std::filesystem::create_directory(folder_);
        for (std::size_t i = 0; i < handlers.size(); ++i) {
            const int n = static_cast<int>(i + 1);
            const Handler &h = handlers[i];
            std::filesystem::path file = Library(n);
            if (std::string_view(h.variant) == kNotAHandler) {
                file = PXL_UTIL_LIBRARY;
            } else if (std::string_view(h.variant) != kDeleted) {
                std::filesystem::copy_file(VariantPath(h.variant), file);
            }
            const HandlerInfo record = RecordFor(n, h);
            EXPECT_EQ(pxl::registry::RegisterLibrary(file.c_str(), {&record, 1}), NO_ERROR);
        }
        EXPECT_EQ(pxl::registry::LoadHandlerList(), NO_ERROR);
        EXPECT_EQ(pxl::registry::ProcessHandlerList().count(), handlers.size());
        TakeCalls();
        return folder_;
    }

    // The library file of handler n of the current case.
    std::filesystem::path Library(int n) const {
        return folder_ / ("h" + std::to_string(n) + ".dll");
    }

    // The calls recorded since the last look, in the order they were made.
    std::vector<Call> TakeCalls() {
        std::vector<Call> calls;
        std::ifstream in(calls_);
        std::string file;
        std::string result;
        Call c;
        while (in >> file >> c.entry >> c.id >> result) {
            c.handler = 0;
            if (file.size() > 5 && file[0] == 'h' && file.ends_with(".dll"))
                c.handler = std::stoi(file.substr(1, file.size() - 5));
            c.result = static_cast<APIRET>(std::stoul(result, nullptr, 16));
            calls.push_back(c);
        }
        in.close();
        std::filesystem::remove(calls_);
        return calls;
    }

    pxltest::TempDir dir_;
    std::filesystem::path calls_ = dir_ / "calls";
    pxltest::ScopedEnv ini_{"USER_INI", (dir_ / "user.ini.db").string()};
    pxltest::ScopedEnv callsEnv_{"PXL_TEST_HANDLER_CALLS", calls_.string()};
    std::filesystem::path folder_;
    int cases_ = 0;
};

// The handler numbers of calls, in order.
inline std::vector<int> Handlers(const std::vector<Call> &calls) {
    std::vector<int> order;
    for (const Call &c : calls) order.push_back(c.handler);
    return order;
}

template <typename T>
T At(const TestHandlerCall &call, std::size_t offset) {
    T value{};
    EXPECT_LE(offset + sizeof value, call.blockBytes);
    if (offset + sizeof value <= call.blockBytes) std::memcpy(&value, call.block + offset, sizeof value);
    return value;
}

// Whether bytes [from, to) of the recorded block are all zero.
inline bool ZeroBytes(const TestHandlerCall &call, std::size_t from, std::size_t to) {
    if (to > call.blockBytes) return false;
    for (std::size_t i = from; i < to; ++i)
        if (call.block[i] != 0) return false;
    return true;
}

}  // namespace dispatch_testing
