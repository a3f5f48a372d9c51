// The process's handler list read from a real profile database: order, numbering, what a read
// failure leaves, corrupt profiles, and the release of loaded modules.
#include "registry/handler_list.h"
#include "registry_testing.h"
#include "util/pxlutil_calls.h"

#include <pxl/os2dos.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

using namespace registry_testing;
using pxl::registry::FindHandlerById;
using pxl::registry::FreeHandlerList;
using pxl::registry::HandlerEntry;
using pxl::registry::LoadHandlerList;
using pxl::registry::ProcessHandlerList;

namespace {

// Each test registers libraries in the test profile, calls LoadHandlerList to turn that profile
// into the process-wide list, and then looks at the list. The list outlives a single test, so
// TearDown frees it; otherwise the next test would start with entries from a profile it never
// wrote.
class RegistryHandlerList : public ProfileTest {
protected:
    void TearDown() override { FreeHandlerList(); }

    // Writes to the profile only; the list in memory does not change until LoadHandlerList runs. A
    // failed ASSERT here returns from this helper, not from the calling test, so the key is
    // printed to show which registration went wrong.
    static void Register(const std::string &key, std::vector<HandlerInfo> records) {
        ASSERT_EQ(pxl::registry::RegisterLibrary(key.c_str(), records), NO_ERROR) << key;
    }
    // With A registered before B, a clean load gives A's handlers ids 1 and 2 and B's ids 3 to 5.
    // The expected ids in the tests below rest on these two counts.
    static void RegisterA() { Register("A.DLL", Records("a", 2)); }
    static void RegisterB() { Register("B.DLL", Records("b", 3)); }
};

// Collects the entries from head to tail. The pointers are borrowed from the list, so they must
// not be used after the next LoadHandlerList or FreeHandlerList.
std::vector<const HandlerEntry *> Walk() {
    std::vector<const HandlerEntry *> entries;
    for (const HandlerEntry *e = ProcessHandlerList().head(); e; e = e->next.get())
        entries.push_back(e);
    return entries;
}

// What every entry must hold, whatever the profile held: terminated texts within their
// fields, a signature length within the field and zero bytes after it, a library key in the
// list's buffer, no module.
void ExpectDefined(const HandlerEntry &e) {
    SCOPED_TRACE(e.id);
    // The search is bounded by the field's size, so a text without its terminating zero fails here
    // instead of being read past its end.
    EXPECT_NE(std::memchr(e.name, 0, sizeof e.name), nullptr);
    EXPECT_NE(std::memchr(e.extensions, 0, sizeof e.extensions), nullptr);
    EXPECT_NE(std::memchr(e.flavors, 0, sizeof e.flavors), nullptr);
    ASSERT_LE(e.signatureLength, 16u);
    for (ULONG i = e.signatureLength; i < 16; ++i) EXPECT_EQ(e.signature[i], 0) << i;
    const auto &keys = ProcessHandlerList().libraryNames();
    // The range check below does arithmetic on this pointer, so a missing buffer has to end the
    // function first. libraryPath must lie in the half-open range from buffer to buffer + size.
    ASSERT_NE(keys.buffer, nullptr);
    EXPECT_GE(e.libraryPath, keys.buffer.get());
    EXPECT_LT(e.libraryPath, keys.buffer.get() + keys.size);
    // Holds only for entries nobody has used yet, so this function is meant for a list fresh from
    // a load.
    EXPECT_EQ(e.module.load(), NULLHANDLE);
}

// ---- Order and numbering ----------------------------------------------------------------

struct Placed {
    // id is the entry's number across the whole list, while libIndex is the value stored in the
    // handler's description. The two are independent: B's first handler has libIndex 1 but id 3
    // when A's two come before it.
    USHORT id;
    std::string library;
    USHORT libIndex;
};

// One profile layout and the list it must produce. The result and the walk are checked separately,
// because a load that reports a read error still leaves the entries it could build.
struct LayoutCase {
    const char *what;
    std::function<void()> setup;
    APIRET result;
    std::vector<Placed> walk;  // from the head
    bool keys = true;          // whether the key buffer is held
};

// Ids count up in reading order and each new entry goes to the head, so the walk runs backwards:
// B's third handler, read last, has id 5 and comes first, and A's first handler has id 1 and comes
// last.
const std::vector<Placed> kAThenB = {
    {5, "B.DLL", 3}, {4, "B.DLL", 2}, {3, "B.DLL", 1}, {2, "A.DLL", 2}, {1, "A.DLL", 1}};

TEST_F(RegistryHandlerList, OrderNumberingAndWhatAReadFailureLeaves) {
    // A handler key is the library key plus a dot and the number, and may have 259 characters: 257
    // + 2 fits for .1 to .9, while .10 would need 260.
    const std::string longKey(257, 'L');  // room for handler keys .1 to .9
    // A missing flavor text or signature keeps the entry being read, ends that library and goes on
    // with the next. If A's first flavor text is gone, A supplies id 1 only and B moves down to 2
    // to 4. A missing description alone is no error; the entry stays with libIndex 0. Both rules
    // meet in the count of 5: A.DLL.3 has no description, so entry 3 is unparsed, and its missing
    // flavor text then stops A before handler 4, leaving six entries with B's.
    const LayoutCase cases[] = {
        {"nothing registered", [] {}, NO_ERROR, {}, false},
        {"A with 2 handlers, then B with 3", [] { RegisterA(); RegisterB(); }, NO_ERROR,
         kAThenB},
        {"A's second flavor text missing",
         [] { RegisterA(); RegisterB(); Delete("PXL110_FLAVORS", "A.DLL.2"); },
         PXL_ERR_PROFILE_READ, kAThenB},
        {"A's first flavor text missing",
         [] { RegisterA(); RegisterB(); Delete("PXL110_FLAVORS", "A.DLL.1"); },
         PXL_ERR_PROFILE_READ,
         {{4, "B.DLL", 3}, {3, "B.DLL", 2}, {2, "B.DLL", 1}, {1, "A.DLL", 1}}},
        {"A's first signature missing",
         [] { RegisterA(); RegisterB(); Delete("PXL110_SIGNATURES", "A.DLL.1"); },
         PXL_ERR_PROFILE_READ,
         {{4, "B.DLL", 3}, {3, "B.DLL", 2}, {2, "B.DLL", 1}, {1, "A.DLL", 1}}},
        {"A's second description missing: the entry stays, unparsed",
         [] { RegisterA(); RegisterB(); Delete("PXL110_HANDLERS", "A.DLL.2"); }, NO_ERROR,
         {{5, "B.DLL", 3}, {4, "B.DLL", 2}, {3, "B.DLL", 1}, {2, "A.DLL", 0}, {1, "A.DLL", 1}}},
        {"a library with a count of 0 between them",
         [] { RegisterA(); PutCount("ZERO.DLL", 0); RegisterB(); }, NO_ERROR, kAThenB},
        {"A's count larger than the handler keys present",
         [] { RegisterA(); PutCount("A.DLL", 5); RegisterB(); }, PXL_ERR_PROFILE_READ,
         {{6, "B.DLL", 3}, {5, "B.DLL", 2}, {4, "B.DLL", 1}, {3, "A.DLL", 0}, {2, "A.DLL", 2},
          {1, "A.DLL", 1}}},
        {"A's count unreadable (1 byte)",
         [] { RegisterA(); PutData("PXL110_DLLS", "A.DLL", "\x02"); RegisterB(); },
         PXL_ERR_PROFILE_READ, {{3, "B.DLL", 3}, {2, "B.DLL", 2}, {1, "B.DLL", 1}}},
        {"no PXL110_DLLS, handler keys still there",
         [] { RegisterA(); Delete("PXL110_DLLS", "A.DLL"); }, NO_ERROR, {}, false},
        {"a key whose handler keys fit",
         [&] { Register(longKey, Records("l", 9)); RegisterB(); }, NO_ERROR,
         {{12, "B.DLL", 3}, {11, "B.DLL", 2}, {10, "B.DLL", 1}, {9, longKey, 9},
          {8, longKey, 8}, {7, longKey, 7}, {6, longKey, 6}, {5, longKey, 5}, {4, longKey, 4},
          {3, longKey, 3}, {2, longKey, 2}, {1, longKey, 1}}},
        {"a key too long for its 10th handler key: the library is skipped",
         [&] {
             Register(longKey, Records("l", 9));
             // Raises only the count, so the nine handler keys are all present and readable. The
             // library is still skipped as a whole, not cut to nine entries, and B's ids therefore
             // start at 1.
             PutCount(longKey, 10);
             RegisterB();
         },
         PXL_ERR_PROFILE_READ, {{3, "B.DLL", 3}, {2, "B.DLL", 2}, {1, "B.DLL", 1}}},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A null key deletes the application with all its keys. The rows share one profile, so
        // anything left from the previous row would add entries to this one.
        for (const char *app :
             {"PXL110_DLLS", "PXL110_HANDLERS", "PXL110_SIGNATURES", "PXL110_FLAVORS"})
            PrfWriteProfileString(HINI_USERPROFILE, app, nullptr, nullptr);
        c.setup();

        // The list of the previous row is still in place here; the load has to replace it, not add
        // to it.
        EXPECT_EQ(LoadHandlerList(), c.result);
        EXPECT_EQ(ProcessHandlerList().count(), c.walk.size());
        auto entries = Walk();
        // Must stop the test on a mismatch, since the loop indexes c.walk by the position in
        // entries.
        ASSERT_EQ(entries.size(), c.walk.size());
        std::map<std::string, const char *> keyOf;  // one stored key per library
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const HandlerEntry &e = *entries[i];
            EXPECT_EQ(e.id, c.walk[i].id);
            EXPECT_EQ(std::string(e.libraryPath), c.walk[i].library);
            EXPECT_EQ(e.libIndex, c.walk[i].libIndex);
            ExpectDefined(e);
            // emplace keeps the first address seen for a library name. The check after it compares
            // addresses, not texts, so a second copy of the same key in the buffer would fail.
            auto [it, fresh] = keyOf.emplace(e.libraryPath, e.libraryPath);
            EXPECT_EQ(it->second, e.libraryPath) << "entries of one library share its key";
        }
        std::set<const char *> distinct;
        for (auto &[name, stored] : keyOf) distinct.insert(stored);
        EXPECT_EQ(distinct.size(), keyOf.size());
        EXPECT_EQ(ProcessHandlerList().libraryNames().buffer != nullptr, c.keys);
    }
}

TEST_F(RegistryHandlerList, EntriesHoldTheStoredValues) {
    // The stored indexes 7 and 2 differ from the ids 1 and 2 on purpose, to show that ids come
    // from reading order. 4294967295 and 0x80000003 need all 32 bits unsigned. The signature
    // begins with a zero byte, so its length of 4 is given explicitly; taken as a C string it
    // would be empty. The second record's empty signature and flavor text must load without an
    // error, unlike missing ones.
    Register("LIB.DLL", {Record(7, 4294967295u, "Sample", "SMP SAM", 0x80000003u,
                                std::string_view("\x00\x01\xfe\xff", 4), "caps=load;desc=x"),
                         Record(2, 0, "Empty", "EMP", 0, "", "")});
    ASSERT_EQ(LoadHandlerList(), NO_ERROR);
    auto entries = Walk();
    ASSERT_EQ(entries.size(), 2u);

    const HandlerEntry &second = *entries[0];
    EXPECT_EQ(second.id, 2);
    EXPECT_EQ(second.libIndex, 2);
    EXPECT_EQ(second.signatureLength, 0u);
    EXPECT_STREQ(second.name, "Empty");
    EXPECT_STREQ(second.flavors, "");

    const HandlerEntry &first = *entries[1];
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(first.libIndex, 7);
    EXPECT_EQ(first.handlerData, 4294967295u);
    EXPECT_EQ(first.flags, 0x80000003u);
    EXPECT_EQ(first.signatureLength, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first.signature), 4),
              std::string("\x00\x01\xfe\xff", 4));
    EXPECT_STREQ(first.name, "Sample");
    EXPECT_STREQ(first.extensions, "SMP SAM");
    EXPECT_STREQ(first.flavors, "caps=load;desc=x");
    EXPECT_EQ(first.next.get(), nullptr);
}

TEST_F(RegistryHandlerList, AnEntryWhoseFlavorTextIsMissingKeepsItsDescriptionOnly) {
    RegisterA();
    RegisterB();
    // Description, flavor text and signature are read in that order. The failure at the flavor
    // text therefore leaves the parsed name and flags in place, but the signature is never
    // reached, although its key is still in the profile.
    Delete("PXL110_FLAVORS", "A.DLL.2");
    ASSERT_EQ(LoadHandlerList(), static_cast<APIRET>(PXL_ERR_PROFILE_READ));
    HandlerEntry *e = nullptr;
    ASSERT_EQ(FindHandlerById(2, e), NO_ERROR);
    EXPECT_STREQ(e->name, "a 2");
    EXPECT_EQ(e->flags, 2u);
    EXPECT_STREQ(e->flavors, "");
    EXPECT_EQ(e->signatureLength, 0u);  // the signature was not read
}

TEST_F(RegistryHandlerList, TheLibraryListedLaterIsMetFirst) {
    Register("A.DLL", {Record(1, 0, "a", "SAME", 0, "SAME")});
    Register("B.DLL", {Record(1, 0, "b1", "B", 0, "OTHER"), Record(2, 0, "b2", "SAME", 0, "SAME")});
    ASSERT_EQ(LoadHandlerList(), NO_ERROR);
    const HandlerEntry *met = nullptr;
    // Takes the first match from the head, with the length as part of the comparison. A's entry
    // has id 1 and B's two have 2 and 3; both 1 and 3 carry SAME, and the walk meets 3 first.
    for (const HandlerEntry *e : Walk()) {
        if (std::string_view(reinterpret_cast<const char *>(e->signature), e->signatureLength) ==
            "SAME") {
            met = e;
            break;
        }
    }
    ASSERT_NE(met, nullptr);
    EXPECT_STREQ(met->libraryPath, "B.DLL");
    EXPECT_EQ(met->id, 3);
}

TEST_F(RegistryHandlerList, FindHandlerById) {
    // Starts from a non-null address that is no entry, so the null seen afterwards proves that the
    // failed lookup cleared the output. The list is empty at this point, which makes even id 1
    // unknown.
    HandlerEntry *e = reinterpret_cast<HandlerEntry *>(&e);
    EXPECT_EQ(FindHandlerById(1, e), static_cast<APIRET>(PXL_ERR_BAD_INDEX));
    EXPECT_EQ(e, nullptr);

    RegisterA();
    RegisterB();
    ASSERT_EQ(LoadHandlerList(), NO_ERROR);
    // Five entries are loaded, so 0 and 6 lie just outside the valid range of 1 to 5, and 65535 is
    // the largest value a USHORT holds.
    for (USHORT id : {0, 1, 2, 3, 4, 5, 6, 65535}) {
        SCOPED_TRACE(id);
        e = reinterpret_cast<HandlerEntry *>(&e);
        bool known = id >= 1 && id <= 5;
        EXPECT_EQ(FindHandlerById(id, e), known ? NO_ERROR : PXL_ERR_BAD_INDEX);
        if (known) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->id, id);
        } else {
            EXPECT_EQ(e, nullptr);
        }
    }
}

TEST_F(RegistryHandlerList, TheListIsASnapshotUntilTheNextLoad) {
    RegisterA();
    ASSERT_EQ(LoadHandlerList(), NO_ERROR);
    const HandlerEntry *head = ProcessHandlerList().head();
    // Changes the profile only. The count of 2 and the unchanged head address show that reading
    // the list does not go back to the profile; B appears only after the second load, and head
    // must not be used from then on.
    RegisterB();
    EXPECT_EQ(ProcessHandlerList().count(), 2);
    EXPECT_EQ(ProcessHandlerList().head(), head);
    ASSERT_EQ(LoadHandlerList(), NO_ERROR);
    EXPECT_EQ(ProcessHandlerList().count(), 5);
    EXPECT_STREQ(ProcessHandlerList().head()->libraryPath, "B.DLL");
}

// ---- Corrupt profiles -------------------------------------------------------------------

struct Fields {
    // The defaults describe an entry for which nothing could be read: zero numbers, empty texts
    // and no signature. Fields{} is used as such in the row with the count of 65535.
    USHORT libIndex = 0;
    ULONG handlerData = 0;
    std::string name, extensions;
    ULONG flags = 0;
    std::string signature, flavors;
};

struct CorruptCase {
    const char *what;
    std::function<void()> setup;  // writes library "C.DLL" with 1 handler unless it says else
    APIRET result;
    std::vector<Fields> entries;  // from the head
};

// Writes the three values of one handler but no library count, so on its own it adds nothing to
// the list. The description holds libIndex, handlerData, name, extensions and flags, separated by
// semicolons and closed by a dot.
void GoodHandler(const std::string &key) {
    PutString("PXL110_HANDLERS", key, "1;2;N;E;3.");
    PutData("PXL110_SIGNATURES", key, "SIG");
    PutData("PXL110_FLAVORS", key, "FL");
}

// Library C.DLL with one handler, whose description is `description` (raw bytes).
std::function<void()> WithDescription(std::string description) {
    return [description] {
        PutCount("C.DLL", 1);
        GoodHandler("C.DLL.1");
        // Replaces only the description written just above. Signature and flavor text stay
        // readable, so whatever differs in the entry comes from parsing this text.
        PutData("PXL110_HANDLERS", "C.DLL.1", description);
    };
}

TEST_F(RegistryHandlerList, CorruptProfilesLeaveDefinedValues) {
    const Fields good{1, 2, "N", "E", 3, "SIG", "FL"};
    // The entry left when parsing stops at one of the texts: fields before the stop keep their
    // values, later ones stay empty or 0. Signature and flavor text have keys of their own and are
    // still read.
    auto noText = [](USHORT libIndex, ULONG data, std::string name = "") {
        return Fields{libIndex, data, std::move(name), "", 0, "SIG", "FL"};
    };
    // Malformed descriptions are not read errors, so those rows expect NO_ERROR. In "5;6;;EXT;7."
    // parsing stops at the empty name: 5 and 6 are kept, EXT and 7 are not taken. In
    // "5;6;NAME;;7." the name survives as well. Overlong values are cut: the name to 39
    // characters, after which extensions and flags are not taken, the signature from 20 bytes to
    // 16, and the flavor text from 5000 characters to 999.
    const CorruptCase cases[] = {
        {"garbage bytes", WithDescription(std::string("\xff\x00\x13;;\x00\x7f", 7)), NO_ERROR,
         {noText(0, 0)}},
        {"an oversized value", WithDescription(std::string(1 << 20, 'x')), NO_ERROR,
         {noText(0, 0)}},
        {"an oversized name", WithDescription("1;2;" + std::string(100000, 'N') + ";E;3."),
         NO_ERROR, {noText(1, 2, std::string(39, 'N'))}},
        {"non-numeric fields", WithDescription("a;b;c;d;e."), NO_ERROR, {noText(0, 0)}},
        {"an empty name", WithDescription("5;6;;EXT;7."), NO_ERROR, {noText(5, 6)}},
        {"an empty extensions field", WithDescription("5;6;NAME;;7."), NO_ERROR,
         {noText(5, 6, "NAME")}},
        {"a signature of 20 bytes",
         [] {
             PutCount("C.DLL", 1);
             GoodHandler("C.DLL.1");
             PutData("PXL110_SIGNATURES", "C.DLL.1", "0123456789ABCDEFGHIJ");
         },
         NO_ERROR, {Fields{1, 2, "N", "E", 3, "0123456789ABCDEF", "FL"}}},
        {"a flavor text of 5000 characters",
         [] {
             PutCount("C.DLL", 1);
             GoodHandler("C.DLL.1");
             PutData("PXL110_FLAVORS", "C.DLL.1", std::string(5000, 'f'));
         },
         NO_ERROR, {Fields{1, 2, "N", "E", 3, "SIG", std::string(999, 'f')}}},
        {"a count of 65535 with one handler key",
         [] {
             // Both bytes 0xff make the count 65535. Handler 2 has no keys, so its entry keeps the
             // defaults and reading the library ends there; the list gets two entries, not 65535.
             PutData("PXL110_DLLS", "C.DLL", "\xff\xff");
             GoodHandler("C.DLL.1");
         },
         PXL_ERR_PROFILE_READ, {Fields{}, good}},
        {"handler keys without their library",
         [] {
             PutCount("C.DLL", 1);
             GoodHandler("C.DLL.1");
             // Complete handler values, but no GHOST.DLL in PXL110_DLLS. Libraries are found
             // through their counts only, so these keys are never looked up and cause no error.
             GoodHandler("GHOST.DLL.1");
         },
         NO_ERROR, {good}},
        {"an empty count value",
         [] {
             // A value of zero bytes is not a count of 0: it is reported as a read failure and the
             // library is skipped, even though its handler key exists.
             PutData("PXL110_DLLS", "EMPTY.DLL", "");
             GoodHandler("EMPTY.DLL.1");
             PutCount("C.DLL", 1);
             GoodHandler("C.DLL.1");
         },
         PXL_ERR_PROFILE_READ, {good}},
        {"library keys of odd bytes",
         [] {
             PutCount("\x01\x02;;\xff", 1);
             GoodHandler("\x01\x02;;\xff.1");
             // This key causes the row's error: with ".1" it needs 302 characters, above the limit
             // of 259. The library with the odd bytes in its key loads normally and supplies the
             // one good entry.
             PutCount(std::string(300, 'K'), 1);
         },
         PXL_ERR_PROFILE_READ, {good}},
    };
    for (const CorruptCase &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *app :
             {"PXL110_DLLS", "PXL110_HANDLERS", "PXL110_SIGNATURES", "PXL110_FLAVORS"})
            PrfWriteProfileString(HINI_USERPROFILE, app, nullptr, nullptr);
        c.setup();

        EXPECT_EQ(LoadHandlerList(), c.result);
        auto entries = Walk();
        ASSERT_EQ(entries.size(), c.entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const HandlerEntry &e = *entries[i];
            const Fields &f = c.entries[i];
            ExpectDefined(e);
            EXPECT_EQ(e.libIndex, f.libIndex);
            EXPECT_EQ(e.handlerData, f.handlerData);
            EXPECT_EQ(std::string(e.name), f.name);
            EXPECT_EQ(std::string(e.extensions), f.extensions);
            EXPECT_EQ(e.flags, f.flags);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.signature), e.signatureLength),
                      f.signature);
            EXPECT_EQ(std::string(e.flavors), f.flavors);
        }
    }
}

// ---- Modules loaded through entries -----------------------------------------------------

// Loads the entry's library as the first image call of its handler does.
void UseHandler(HandlerEntry &e) {
    // The loaded handle is stored in e.module, and from then on that use belongs to the entry: the
    // list gives it back when it is rebuilt or freed, not the caller.
    PFN proc = nullptr;
    ASSERT_EQ(pxl::util::LoadModuleProcShared(e.libraryPath, e.module, "IfhLoadImage", proc),
              NO_ERROR);
    ASSERT_NE(e.module.load(), NULLHANDLE);
    ASSERT_NE(proc, nullptr);
}

// Takes a use of the module that no list entry knows about; the caller has to give it back with
// DosFreeModule. The check is an EXPECT because ASSERT cannot be used in a function that returns a
// value, so a failed load returns NULLHANDLE.
HMODULE LoadOwnUse(const std::string &path) {
    char error[256] = {};
    HMODULE h = NULLHANDLE;
    EXPECT_EQ(DosLoadModule(error, sizeof error, path.c_str(), &h), NO_ERROR) << error;
    return h;
}

std::size_t CountLines(const std::filesystem::path &file, const std::string &line) {
    std::string text = pxltest::ReadFile(file);
    std::size_t n = 0;
    // The newline is part of the search text, so a longer line that merely starts with the same
    // words is not counted, and neither is a last line without a newline.
    for (std::size_t pos = 0; (pos = text.find(line + "\n", pos)) != std::string::npos; ++pos)
        ++n;
    return n;
}

TEST_F(RegistryHandlerList, EveryLoadedModuleIsReleasedOncePerEntry) {
    // Every row starts with modules loaded through the entries and releases them in another way.
    // rebuilt tells whether the walk afterwards finds fresh entries or an empty list.
    struct Case {
        const char *what;
        std::function<void()> release;
        bool rebuilt;  // the list holds new entries afterwards
    } cases[] = {
        {"a rebuild", [] { LoadHandlerList(); }, true},
        {"detach", [] { FreeHandlerList(); }, false},
        {"detach through LibInitTerm", [] { EXPECT_EQ(LibInitTerm(0, 1), 1u); }, false},
        {"a rebuild that finds no PXL110_DLLS, then detach",
         [] {
             // Removes the counts but leaves the handler keys, so the load finds no library and
             // must still release the modules of the list it replaces. The FreeHandlerList that
             // follows then works on an empty list.
             PrfWriteProfileString(HINI_USERPROFILE, "PXL110_DLLS", nullptr, nullptr);
             LoadHandlerList();
             EXPECT_EQ(ProcessHandlerList().head(), nullptr);
             FreeHandlerList();
         },
         false},
    };
    const std::string two = TestHandler("th_two"), three = TestHandler("th_three");
    const auto events = dir_ / "events";
    pxltest::ScopedEnv eventsEnv("PXL_TEST_HANDLER_EVENTS", events.string());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Registered again for every row because a release may have removed PXL110_DLLS. The order
        // gives th_two ids 1 and 2 and th_three ids 3 to 5.
        Register(two, Records("two", 2));
        Register(three, Records("three", 3));
        ASSERT_EQ(LoadHandlerList(), NO_ERROR);
        // Drops the events of the previous row, so the counts below belong to this row alone.
        std::remove(events.c_str());

        // The test's own use of each library comes first, so it is the last one left.
        HMODULE ownTwo = LoadOwnUse(two), ownThree = LoadOwnUse(three);
        for (HandlerEntry *e = ProcessHandlerList().head(); e; e = e->next.get()) {
            // Both entries of th_two, one of th_three.
            if (std::string(e->libraryPath) == two || e->id == 5) UseHandler(*e);
        }
        c.release();
        for (const HandlerEntry *e : Walk()) EXPECT_EQ(e->module.load(), NULLHANDLE);
        EXPECT_EQ(!Walk().empty(), c.rebuilt);
        // th_two had three uses: two entries and the test's own. An unload at this point would
        // mean the list gave back more than its two.
        EXPECT_EQ(CountLines(events, "unload th_two"), 0u);

        EXPECT_EQ(DosFreeModule(ownTwo), NO_ERROR);
        // The first free gives back the test's own use and this one must fail. If it succeeded,
        // the list would have kept a use it should have released.
        EXPECT_EQ(DosFreeModule(ownTwo), static_cast<APIRET>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(DosFreeModule(ownThree), NO_ERROR);
        EXPECT_EQ(DosFreeModule(ownThree), static_cast<APIRET>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(CountLines(events, "unload th_two"), 1u);
        EXPECT_EQ(CountLines(events, "unload th_three"), 1u);
        FreeHandlerList();
    }
}

// ---- The shared module slot -------------------------------------------------------------

TEST_F(RegistryHandlerList, ASharedSlotHoldsOneUseHoweverManyThreadsFillIt) {
    const std::string two = TestHandler("th_two");
    // Loaded before the threads start, so the module stays in memory throughout and its handle is
    // known for the comparison with the slot.
    HMODULE own = LoadOwnUse(two);
    std::atomic<HMODULE> slot{NULLHANDLE};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Eight threads make 400 calls in all, racing for a slot that starts empty. Each call
            // must return an entry point, whether or not its own handle ends up in the slot.
            for (int i = 0; i < 50; ++i) {
                PFN proc = nullptr;
                if (pxl::util::LoadModuleProcShared(two.c_str(), slot, "IfhSaveImage", proc) !=
                        NO_ERROR ||
                    !proc)
                    ++failures;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(slot.load(), own);  // the same module: one handle per loaded file
    // Two frees must succeed, one for the slot and one for the test's own use, and the third must
    // fail. A thread that lost the race and kept its use would let the third succeed.
    EXPECT_EQ(DosFreeModule(slot.load()), NO_ERROR);
    EXPECT_EQ(DosFreeModule(own), NO_ERROR);
    EXPECT_EQ(DosFreeModule(own), static_cast<APIRET>(ERROR_INVALID_HANDLE));
}

TEST_F(RegistryHandlerList, ASharedSlotKeepsAHandleWhoseEntryPointIsMissing) {
    // Loading the file and finding the entry point are separate steps. When only the second fails,
    // the slot keeps the handle despite the error code and still has to be released; when the file
    // is absent, the slot stays NULLHANDLE.
    struct Case {
        std::string path;
        const char *proc;
        APIRET rc;
        bool stored;
    } cases[] = {
        {TestHandler("th_two"), "IfhNoSuchEntry", ERROR_PROC_NOT_FOUND, true},
        {(dir_ / "absent.dll").string(), "IfhLoadImage", ERROR_FILE_NOT_FOUND, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::atomic<HMODULE> slot{NULLHANDLE};
        // A non-null start value, so the null checked below shows that both kinds of failure clear
        // the output.
        PFN proc = reinterpret_cast<PFN>(&slot);
        EXPECT_EQ(pxl::util::LoadModuleProcShared(c.path.c_str(), slot, c.proc, proc), c.rc);
        EXPECT_EQ(slot.load() != NULLHANDLE, c.stored);
        EXPECT_EQ(proc, nullptr);
        if (c.stored) {
            EXPECT_EQ(DosFreeModule(slot.load()), NO_ERROR);
            // The slot's use was the only one, so a second free must fail; success would mean that
            // the failed lookup had taken another use.
            EXPECT_EQ(DosFreeModule(slot.load()), static_cast<APIRET>(ERROR_INVALID_HANDLE));
        }
    }
}

}  // namespace
