// PxlLoadImage and PxlQueryImageInfo over real handler libraries, a real profile and real
// streams: the block a handler receives, the passes and their order, the extension, the
// direct path, and what the application holds afterwards.
#include "dispatch/selection.h"
#include "dispatch_testing.h"

#include <optional>
#include <set>

using namespace dispatch_testing;

namespace {

// The stream's contents: `lead` followed by filler, 32 bytes at least.
std::string Image(std::string_view lead) {
    // Detection compares 16 bytes from the stream's position, so 32 leave room for a start a
    // little way in. A longer lead stays as it is.
    std::string bytes(lead);
    while (bytes.size() < 32) bytes.push_back('.');
    return bytes;
}

// ---- The block ---------------------------------------------------------------------------

TEST_F(DispatchTest, LoadImageBlockAsTheHandlerReceivesIt) {
    struct Case {
        const char *what;
        bool loadParam1, handlerId, loadParam2;  // whether the application passes each
    } cases[] = {
        {"all three null", false, false, false},
        {"all three given", true, true, true},
        {"only pHandlerId given", false, true, false},
        {"only pHandlerId null", true, false, true},
    };
    // The handler nearer the head declines, so the block reaches a second handler too.
    Use({{kAccepts, "SIG", "A"}, {kDeclines, "SIG", "B"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStream stream(Image("SIG"), "block.x");
        // The two parameters differ from each other and from 0, so swapped pointers, or a
        // substitute in place of the application's variable, show up in the values the handler
        // logs.
        USHORT loadParam1 = 0x1111, handlerId = 0, loadParam2 = 0x0118;
        // Not 0, so that the zero a handler finds behind pBitmap must have been stored by the
        // call.
        HBITMAP bitmap = 0xDEAD;
        PUSHORT p1 = c.loadParam1 ? &loadParam1 : nullptr;
        PUSHORT pid = c.handlerId ? &handlerId : nullptr;
        PUSHORT p2 = c.loadParam2 ? &loadParam2 : nullptr;
        ASSERT_EQ(PxlLoadImage(stream.get(), p1, &bitmap, pid, p2), NO_ERROR);
        EXPECT_EQ(bitmap, kAcceptedBitmap);
        // Handler 2 was given its own number first and declined. The 1 of the handler called last
        // is what stays.
        if (pid) {
            EXPECT_EQ(handlerId, 1);
        }

        // Each library keeps its own log. Joining them with handler 2 first gives the order of the
        // calls, which the ids below follow.
        std::vector<TestHandlerCall> calls = Module(Library(2)).Log();
        for (const TestHandlerCall &call : Module(Library(1)).Log()) calls.push_back(call);
        ASSERT_EQ(calls.size(), 2u);
        const USHORT ids[] = {2, 1};
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const TestHandlerCall &call = calls[i];
            SCOPED_TRACE(ids[i]);
            // The reads at offsets below rely on the whole block having been logged, so a shorter
            // one ends the test here.
            ASSERT_EQ(call.blockBytes, sizeof(LoadImageBlock));
            EXPECT_TRUE(ZeroBytes(call, 0, 4)) << "reserved1";
            EXPECT_TRUE(ZeroBytes(call, offsetof(LoadImageBlock, reserved2), sizeof(LoadImageBlock)))
                << "reserved2 and what follows";
            EXPECT_EQ(At<HGSI>(call, offsetof(LoadImageBlock, stream)), stream.get());
            const auto handlerPtr = At<PUSHORT>(call, offsetof(LoadImageBlock, pHandlerId));
            const auto param1Ptr = At<PUSHORT>(call, offsetof(LoadImageBlock, pLoadParam1));
            const auto param2Ptr = At<PUSHORT>(call, offsetof(LoadImageBlock, pLoadParam2));
            // pBitmap has no substitute: a null one is refused before any handler is called, as
            // LoadImageWithANullBitmapPointerCallsNoHandler checks.
            EXPECT_EQ(At<HBITMAP *>(call, offsetof(LoadImageBlock, pBitmap)), &bitmap);
            // Three valid, distinct pointers: the application's or substitutes of 0.
            EXPECT_EQ(std::set<PUSHORT>({handlerPtr, param1Ptr, param2Ptr}).size(), 3u);
            EXPECT_FALSE(std::set<PUSHORT>({handlerPtr, param1Ptr, param2Ptr}).count(nullptr));
            // A pointer the application did pass must arrive as it is, so that what the handler
            // writes through it reaches the application.
            if (pid) {
                EXPECT_EQ(handlerPtr, pid);
            }
            if (p1) {
                EXPECT_EQ(param1Ptr, p1);
            }
            if (p2) {
                EXPECT_EQ(param2Ptr, p2);
            }
            EXPECT_EQ(call.handlerIdValue, ids[i]) << "its own HandlerId behind pHandlerId";
            // Behind a null pointer's substitute the handler reads 0, never the 0x1111 of the
            // variable that was not passed.
            EXPECT_EQ(call.loadParam1Value, p1 ? 0x1111 : 0);
            EXPECT_EQ(call.loadParam2Value, p2 ? 0x0118 : 0);
            EXPECT_EQ(call.bitmapValue, 0u) << "0 behind pBitmap, whatever it held";
        }
        // The same block reached both handlers.
        EXPECT_EQ(calls[0].args[0], calls[1].args[0]);
        // The bytes can be equal although the handlers saw different numbers: the block holds the
        // address pHandlerId, and only the value behind it went from 2 to 1.
        EXPECT_EQ(std::memcmp(calls[0].block, calls[1].block, sizeof(LoadImageBlock)), 0);
        Use({{kAccepts, "SIG", "A"}, {kDeclines, "SIG", "B"}});  // fresh logs for the next case
    }
}

TEST_F(DispatchTest, LoadImageWithANullBitmapPointerCallsNoHandler) {
    Use({{kAccepts, "", "X"}});
    // 0 asks for detection, 1 names a handler that exists and 7 one that does not. The same code
    // for each shows that the bitmap pointer is checked before the path is chosen.
    for (USHORT named : {0, 1, 7}) {
        SCOPED_TRACE(named);
        MemoryStream stream(Image("ANY"), "n.x", 3);
        USHORT id = named;
        EXPECT_EQ(PxlLoadImage(stream.get(), nullptr, nullptr, &id, nullptr),
                  static_cast<APIRET>(PXL_ERR_NULL_POINTER));
        EXPECT_EQ(PxlLoadImage(stream.get(), nullptr, nullptr, nullptr, nullptr),
                  static_cast<APIRET>(PXL_ERR_NULL_POINTER));
        EXPECT_EQ(id, named);
        // Still at the start position 3: the stream was not read, or was at least put back.
        EXPECT_EQ(Position(stream.get()), 3u);
        EXPECT_TRUE(TakeCalls().empty());
    }
}

// ---- The passes --------------------------------------------------------------------------

struct DetectionCase {
    const char *what;
    std::vector<Handler> handlers;  // HandlerIds 1..N; the list runs from N
    std::string bytes;
    const char *name;               // the memory stream's name (null: none)
    APIRET loadResult;
    std::vector<int> loadCalls;     // handlers PxlLoadImage called, in order
    APIRET infoResult;
    std::vector<int> infoCalls;     // handlers PxlQueryImageInfo called, in order
    ULONG start = 0;                // where the application left the stream
    bool file = false;              // a file stream over a file named `name`, not memory
    // Set where the 16-byte read fails, since the stream is then left where the read stopped: at 5
    // for the 5 bytes of "SHORT", and at 32 when only 12 bytes follow position 20.
    std::optional<ULONG> positionAfter = std::nullopt;  // default: where it began
};

// The length is given because the text ends in a NUL: without it the string would stop at "II*".
// It must stand above kDetection, whose initialisers copy it.
const std::string kTiffIntel("II*\0", 4);

// Both exports try the handlers whose signature matches, then those whose extensions text contains
// the stream's extension. PxlQueryImageInfo goes on to the handlers whose text does not contain
// it. A handler is not skipped for having declined in an earlier pass. With handlers 1 (S, X), 2
// (Q, TIF) and 3 (S, TIF), bytes "S" and "a.tif", the signature pass calls 3 and 1, the extension
// pass 3 and 2, and the last pass 1 again. An empty extension is contained in every text, which
// leaves the last pass nothing.
const DetectionCase kDetection[] = {
    {"no handlers", {}, Image("ANY"), "a.gif", PXL_ERR_UNKNOWN_FORMAT, {},
     PXL_ERR_UNKNOWN_FORMAT, {}},
    {"signature pass from the highest HandlerId; a decline moves on",
     {{kAccepts, "SIG", "A"}, {kDeclines, "SIG", "B"}, {kAccepts, "XYZ", "C"}}, Image("SIG"),
     "x.q", NO_ERROR, {2, 1}, NO_ERROR, {2, 1}},
    {"two handlers claim the same bytes: only the higher one is called",
     {{kAccepts, "SIG", "A"}, {kAccepts, "SIG", "B"}}, Image("SIG"), "x.q", NO_ERROR, {2},
     NO_ERROR, {2}},
    {"a signature of length 0 nearer the head takes other formats",
     {{kAccepts, "GIF8", "GIF"}, {kAccepts, "", "ZZZ"}}, Image("GIF89a"), "pic.gif", NO_ERROR,
     {2}, NO_ERROR, {2}},
    {"all 16 bytes compared; the last one differs for handler 2",
     {{kAccepts, "0123456789ABCDEF", "X"}, {kAccepts, "0123456789ABCDEG", "X"}},
     Image("0123456789ABCDEF"), "x.q", NO_ERROR, {1}, NO_ERROR, {1}},
    {"signature bytes with a NUL", {{kAccepts, "II*", "A"}, {kAccepts, kTiffIntel, "B"}},
     Image(kTiffIntel), "x.q", NO_ERROR, {2}, NO_ERROR, {2}},
    {"PICTURE.TIF is in the extensions TIFF",
     {{kAccepts, kTiffIntel, "TIFF"}, {kAccepts, "MM", "JPG"}}, Image("no signature"),
     "PICTURE.TIF", NO_ERROR, {1}, NO_ERROR, {1}},
    {"PICTURE.TIF on a file stream",
     {{kAccepts, kTiffIntel, "TIFF"}, {kAccepts, "MM", "JPG"}}, Image("no signature"),
     "PICTURE.TIF", NO_ERROR, {1}, NO_ERROR, {1}, 0, true},
    {"picture.bmp becomes BMP: a lower-case extensions text never takes part",
     {{kAccepts, "BM0", "bmp"}, {kDeclines, "BM1", "BMP"}}, Image("QQQ"), "picture.bmp",
     PXL_ERR_UNKNOWN_FORMAT, {2}, NO_ERROR, {2, 1}},
    {"a trailing dot: every handler in the extension pass, none in the remaining pass",
     {{kDeclines, "S1", "X"}, {kDeclines, "S2", "Y"}}, Image("QQ"), "picture.",
     PXL_ERR_UNKNOWN_FORMAT, {2, 1}, PXL_ERR_UNKNOWN_FORMAT, {2, 1}},
    {"C:\\IMAGES.V2\\PICTURE.GIF gives GIF",
     {{kAccepts, "S1", "GIF"}, {kDeclines, "S2", "V2"}}, Image("QQ"),
     "C:\\IMAGES.V2\\PICTURE.GIF", NO_ERROR, {1}, NO_ERROR, {1}},
    {"C:\\IMAGES.V2\\PICTURE has no extension", {{kAccepts, "S1", "V2\\PICTURE"}}, Image("QQ"),
     "C:\\IMAGES.V2\\PICTURE", PXL_ERR_UNKNOWN_FORMAT, {}, NO_ERROR, {1}},
    {"no dot: no extension; loading stops after the signature pass, every handler is asked for "
     "information",
     {{kDeclines, "S1", "PICTURE"}, {kDeclines, "S2", "X"}}, Image("QQ"), "PICTURE",
     PXL_ERR_UNKNOWN_FORMAT, {}, PXL_ERR_UNKNOWN_FORMAT, {2, 1}},
    {"no dot, on a file stream in a folder whose name has one",
     {{kDeclines, "S1", "PICTURE"}, {kAccepts, "S2", "X"}}, Image("QQ"), "PICTURE",
     PXL_ERR_UNKNOWN_FORMAT, {}, NO_ERROR, {2}, 0, true},
    {"a stream without a name has no extension", {{kAccepts, "S", "X"}}, Image("QQ"), nullptr,
     PXL_ERR_UNKNOWN_FORMAT, {}, NO_ERROR, {1}},
    {"found only in the remaining-handlers pass", {{kAccepts, "AAA", "AAA"}}, Image("BBB"),
     "x.bbb", PXL_ERR_UNKNOWN_FORMAT, {}, NO_ERROR, {1}},
    {"the remaining-handlers pass ends on a failing handler after a decline",
     {{kAccepts, "AAA", "AAA"}, {kFails, "FFF", "FFF"}, {kDeclines, "NNN", "NNN"}}, Image("BBB"),
     "x.bbb", PXL_ERR_UNKNOWN_FORMAT, {}, 0xFE02, {3, 2}},
    {"the remaining-handlers pass ends on a deleted library file after a decline",
     {{kAccepts, "AAA", "AAA"}, {kDeleted, "DDD", "DDD"}, {kDeclines, "NNN", "NNN"}},
     Image("BBB"), "x.bbb", PXL_ERR_UNKNOWN_FORMAT, {}, ERROR_FILE_NOT_FOUND, {3}},
    {"every candidate declines: each pass tries its own; handler 3 twice",
     {{kDeclines, "S", "X"}, {kDeclines, "Q", "TIF"}, {kDeclines, "S", "TIF"}}, Image("S"),
     "a.tif", PXL_ERR_UNKNOWN_FORMAT, {3, 1, 3, 2}, PXL_ERR_UNKNOWN_FORMAT, {3, 1, 3, 2, 1}},
    {"a code other than 0xFF07 ends the search",
     {{kAccepts, "S", "X"}, {kFails, "S", "X"}}, Image("S"), "a.x", 0xFE01, {2}, 0xFE02, {2}},
    {"a deleted library file ends the detection",
     {{kAccepts, "S", "X"}, {kDeleted, "S", "X"}}, Image("S"), "a.x", ERROR_FILE_NOT_FOUND, {},
     ERROR_FILE_NOT_FOUND, {}},
    {"a deleted library file after a decline",
     {{kAccepts, "S", "X"}, {kDeleted, "S", "X"}, {kDeclines, "S", "X"}}, Image("S"), "a.x",
     ERROR_FILE_NOT_FOUND, {3}, ERROR_FILE_NOT_FOUND, {3}},
    {"a deleted library file in the extension pass",
     {{kAccepts, "S", "X"}, {kDeleted, "ZZ", "X"}}, Image("QQ"), "a.x", ERROR_FILE_NOT_FOUND, {},
     ERROR_FILE_NOT_FOUND, {}},
    {"a library without the entry point", {{kAccepts, "S", "X"}, {kNotAHandler, "S", "X"}},
     Image("S"), "a.x", ERROR_PROC_NOT_FOUND, {}, ERROR_PROC_NOT_FOUND, {}},
    {"the signature is compared where the application left the stream",
     {{kAccepts, "SIG", "X"}, {kAccepts, "XYZ", "X"}}, Image("SIG--XYZ"), "a.q", NO_ERROR, {2},
     NO_ERROR, {2}, 5},
    {"a stream of exactly 16 bytes", {{kAccepts, "", "X"}}, "0123456789ABCDEF", "a.x", NO_ERROR,
     {1}, NO_ERROR, {1}},
    {"a stream shorter than 16 bytes: the read's code, no handler",
     {{kAccepts, "", "X"}}, "SHORT", "s.x", ERROR_HANDLE_EOF, {}, ERROR_HANDLE_EOF, {}, 0, false,
     5},
    {"16 bytes from a position near the end", {{kAccepts, "", "X"}}, Image(""), "s.x",
     ERROR_HANDLE_EOF, {}, ERROR_HANDLE_EOF, {}, 20, false, 32},
};

// Runs each case through both exports, each on a stream of its own, and compares the result, the
// handlers called and the position afterwards.
TEST_F(DispatchTest, DetectionPassesAndTheirOrder) {
    for (const DetectionCase &c : kDetection) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path folder = Use(c.handlers);
        const ULONG after = c.positionAfter.value_or(c.start);
        std::filesystem::path file;
        if (c.file) {
            // The file goes into the folder that Use returned, so the stream's name is a full
            // path. The case of the dotted folder name depends on that.
            file = folder / c.name;
            pxltest::WriteFile(file, c.bytes);
        }
        // Opens a new stream at the case's start for each export, so that the second does not
        // depend on where the first left its stream. The position is checked while the stream is
        // still open.
        auto run = [&](auto &&call) {
            if (c.file) {
                FileStream stream(file);
                if (c.start) GsiSetPos(stream.get(), static_cast<LONG>(c.start), GSI_SEEK_BEGIN, nullptr);
                call(stream.get());
                EXPECT_EQ(Position(stream.get()), after);
            } else {
                MemoryStream stream(c.bytes, c.name, c.start);
                call(stream.get());
                EXPECT_EQ(Position(stream.get()), after);
            }
        };

        // PxlLoadImage: each handler finds its own number, the last one called stays.
        run([&](HGSI stream) {
            // 0 behind pHandlerId asks for detection. Any other number would name one handler and
            // skip the passes.
            USHORT id = 0;
            HBITMAP bitmap = 0xDEAD;
            EXPECT_EQ(PxlLoadImage(stream, nullptr, &bitmap, &id, nullptr), c.loadResult);
            // Takes the calls made so far, so that those of PxlLoadImage do not turn up among the
            // calls of PxlQueryImageInfo below.
            const std::vector<Call> calls = TakeCalls();
            EXPECT_EQ(Handlers(calls), c.loadCalls);
            for (const Call &call : calls) {
                EXPECT_EQ(call.entry, static_cast<ULONG>(TH_ENTRY_LOAD_IMAGE));
                EXPECT_EQ(call.id, static_cast<ULONG>(call.handler));
            }
            // The number stays after a failure too: when 3, 1, 3 and 2 all decline, id is 2. A
            // handler whose library cannot be loaded leaves no number: with handler 3 declining
            // and handler 2's file deleted, id is still 3.
            EXPECT_EQ(id, c.loadCalls.empty() ? 0 : c.loadCalls.back());
            // On failure the 0xDEAD must have become 0, also when no handler was called at all.
            EXPECT_EQ(bitmap, c.loadResult == NO_ERROR ? kAcceptedBitmap : 0);
        });

        // PxlQueryImageInfo: every handler tried gets the same three values.
        BITMAPINFOHEADER2 info{};
        run([&](HGSI stream) {
            EXPECT_EQ(PxlQueryImageInfo(stream, 0xBEEF, &info), c.infoResult);
            const std::vector<Call> calls = TakeCalls();
            EXPECT_EQ(Handlers(calls), c.infoCalls);
            for (const Call &call : calls)
                EXPECT_EQ(call.entry, static_cast<ULONG>(TH_ENTRY_QUERY_IMAGE_INFO));
            // A handler can be in infoCalls twice, as 3 and 1 are when every candidate declines.
            // The set opens each library's log once.
            for (int n : std::set<int>(c.infoCalls.begin(), c.infoCalls.end())) {
                for (const TestHandlerCall &call : Module(Library(n)).Log()) {
                    // The library's log still holds the PxlLoadImage calls of the same case, whose
                    // arguments mean something else.
                    if (call.entry != TH_ENTRY_QUERY_IMAGE_INFO) continue;
                    EXPECT_EQ(call.args[0], stream);
                    EXPECT_EQ(call.args[1], 0xBEEFu);
                    // The application's own pointer is passed on, not a copy of the structure.
                    EXPECT_EQ(call.args[2], reinterpret_cast<PXLPARAM>(&info));
                }
            }
        });
    }
}

TEST_F(DispatchTest, AnInvalidStreamEndsDetectionBeforeAnyHandler) {
    Use({{kAccepts, "", "X"}});
    // 0 and a handle that no stream has. The handler's empty signature matches any bytes, so it
    // would be called if detection went on after the failed read.
    for (HGSI stream : {HGSI{0}, HGSI{0xFFFFFFF0}}) {
        SCOPED_TRACE(stream);
        USHORT id = 0;
        HBITMAP bitmap = 0xDEAD;
        EXPECT_EQ(PxlLoadImage(stream, nullptr, &bitmap, &id, nullptr),
                  static_cast<APIRET>(ERROR_INVALID_HANDLE));
        // The bitmap is set to 0 before the stream is read, so even this early failure leaves no
        // old value in it.
        EXPECT_EQ(bitmap, 0u);
        EXPECT_EQ(id, 0);
        EXPECT_EQ(PxlQueryImageInfo(stream, 0, nullptr), static_cast<APIRET>(ERROR_INVALID_HANDLE));
        EXPECT_TRUE(TakeCalls().empty());
    }
}

// A handler whose library was loaded by the first call is not loaded again; the loaded library
// serves the other exports too.
TEST_F(DispatchTest, ALibraryIsLoadedOnceAndOnlyWhenItsHandlerIsTried) {
    // Handler 2 comes first in the list, but "OTHER" does not match the stream. Its signature is
    // compared without loading its library, which is why its module stays null below.
    Use({{kAccepts, "SIG", "X"}, {kAccepts, "OTHER", "Y"}});
    const auto &list = pxl::registry::ProcessHandlerList();
    for (int round = 0; round < 3; ++round) {
        MemoryStream stream(Image("SIG"), "a.q");
        HBITMAP bitmap = 0;
        ASSERT_EQ(PxlLoadImage(stream.get(), nullptr, &bitmap, nullptr, nullptr), NO_ERROR);
        ASSERT_EQ(PxlQueryImageInfo(stream.get(), 0, nullptr), NO_ERROR);
    }
    pxl::registry::HandlerEntry *one = nullptr, *two = nullptr;
    ASSERT_EQ(list.FindById(1, one), NO_ERROR);
    ASSERT_EQ(list.FindById(2, two), NO_ERROR);
    EXPECT_NE(one->module.load(), NULLHANDLE);
    EXPECT_EQ(two->module.load(), NULLHANDLE) << "never tried, never loaded";
    // The entry holds one use: after the list lets go, the test's own use is the last one.
    Module own(Library(1));
    // Loading a library that is already loaded gives the same handle, so this shows that the entry
    // and the test hold the same module.
    EXPECT_EQ(own.get(), one->module.load());
    const auto log = own.Log();
    // Three rounds of two calls each. All six are in one log because the library stayed loaded in
    // between.
    EXPECT_EQ(log.size(), 6u);
    // Frees the entries, so one and two must not be used from here on. Of the two uses of library
    // 1, the entry's and the test's, this gives back the first. The next DosFreeModule gives back
    // the test's, and the one after it must fail.
    pxl::registry::FreeHandlerList();
    EXPECT_EQ(DosFreeModule(own.get()), NO_ERROR);
    EXPECT_EQ(DosFreeModule(own.get()), static_cast<APIRET>(ERROR_INVALID_HANDLE));
}

// ---- The direct path ---------------------------------------------------------------------

TEST_F(DispatchTest, ANamedHandlerIsCalledAloneWithoutReadingTheStream) {
    // called says whether the handler's entry point is reached. It is false where the library is
    // gone (4) and where no handler has the number (6 and 65535).
    struct Case {
        USHORT named;
        APIRET result;
        bool called;
    } cases[] = {
        {1, NO_ERROR, true},
        {2, PXL_ERR_UNKNOWN_FORMAT, true},  // its decline, though handler 1 would take it
        {3, 0xFE01, true},                  // its signature does not matter
        {4, ERROR_FILE_NOT_FOUND, false},
        {5, NO_ERROR, true},
        {6, PXL_ERR_BAD_INDEX, false},
        {65535, PXL_ERR_BAD_INDEX, false},
    };
    Use({{kAccepts, "SIG", "X"},
         {kDeclines, "SIG", "X"},
         {kFails, "ZZZ", "X"},
         {kDeleted, "SIG", "X"},
         {kAccepts, "QQQ", "X"}});
    // A handle that no stream has: the direct path reads nothing, so it reaches the handler.
    const HGSI stream = 0xFFFFFFF0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.named);
        // Any number but 0 takes the direct path, even one that no handler has: that is
        // PXL_ERR_BAD_INDEX and does not fall back to detection.
        USHORT id = c.named, loadParam1 = 3;
        HBITMAP bitmap = 0xDEAD;
        EXPECT_EQ(PxlLoadImage(stream, &loadParam1, &bitmap, &id, nullptr), c.result);
        EXPECT_EQ(id, c.named) << "unchanged";
        EXPECT_EQ(bitmap, c.result == NO_ERROR ? kAcceptedBitmap : 0);
        const std::vector<Call> calls = TakeCalls();
        // Exactly one call even after a decline: handler 2's refusal is the result, and no other
        // handler is tried.
        ASSERT_EQ(calls.size(), c.called ? 1u : 0u);
        // The log is opened only here because handler 4's library file is deleted and 6 and 65535
        // have no library.
        if (c.called) {
            EXPECT_EQ(calls[0].handler, c.named);
            EXPECT_EQ(calls[0].id, c.named);
            // The newest record is the one that belongs to this call.
            const TestHandlerCall last = Module(Library(c.named)).Log().back();
            EXPECT_EQ(At<HGSI>(last, offsetof(LoadImageBlock, stream)), stream);
            EXPECT_EQ(last.loadParam1Value, 3);
            EXPECT_EQ(last.bitmapValue, 0u);
        }
    }
}

// ---- The extension -----------------------------------------------------------------------

TEST(DispatchExtension, TheFileNamePartsLastDotUpperCasedInPlace) {
    struct Case {
        const char *path;
        // No value means no dot in the file name part, an empty string a dot with nothing after
        // it. Detection treats them differently: "picture." lets every handler into the extension
        // pass, "PICTURE" none.
        std::optional<std::string> extension;
        const char *after;  // the buffer afterwards
    } cases[] = {
        {"PICTURE.TIF", "TIF", "PICTURE.TIF"},
        {"picture.bmp", "BMP", "picture.BMP"},
        {"picture.", "", "picture."},
        {"C:\\IMAGES.V2\\PICTURE.GIF", "GIF", "C:\\IMAGES.V2\\PICTURE.GIF"},
        {"c:\\images.v2\\picture", std::nullopt, "c:\\images.v2\\picture"},
        {"/tmp/a.b/file.tar.gz", "GZ", "/tmp/a.b/file.tar.GZ"},
        {"dir.d/", std::nullopt, "dir.d/"},
        {"A:name.jpeg", "JPEG", "A:name.JPEG"},
        {".hidden", "HIDDEN", ".HIDDEN"},
        {"PICTURE", std::nullopt, "PICTURE"},
        {"", std::nullopt, ""},
        // Only a to z change: digits, punctuation and bytes above 127 stay.
        {"x.mIx3d_{\xe9}z", "MIX3D_{\xe9}Z", "x.MIX3D_{\xe9}Z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char buffer[CCHMAXPATH] = {};
        std::strcpy(buffer, c.path);
        // The buffer is changed, not copied: the extension is upper-cased where it stands, so the
        // view is good only as long as the buffer is.
        const std::optional<std::string_view> extension = pxl::dispatch::ExtensionOf(buffer);
        ASSERT_EQ(extension.has_value(), c.extension.has_value());
        if (extension) {
            EXPECT_EQ(std::string(*extension), *c.extension);
            EXPECT_GE(extension->data(), buffer) << "a view into the buffer";
            EXPECT_LT(extension->data(), buffer + CCHMAXPATH);
        }
        // Compares the whole path, since only the part after the last dot may change:
        // "picture.bmp" becomes "picture.BMP" and not "PICTURE.BMP".
        EXPECT_STREQ(buffer, c.after);
    }
}

TEST(DispatchExtension, APathThatFillsTheBufferStaysWithinIt) {
    char buffer[CCHMAXPATH];
    std::memset(buffer, 'a', sizeof buffer);  // no terminator
    // The only dot. The extension starts at index 251 and must be cut after 8 letters, at index
    // 258, although no NUL ends it there.
    buffer[250] = '.';
    const auto extension = pxl::dispatch::ExtensionOf(buffer);
    ASSERT_TRUE(extension.has_value());
    EXPECT_EQ(*extension, std::string(8, 'A'));
}

}  // namespace
