// The user profile on a real SQLite file in a temporary folder (USER_INI).
#include <pxl/os2prf.h>

#include "testsupport.h"

#include <gtest/gtest.h>
#include <pxlfaults.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pxltest::ScopedEnv;
using pxltest::TempDir;

// All helpers below go through this one handle. Which file it stands for is decided by USER_INI at
// the time of each call, so a test moves every helper to another profile just by changing that
// variable.
constexpr HINI kUser = HINI_USERPROFILE;

// ---- helpers over the public calls -------------------------------------------------------

BOOL PutString(const char *app, const char *key, const char *text) {
    // A null `text` passes straight through and turns the call into a deletion: of the key when
    // `key` is given, of the whole application when `key` is null too.
    return PrfWriteProfileString(kUser, app, key, text);
}

// The length comes from the view, so a plain literal ends at its first NUL; a value with NUL bytes
// inside must come as a std::string built with an explicit length. An empty literal still has a
// non-null data pointer, which is what makes it a zero-length value and not a deletion.
BOOL PutData(const char *app, const char *key, std::string_view bytes) {
    return PrfWriteProfileData(kUser, app, key, bytes.data(), static_cast<ULONG>(bytes.size()));
}

std::optional<ULONG> SizeOf(const char *app, const char *key) {
    // The start value is neither zero nor a likely size, so a call that returned TRUE without
    // storing a size would not pass for an empty value.
    ULONG size = 0xDEADBEEF;
    if (!PrfQueryProfileSize(kUser, app, key, &size)) return std::nullopt;
    return size;
}

// The whole stored value, read with the size the profile reports.
std::optional<std::string> DataOf(const char *app, const char *key) {
    const auto size = SizeOf(app, key);
    if (!size) return std::nullopt;
    // The filler makes bytes that the call failed to copy show up as a difference when the caller
    // compares the result.
    std::string buf(*size, '\x55');
    // `len` goes in as the room in the buffer and comes back as the number of bytes copied. With
    // the size just reported, the read must be whole: TRUE and an unchanged length.
    ULONG len = *size;
    if (!PrfQueryProfileData(kUser, app, key, buf.data(), &len)) return std::nullopt;
    EXPECT_EQ(len, *size);
    return buf;
}

// Splits a list of NUL-terminated names closed by an empty one; fails the test when the list
// is not closed.
std::vector<std::string> SplitList(const std::string &list) {
    // For the 7 bytes k1 NUL k2 NUL NUL, `at` moves 0, 3, 6 and stops on the closing NUL, and 6 +
    // 1 equals the size. Without the closing NUL the list is 6 bytes long, `at` also ends at 6,
    // and the check fails.
    std::vector<std::string> names;
    size_t at = 0;
    while (at < list.size() && list[at] != '\0') {
        const size_t end = list.find('\0', at);
        if (end == std::string::npos) break;
        names.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    // The check also catches bytes after the closing empty name, since the loop stops at the first
    // empty name and `at + 1` would then fall short of the size.
    EXPECT_EQ(at + 1, list.size()) << "list not closed by one empty name";
    return names;
}

// The key list of `app` (the application list when null), read as the library reads it:
// the size first, then the string call with exactly that size. Empty when absent.
std::vector<std::string> ListOf(const char *app) {
    // A null key asks for a list instead of a value. An absent application has no size at all, so
    // it returns here and never reaches the closing check in SplitList, which an empty buffer
    // would fail.
    const auto size = SizeOf(app, nullptr);
    if (!size) return {};
    std::string buf(*size, '\0');
    const ULONG got = PrfQueryProfileString(kUser, app, nullptr, nullptr, buf.data(), *size);
    // The returned count includes the closing NUL, so with a buffer of exactly the reported size
    // both numbers must agree.
    EXPECT_EQ(got, *size);
    return SplitList(buf);
}

std::string TextOf(const char *app, const char *key) {
    char buf[512];
    const ULONG n = PrfQueryProfileString(kUser, app, key, nullptr, buf, sizeof buf);
    return n == 0 ? std::string("<none>") : std::string(buf, n - 1);
}

using Names = std::vector<std::string>;

// Every test gets a profile of its own that does not exist yet.
class PlatformProfile : public ::testing::Test {
protected:
#ifdef PXL_TEST_SEAMS
    // An armed fault belongs to the process, not to the fixture. A count of 0 disarms it, so a
    // fault that a test armed but did not use up cannot hit a write of the next test.
    void TearDown() override { PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 0, PXL_FAULT_FAIL); }
#endif

    // The order of these three members matters: `ini_` is built from `dir_` and `env_` from
    // `ini_`. They are destroyed in reverse, so USER_INI is put back before the folder object
    // goes.
    TempDir dir_;
    fs::path ini_ = dir_ / "user.ini.db";
    ScopedEnv env_{"USER_INI", ini_.string()};
};

// ---- order ------------------------------------------------------------------------------

TEST_F(PlatformProfile, KeysComeBackInOrderOfFirstWritingAndRewritesKeepTheirPlace) {
    ASSERT_TRUE(PutString("APP", "charlie", "3"));
    ASSERT_TRUE(PutData("APP", "alpha", "1"));
    ASSERT_TRUE(PutString("APP", "bravo", "2"));
    EXPECT_EQ(ListOf("APP"), (Names{"charlie", "alpha", "bravo"}));
    // Each name counts with its NUL: charlie 8, alpha 6, bravo 6, and one more byte for the empty
    // name that closes the list, 21 in all.
    EXPECT_EQ(SizeOf("APP", nullptr), std::optional<ULONG>(8 + 6 + 6 + 1));

    // A rewrite, longer and through the other call, updates the value in place.
    ASSERT_TRUE(PutString("APP", "alpha", "a much longer value"));
    // An empty value through the data call keeps the key, with size 0. Only a null pointer
    // deletes, as the next step does.
    ASSERT_TRUE(PutData("APP", "charlie", ""));
    EXPECT_EQ(ListOf("APP"), (Names{"charlie", "alpha", "bravo"}));
    EXPECT_EQ(TextOf("APP", "alpha"), "a much longer value");
    EXPECT_EQ(SizeOf("APP", "charlie"), std::optional<ULONG>(0));

    // A key deleted and written again is a new first writing: it goes last.
    ASSERT_TRUE(PutString("APP", "charlie", nullptr));
    ASSERT_TRUE(PutString("APP", "charlie", "again"));
    EXPECT_EQ(ListOf("APP"), (Names{"alpha", "bravo", "charlie"}));
}

// An application has no position of its own; it stands where its earliest surviving key was first
// written. The four writes take places 1 to 4, so SECOND counts as 1, FIRST as 2 and THIRD as 4.
TEST_F(PlatformProfile, ApplicationListFollowsTheEarliestKeyOfEachApplication) {
    EXPECT_EQ(ListOf(nullptr), Names{});
    ASSERT_TRUE(PutString("SECOND", "k", "v"));
    ASSERT_TRUE(PutString("FIRST", "k", "v"));
    ASSERT_TRUE(PutString("SECOND", "k2", "v"));
    ASSERT_TRUE(PutString("THIRD", "k", "v"));
    EXPECT_EQ(ListOf(nullptr), (Names{"SECOND", "FIRST", "THIRD"}));
    EXPECT_EQ(SizeOf(nullptr, nullptr), std::optional<ULONG>(7 + 6 + 6 + 1));

    // SECOND now starts with k2, written after FIRST's key.
    ASSERT_TRUE(PutString("SECOND", "k", nullptr));
    EXPECT_EQ(ListOf(nullptr), (Names{"FIRST", "SECOND", "THIRD"}));
}

// ---- deletion ---------------------------------------------------------------------------

TEST_F(PlatformProfile, NullValuesDeleteKeysAndApplications) {
    for (const char *key : {"a", "b", "c"}) ASSERT_TRUE(PutString("APP", key, key));
    ASSERT_TRUE(PutString("OTHER", "a", "kept"));

    ASSERT_TRUE(PrfWriteProfileString(kUser, "APP", "b", nullptr));
    EXPECT_EQ(ListOf("APP"), (Names{"a", "c"}));
    EXPECT_FALSE(SizeOf("APP", "b"));

    // The data call deletes too; its length does not matter then.
    ASSERT_TRUE(PrfWriteProfileData(kUser, "APP", "c", nullptr, 99));
    EXPECT_EQ(ListOf("APP"), Names{"a"});

    // Deleting what is not there ends as asked.
    EXPECT_TRUE(PrfWriteProfileString(kUser, "APP", "never", nullptr));
    EXPECT_TRUE(PrfWriteProfileString(kUser, "NOAPP", nullptr, nullptr));

    // A value without a key is no request: nothing changes.
    EXPECT_FALSE(PrfWriteProfileString(kUser, "APP", nullptr, "x"));
    EXPECT_FALSE(PrfWriteProfileData(kUser, "APP", nullptr, "x", 1));
    EXPECT_EQ(ListOf("APP"), Names{"a"});

    // The application vanishes with its last key.
    ASSERT_TRUE(PrfWriteProfileString(kUser, "APP", "a", nullptr));
    EXPECT_FALSE(SizeOf("APP", nullptr));
    EXPECT_EQ(ListOf(nullptr), Names{"OTHER"});
}

TEST_F(PlatformProfile, NullKeyAndValueDeleteTheWholeApplicationOnly) {
    for (const char *key : {"a", "b", "c"}) ASSERT_TRUE(PutString("APP", key, key));
    // APPX begins with the name being deleted, so a deletion that matched by prefix instead of by
    // the whole name would take it along.
    ASSERT_TRUE(PutString("APPX", "a", "kept"));
    ASSERT_TRUE(PutString("OTHER", "a", "kept"));

    ASSERT_TRUE(PrfWriteProfileData(kUser, "APP", nullptr, nullptr, 0));
    EXPECT_FALSE(SizeOf("APP", nullptr));
    // Asking for a single key as well as for the list shows that the rows are gone, not just that
    // the application is no longer listed.
    EXPECT_FALSE(SizeOf("APP", "a"));
    EXPECT_EQ(ListOf(nullptr), (Names{"APPX", "OTHER"}));
    EXPECT_EQ(TextOf("APPX", "a"), "kept");

    // The application can be written again from nothing.
    ASSERT_TRUE(PutString("APP", "z", "new"));
    EXPECT_EQ(ListOf("APP"), Names{"z"});
}

// ---- values -----------------------------------------------------------------------------

TEST_F(PlatformProfile, ZeroLengthValuesArePresent) {
    ASSERT_TRUE(PutData("APP", "empty", ""));
    ASSERT_TRUE(PutString("APP", "emptytext", ""));

    EXPECT_EQ(SizeOf("APP", "empty"), std::optional<ULONG>(0));
    EXPECT_EQ(SizeOf("APP", "emptytext"), std::optional<ULONG>(1));  // the NUL alone
    EXPECT_EQ(ListOf("APP"), (Names{"empty", "emptytext"}));

    // Present and whole: TRUE with nothing copied, even without a buffer.
    ULONG len = 0;
    // A null buffer is accepted here only because there is nothing to copy. For a value with bytes
    // in it the same call returns FALSE, as the test of null pointers shows.
    EXPECT_TRUE(PrfQueryProfileData(kUser, "APP", "empty", nullptr, &len));
    EXPECT_EQ(len, 0u);
    char buf[8];
    len = sizeof buf;
    EXPECT_TRUE(PrfQueryProfileData(kUser, "APP", "empty", buf, &len));
    EXPECT_EQ(len, 0u);

    // As text, an empty value reads as the empty string: one byte written.
    std::memset(buf, 'x', sizeof buf);
    // The default must not be used: it stands in for a missing key, and this key exists. The one
    // byte counted is the NUL that the string call adds, as the stored value has none.
    EXPECT_EQ(PrfQueryProfileString(kUser, "APP", "empty", "default", buf, sizeof buf), 1u);
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(PlatformProfile, StringWritesStoreTheTextAndItsNul) {
    ASSERT_TRUE(PutString("APP", "k", "2;7;Sample;SMP;3."));
    // The text has 17 characters and its NUL makes 18 stored bytes. The explicit length is needed
    // because a std::string made from the literal alone would stop before that NUL.
    EXPECT_EQ(DataOf("APP", "k"), std::optional<std::string>(std::string("2;7;Sample;SMP;3.\0", 18)));
    // Data without a NUL reads back as the same text.
    ASSERT_TRUE(PutData("APP", "raw", "flavor"));
    // The data call stores just the 6 bytes given. The terminator that TextOf relies on is added
    // on reading and is not part of the stored value, so the size stays 6.
    EXPECT_EQ(SizeOf("APP", "raw"), std::optional<ULONG>(6));
    EXPECT_EQ(TextOf("APP", "raw"), "flavor");
}

TEST_F(PlatformProfile, NamesThatDifferOnlyInCaseAreDifferent) {
    ASSERT_TRUE(PutString("App", "Key", "1"));
    ASSERT_TRUE(PutString("App", "KEY", "2"));
    ASSERT_TRUE(PutString("APP", "Key", "3"));
    EXPECT_EQ(TextOf("App", "Key"), "1");
    EXPECT_EQ(TextOf("App", "KEY"), "2");
    EXPECT_EQ(TextOf("APP", "Key"), "3");
    EXPECT_EQ(TextOf("app", "key"), "<none>");
    // Names are compared byte by byte, so Key and KEY are two entries of one application, while
    // App and APP each have a list of their own.
    EXPECT_EQ(ListOf("App"), (Names{"Key", "KEY"}));
    EXPECT_EQ(ListOf(nullptr), (Names{"App", "APP"}));
}

TEST_F(PlatformProfile, BinaryNamesAndValuesRoundTripExactly) {
    // Every byte value occurs once, then two more NULs follow, 258 bytes in all. The NUL at the
    // front catches code that treats the value as a C string, and those at the end catch code that
    // trims or adds terminators.
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    every += std::string("\0\0", 2);
    // Names travel as C strings, so they may hold any byte except NUL. The space after \x01 also
    // ends the escape: written directly before the "a" of app, that letter would be read as
    // another hex digit.
    const char app[] = "\xFF\x80\x01 app";
    const char key[] = "\xC3\xA9t\xE9\x7F\x01";
    const char keyPrefix[] = "\xC3\xA9t";  // a prefix of the key is another name

    ASSERT_TRUE(PutData(app, key, every));
    // The value is a single NUL and must come back with size 1, distinct from an empty value of
    // size 0.
    ASSERT_TRUE(PutData(app, keyPrefix, std::string("\0", 1)));
    EXPECT_EQ(DataOf(app, key), std::optional<std::string>(every));
    EXPECT_EQ(DataOf(app, keyPrefix), std::optional<std::string>(std::string("\0", 1)));
    EXPECT_EQ(ListOf(app), (Names{key, keyPrefix}));
    EXPECT_EQ(ListOf(nullptr), Names{app});
    // As text the value ends at its first NUL (byte 0 here).
    EXPECT_EQ(TextOf(app, key), "");
}

// ---- truncation -------------------------------------------------------------------------

constexpr size_t kGuard = 8;  // bytes past the declared size that must stay untouched

// One row of the cut tests: the size passed to the call, the count it must return, and the bytes
// that must then stand at the start of the buffer. `returned` is the smaller of `size` and the
// full length, and the NUL counts in both.
struct StringCut {
    ULONG size;
    ULONG returned;
    std::string written;  // including the NUL
};

TEST_F(PlatformProfile, StringReadsAreCutAndAlwaysNulTerminated) {
    ASSERT_TRUE(PutString("APP", "k", "abcdef"));  // 7 bytes stored
    const StringCut cases[] = {
        {1, 1, std::string("\0", 1)},
        {2, 2, std::string("a\0", 2)},
        {6, 6, std::string("abcde\0", 6)},  // one short
        {7, 7, std::string("abcdef\0", 7)},  // exact fit
        {100, 7, std::string("abcdef\0", 7)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        // The buffer is larger than the size told to the call. The extra bytes keep their filler
        // unless the call writes past its limit, which the last check in the loop would show.
        std::string buf(c.size + kGuard, 'x');
        EXPECT_EQ(PrfQueryProfileString(kUser, "APP", "k", nullptr, buf.data(), c.size), c.returned);
        // With size 2 the result is "a" and a NUL: the last byte of the buffer always goes to the
        // terminator, so only size - 1 characters of the value fit.
        EXPECT_EQ(buf.substr(0, c.written.size()), c.written);
        EXPECT_EQ(buf.substr(c.size), std::string(kGuard, 'x'));
    }
    // No room at all: nothing written.
    char one = 'x';
    // Even the terminator needs a byte, so size 0 is the one case where a present value returns 0,
    // just as a missing key without a default does.
    EXPECT_EQ(PrfQueryProfileString(kUser, "APP", "k", nullptr, &one, 0), 0u);
    EXPECT_EQ(one, 'x');
}

TEST_F(PlatformProfile, KeyListReadsAreCutToTheBuffer) {
    ASSERT_TRUE(PutString("APP", "k1", "1"));
    ASSERT_TRUE(PutString("APP", "k2", "2"));  // list: k1 NUL k2 NUL NUL, 7 bytes
    // A cut list is the first bytes of the full list with the last one forced to NUL. At size 4
    // the k of k2 is overwritten. At size 6 the last byte already is the NUL of k2, so both names
    // are whole but the closing empty name is missing. A return value equal to the size therefore
    // does not prove that the list is complete; only the reported size tells.
    const StringCut cases[] = {
        {1, 1, std::string("\0", 1)},
        {4, 4, std::string("k1\0\0", 4)},
        {6, 6, std::string("k1\0k2\0", 6)},  // one short: still ends in NUL
        {7, 7, std::string("k1\0k2\0\0", 7)},
        {20, 7, std::string("k1\0k2\0\0", 7)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        std::string buf(c.size + kGuard, 'x');
        EXPECT_EQ(PrfQueryProfileString(kUser, "APP", nullptr, nullptr, buf.data(), c.size),
                  c.returned);
        EXPECT_EQ(buf.substr(0, c.returned), c.written);
        EXPECT_EQ(buf.substr(c.size), std::string(kGuard, 'x'));
    }
}

// Unlike the string call, the data call adds no terminator and reports a cut through its return
// value: FALSE with the bytes that fitted, TRUE only when the whole value was copied.
TEST_F(PlatformProfile, DataReadsCopyAtMostTheBufferAndSucceedOnlyWhenWhole) {
    const std::string value("\x01\x00\xFF\x02\x80", 5);
    ASSERT_TRUE(PutData("APP", "k", value));
    struct Cut {
        ULONG size;
        BOOL whole;
        ULONG copied;
    };
    // The value has 5 bytes, so a size of 4 copies 4 and returns FALSE, 5 fits exactly, and with 9
    // the length comes back as 5, not as the room offered.
    const Cut cases[] = {{0, FALSE, 0}, {1, FALSE, 1}, {4, FALSE, 4}, {5, TRUE, 5}, {9, TRUE, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        std::string buf(c.size + kGuard, 'x');
        ULONG len = c.size;
        EXPECT_EQ(PrfQueryProfileData(kUser, "APP", "k", buf.data(), &len), c.whole);
        EXPECT_EQ(len, c.copied);
        EXPECT_EQ(buf.substr(0, c.copied), value.substr(0, c.copied));
        // This is stricter than in the string tests: all bytes after the copied ones must be
        // untouched, inside the declared size too. For size 9 that is 9 + 8 - 5 = 12 filler bytes.
        EXPECT_EQ(buf.substr(c.copied), std::string(c.size + kGuard - c.copied, 'x'));
    }
    // The key list through the data call, cut the same way.
    char list[3];
    // The list for the single key k is k NUL NUL, 3 bytes. With room for 2 the call copies the
    // name and its NUL, returns FALSE and leaves the list without its closing byte.
    ULONG len = 2;
    EXPECT_FALSE(PrfQueryProfileData(kUser, "APP", nullptr, list, &len));
    EXPECT_EQ(len, 2u);
    // `len` was overwritten by the call before, so the room must be set again before every data
    // read.
    len = sizeof list;
    EXPECT_TRUE(PrfQueryProfileData(kUser, "APP", nullptr, list, &len));
    EXPECT_EQ(std::string(list, len), std::string("k\0\0", 3));
}

// ---- missing keys -----------------------------------------------------------------------

TEST_F(PlatformProfile, MissingKeysReportNothingOrTheDefault) {
    ASSERT_TRUE(PutString("APP", "present", "v"));
    struct Missing {
        const char *app;
        const char *key;
    };
    // Each entry misses in a different way: an absent key, an absent application that asks for a
    // key other applications have, an absent application's list, and a name that differs only in
    // case.
    for (const Missing m : {Missing{"APP", "absent"}, Missing{"NOAPP", "present"},
                            Missing{"NOAPP", nullptr}, Missing{"app", "present"}}) {
        // The null key needs a substitute here, since appending a null pointer to a std::string is
        // undefined behavior.
        SCOPED_TRACE(std::string(m.app) + "/" + (m.key ? m.key : "(null key)"));
        EXPECT_FALSE(SizeOf(m.app, m.key));

        char buf[16];
        ULONG len = sizeof buf;
        EXPECT_FALSE(PrfQueryProfileData(kUser, m.app, m.key, buf, &len));
        // The length must be set to 0 on a miss. A caller that looks only at the length would
        // otherwise take the 16 it passed in for the bytes copied.
        EXPECT_EQ(len, 0u);

        // No default: nothing copied.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(PrfQueryProfileString(kUser, m.app, m.key, nullptr, buf, sizeof buf), 0u);
        EXPECT_EQ(buf[0], 'x');

        // A default is copied as text, cut like a value.
        EXPECT_EQ(PrfQueryProfileString(kUser, m.app, m.key, "fallback", buf, sizeof buf), 9u);
        EXPECT_STREQ(buf, "fallback");
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(PrfQueryProfileString(kUser, m.app, m.key, "fallback", buf, 4), 4u);
        EXPECT_EQ(std::string(buf, 5), std::string("fal\0x", 5));
    }
}

TEST_F(PlatformProfile, BadHandlesAndNullPointersFailWithoutEffect) {
    ASSERT_TRUE(PutString("APP", "k", "v"));
    char buf[8] = {};
    ULONG len = sizeof buf;
    // HINI_PROFILE is refused like the arbitrary numbers: in these calls it does not stand for the
    // user profile.
    for (const HINI bad : {HINI_PROFILE, HINI(1), HINI(0x1234)}) {
        SCOPED_TRACE(bad);
        len = 4;
        EXPECT_FALSE(PrfQueryProfileSize(bad, "APP", "k", &len));
        // The default is for a missing key, not for a bad handle, so the call returns 0 here
        // although a default was given.
        EXPECT_EQ(PrfQueryProfileString(bad, "APP", "k", "dflt", buf, sizeof buf), 0u);
        len = sizeof buf;
        EXPECT_FALSE(PrfQueryProfileData(bad, "APP", "k", buf, &len));
        EXPECT_FALSE(PrfWriteProfileString(bad, "APP", "k2", "v"));
        EXPECT_FALSE(PrfWriteProfileData(bad, "APP", "k2", "v", 1));
        // Deletions get their own checks because deleting something absent counts as success. If
        // the handle were ignored, these two would remove the key that the end of the test looks
        // for.
        EXPECT_FALSE(PrfWriteProfileString(bad, "APP", "k", nullptr));
        EXPECT_FALSE(PrfWriteProfileString(bad, "APP", nullptr, nullptr));
    }
    // The system profile is read, never written, through these calls.
    EXPECT_FALSE(PrfWriteProfileString(HINI_SYSTEMPROFILE, "APP", "k2", "v"));
    EXPECT_FALSE(PrfWriteProfileData(HINI_SYSTEMPROFILE, "APP", "k2", "v", 1));
    EXPECT_FALSE(PrfWriteProfileString(HINI_SYSTEMPROFILE, "APP", nullptr, nullptr));
    EXPECT_FALSE(PrfQueryProfileSize(kUser, "APP", "k", nullptr));
    EXPECT_EQ(PrfQueryProfileString(kUser, "APP", "k", "dflt", nullptr, 8), 0u);
    EXPECT_FALSE(PrfQueryProfileData(kUser, "APP", "k", buf, nullptr));
    len = sizeof buf;
    // The value exists and has 2 bytes, so a null buffer with a room of 8 is an error, and the
    // length is set to 0 to show that nothing was copied.
    EXPECT_FALSE(PrfQueryProfileData(kUser, "APP", "k", nullptr, &len));
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(PrfWriteProfileString(kUser, nullptr, "k2", "v"));
    EXPECT_FALSE(PrfWriteProfileData(kUser, nullptr, "k2", "v", 1));
    // Three nulls could be read as a request to delete everything. The call must refuse, as an
    // application name is required for each write.
    EXPECT_FALSE(PrfWriteProfileString(kUser, nullptr, nullptr, nullptr));

    // The state is checked once, after all the refused calls, so a write or deletion by any of
    // them would show up here.
    EXPECT_EQ(ListOf(nullptr), Names{"APP"});
    EXPECT_EQ(ListOf("APP"), Names{"k"});
    EXPECT_EQ(TextOf("APP", "k"), "v");
}

// ---- where the profile lives ------------------------------------------------------------

TEST_F(PlatformProfile, ReadsOfAMissingProfileCreateNothingAndTheFirstWriteCreatesIt) {
    const fs::path nested = dir_ / "a" / "b" / "user.ini.db";
    ScopedEnv env("USER_INI", nested.string());
    EXPECT_FALSE(SizeOf("APP", "k"));
    EXPECT_EQ(ListOf(nullptr), Names{});
    // Two levels of folders are missing. A read must leave even the first of them uncreated, not
    // just the database file.
    EXPECT_FALSE(fs::exists(dir_ / "a"));

    ASSERT_TRUE(PutString("APP", "k", "v"));
    EXPECT_TRUE(fs::is_regular_file(nested));
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "a").c_str(), &st), 0);
    // The folder made for the profile is open to its owner only. One created with the usual 0777
    // would end up as 0755 under a umask of 022 and fail here.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The path must be looked up on each call. If the library kept using the profile it opened first,
// the value "first" would be found under the other name and then be overwritten.
TEST_F(PlatformProfile, EachCallFollowsTheCurrentUserIni) {
    const fs::path other = dir_ / "other.db";
    ASSERT_TRUE(PutString("APP", "where", "first"));
    {
        ScopedEnv env("USER_INI", other.string());
        EXPECT_EQ(TextOf("APP", "where"), "<none>");
        ASSERT_TRUE(PutString("APP", "where", "second"));
    }
    EXPECT_EQ(TextOf("APP", "where"), "first");
    ScopedEnv env("USER_INI", other.string());
    EXPECT_EQ(TextOf("APP", "where"), "second");
}

// For the three variables, nullopt means unset and an empty string means set but empty. The cases
// need both, because an empty variable must be treated as if it were unset.
struct DefaultPathCase {
    const char *name;
    std::optional<std::string> userIni;  // relative to the temporary folder when not empty
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;  // the profile file that must appear
};

// GoogleTest finds this function by its name and argument type and uses it to print the parameter;
// without it, a failure would show the raw bytes of the struct.
void PrintTo(const DefaultPathCase &c, std::ostream *os) { *os << c.name; }

// This is not built on PlatformProfile, since that fixture sets USER_INI itself and these cases
// have to control whether it is set at all.
class PlatformProfilePath : public ::testing::TestWithParam<DefaultPathCase> {};

std::optional<std::string> Under(const TempDir &dir, const std::optional<std::string> &rel) {
    // Unset and empty pass through unchanged. Joining an empty string to the folder would give the
    // folder's own path, and the cases for empty variables would then test a variable that is set.
    if (!rel || rel->empty()) return rel;
    return (dir / *rel).string();
}

TEST_P(PlatformProfilePath, ProfileFileIsFoundWhereTheEnvironmentSays) {
    const auto &c = GetParam();
    TempDir dir;
    ScopedEnv ini("USER_INI", Under(dir, c.userIni));
    ScopedEnv xdg("XDG_CONFIG_HOME", Under(dir, c.xdg));
    ScopedEnv home("HOME", Under(dir, c.home));
    // No system profile: a missing user profile starts empty.
    ScopedEnv system("SYSTEM_INI", std::string());

    // The read comes before everything else, while the folder is still empty, so anything it
    // created would be seen by the next check.
    EXPECT_FALSE(SizeOf("APP", "k"));
    EXPECT_TRUE(fs::is_empty(dir.path())) << "a read created something";
    const fs::path expected = dir / c.expected;

    // The platform names the same file before it exists: sizes first, then the names.
    PRFPROFILE prof{};
    // The sizes are zero and the pointers null in this first call, which therefore only fills in
    // the sizes, counted with the NUL. The second call finds the same structure with buffers of
    // those sizes. SYSTEM_INI is empty, so the system name is just its NUL, size 1.
    ASSERT_TRUE(PrfQueryProfile(0, &prof));
    ASSERT_EQ(prof.cchUserName, expected.string().size() + 1);
    ASSERT_EQ(prof.cchSysName, 1u);
    std::string user(prof.cchUserName, 'x'), sys(1, 'x');
    prof.pszUserName = user.data();
    prof.pszSysName = sys.data();
    ASSERT_TRUE(PrfQueryProfile(0, &prof));
    EXPECT_EQ(std::string(user.c_str()), expected.string());
    EXPECT_EQ(sys[0], '\0');
    // One byte short of the name: refused, nothing written.
    std::string shortBuf(expected.string().size(), 'x');
    prof.pszUserName = shortBuf.data();
    prof.cchUserName = static_cast<ULONG>(shortBuf.size());
    EXPECT_FALSE(PrfQueryProfile(0, &prof));
    EXPECT_EQ(shortBuf, std::string(expected.string().size(), 'x'));
    EXPECT_FALSE(PrfQueryProfile(0, nullptr));

    ASSERT_TRUE(PutString("APP", "k", "v"));
    EXPECT_TRUE(fs::is_regular_file(expected)) << expected;
    struct stat st {};
    ASSERT_EQ(stat(expected.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(TextOf("APP", "k"), "v");
}

// The rows spell out the order of precedence: USER_INI names the file itself, then
// XDG_CONFIG_HOME, then HOME with .config, and the last two get pxl/user.ini.db appended.
// Variables of lower rank are set as well where they could be picked by mistake.
INSTANTIATE_TEST_SUITE_P(
    Environment, PlatformProfilePath,
    ::testing::Values(
        DefaultPathCase{"XdgConfigHome", std::nullopt, "xdg", "home", "xdg/pxl/user.ini.db"},
        DefaultPathCase{"HomeWithoutXdg", std::nullopt, std::nullopt, "home",
                        "home/.config/pxl/user.ini.db"},
        DefaultPathCase{"EmptyXdgIsUnset", std::nullopt, "", "home",
                        "home/.config/pxl/user.ini.db"},
        DefaultPathCase{"EmptyUserIniIsUnset", "", "xdg", "home", "xdg/pxl/user.ini.db"},
        DefaultPathCase{"UserIniWins", "mine/profile.db", "xdg", "home", "mine/profile.db"}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- broken profiles --------------------------------------------------------------------

struct BrokenCase {
    const char *name;
    // The kind tells the test how to put the obstacle in place: a file with these bytes, a
    // directory under the file's name, or a file whose permissions are then removed.
    enum Kind { Garbage, Directory, Unreadable } kind;
    std::string bytes;  // the file's content for Garbage and Unreadable
};

void PrintTo(const BrokenCase &c, std::ostream *os) { *os << c.name; }

class PlatformProfileBroken : public ::testing::TestWithParam<BrokenCase> {};

std::string Repeat(std::string_view piece, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += piece;
    return s;
}

TEST_P(PlatformProfileBroken, ReadsReportNothingAndWritesFailLeavingTheFileAlone) {
    const auto &c = GetParam();
    if (c.kind == BrokenCase::Unreadable && geteuid() == 0)
        GTEST_SKIP() << "root reads a file of mode 000 anyway; the other cases cover the path";
    TempDir dir;
    const fs::path ini = dir / "user.ini.db";
    ScopedEnv env("USER_INI", ini.string());
    if (c.kind == BrokenCase::Directory) {
        fs::create_directory(ini);
    } else {
        pxltest::WriteFile(ini, c.bytes);
        // The permissions go last because the content could not be written once they are removed.
        if (c.kind == BrokenCase::Unreadable) fs::permissions(ini, fs::perms::none);
    }

    EXPECT_FALSE(SizeOf("APP", "k"));
    EXPECT_FALSE(SizeOf("APP", nullptr));
    EXPECT_FALSE(SizeOf(nullptr, nullptr));
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(PrfQueryProfileString(kUser, "APP", "k", nullptr, buf, sizeof buf), 0u);
    EXPECT_EQ(PrfQueryProfileString(kUser, "APP", nullptr, nullptr, buf, sizeof buf), 0u);
    // The two string reads had no default, so they must leave the buffer as it was; the filler at
    // its start covers both of them.
    EXPECT_EQ(buf[0], 'x');
    ULONG len = sizeof buf;
    EXPECT_FALSE(PrfQueryProfileData(kUser, "APP", "k", buf, &len));
    EXPECT_EQ(len, 0u);

    EXPECT_FALSE(PutString("APP", "k", "v"));
    EXPECT_FALSE(PutData("APP", "k", "v"));
    // On a healthy profile, deleting an absent key succeeds. Here it must fail, since a profile
    // that cannot be read gives no ground to say that the key is gone.
    EXPECT_FALSE(PrfWriteProfileString(kUser, "APP", "k", nullptr));
    EXPECT_FALSE(PrfWriteProfileString(kUser, "APP", nullptr, nullptr));

    if (c.kind == BrokenCase::Directory) {
        EXPECT_TRUE(fs::is_directory(ini));
        EXPECT_TRUE(fs::is_empty(ini));
    } else {
        // The Unreadable case needs its permissions back before the comparison can read the file.
        // For the other file cases this changes nothing that the test looks at.
        fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(pxltest::ReadFile(ini), c.bytes) << "the broken file was changed";
    }

    // Once the file is put right, the same process works with it.
    fs::remove(ini);
    EXPECT_TRUE(PutString("APP", "k", "v"));
    EXPECT_EQ(TextOf("APP", "k"), "v");
}

// The cases fail at different depths: HeaderThenGarbage begins with the 16 bytes that mark an
// SQLite 3 file, so a check of those bytes alone would accept it, and the damage shows only
// further in.
INSTANTIATE_TEST_SUITE_P(
    Files, PlatformProfileBroken,
    ::testing::Values(
        BrokenCase{"Garbage", BrokenCase::Garbage, Repeat("\x13\x37garbage\xFF\x00", 400)},
        BrokenCase{"ShortGarbage", BrokenCase::Garbage, "not a database"},
        BrokenCase{"HeaderThenGarbage", BrokenCase::Garbage,
                   std::string("SQLite format 3\0", 16) + Repeat("\xA5\x5A", 2048)},
        BrokenCase{"DirectoryInItsPlace", BrokenCase::Directory, ""},
        BrokenCase{"Unreadable", BrokenCase::Unreadable, "SQLite format 3"}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- concurrency ------------------------------------------------------------------------

// Checks that `app` holds exactly the keys TAG.i -> "TAG:i" for every tag and i < count, and
// that each writer's keys come in its own order of writing.
void ExpectAllWrites(const char *app, const std::vector<std::string> &tags, int count) {
    const Names keys = ListOf(app);
    // The total catches lost and extra keys at once. The checks per tag below then show which
    // writer was hit.
    EXPECT_EQ(keys.size(), tags.size() * static_cast<size_t>(count));
    std::map<std::string, int> next;  // per tag: the index expected next
    for (const auto &key : keys) {
        const size_t dot = key.find('.');
        // ASSERT returns from this helper only, not from the test that called it, and it needs a
        // function returning void.
        ASSERT_NE(dot, std::string::npos) << key;
        const std::string tag = key.substr(0, dot);
        const int index = std::stoi(key.substr(dot + 1));
        // A tag not seen before starts at 0 in the map. For w0.0, w1.0, w0.1 the expected indexes
        // are 0, 0 and 1: writers may interleave freely, but a gap or a swap within one writer
        // fails.
        EXPECT_EQ(index, next[tag]++) << "out of order: " << key;
        EXPECT_EQ(TextOf(app, key.c_str()), tag + ":" + std::to_string(index));
    }
    for (const auto &tag : tags) EXPECT_EQ(next[tag], count) << tag;
}

TEST_F(PlatformProfile, ProcessesWritingAtOnceLoseNothing) {
    constexpr int kWriters = 4, kKeys = 300;
    std::vector<std::string> tags, outputs(kWriters);
    std::vector<int> status(kWriters, -1);
    for (int w = 0; w < kWriters; ++w) tags.push_back("w" + std::to_string(w));
    {
        // Every child starts on a profile that does not exist yet, so they also race to
        // create it.
        std::vector<std::jthread> runners;
        // Each thread writes only to its own element of `status` and `outputs`, and neither vector
        // changes its size meanwhile, so no lock is needed. The jthreads join at the end of the
        // block, before the results are read.
        for (int w = 0; w < kWriters; ++w)
            runners.emplace_back([&, w] {
                status[w] = pxltest::RunChild(
                    {PXL_PROFILE_WRITER, "SHARED", tags[w], std::to_string(kKeys)}, {},
                    &outputs[w]);
            });
    }
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(status[w], 0) << tags[w];
        // The writer prints one digit per write, 1 for success, so 300 ones mean that no write was
        // refused because another process held the database.
        EXPECT_EQ(outputs[w], std::string(kKeys, '1')) << tags[w];
    }
    ExpectAllWrites("SHARED", tags, kKeys);
}

TEST_F(PlatformProfile, ThreadsWritingAtOnceLoseNothing) {
    // Here the writers share one process, so the test covers the library's own locking between
    // threads, with 6 * 150 = 900 keys expected in the end.
    constexpr int kThreads = 6, kKeys = 150;
    std::vector<std::string> tags;
    for (int t = 0; t < kThreads; ++t) tags.push_back("t" + std::to_string(t));
    std::vector<int> failures(kThreads, 0);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kKeys; ++i) {
                    const std::string key = tags[t] + "." + std::to_string(i);
                    const std::string value = tags[t] + ":" + std::to_string(i);
                    // Failures are counted in a slot per thread and checked after the join, which
                    // gives one result per thread instead of a message for each failed round.
                    if (!PutString("SHARED", key.c_str(), value.c_str())) ++failures[t];
                    // Reads interleave with the other threads' writes.
                    if (TextOf("SHARED", key.c_str()) != value) ++failures[t];
                }
            });
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << tags[t];
    ExpectAllWrites("SHARED", tags, kKeys);
}

// ---- read snapshots ---------------------------------------------------------------------

// The number of keys of `app` that another connection (not the process's own) sees committed
// in the file.
int CommittedKeys(const fs::path &file, const char *app) {
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // SQLite can hand out a handle even when opening fails, and it has to be closed too, so it
    // gets its owner before the result is checked.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (rc != SQLITE_OK) return -1;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM profile WHERE app = ?1", -1, &stmt,
                           nullptr) != SQLITE_OK)
        return -1;
    // The name is bound as a blob because the profile stores names as blobs, and SQLite never
    // treats a text value and a blob as equal. The length leaves out the NUL, which is not part of
    // the stored name.
    sqlite3_bind_blob(stmt, 1, app, static_cast<int>(std::strlen(app)), SQLITE_STATIC);
    const int count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    // The statement must be finalized before the connection closes on return; sqlite3_close
    // refuses to close a connection that still has open statements.
    sqlite3_finalize(stmt);
    return count;
}

// Runs SQL on a database file through SQLite itself, as another application would.
void RawSql(const fs::path &file, const std::string &sql) {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << " in " << sql;
    // sqlite3_exec allocates the message and leaves it to the caller. It is null on success, which
    // sqlite3_free accepts.
    sqlite3_free(error);
}

// One integer that a query on the file answers (-1 when it cannot).
long RawNumber(const fs::path &file, const char *sql) {
    sqlite3 *raw = nullptr;
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // The handle has no owner yet on this path, so it is closed by hand; after a failed open
        // it may still be allocated.
        sqlite3_close(raw);
        return -1;
    }
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
    const long n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
}

ULONG Status() {
    ULONG status = 0xDEAD;
    // The query itself succeeds even for absent or unusable profiles; the condition is reported
    // through `status`. A FALSE here is thus a failure of its own.
    EXPECT_TRUE(PrfQueryProfileStatus(kUser, &status));
    return status;
}

TEST_F(PlatformProfile, SnapshotReadsOneStateWhileOtherProcessesWrite) {
    ASSERT_TRUE(PutString("APP", "before", "1"));
    ASSERT_TRUE(PrfBeginReadSnapshot(kUser));
    EXPECT_EQ(ListOf("APP"), (Names{"before"}));
    // Another process writes while the snapshot is open: it neither waits nor fails...
    std::string out;
    // RunChild returns once the child has ended, so its three writes are finished when the
    // snapshot is read again. An unchanged list then comes from the snapshot and not from timing.
    ASSERT_EQ(pxltest::RunChild({PXL_PROFILE_WRITER, "APP", "c", "3"}, {}, &out), 0);
    EXPECT_EQ(out, "111");
    // ...and the snapshot still reads the state it began on.
    EXPECT_EQ(ListOf("APP"), (Names{"before"}));
    EXPECT_EQ(TextOf("APP", "c.0"), "<none>");
    EXPECT_TRUE(PrfEndReadSnapshot(kUser));
    // Ending the snapshot is enough to see the new state; neither a new process nor a changed path
    // is needed.
    EXPECT_EQ(ListOf("APP"), (Names{"before", "c.0", "c.1", "c.2"}));
}

TEST_F(PlatformProfile, WritesInsideASnapshotAreCommittedAtOnceAndSeenAfter) {
    // The profile does not exist when the snapshot begins; the write creates it.
    ASSERT_TRUE(PrfBeginReadSnapshot(kUser));
    EXPECT_EQ(TextOf("APP", "k"), "<none>");
    ASSERT_TRUE(PutString("APP", "k", "v"));
    // The count comes from a separate connection, so it proves that the write was committed while
    // the snapshot was still open. The process's own read on the next line could not show that.
    EXPECT_EQ(CommittedKeys(ini_, "APP"), 1);
    EXPECT_EQ(TextOf("APP", "k"), "v");
    ASSERT_TRUE(PutString("APP", "k2", "v2"));
    ASSERT_TRUE(PrfWriteProfileString(kUser, "APP", "k", nullptr));
    EXPECT_EQ(CommittedKeys(ini_, "APP"), 1);
    // The snapshot moves on with the process's own writes. It hides what other processes do, as
    // the test before shows, but never what the process itself wrote.
    EXPECT_EQ(ListOf("APP"), (Names{"k2"}));
    EXPECT_TRUE(PrfEndReadSnapshot(kUser));
    EXPECT_EQ(ListOf("APP"), (Names{"k2"}));
}

TEST_F(PlatformProfile, SnapshotsNestAndEndOnlyWhereTheyWereBegun) {
    ASSERT_TRUE(PutString("APP", "k", "v"));
    EXPECT_FALSE(PrfEndReadSnapshot(kUser));  // none open
    EXPECT_FALSE(PrfBeginReadSnapshot(HINI_SYSTEMPROFILE));
    // Begins are counted: two of them need two ends, and a third end is refused. The refused ends
    // in between, for another handle and from another thread, must not lower the count.
    ASSERT_TRUE(PrfBeginReadSnapshot(kUser));
    ASSERT_TRUE(PrfBeginReadSnapshot(kUser));
    EXPECT_EQ(TextOf("APP", "k"), "v");
    EXPECT_FALSE(PrfEndReadSnapshot(HINI_SYSTEMPROFILE));
    // Another thread holds no snapshot: its end is refused and this thread's stays open.
    BOOL otherEnd = TRUE;
    std::thread([&] { otherEnd = PrfEndReadSnapshot(kUser); }).join();
    EXPECT_FALSE(otherEnd);
    EXPECT_TRUE(PrfEndReadSnapshot(kUser));
    EXPECT_TRUE(PrfEndReadSnapshot(kUser));
    EXPECT_FALSE(PrfEndReadSnapshot(kUser));
    // Once the last one ends, another thread's calls go through.
    std::string seen;
    // This read would hang if the last end had left the profile locked to the first thread.
    std::thread([&] { seen = TextOf("APP", "k"); }).join();
    EXPECT_EQ(seen, "v");
}

TEST_F(PlatformProfile, OtherThreadsWaitForTheSnapshotToEnd) {
    ASSERT_TRUE(PutString("APP", "k", "v"));
    ASSERT_TRUE(PrfBeginReadSnapshot(kUser));
    EXPECT_EQ(TextOf("APP", "k"), "v");
    std::atomic<bool> written{false};
    std::jthread writer([&] {
        EXPECT_TRUE(PutString("APP", "other", "thread"));
        written = true;
    });
    // The pause gives the writer time to reach its call. A slow start cannot fail the test, as the
    // flag is then still false, while a write that did not wait would most likely be done by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written.load());  // the write waits: it cannot slip into the snapshot
    EXPECT_EQ(ListOf("APP"), (Names{"k"}));
    EXPECT_TRUE(PrfEndReadSnapshot(kUser));
    // The join has to come after the end of the snapshot. Before it, the writer would still be
    // waiting for this thread and neither could go on.
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(ListOf("APP"), (Names{"k", "other"}));
}

TEST_F(PlatformProfile, AProcessThatWroteLeavesItsChangesInTheDatabaseNotTheLog) {
    std::string out;
    ASSERT_EQ(pxltest::RunChild({PXL_PROFILE_WRITER, "APP", "c", "40"}, {}, &out), 0);
    EXPECT_EQ(out, std::string(40, '1'));
    // Every later process would otherwise read the whole log again on opening the profile.
    std::error_code ec;
    const auto logSize = fs::file_size(ini_.string() + "-wal", ec);
    // The error code is looked at first because a missing log is fine too, and file_size then
    // returns no usable number.
    EXPECT_TRUE(ec || logSize == 0) << "log of " << logSize << " bytes left behind";
    EXPECT_EQ(CommittedKeys(ini_, "APP"), 40);
}

// ---- write transactions -----------------------------------------------------------------

TEST_F(PlatformProfile, ATransactionIsSeenByOthersWholeAtItsCommitOrNeverAtItsRollback) {
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        // Both rounds must start from the same state, so what the committed round left is removed
        // first. In the first round there is nothing to delete, which still counts as success.
        ASSERT_TRUE(PrfWriteProfileString(kUser, "APP", nullptr, nullptr));
        ASSERT_TRUE(PutString("APP", "before", "1"));
        ASSERT_TRUE(PrfBeginTransaction(kUser));
        EXPECT_FALSE(PrfBeginTransaction(kUser)) << "transactions do not nest";
        ASSERT_TRUE(PutString("APP", "k1", "v1"));
        ASSERT_TRUE(PutData("APP", "k2", "v2"));
        ASSERT_TRUE(PrfWriteProfileString(kUser, "APP", "before", nullptr));
        // The transaction's own reads see its writes; another connection sees none of them.
        EXPECT_EQ(ListOf("APP"), (Names{"k1", "k2"}));
        // The one key counted is "before": its deletion and the two new keys are known only inside
        // the transaction until it commits.
        EXPECT_EQ(CommittedKeys(ini_, "APP"), 1);
        // Another thread's calls wait for the end; its end of this transaction is refused.
        BOOL otherEnd = TRUE;
        std::thread([&] { otherEnd = PrfCommitTransaction(kUser); }).join();
        EXPECT_FALSE(otherEnd);
        EXPECT_TRUE(commit ? PrfCommitTransaction(kUser) : PrfRollbackTransaction(kUser));
        // A commit puts all three changes in force together, so k1 and k2 remain and make 2. A
        // rollback drops all three, the deletion too, which leaves "before" as the only key.
        EXPECT_EQ(CommittedKeys(ini_, "APP"), commit ? 2 : 1);
        EXPECT_EQ(ListOf("APP"), commit ? (Names{"k1", "k2"}) : (Names{"before"}));
        EXPECT_FALSE(PrfCommitTransaction(kUser)) << "none is open any more";
        EXPECT_FALSE(PrfRollbackTransaction(kUser));
    }
    EXPECT_FALSE(PrfBeginTransaction(HINI_SYSTEMPROFILE));
}

TEST_F(PlatformProfile, ATransactionInsideASnapshotOutlivesItsEnd) {
    ASSERT_TRUE(PutString("APP", "k", "v"));
    ASSERT_TRUE(PrfBeginReadSnapshot(kUser));
    EXPECT_EQ(TextOf("APP", "k"), "v");
    ASSERT_TRUE(PrfBeginTransaction(kUser));
    ASSERT_TRUE(PutString("APP", "k", "w"));
    // Only the snapshot ends here. The commit below must succeed, and since a commit with no open
    // transaction is refused, that proves the transaction was still open.
    EXPECT_TRUE(PrfEndReadSnapshot(kUser));
    EXPECT_EQ(CommittedKeys(ini_, "APP"), 1);
    EXPECT_EQ(TextOf("APP", "k"), "w");
    EXPECT_TRUE(PrfCommitTransaction(kUser));
    EXPECT_EQ(TextOf("APP", "k"), "w");
}

TEST_F(PlatformProfile, AProcessKilledInsideATransactionLeavesNothingOfIt) {
    ASSERT_TRUE(PutString("APP", "before", "1"));
    std::string out;
    ASSERT_EQ(pxltest::RunChild({PXL_PROFILE_WRITER, "APP", "t", "6", "tx"}, {}, &out), 0);
    // The child reports the begin, its six writes and the commit in this order. With "before" that
    // makes 1 + 6 = 7 keys, the number each killed run below must leave unchanged.
    EXPECT_EQ(out, "B111111C");
    EXPECT_EQ(ListOf("APP").size(), 7u);
#ifdef PXL_TEST_SEAMS
    // The killed runs use the prefix k instead of t, so a write that survived would add a new key
    // and raise the count, not rewrite an existing one. Each possible write is tried as the point
    // of death.
    for (int kill = 1; kill <= 6; ++kill) {
        SCOPED_TRACE("killed at write " + std::to_string(kill));
        const int status = pxltest::RunChild({PXL_PROFILE_WRITER, "APP", "k", "6", "tx"},
                                             {"PXL_TEST_FAULTS=profile-write=" + std::to_string(kill) + ":kill"});
        // The helper reports death by a signal as 128 plus its number, as shells do. This tells
        // the intended kill from a child that ended on its own with an error.
        EXPECT_EQ(status, 128 + SIGKILL);
        EXPECT_EQ(ListOf("APP").size(), 7u) << "a write of the killed transaction is in the profile";
        EXPECT_EQ(Status(), PRF_STATUS_OK);
    }
#endif
}

// ---- whose profile ----------------------------------------------------------------------

TEST_F(PlatformProfile, AProfileIsCreatedWithOurApplicationIdAndAnEarlierOneIsStillOurs) {
    EXPECT_EQ(Status(), PRF_STATUS_ABSENT);
    ASSERT_TRUE(PutString("APP", "k", "v"));
    EXPECT_EQ(Status(), PRF_STATUS_OK);
    EXPECT_EQ(RawNumber(ini_, "PRAGMA application_id"), 0x50584C50);
    // No temporary file of the creation is left beside it.
    for (const auto &e : fs::directory_iterator(dir_.path()))
        EXPECT_EQ(e.path().filename().string().find(".pxlnew-"), std::string::npos) << e.path();

    // A profile made by an earlier version: the table, WAL, no application id.
    const fs::path earlier = dir_ / "earlier.db";
    // The casts store the names as blobs; plain literals would be text, which never equals a blob.
    // The insert leaves out `seq`, an INTEGER PRIMARY KEY that SQLite fills with a rising number.
    RawSql(earlier,
           "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS profile(app BLOB NOT NULL, key BLOB NOT "
           "NULL, value BLOB NOT NULL, seq INTEGER PRIMARY KEY, UNIQUE(app, key));"
           "INSERT INTO profile(app, key, value) VALUES(CAST('OLD' AS BLOB), CAST('k' AS BLOB), CAST('kept' AS BLOB))");
    ScopedEnv env("USER_INI", earlier.string());
    EXPECT_EQ(TextOf("OLD", "k"), "kept");
    EXPECT_EQ(Status(), PRF_STATUS_OK);
    ASSERT_TRUE(PutString("OLD", "k2", "new"));
    EXPECT_EQ(ListOf("OLD"), (Names{"k", "k2"}));
}

// A function makes the file, as some cases need more than bytes: a directory, a pipe, a link or a
// real database. `status` is the answer expected both before and after the refused calls.
struct ForeignCase {
    const char *name;
    std::function<void(const fs::path &)> make;
    ULONG status;
};

void PrintTo(const ForeignCase &c, std::ostream *os) { *os << c.name; }

class PlatformProfileNotOurs : public ::testing::TestWithParam<ForeignCase> {};

// Bytes of a file, or of what a link or directory stands for, to compare before and after.
std::string Picture(const fs::path &p) {
    // Links are tested first and without following them, because is_directory and is_fifo look at
    // the target. The pipe must be recognized before ReadFile, which would wait for a writer to
    // open the other end.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(p, ec))) return "link to " + fs::read_symlink(p).string();
    if (fs::is_directory(p, ec)) return "directory";
    if (fs::is_fifo(p, ec)) return "fifo";
    return pxltest::ReadFile(p);
}

TEST_P(PlatformProfileNotOurs, IsReportedAndNeverChanged) {
    const auto &c = GetParam();
    TempDir dir;
    const fs::path ini = dir / "user.ini.db";
    ScopedEnv env("USER_INI", ini.string());
    c.make(ini);
    const std::string before = Picture(ini);
    std::set<std::string> namesBefore;
    // The names are taken after `make`, so files that the case itself left beside the profile do
    // not count as new.
    for (const auto &e : fs::directory_iterator(dir.path())) namesBefore.insert(e.path().filename());

    // The status is asked before the other calls and again after them, so a refused write that
    // altered how the profile is judged would be noticed.
    EXPECT_EQ(Status(), c.status);
    EXPECT_FALSE(SizeOf("APP", "k"));
    EXPECT_FALSE(SizeOf(nullptr, nullptr));
    EXPECT_EQ(ListOf("APP"), Names{});
    EXPECT_FALSE(PutString("APP", "k", "v"));
    EXPECT_FALSE(PrfWriteProfileString(kUser, "APP", nullptr, nullptr));
    EXPECT_FALSE(PrfBeginTransaction(kUser));
    EXPECT_EQ(Status(), c.status);

    EXPECT_EQ(Picture(ini), before) << "the file was changed";
    std::set<std::string> namesAfter;
    for (const auto &e : fs::directory_iterator(dir.path())) namesAfter.insert(e.path().filename());
    EXPECT_EQ(namesAfter, namesBefore) << "files appeared beside it (a log, a new database)";
}

void WriteBytes(const fs::path &p, std::string bytes) { pxltest::WriteFile(p, bytes); }

// SQLite itself would open a zero-length file as an empty database, but here it counts as no
// database. AnEmptyDatabase is a real one without tables: setting user_version makes SQLite write
// its header. The FOREIGN cases are all databases in order that differ in table, shape or
// application id.
const ForeignCase kNotOurs[] = {
    {"RandomBytes", [](const fs::path &p) { WriteBytes(p, Repeat("\x93\x11random\xFE", 700)); },
     PRF_STATUS_NOT_DATABASE},
    {"ZeroLength", [](const fs::path &p) { WriteBytes(p, ""); }, PRF_STATUS_NOT_DATABASE},
    {"HeaderOnly", [](const fs::path &p) { WriteBytes(p, std::string("SQLite format 3\0", 16)); },
     PRF_STATUS_NOT_DATABASE},
    {"ADirectory", [](const fs::path &p) { fs::create_directory(p); }, PRF_STATUS_NOT_FILE},
    {"AFifo", [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, PRF_STATUS_NOT_FILE},
    {"ADanglingLink", [](const fs::path &p) { fs::create_symlink(p.parent_path() / "nowhere", p); },
     PRF_STATUS_DANGLING},
    {"AnotherApplicationsDatabase",
     [](const fs::path &p) { RawSql(p, "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes(text) VALUES('mine')"); },
     PRF_STATUS_FOREIGN},
    {"AnEmptyDatabase", [](const fs::path &p) { RawSql(p, "PRAGMA user_version=3"); },
     PRF_STATUS_FOREIGN},
    {"ATableOfOurNameButAnotherShape",
     [](const fs::path &p) { RawSql(p, "CREATE TABLE profile(name TEXT, value TEXT)"); }, PRF_STATUS_FOREIGN},
    {"OurTableUnderAnotherApplicationId",
     [](const fs::path &p) {
         // The table has exactly the profile's shape, so only the id can give it away. No id at
         // all is accepted as an earlier profile, but an id that belongs to something else is not.
         RawSql(p, "PRAGMA application_id=7; CREATE TABLE profile(app BLOB NOT NULL, key BLOB NOT NULL,"
                   " value BLOB NOT NULL, seq INTEGER PRIMARY KEY, UNIQUE(app, key))");
     },
     PRF_STATUS_FOREIGN},
    {"OursCutShort",
     [](const fs::path &p) {
         ScopedEnv env("USER_INI", p.string());
         // 300 values of 101 bytes make over 30,000 bytes, far more than the 4096 kept. The kept
         // part still holds the database header, so the file looks like a profile whose remaining
         // pages are gone.
         for (int i = 0; i < 300; ++i) {
             const std::string key = "k" + std::to_string(i);
             ASSERT_TRUE(PutString("APP", key.c_str(), std::string(100, 'v').c_str()));
         }
         // A fresh connection for the next look (the file is replaced below).
         const std::string bytes = pxltest::ReadFile(p).substr(0, 4096);
         fs::remove(p);
         // The log and its index belong to the old file. Left in place, the log could supply the
         // pages that the cut removed, and the file would not be damaged as intended.
         fs::remove(p.string() + "-wal");
         fs::remove(p.string() + "-shm");
         WriteBytes(p, bytes);
     },
     PRF_STATUS_DAMAGED},
};

INSTANTIATE_TEST_SUITE_P(Files, PlatformProfileNotOurs, ::testing::ValuesIn(kNotOurs),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- the write-fault seam ---------------------------------------------------------------
#ifdef PXL_TEST_SEAMS

TEST_F(PlatformProfile, AFailedWriteDoomsItsTransaction) {
    ASSERT_TRUE(PutString("APP", "before", "1"));
    ASSERT_TRUE(PrfBeginTransaction(kUser));
    // The count starts when the fault is armed, so "before" is not included: "one" is the first
    // write and "two" the second, which fails.
    PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 2, PXL_FAULT_FAIL);
    EXPECT_TRUE(PutString("APP", "one", "1"));
    EXPECT_FALSE(PutString("APP", "two", "2"));
    EXPECT_FALSE(PutString("APP", "three", "3")) << "a doomed transaction takes no more writes";
    EXPECT_FALSE(PrfCommitTransaction(kUser)) << "a transaction with a failed write commits nothing";
    // "one" succeeded on its own but is gone as well. After the refused commit nothing of the
    // transaction is left, and the earlier state is readable again.
    EXPECT_EQ(ListOf("APP"), Names{"before"});
}

TEST_F(PlatformProfile, ArmedWriteFaultFailsExactlyTheNthWrite) {
    ASSERT_TRUE(PutString("APP", "existing", "old"));
    PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 3, PXL_FAULT_FAIL);
    EXPECT_TRUE(PutString("APP", "one", "1"));
    EXPECT_TRUE(PutData("APP", "two", "2"));
    // The failing write rewrites an existing key, so the check can tell a write that did nothing
    // from one that removed or damaged the old value.
    EXPECT_FALSE(PutString("APP", "existing", "new"));  // the 3rd: fails, changes nothing
    EXPECT_TRUE(PutString("APP", "four", "4"));          // only one write fails
    EXPECT_EQ(TextOf("APP", "existing"), "old");
    EXPECT_EQ(ListOf("APP"), (Names{"existing", "one", "two", "four"}));

    // Deletions are writes too; 0 disarms.
    PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 1, PXL_FAULT_FAIL);
    // Deleting a whole application counts as one write, however many keys it has, and fails as a
    // whole: all four keys are still there.
    EXPECT_FALSE(PrfWriteProfileString(kUser, "APP", nullptr, nullptr));
    EXPECT_EQ(ListOf("APP").size(), 4u);
    PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 2, PXL_FAULT_FAIL);
    PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 0, PXL_FAULT_FAIL);
    // Three writes go past the second one, where the fault was set to strike before it was
    // disarmed.
    for (const char *key : {"five", "six", "seven"}) EXPECT_TRUE(PutString("APP", key, key));
}

TEST_F(PlatformProfile, WriteFaultArmedFromTheEnvironmentReachesAChildProcess) {
    std::string out;
    ASSERT_EQ(pxltest::RunChild({PXL_PROFILE_WRITER, "APP", "c", "5"},
                                {"PXL_TEST_FAULTS=profile-write=3"}, &out),
              0);
    // The third write fails and the child carries on and still exits with 0, so the failure shows
    // only as the 0 in its output and as the missing c.2.
    EXPECT_EQ(out, "11011");
    EXPECT_EQ(ListOf("APP"), (Names{"c.0", "c.1", "c.3", "c.4"}));
}
#endif

}  // namespace
