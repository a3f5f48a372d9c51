// Files through handles, deleting, creating folders and the standard path information.

#include "files_fixture.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

namespace pxlfiles {
namespace {

// Drives the Dos file calls against real files in the fixture's folder and checks both sides of
// each: the returned code and handle, and what the host then holds, read back through the fixture.
// Handles come from the Open helper, are worked through ReadAll and Seek, which check the return
// code themselves, and are closed before a file's final content is compared. The cases cover file
// pointer arithmetic, open actions, access modes, names that differ only in case, objects that are
// no regular files, handles made by several threads, and the packed dates of the path information.
constexpr ULONG kOpenOrCreate = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG kReadWrite = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;

class FilesIo : public FilesTest {
protected:
    // Returns the code unchecked, so callers can expect a refusal as well as a success. Without an
    // `action` the result goes to a local, so DosOpen gets a valid pointer either way. It touches
    // no fixture state, which lets several threads call it at once.
    APIRET Open(const std::string &path, HFILE &hf, ULONG flags = kOpenOrCreate,
                ULONG mode = kReadWrite, ULONG *action = nullptr, ULONG cbFile = 0,
                ULONG attribute = FILE_NORMAL) {
        ULONG ignored = 0;
        return DosOpen(path.c_str(), &hf, action ? action : &ignored, cbFile, attribute, flags,
                       mode, nullptr);
    }
    // Makes a single read from the current file pointer and cuts the buffer to the count reported,
    // so the pointer moves on by the length of the result. Content beyond `max` is not fetched; an
    // empty result means the end was reached.
    std::string ReadAll(HFILE hf, ULONG max = 4096) {
        std::string bytes(max, '\0');
        ULONG got = 0;
        EXPECT_EQ(DosRead(hf, bytes.data(), max, &got), NO_ERROR);
        bytes.resize(got);
        return bytes;
    }
    ULONG Seek(HFILE hf, LONG distance, ULONG method, APIRET expect = NO_ERROR) {
        // An unlikely start value, so that a call which reports success without storing a position
        // does not pass for a seek to 0.
        ULONG at = 0xDEADBEEF;
        EXPECT_EQ(DosSetFilePtr(hf, distance, method, &at), expect);
        return at;
    }
};

TEST_F(FilesIo, WritesReadsAndSeeks) {
    HFILE hf = NULLHANDLE;
    ULONG action = 0;
    ASSERT_EQ(Open(At("data.bin"), hf, kOpenOrCreate, kReadWrite, &action), NO_ERROR);
    EXPECT_NE(hf, NULLHANDLE);
    EXPECT_EQ(action, ULONG{FILE_CREATED});
    ULONG written = 0;
    ASSERT_EQ(DosWrite(hf, "0123456789", 10, &written), NO_ERROR);
    EXPECT_EQ(written, 10u);

    EXPECT_EQ(Seek(hf, 3, FILE_BEGIN), 3u);
    EXPECT_EQ(ReadAll(hf, 4), "3456");
    // The read of 4 bytes from 3 left the pointer at 7, so two back is 5; the next read brings it
    // to 7 again.
    EXPECT_EQ(Seek(hf, -2, FILE_CURRENT), 5u);
    EXPECT_EQ(ReadAll(hf, 2), "56");
    // A positional read leaves the file pointer alone and stops at the end of the file.
    char at[8] = {};
    ULONG got = 0;
    EXPECT_EQ(DosReadAt(hf, 1, at, 3, &got), NO_ERROR);
    EXPECT_EQ(std::string(at, got), "123");
    // Asks for 8 bytes at offset 8 of a 10-byte file: only 2 are there, and `got` must say so.
    EXPECT_EQ(DosReadAt(hf, 8, at, 8, &got), NO_ERROR);
    EXPECT_EQ(std::string(at, got), "89");
    EXPECT_EQ(DosReadAt(hf, 50, at, 8, &got), NO_ERROR);
    EXPECT_EQ(got, 0u);
    // Still the 7 left by the last ordinary read, although three positional reads came between.
    EXPECT_EQ(Seek(hf, 0, FILE_CURRENT), 7u);
    EXPECT_EQ(Seek(hf, -3, FILE_END), 7u);
    EXPECT_EQ(ReadAll(hf), "789");
    EXPECT_EQ(ReadAll(hf), "");  // the end: 0 bytes, no error
    EXPECT_EQ(Seek(hf, 0, FILE_CURRENT), 10u);

    // Before the start: refused, and the pointer stays where it was.
    const struct {
        LONG distance;
        ULONG method;
    } negative[] = {{-1, FILE_BEGIN}, {-11, FILE_CURRENT}, {-11, FILE_END},
                    {std::numeric_limits<LONG>::min(), FILE_CURRENT}};
    for (const auto &c : negative) {
        SCOPED_TRACE(c.distance);
        // Each case starts again from 4, so the targets are -1 from the start, 4 - 11 = -7 from
        // the pointer and 10 - 11 = -1 from the end. The smallest LONG checks that the sum does
        // not wrap round to a valid position.
        ASSERT_EQ(Seek(hf, 4, FILE_BEGIN), 4u);
        Seek(hf, c.distance, c.method, ERROR_NEGATIVE_SEEK);
        // Byte 4 of the file is the digit 4, so this read shows where the pointer really is,
        // independently of what the seek reported.
        EXPECT_EQ(ReadAll(hf, 1), "4");
    }
    Seek(hf, 0, 3, ERROR_INVALID_PARAMETER);

    // Past the end is allowed; a write there fills the gap with zeros.
    EXPECT_EQ(Seek(hf, 2, FILE_END), 12u);
    // The file has 10 bytes and the pointer is at 12, so bytes 10 and 11 become the gap and the
    // size grows to 13.
    ASSERT_EQ(DosWrite(hf, "!", 1, &written), NO_ERROR);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    // The explicit length is needed: without it the string would end at the first zero byte.
    EXPECT_EQ(Read("data.bin"), std::string("0123456789\0\0!", 13));
}

TEST_F(FilesIo, OpenActionsFollowTheFlags) {
    const struct {
        const char *what;
        bool exists;
        ULONG flags;
        APIRET rc;
        // Compared only when the open succeeds; the 0 in the refused rows is a filler.
        ULONG action;
        // Null means that the file must not exist afterwards, while an empty string means that it
        // exists with no bytes.
        const char *content;  // afterwards
    } cases[] = {
        {"create new", false, OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, NO_ERROR,
         FILE_CREATED, ""},
        {"open new", false, OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
         ERROR_FILE_NOT_FOUND, 0, nullptr},
        {"open existing", true, OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, NO_ERROR,
         FILE_EXISTED, "old"},
        {"replace existing", true, OPEN_ACTION_REPLACE_IF_EXISTS, NO_ERROR, FILE_TRUNCATED, ""},
        {"replace new", false, OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
         NO_ERROR, FILE_CREATED, ""},
        {"create existing", true, OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
         ERROR_FILE_EXISTS, 0, "old"},
        {"never", true, 0, ERROR_INVALID_PARAMETER, 0, "old"},
        {"unknown action", true, 0x0003, ERROR_INVALID_PARAMETER, 0, "old"},
        {"unknown bits", true, kOpenOrCreate | 0x0100, ERROR_INVALID_PARAMETER, 0, "old"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Named after the case, so that no row finds a file left by an earlier one.
        const std::string name = std::string(c.what) + ".dat";
        if (c.exists) File(name, "old");
        HFILE hf = NULLHANDLE;
        ULONG action = 0;
        ASSERT_EQ(Open(At(name), hf, c.flags, kReadWrite, &action), c.rc);
        if (c.rc == NO_ERROR) {
            EXPECT_EQ(action, c.action);
            EXPECT_EQ(DosClose(hf), NO_ERROR);
        } else {
            EXPECT_EQ(hf, NULLHANDLE);
        }
        if (c.content) EXPECT_EQ(Read(name), c.content);
        else EXPECT_FALSE(fs::exists(At(name)));
    }
}

TEST_F(FilesIo, OpeningIgnoresCaseAndCreatesNoTwin) {
    File("Lib/Handler.DLL", "bytes");
    HFILE hf = NULLHANDLE;
    ULONG action = 0;
    // The flags would allow a new file, so FILE_EXISTED shows that the search ignoring case comes
    // before the decision to create. The backslash must work as a separator too.
    ASSERT_EQ(Open(At("LIB\\handler.dll"), hf, kOpenOrCreate, kReadWrite, &action), NO_ERROR);
    EXPECT_EQ(action, ULONG{FILE_EXISTED});
    EXPECT_EQ(ReadAll(hf), "bytes");
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    ASSERT_EQ(Open(At("lib/HANDLER.dll"), hf, OPEN_ACTION_REPLACE_IF_EXISTS, kReadWrite, &action),
              NO_ERROR);
    EXPECT_EQ(action, ULONG{FILE_TRUNCATED});
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    // One entry with its first spelling: neither open added a second file or renamed the first.
    EXPECT_EQ(List("Lib"), std::vector<std::string>{"Handler.DLL"});
    EXPECT_EQ(Read("Lib/Handler.DLL"), "");
}

TEST_F(FilesIo, CreationSetsTheSizeAndTheReadOnlyAttribute) {
    HFILE hf = NULLHANDLE;
    ASSERT_EQ(Open(At("sized"), hf, kOpenOrCreate, kReadWrite, nullptr, 100), NO_ERROR);
    // Seeking to the end returns the size, here the 100 bytes asked for at creation.
    EXPECT_EQ(Seek(hf, 0, FILE_END), 100u);
    EXPECT_EQ(DosClose(hf), NO_ERROR);

    // A read-only file is created read-only, yet the handle that created it may write.
    ASSERT_EQ(Open(At("ro"), hf, kOpenOrCreate, kReadWrite, nullptr, 0, FILE_READONLY), NO_ERROR);
    ULONG written = 0;
    EXPECT_EQ(DosWrite(hf, "abc", 3, &written), NO_ERROR);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    EXPECT_EQ(Read("ro"), "abc");
    // 0222 masks the write bits of owner, group and others; none may be set.
    EXPECT_EQ(Mode("ro") & 0222, 0u);
}

TEST_F(FilesIo, AccessModesAreEnforcedAndHandlesEndAtClose) {
    File("file.txt", "content");
    HFILE readOnly = NULLHANDLE, writeOnly = NULLHANDLE;
    ASSERT_EQ(Open(At("file.txt"), readOnly, OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READONLY),
              NO_ERROR);
    ASSERT_EQ(Open(At("file.txt"), writeOnly, OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_WRITEONLY),
              NO_ERROR);
    EXPECT_NE(readOnly, writeOnly);
    // Starts at 99 so that the 0 expected below must have been stored by the refused write.
    ULONG done = 99;
    char byte = 0;
    EXPECT_EQ(DosWrite(readOnly, "x", 1, &done), ERROR_ACCESS_DENIED);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(DosRead(writeOnly, &byte, 1, &done), ERROR_ACCESS_DENIED);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(DosReadAt(writeOnly, 0, &byte, 1, &done), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosRead(readOnly, &byte, 1, &done), NO_ERROR);
    EXPECT_EQ(byte, 'c');
    // Starts as a non-null value, so the null handle expected below must come from the refused
    // open, which clears it.
    HFILE badMode = 77;
    EXPECT_EQ(Open(At("file.txt"), badMode, OPEN_ACTION_OPEN_IF_EXISTS, 3), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(badMode, NULLHANDLE);

    // Nothing is opened between the close and the calls after it, so each of them meets a handle
    // that has just ended, and each must say so instead of reaching the file.
    for (HFILE hf : {readOnly, writeOnly}) {
        ASSERT_EQ(DosClose(hf), NO_ERROR);
        EXPECT_EQ(DosClose(hf), ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosRead(hf, &byte, 1, &done), ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosReadAt(hf, 0, &byte, 1, &done), ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosWrite(hf, "x", 1, &done), ERROR_INVALID_HANDLE);
        ULONG at = 0;
        EXPECT_EQ(DosSetFilePtr(hf, 0, FILE_BEGIN, &at), ERROR_INVALID_HANDLE);
    }
    for (HFILE bogus : {HFILE{0}, HFILE{0xFFFFFFFF}, HFILE{123456}}) {
        EXPECT_EQ(DosClose(bogus), ERROR_INVALID_HANDLE);
    }
}

TEST_F(FilesIo, ADirectoryIsNoFile) {
    Dir("Folder");
    HFILE hf = NULLHANDLE;
    for (ULONG mode : {ULONG{OPEN_ACCESS_READONLY}, ULONG{OPEN_ACCESS_WRITEONLY},
                       ULONG{OPEN_ACCESS_READWRITE}}) {
        // Being a directory decides the answer before the access mode or the open action does, and
        // a replace must not touch it.
        for (ULONG flags : {ULONG{OPEN_ACTION_OPEN_IF_EXISTS}, ULONG{OPEN_ACTION_REPLACE_IF_EXISTS}}) {
            SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(flags));
            EXPECT_EQ(Open(At("folder"), hf, flags, mode), ERROR_DIRECTORY);
        }
    }
    // Deleting answers with another code than opening does: access denied, not ERROR_DIRECTORY.
    EXPECT_EQ(DosDelete(At("FOLDER").c_str()), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::is_directory(At("Folder")));
}

// A FIFO, a device or a link to one is refused by its type at once, in every access mode: no
// open waits for the other end of a FIFO, no copy or load reads a device without end.
TEST_F(FilesIo, NonRegularFilesAreRefusedAtOnce) {
    ASSERT_EQ(mkfifo(At("pipe.bmp").c_str(), 0600), 0);
    fs::create_symlink(At("pipe.bmp"), At("link.bmp"));
    Dir("dest");
    // Mismatches are gathered as text and returned, so a single run lists them all; an empty
    // answer means that every check held.
    const std::string answer = InWatchedChild([&] {
        std::string wrong;
        auto expect = [&](const std::string &what, APIRET got, APIRET want) {
            if (got != want)
                wrong += what + ": " + std::to_string(got) + " instead of " + std::to_string(want) + "\n";
        };
        // The link is asked for in another case, so the name must first be found and the link
        // followed before the type can be judged.
        for (const std::string &path : {At("pipe.bmp"), At("LINK.BMP"), std::string("/dev/zero"),
                                        std::string("/dev/null")}) {
            for (ULONG mode : {ULONG{OPEN_ACCESS_READONLY}, ULONG{OPEN_ACCESS_WRITEONLY},
                               ULONG{OPEN_ACCESS_READWRITE}}) {
                for (ULONG flags : {ULONG{OPEN_ACTION_OPEN_IF_EXISTS},
                                    ULONG{OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW}}) {
                    HFILE hf = 77;
                    ULONG action = 0;
                    const APIRET rc = DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL, flags,
                                              mode | OPEN_SHARE_DENYNONE, nullptr);
                    expect("DosOpen " + path + " " + std::to_string(mode) + "/" + std::to_string(flags),
                           rc, ERROR_OPEN_FAILED);
                    // Closes a handle that should not have been given, so that the remaining
                    // combinations still run without piling up open files.
                    if (rc == NO_ERROR) DosClose(hf);
                }
            }
            expect("DosCopy " + path, DosCopy(path.c_str(), At("dest").c_str(), DCPY_EXISTING),
                   ERROR_OPEN_FAILED);
            HMODULE mod = 0;
            char why[256] = {};
            expect("DosLoadModule " + path, DosLoadModule(why, sizeof why, path.c_str(), &mod),
                   ERROR_OPEN_FAILED);
        }
        expect("DosCopy of a directory", DosCopy(At("dest").c_str(), At("x.bin").c_str(), 0),
               ERROR_DIRECTORY);
        return wrong;
    });
    EXPECT_EQ(answer, "");
    // A refused copy must leave nothing behind, not even an empty target.
    EXPECT_EQ(List("dest"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(At("x.bin")));
}

TEST_F(FilesIo, HandlesAreUniqueAcrossThreads) {
    constexpr int kThreads = 8, kFiles = 50;
    // Sized before the threads start and never resized; each thread appends only to its own
    // element, so no lock is needed, and the lists are read after the joins.
    std::vector<std::vector<HFILE>> handles(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = At("t" + std::to_string(t) + "_" + std::to_string(i));
                HFILE hf = NULLHANDLE;
                ULONG written = 0;
                if (Open(name, hf) != NO_ERROR || hf == NULLHANDLE ||
                    DosWrite(hf, name.data(), static_cast<ULONG>(name.size()), &written) != NO_ERROR) {
                    ++failures;
                    continue;
                }
                handles[t].push_back(hf);
            }
            for (HFILE hf : handles[t]) {
                if (DosClose(hf) != NO_ERROR) ++failures;
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    std::set<HFILE> seen;
    for (const auto &list : handles) seen.insert(list.begin(), list.end());
    // 8 threads with 50 files each must give 400 different numbers. One thread may have closed its
    // handles while another is still opening, so a number may not be given out again even after
    // its close.
    EXPECT_EQ(seen.size(), size_t{kThreads * kFiles});
    // Each file holds its own path, so a write that went to another thread's file would show here.
    EXPECT_EQ(Read("t3_7"), At("t3_7"));
}

TEST_F(FilesIo, DeleteAndCreateDirIgnoreCase) {
    File("Sub/Victim.TXT");
    EXPECT_EQ(DosDelete(At("SUB/victim.txt").c_str()), NO_ERROR);
    EXPECT_TRUE(List("Sub").empty());
    // The folder exists and only the file is gone; in the next line the folder itself is missing,
    // which has its own code.
    EXPECT_EQ(DosDelete(At("sub/victim.txt").c_str()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DosDelete(At("nosuch/victim.txt").c_str()), ERROR_PATH_NOT_FOUND);

    EXPECT_EQ(DosCreateDir(At("SUB\\New").c_str(), nullptr), NO_ERROR);
    EXPECT_TRUE(fs::is_directory(At("Sub/New")));
    // The name exists in another case, so the call is refused instead of making a second folder
    // beside it.
    EXPECT_EQ(DosCreateDir(At("sub/NEW").c_str(), nullptr), ERROR_FILE_EXISTS);
    EXPECT_EQ(List("Sub"), std::vector<std::string>{"New"});
    EXPECT_EQ(DosCreateDir(At("nosuch/new").c_str(), nullptr), ERROR_PATH_NOT_FOUND);
}

// Local time packed as day 0-4, month 5-8, year-1980 9-15 and two-seconds 0-4, minutes 5-10,
// hours 11-15.
TEST_F(FilesIo, StandardInformationReportsSizesDatesAndAttributes) {
    File("plain.txt", "12345");
    File(".hidden", "");
    File("locked.txt", "ro");
    fs::permissions(At("locked.txt"), fs::perms::owner_read | fs::perms::group_read);
    Dir("Folder");

    std::tm when{};
    when.tm_year = 2021 - 1900;
    when.tm_mon = 5;
    when.tm_mday = 15;
    when.tm_hour = 13;
    when.tm_min = 45;
    when.tm_sec = 31;
    // Lets mktime find out whether daylight saving time applies, so that 13:45 stays the local
    // hour in any time zone. Months count from 0, so 5 is June.
    when.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&when), 0}, {std::mktime(&when), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, At("plain.txt").c_str(), times, 0), 0);
    const timespec old[2] = {{0, 0}, {0, 0}};  // 1970: before the first date of the layout
    ASSERT_EQ(utimensat(AT_FDCWD, At(".hidden").c_str(), old, 0), 0);

    const struct {
        const char *path;
        ULONG size;
        ULONG attributes;
    } cases[] = {
        {"PLAIN.TXT", 5, FILE_NORMAL},
        {".HIDDEN", 0, FILE_HIDDEN},
        {"locked.TXT", 2, FILE_READONLY},
        {"folder", 0, FILE_DIRECTORY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        FILESTATUS3 status{};
        ASSERT_EQ(DosQueryPathInfo(At(c.path).c_str(), FIL_STANDARD, &status, sizeof status),
                  NO_ERROR);
        EXPECT_EQ(status.cbFile, c.size);
        // The whole value is compared, so an additional attribute bit fails the case as well. The
        // folder must report size 0, whatever the host gives for it.
        EXPECT_EQ(status.attrFile, c.attributes);
    }

    FILESTATUS3 status{};
    ASSERT_EQ(DosQueryPathInfo(At("plain.txt").c_str(), FIL_STANDARD, &status, sizeof status),
              NO_ERROR);
    // 15 June 2021: 15 + 6 * 32 + (2021 - 1980) * 512 = 21199.
    EXPECT_EQ(status.fdateLastWrite.value, 15 | (6 << 5) | (41 << 9));
    // 13:45:31: the seconds are halved and rounded down, 31 / 2 = 15, so 15 + 45 * 32 + 13 * 2048
    // = 28079.
    EXPECT_EQ(status.ftimeLastWrite.value, 15 | (45 << 5) | (13 << 11));
    EXPECT_EQ(status.fdateLastAccess.value, status.fdateLastWrite.value);
    ASSERT_EQ(DosQueryPathInfo(At(".hidden").c_str(), FIL_STANDARD, &status, sizeof status),
              NO_ERROR);
    // A time before 1980 is raised to the earliest date, 1 January 1980, where the year field is
    // 0; the time of day becomes midnight.
    EXPECT_EQ(status.fdateLastWrite.value, 1 | (1 << 5));
    EXPECT_EQ(status.ftimeLastWrite.value, 0);

    // Absent files, and a buffer one byte short, which stays untouched.
    EXPECT_EQ(DosQueryPathInfo(At("nosuch").c_str(), FIL_STANDARD, &status, sizeof status),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DosQueryPathInfo(At("nosuch/x").c_str(), FIL_STANDARD, &status, sizeof status),
              ERROR_PATH_NOT_FOUND);
    unsigned char bytes[sizeof(FILESTATUS3)];
    // A fill pattern makes even a partial write visible, which a buffer of zeros might hide.
    std::memset(bytes, 0xA5, sizeof bytes);
    EXPECT_EQ(DosQueryPathInfo(At("plain.txt").c_str(), FIL_STANDARD, bytes, sizeof bytes - 1),
              ERROR_BUFFER_OVERFLOW);
    EXPECT_TRUE(std::all_of(std::begin(bytes), std::end(bytes), [](unsigned char b) { return b == 0xA5; }));
    EXPECT_EQ(DosQueryPathInfo(At("plain.txt").c_str(), 2, &status, sizeof status),
              ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace pxlfiles
