// PxlInstallLib, PxlDeinstallNamedLib and PxlDeinstallLib over a real profile, real
// directories and the test handler libraries: every failure and what it leaves, the entries
// written and removed, the library keys, the bounds of keys and records, and the rebuild of the
// handler list after a successful change only.
#include "install_testing.h"
#include "registry/profile_format.h"
#include "util/pxlutil_calls.h"

#include <functional>

using namespace install_testing;

namespace {

// ---- Failures -------------------------------------------------------------------------------

struct Env {
    pxltest::TempDir src;
    pxltest::TempDir target;
    fs::path lib;  // the row's source file
};

struct FailureCase {
    const char *what;
    std::function<void(Env &)> setup;
    std::function<APIRET(Env &)> call;
    // Computed before the call, for codes that pass through from another component.
    std::function<APIRET(Env &)> expected;
    bool copyRemains = false;  // the target directory keeps a copy of the source
};

APIRET Install(Env &e) { return PxlInstallLib(e.lib.c_str(), nullptr); }
APIRET InstallInto(Env &e) { return PxlInstallLib(e.lib.c_str(), e.target.str().c_str()); }
std::function<APIRET(Env &)> Code(APIRET rc) {
    return [rc](Env &) { return rc; };
}
std::function<void(Env &)> Library(const std::string &handler) {
    return [handler](Env &e) { e.lib = CopyLibrary(handler, e.src / (handler + ".dll")); };
}
void TextFile(Env &e) {
    e.lib = e.src / "text.dll";
    pxltest::WriteFile(e.lib, "not a shared object");
}

TEST_F(InstallTest, EveryFailureReturnsItsCodeAndLeavesWhatItShould) {
    const FailureCase cases[] = {
        // PxlInstallLib
        {"source missing", [](Env &e) { e.lib = e.src / "missing.dll"; }, Install,
         Code(PXL_ERR_FILE_NOT_FOUND)},
        {"source missing, with a target directory",
         [](Env &e) { e.lib = e.src / "missing.dll"; }, InstallInto, Code(PXL_ERR_FILE_NOT_FOUND)},
        {"source is a directory", [](Env &e) { e.lib = e.src.path(); }, InstallInto,
         Code(PXL_ERR_FILE_NOT_FOUND)},
        {"no source", [](Env &) {}, [](Env &e) { return PxlInstallLib(nullptr, e.target.str().c_str()); },
         Code(PXL_ERR_FILE_NOT_FOUND)},
        {"target directory missing", Library("th_two"),
         [](Env &e) { return PxlInstallLib(e.lib.c_str(), (e.target / "none").c_str()); },
         Code(PXL_ERR_BAD_PATH)},
        {"target is a file",
         [](Env &e) {
             Library("th_two")(e);
             pxltest::WriteFile(e.target / "file", "x");
         },
         [](Env &e) { return PxlInstallLib(e.lib.c_str(), (e.target / "file").c_str()); },
         Code(PXL_ERR_BAD_PATH)},
        {"the copy fails: a directory of the file's name is in the way",
         [](Env &e) {
             Library("th_two")(e);
             fs::create_directory(e.target / "th_two.dll");
         },
         InstallInto,
         [](Env &e) {
             APIRET rc = DosCopy(e.lib.c_str(), e.target.str().c_str(), DCPY_EXISTING);
             EXPECT_NE(rc, NO_ERROR);
             return rc;
         }},
        {"not a loadable object", TextFile, Install,
         [](Env &e) { return LoadModuleCode(e.lib.string()); }},
        {"not a loadable object, copied first", TextFile, InstallInto,
         [](Env &e) { return LoadModuleCode(e.lib.string()); }, true},
        {"no IfhQueryHandlerInfo, copied first",
         [](Env &e) {
             e.lib = e.src / "plain.dll";
             fs::copy_file(PXL_NOT_A_HANDLER, e.lib);
         },
         InstallInto, [](Env &e) { return LoadModuleCode(e.lib.string()); }, true},
        {"the count call fails", Library("th_count_fails"), InstallInto, Code(0xFE04), true},
        {"the fill call fails", Library("th_fill_fails"), InstallInto, Code(0xFE05), true},
        {"the record block cannot be allocated", Library("th_two"),
         [](Env &e) {
             PxlTestArmFault(PXL_FAULT_RECORD_BLOCK, 1, PXL_FAULT_FAIL);
             return InstallInto(e);
         },
         Code(PXL_ERR_NO_MEMORY), true},
        {"the first profile write fails", Library("th_two"),
         [](Env &e) {
             PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 1, PXL_FAULT_FAIL);
             return InstallInto(e);
         },
         Code(PXL_ERR_PROFILE_WRITE), true},
        {"a handler name holds \";\"", Library("th_semi_name"), InstallInto,
         Code(ERROR_INVALID_NAME), true},
        {"an extension list holds \";\"", Library("th_semi_ext"), InstallInto,
         Code(ERROR_INVALID_NAME), true},
        {"names with \";\" and a fill count above the count call", Library("th_broken"), Install,
         Code(ERROR_INVALID_NAME)},
        {"a handler name is empty", Library("th_empty_name"), InstallInto, Code(ERROR_INVALID_NAME),
         true},
        {"an extension list is empty", Library("th_empty_ext"), Install, Code(ERROR_INVALID_NAME)},
        // PxlDeinstallNamedLib
        {"removing a key that is not registered", [](Env &) {},
         [](Env &) { return PxlDeinstallNamedLib("NOT.DLL"); }, Code(PXL_ERR_PROFILE_READ)},
        {"removing a registered key in another case",
         [](Env &) {},
         [](Env &) {
             std::string lower = TestHandler("th_one");  // registered upper-cased
             return PxlDeinstallNamedLib(lower.c_str());
         },
         Code(PXL_ERR_PROFILE_READ)},
        {"removing no key", [](Env &) {}, [](Env &) { return PxlDeinstallNamedLib(nullptr); },
         Code(PXL_ERR_PROFILE_READ)},
        // PxlDeinstallLib
        {"removing by number with an empty list",
         [](Env &) { ASSERT_EQ(PxlDeinstallNamedLib(Upper(TestHandler("th_one")).c_str()), 0u); },
         [](Env &) { return PxlDeinstallLib(1); }, Code(PXL_ERR_NO_HANDLERS)},
        {"removing number 0", [](Env &) {}, [](Env &) { return PxlDeinstallLib(0); },
         Code(PXL_ERR_BAD_INDEX)},
        {"removing a number beyond the libraries", [](Env &) {},
         [](Env &) { return PxlDeinstallLib(2); }, Code(PXL_ERR_BAD_INDEX)},
        {"removing by number a library whose file is gone",
         [](Env &e) {
             Library("th_two")(e);
             ASSERT_EQ(Install(e), 0u);
             fs::remove(e.lib);
         },
         [](Env &) { return PxlDeinstallLib(1); }, Code(PXL_WARN_LIB_MISSING)},
        {"removing by number a library another process removed",
         [](Env &e) {
             Library("th_two")(e);
             ASSERT_EQ(Install(e), 0u);
             Delete("PXL110_DLLS", Upper(e.lib.string()));
         },
         [](Env &) { return PxlDeinstallLib(1); }, Code(PXL_ERR_PROFILE_READ)},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        ClearProfile();
        Env env;
        ASSERT_EQ(PxlInstallLib(TestHandler("th_one").c_str(), nullptr), 0u);
        c.setup(env);
        // Registered behind the list's back: a rebuild would show it.
        ASSERT_EQ(pxl::registry::RegisterLibrary("RAW.DLL", Records("raw", 2)), 0u);

        const Snapshot before = Profile();
        const USHORT listBefore = ListCount();
        const auto targetBefore = Listing(env.target.path());
        const APIRET want = c.expected(env);

        EXPECT_EQ(c.call(env), want);
        EXPECT_EQ(Profile(), before) << "the profile is unchanged";
        EXPECT_EQ(ListCount(), listBefore) << "the list is not rebuilt";
        auto targetWanted = targetBefore;
        if (c.copyRemains) targetWanted.insert(env.lib.filename());
        EXPECT_EQ(Listing(env.target.path()), targetWanted);
        PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 0, PXL_FAULT_FAIL);
    }
}

// ---- Entries written and removed -----------------------------------------------------------

TEST_F(InstallTest, AThreeHandlerLibraryWritesTenEntriesAndRemovalByKeyDeletesExactlyThem) {
    ASSERT_EQ(PxlInstallLib(TestHandler("th_two").c_str(), nullptr), 0u);
    const Snapshot withTwo = Profile();

    const std::string key = Upper(TestHandler("th_three"));
    ASSERT_EQ(PxlInstallLib(TestHandler("th_three").c_str(), nullptr), 0u);
    const Snapshot withThree = Profile();
    EXPECT_EQ(Added(withTwo, withThree), EntriesOf(key, 3));

    EXPECT_EQ(withThree.at("PXL110_DLLS|" + key), std::string("\x03\x00", 2));
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const std::string k = key + "." + std::to_string(n), num = std::to_string(n);
        EXPECT_EQ(withThree.at("PXL110_HANDLERS|" + k),
                  num + ";" + num + "00;th_three handler " + num + ";TH_THREE" + num + ";0." +
                      std::string(1, '\0'));
        EXPECT_EQ(withThree.at("PXL110_SIGNATURES|" + k), "th_three." + num);
        EXPECT_EQ(withThree.at("PXL110_FLAVORS|" + k),
                  "caps=load,info;mime=x-test/th_three;desc=th_three " + num);
    }
    EXPECT_EQ(ListCount(), 5);

    ASSERT_EQ(PxlDeinstallNamedLib(key.c_str()), 0u);
    EXPECT_EQ(Profile(), withTwo);
    EXPECT_EQ(ListCount(), 2) << "rebuilt after the removal";

    // Removing the only library leaves an empty list.
    ASSERT_EQ(PxlDeinstallLib(1), 0u);
    EXPECT_TRUE(Profile().empty());
    USHORT count = 9;
    EXPECT_EQ(PxlQueryRegHandlerInfo(PXL_QUERY_HANDLERS, 1, &count, nullptr, 0),
              PXL_ERR_NO_HANDLERS);
}

TEST_F(InstallTest, RemovalByNumberFollowsTheRegisteredQuerysNumbering) {
    for (const char *lib : {"th_one", "th_two", "th_three"})
        ASSERT_EQ(PxlInstallLib(TestHandler(lib).c_str(), nullptr), 0u);
    // Library 1 heads the list: the one installed last.
    ASSERT_EQ(PxlDeinstallLib(2), 0u);  // th_two
    const auto keys = KeysOf(Profile());
    EXPECT_FALSE(keys.count("PXL110_DLLS|" + Upper(TestHandler("th_two"))));
    EXPECT_TRUE(keys.count("PXL110_DLLS|" + Upper(TestHandler("th_one"))));
    EXPECT_TRUE(keys.count("PXL110_DLLS|" + Upper(TestHandler("th_three"))));
    EXPECT_EQ(ListCount(), 4);
}

// ---- Library keys --------------------------------------------------------------------------

TEST_F(InstallTest, ARelativePathIsRegisteredUpperCasedAsGivenAndNothingIsCopied) {
    pxltest::TempDir work;
    // Bytes outside a to z stay as they are, also those above 127.
    const std::string name = "th-{x}~\xC3\xA9z.dll";
    CopyLibrary("th_two", work / "libs" / name);
    ScopedCwd cwd(work.path());
    const auto before = Listing(work.path());
    const auto libsBefore = Listing(work / "libs");

    const std::string relative = "libs/" + name;
    ASSERT_EQ(PxlInstallLib(relative.c_str(), nullptr), 0u);
    const std::string key = "LIBS/TH-{X}~\xC3\xA9Z.DLL";
    EXPECT_EQ(KeysOf(Profile()), EntriesOf(key, 2));
    EXPECT_EQ(Listing(work.path()), before);
    EXPECT_EQ(Listing(work / "libs"), libsBefore);

    // The upper-cased relative key still names the file.
    HandlerLibInfo info{};
    ASSERT_EQ(PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, nullptr, &info, 0), 0u);
    EXPECT_STREQ(info.libraryPath, key.c_str());
    EXPECT_EQ(info.status, 0u);
}

TEST_F(InstallTest, WithATargetDirectoryTheCopysPathIsTheKeyAndTheSourceIsDescribed) {
    pxltest::TempDir src, root;
    const fs::path source = CopyLibrary("th_three", src / "Th_Three.dll");
    const fs::path target = root / "handler libs";
    fs::create_directory(target);
    HeldModule held(source);
    ASSERT_EQ(held.rc(), 0u);
    held.ClearLog();

    ASSERT_EQ(PxlInstallLib(source.c_str(), target.c_str()), 0u);
    const std::string key = Upper(Resolved(target)) + "\\TH_THREE.DLL";
    EXPECT_EQ(KeysOf(Profile()), EntriesOf(key, 3));
    EXPECT_EQ(Listing(target), std::set<std::string>{"Th_Three.dll"});
    EXPECT_EQ(pxltest::ReadFile(target / "Th_Three.dll"), pxltest::ReadFile(source));

    // The count call and the fill call reached the module loaded from the source.
    auto log = held.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].args[1], 0u);
    EXPECT_NE(log[1].args[1], 0u);
    EXPECT_EQ(log[1].countIn, 3);

    // Installing again replaces the copy and rewrites the same entries.
    const Snapshot first = Profile();
    ASSERT_EQ(PxlInstallLib(source.c_str(), target.c_str()), 0u);
    EXPECT_EQ(Profile(), first);
    EXPECT_EQ(ListCount(), 3);
}

// Long keys: a key of up to 259 characters is taken; one that would be longer is refused
// before anything is copied, loaded or written; handler keys must fit as well.
TEST_F(InstallTest, LibraryKeysAreBoundedBy259Characters) {
    struct KeyCase {
        const char *handler;
        std::size_t keyLength;  // of the library key
        bool withTarget;
        APIRET result;
        bool copied;
    };
    const KeyCase cases[] = {
        {"th_zero", 259, true, 0, true},
        {"th_zero", 260, true, PXL_ERR_BAD_PATH, false},
        {"th_two", 257, true, 0, true},  // handler keys of 259
        {"th_two", 258, true, PXL_ERR_BAD_PATH, true},
        {"th_two", 259, true, PXL_ERR_BAD_PATH, true},
        {"th_zero", 259, false, 0, false},
        {"th_two", 257, false, 0, false},
        {"th_two", 258, false, PXL_ERR_BAD_PATH, false},
        {"th_zero", 260, false, PXL_ERR_BAD_PATH, false},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(std::string(c.handler) + " key " + std::to_string(c.keyLength) +
                     (c.withTarget ? " copied" : " in place"));
        ClearProfile();
        pxltest::TempDir src, base;
        const std::string baseFull = Resolved(base.path());
        // A directory whose full path leaves room for a file name of 20 characters.
        const std::size_t dirLength = c.keyLength - 21;
        const fs::path dir = base / std::string(dirLength - baseFull.size() - 1, 'd');
        fs::create_directory(dir);
        ASSERT_EQ(Resolved(dir).size(), dirLength);
        const std::string fileName = "abcdefghijklmnop.dll";

        APIRET rc;
        std::string key;
        if (c.withTarget) {
            const fs::path source = CopyLibrary(c.handler, src / fileName);
            rc = PxlInstallLib(source.c_str(), dir.c_str());
            key = Upper(Resolved(dir) + "\\" + fileName);
        } else {
            CopyLibrary(c.handler, dir / fileName);
            // The same file named by a path of exactly keyLength characters.
            std::string path = Resolved(dir) + "/" + fileName;
            path.insert(baseFull.size(), std::string(c.keyLength - path.size(), '/'));
            ASSERT_EQ(path.size(), c.keyLength);
            rc = PxlInstallLib(path.c_str(), nullptr);
            key = Upper(path);
        }
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(fs::exists(dir / fileName), c.withTarget ? c.copied : true);
        const auto keys = KeysOf(Profile());
        if (c.result == 0) {
            EXPECT_EQ(keys, EntriesOf(key, c.handler == std::string("th_two") ? 2 : 0));
            EXPECT_EQ(key.size(), c.keyLength);
        } else {
            EXPECT_TRUE(keys.empty());
        }
    }
}

// ---- Records that break the contract ------------------------------------------------------

TEST_F(InstallTest, RecordsAreStoredWithinTheBlockAndTheSignatureField) {
    struct RecordCase {
        const char *handler;
        USHORT registered;                    // count stored in PXL110_DLLS
        std::vector<std::string> signatures;  // stored signature of each handler
    };
    std::string first16;
    for (int i = 0; i < 16; ++i) first16.push_back(static_cast<char>(i));
    const RecordCase cases[] = {
        // The fill call reports 3 of a 2-record block: only the block is registered.
        {"th_fill_more", 2, {"th_fill_more.1", "th_fill_more.2"}},
        // The fill call reports 1: that is the count registered.
        {"th_fill_fewer", 1, {"th_fill_fewer.1"}},
        // A signatureLength of 20 is shortened to the field's 16 bytes.
        {"th_long_sig", 1, {first16}},
        {"th_four", 4, {"", "AB", "ABC", std::string("\x00\xFF", 2)}},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.handler);
        ClearProfile();
        const std::string key = Upper(TestHandler(c.handler));
        ASSERT_EQ(PxlInstallLib(TestHandler(c.handler).c_str(), nullptr), 0u);
        const Snapshot s = Profile();
        EXPECT_EQ(KeysOf(s), EntriesOf(key, c.registered));
        EXPECT_EQ(s.at("PXL110_DLLS|" + key), Count2(c.registered));
        for (std::size_t n = 1; n <= c.signatures.size(); ++n)
            EXPECT_EQ(s.at("PXL110_SIGNATURES|" + key + "." + std::to_string(n)),
                      c.signatures[n - 1]);
        EXPECT_EQ(ListCount(), c.registered);
        const pxl::registry::HandlerEntry *head = pxl::registry::ProcessHandlerList().head();
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->signatureLength, c.signatures.back().size());
    }
}

// ---- Partial registration ------------------------------------------------------------------

// Every write of an install or a removal is part of one profile transaction: whichever write
// fails, the profile is left exactly as it was and the list is not rebuilt.
TEST_F(InstallTest, AWriteFailureAnywhereLeavesTheProfileAsItWasAndNoRebuild) {
    const std::string key = Upper(TestHandler("th_three"));
    constexpr ULONG kWrites = 10;  // the count, then three values for each of three handlers
    for (ULONG failing = 1; failing <= kWrites; ++failing) {
        SCOPED_TRACE("write " + std::to_string(failing) + " fails");
        ClearProfile();
        ASSERT_EQ(PxlInstallLib(TestHandler("th_one").c_str(), nullptr), 0u);
        const Snapshot before = Profile();

        PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, failing, PXL_FAULT_FAIL);
        EXPECT_EQ(PxlInstallLib(TestHandler("th_three").c_str(), nullptr), PXL_ERR_PROFILE_WRITE);
        PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 0, PXL_FAULT_FAIL);
        EXPECT_EQ(Profile(), before);
        EXPECT_EQ(ListCount(), 1) << "the list is not rebuilt";

        ASSERT_EQ(PxlInstallLib(TestHandler("th_three").c_str(), nullptr), 0u);
        EXPECT_EQ(PxlTestFaultPasses(PXL_FAULT_PROFILE_WRITE), kWrites) << "kWrites is every write the install makes";
        const Snapshot installed = Profile();
        EXPECT_EQ(Added(before, installed), EntriesOf(key, 3));
        EXPECT_EQ(ListCount(), 4);

        // The removal's deletions, in the same order, fail one by one alike.
        PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, failing, PXL_FAULT_FAIL);
        EXPECT_EQ(PxlDeinstallNamedLib(key.c_str()), PXL_ERR_PROFILE_WRITE);
        PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 0, PXL_FAULT_FAIL);
        EXPECT_EQ(Profile(), installed);
        EXPECT_EQ(ListCount(), 4) << "the list is not rebuilt";
    }
}

// ---- Counts of 0 and reinstalls ----------------------------------------------------------

TEST_F(InstallTest, ALibraryWithoutHandlersIsRegisteredButCountedNowhere) {
    const std::string zero = Upper(TestHandler("th_zero"));
    ASSERT_EQ(PxlInstallLib(TestHandler("th_zero").c_str(), nullptr), 0u);
    EXPECT_EQ(Profile(), (Snapshot{{"PXL110_DLLS|" + zero, Count2(0)}}));
    USHORT count = 5;
    EXPECT_EQ(PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, &count, nullptr, 0),
              PXL_ERR_NO_HANDLERS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(PxlDeinstallLib(1), PXL_ERR_NO_HANDLERS);

    ASSERT_EQ(PxlInstallLib(TestHandler("th_two").c_str(), nullptr), 0u);
    count = 0;
    EXPECT_EQ(PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, &count, nullptr, 0), 0u);
    EXPECT_EQ(count, 1);
    // Number 1 is th_two; the empty library is removed only by key.
    ASSERT_EQ(PxlDeinstallLib(1), 0u);
    EXPECT_EQ(Profile(), (Snapshot{{"PXL110_DLLS|" + zero, Count2(0)}}));
    ASSERT_EQ(PxlDeinstallNamedLib(zero.c_str()), 0u);
    EXPECT_TRUE(Profile().empty());
}

TEST_F(InstallTest, ReinstallingWithFewerHandlersLeavesTheHigherEntriesUnread) {
    pxltest::TempDir dir;
    const fs::path lib = dir / "lib.dll";
    const std::string key = Upper(lib.string());
    CopyLibrary("th_three", lib);
    ASSERT_EQ(PxlInstallLib(lib.c_str(), nullptr), 0u);
    const Snapshot three = Profile();

    CopyLibrary("th_two", lib);  // a new file under the same name
    ASSERT_EQ(PxlInstallLib(lib.c_str(), nullptr), 0u);
    const Snapshot two = Profile();
    EXPECT_EQ(KeysOf(two), EntriesOf(key, 3)) << "the entries of handler 3 stay";
    EXPECT_EQ(two.at("PXL110_DLLS|" + key), Count2(2));
    EXPECT_EQ(two.at("PXL110_HANDLERS|" + key + ".1"),
              std::string("1;100;th_two handler 1;TH_TWO1;0.") + '\0');
    EXPECT_EQ(two.at("PXL110_HANDLERS|" + key + ".3"), three.at("PXL110_HANDLERS|" + key + ".3"));
    EXPECT_EQ(ListCount(), 2);

    // Removal deletes the entries of the current count only.
    ASSERT_EQ(PxlDeinstallNamedLib(key.c_str()), 0u);
    EXPECT_EQ(KeysOf(Profile()),
              (std::set<std::string>{"PXL110_HANDLERS|" + key + ".3",
                                     "PXL110_SIGNATURES|" + key + ".3",
                                     "PXL110_FLAVORS|" + key + ".3"}));
}

// ---- The rebuild after a change ------------------------------------------------------------

TEST_F(InstallTest, ASuccessfulChangeRebuildsTheListAndReleasesItsModules) {
    ASSERT_EQ(PxlInstallLib(TestHandler("th_two").c_str(), nullptr), 0u);
    // Registered behind the list's back: the next successful change reads it too.
    ASSERT_EQ(pxl::registry::RegisterLibrary("RAW.DLL", Records("raw", 3)), 0u);
    EXPECT_EQ(ListCount(), 2);

    pxltest::TempDir events;
    pxltest::ScopedEnv env("PXL_TEST_HANDLER_EVENTS", (events / "events").string());
    // A module loaded through an entry, as an image call would load it.
    pxl::registry::HandlerEntry *entry = nullptr;
    ASSERT_EQ(pxl::registry::FindHandlerById(1, entry), 0u);
    PFN proc = nullptr;
    ASSERT_EQ(pxl::util::LoadModuleProcShared(entry->libraryPath, entry->module,
                                              "IfhQueryHandlerInfo", proc),
              0u);

    ASSERT_EQ(PxlInstallLib(TestHandler("th_one").c_str(), nullptr), 0u);
    EXPECT_EQ(ListCount(), 6);
    EXPECT_EQ(pxltest::ReadFile(events / "events"),
              "load th_two\nload th_one\nunload th_one\nunload th_two\n");
    for (auto *e = pxl::registry::ProcessHandlerList().head(); e; e = e->next.get())
        EXPECT_EQ(e->module.load(), NULLHANDLE);
}

}  // namespace

// ---- Entries read in part ----------------------------------------------------------------------

// An entry whose flavor text (and so its signature) could not be read has no signature to
// compare: it is offered no stream in the signature pass, only by its extension.
TEST_F(InstallTest, AnEntryWhoseSignatureWasNotReadIsFoundByExtensionOnly) {
    ASSERT_EQ(PxlInstallLib(TestHandler("th_accepts").c_str(), nullptr), 0u);
    const std::string key = Upper(TestHandler("th_accepts"));
    Delete("PXL110_FLAVORS", key + ".1");
    ASSERT_EQ(pxl::registry::LoadHandlerList(), static_cast<APIRET>(PXL_ERR_PROFILE_READ));
    ASSERT_EQ(ListCount(), 1);

    struct Case {
        const char *name;  // of the memory stream
        APIRET rc;
    } cases[] = {{nullptr, PXL_ERR_UNKNOWN_FORMAT},
                 {"picture.other", PXL_ERR_UNKNOWN_FORMAT},
                 {"picture.th_accepts1", NO_ERROR}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(no name)");
        std::string bytes(64, 'x');
        HGSI stream = 0;
        ASSERT_EQ(GsiOpenMemory(bytes.data(), static_cast<ULONG>(bytes.size()), GSI_MEM_READONLY,
                                c.name, &stream),
                  NO_ERROR);
        HBITMAP bitmap = 0;
        USHORT handler = 0;
        EXPECT_EQ(PxlLoadImage(stream, nullptr, &bitmap, &handler, nullptr), c.rc);
        EXPECT_EQ(handler, c.rc == NO_ERROR ? 1 : 0);
        GsiClose(stream);
    }
}
