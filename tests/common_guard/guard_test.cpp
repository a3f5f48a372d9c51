// The exception boundary (pxlguard.h): its policy for each layer, and libpxlmain's exports over a
// handler library whose entry points raise exceptions instead of returning codes.
#include "testsupport.h"

#include <pxl/os2gpi.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>
#include <pxlguard.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

using pxl::guard::Codes;
using pxl::guard::Guarded;
using pxl::guard::GuardedValue;

// ---- The policy ----------------------------------------------------------------------------

struct Thrown {
    const char *name;
    // Does not return normally. The std::function hides the type thrown, so one table can hold
    // unrelated exceptions.
    std::function<void()> raise;
    // Selects which of a layer's two codes is expected.
    bool outOfMemory;
};

// std::bad_array_new_length derives from std::bad_alloc and so counts as out of memory. The int
// has no std::exception base, so only a catch-all handler can stop it.
const Thrown kThrown[] = {
    {"std::bad_alloc", [] { throw std::bad_alloc(); }, true},
    {"std::bad_array_new_length", [] { throw std::bad_array_new_length(); }, true},
    {"std::system_error (a lock)",
     [] {
         throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
     },
     false},
    {"std::runtime_error", [] { throw std::runtime_error("x"); }, false},
    {"an int", [] { throw 7; }, false},
};

// The layer's codes are a template argument, so each layer is its own instantiation; the two
// parameters repeat the expected codes independently of that constant.
template <Codes kCodes>
void ExpectPolicy(APIRET noMemory, APIRET other) {
    for (const Thrown &t : kThrown) {
        SCOPED_TRACE(t.name);
        // The return after raise() is there for the lambda's type. If it were reached, NO_ERROR
        // would match neither expected code.
        const APIRET rc = Guarded<kCodes>([&]() -> APIRET {
            t.raise();
            return NO_ERROR;
        });
        EXPECT_EQ(rc, t.outOfMemory ? noMemory : other);
    }
    // A code that the call gives passes through unchanged, also the layer's own codes.
    for (APIRET code : {APIRET{NO_ERROR}, APIRET{ERROR_FILE_NOT_FOUND}, noMemory, other})
        EXPECT_EQ(Guarded<kCodes>([code] { return code; }), code);
}

TEST(GuardPolicy, EachLayerGivesItsNoMemoryCodeAndOneCodeForAnythingElse) {
    {
        SCOPED_TRACE("platform and PxlUtil");
        ExpectPolicy<pxl::guard::kPlatformCodes>(ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_FUNCTION);
        // This form takes no code set and must agree with kPlatformCodes.
        EXPECT_EQ(pxl::os2::Guarded([]() -> APIRET { throw std::bad_alloc(); }),
                  APIRET{ERROR_NOT_ENOUGH_MEMORY});
    }
    {
        SCOPED_TRACE("libpxlmain");
        ExpectPolicy<pxl::guard::kMainCodes>(PXL_ERR_NO_MEMORY, ERROR_INVALID_FUNCTION);
    }
    {
        SCOPED_TRACE("handler libraries");
        ExpectPolicy<pxl::guard::kHandlerCodes>(IFH_ERR_NO_MEMORY, IFH_ERR_INTERNAL);
    }
}

TEST(GuardPolicy, AValueResultGivesItsFailureValueForEveryException) {
    for (const Thrown &t : kThrown) {
        SCOPED_TRACE(t.name);
        // The callable's own results, TRUE here and 3 below, differ from the failure values, so a
        // result can be traced to the guard. Running out of memory gets no value of its own.
        EXPECT_EQ(GuardedValue<BOOL>(FALSE, [&]() -> BOOL {
                      t.raise();
                      return TRUE;
                  }),
                  BOOL{FALSE});
        EXPECT_EQ(GuardedValue<LONG>(GPI_ALTERROR, [&]() -> LONG {
                      t.raise();
                      return 3;
                  }),
                  LONG{GPI_ALTERROR});
    }
    EXPECT_EQ(GuardedValue<LONG>(GPI_ALTERROR, [] { return LONG{3}; }), 3);
}

// ---- libpxlmain's exports over a throwing handler library -----------------------------------

class ThrowingHandler : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(PxlInstallLib(PXL_THROWING_HANDLER, nullptr), NO_ERROR);
        // The handler library decides what to raise by the HandlerId it is called with.
        HandlerInfo records[2];
        // On input the count is the room in records, on output the number filled in.
        USHORT count = 2;
        ASSERT_EQ(PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 1, &count, records, 0), NO_ERROR);
        ASSERT_EQ(count, 2);
        for (const HandlerInfo &r : records)
            ASSERT_EQ(r.handlerId, std::strcmp(r.name, "OOM") == 0 ? 1 : 2) << r.name;
    }
    void TearDown() override { PxlDeinstallNamedLib(PXL_THROWING_HANDLER); }

    pxltest::TempDir dir_;
    // Uses dir_, so it must be declared after it. Both are built before SetUp installs the library
    // and destroyed after TearDown removes it.
    pxltest::ScopedEnv ini_{"USER_INI", (dir_ / "user.ini.db").string()};
};

// A memory stream over `bytes` named `name` (the name gives the extension pass its extension).
struct Stream {
    Stream(std::string bytes, const char *name) : data(std::move(bytes)) {
        // Opens over the member, since the parameter has been moved from by now. The pointer
        // refers to this object's own storage, so a Stream must stay in place while its handle is
        // open.
        EXPECT_EQ(GsiOpenMemory(data.data(), static_cast<ULONG>(data.size()), GSI_MEM_READONLY,
                                name, &handle),
                  NO_ERROR);
    }
    // Runs before the members are destroyed, so the stream closes while its bytes still exist.
    ~Stream() { GsiClose(handle); }
    std::string data;
    HGSI handle = NULLHANDLE;
};

TEST_F(ThrowingHandler, EveryExportGivesNoMemoryOrInvalidFunction) {
    struct Case {
        USHORT handlerId;
        const char *lead;
        APIRET expected;
    } cases[] = {{1, "OOM!", PXL_ERR_NO_MEMORY}, {2, "FAIL", ERROR_INVALID_FUNCTION}};

    BITMAPINFOHEADER2 header{};
    header.cbFix = sizeof header;
    header.cx = 1;
    header.cy = 1;
    header.cPlanes = 1;
    header.cBitCount = 24;
    // One bitmap serves the saves of both cases, so it is deleted only after the loop.
    const HBITMAP bitmap = GpiCreateBitmap(0, &header, 0, nullptr, nullptr);
    ASSERT_NE(bitmap, NULLHANDLE);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.lead);
        // Four signature bytes and 28 zeros, 32 in all. The name "picture.bin" matches neither
        // handler's extension, which leaves the signature to identify it.
        const std::string bytes = std::string(c.lead) + std::string(28, '\0');
        {
            Stream s(bytes, "picture.bin");
            HBITMAP loaded = NULLHANDLE;
            USHORT id = 0;
            EXPECT_EQ(PxlLoadImage(s.handle, nullptr, &loaded, &id, nullptr), c.expected);
            EXPECT_EQ(id, c.handlerId);  // the signature pass reached the handler
            EXPECT_EQ(loaded, NULLHANDLE);
        }
        {
            // A new stream for each export, so that no read position carries over from the call
            // before.
            Stream s(bytes, "picture.bin");
            BYTE info[64] = {};
            // No handler id reaches the throwing entry point in a form it uses: it reads the first
            // four bytes of the stream to choose its exception.
            EXPECT_EQ(PxlQueryImageInfo(s.handle, 0, info), c.expected);
        }
        {
            Stream s(bytes, "picture.bin");
            EXPECT_EQ(PxlLoadColorTable(s.handle, 0, nullptr, c.handlerId), c.expected);
        }
        {
            HGSI out = NULLHANDLE;
            // The test owns this stream and closes it itself, although the save fails.
            ASSERT_EQ(GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, "out.bin", &out), NO_ERROR);
            EXPECT_EQ(PxlSaveImage(out, bitmap, c.handlerId, 0, 0), c.expected);
            GsiClose(out);
        }
        EXPECT_EQ(PxlQueryImageProp(0, c.handlerId, 0, 0, 0), c.expected);
    }
    GpiDeleteBitmap(bitmap);

    // The library and its list are as they were: the handlers still answer.
    USHORT count = 0;
    EXPECT_EQ(PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 0, &count, nullptr, 0), NO_ERROR);
    EXPECT_EQ(count, 2);
}

TEST_F(ThrowingHandler, AScanWhoseDescriptionThrowsGivesInvalidFunctionAndACountOfZero) {
    HandlerInfo records[2];
    USHORT count = 2;
    // This build answers the counting call with 2 and raises only when asked to fill the records.
    // The count of 0 below shows that the 2 from the first step does not reach the caller.
    EXPECT_EQ(PxlQueryHandlerInfo(PXL_QUERY_HANDLERS, 1, &count, records, PXL_THROWING_DESCRIBE),
              ERROR_INVALID_FUNCTION);
    EXPECT_EQ(count, 0);
    // Its install stops at the same point and registers nothing.
    EXPECT_EQ(PxlInstallLib(PXL_THROWING_DESCRIBE, nullptr), ERROR_INVALID_FUNCTION);
    count = 0;
    EXPECT_EQ(PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 0, &count, nullptr, 0), NO_ERROR);
    // The one library is the one SetUp installed.
    EXPECT_EQ(count, 1);
}

}  // namespace
