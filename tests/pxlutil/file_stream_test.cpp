// File streams over the platform layer, and the handle rules every stream call shares.
#include "gsi_test_util.h"
#include "testsupport.h"

#include <pxl/os2dos.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using pxlutiltest::DeviceName;
using pxlutiltest::Gsi;
using pxlutiltest::Pattern;
using pxlutiltest::Read;
using pxlutiltest::ScopedCwd;

APIRET Write(HGSI h, std::string_view bytes) {
    ULONG put = 0;
    APIRET rc = GsiWrite(h, bytes.data(), static_cast<ULONG>(bytes.size()), &put);
    if (rc == NO_ERROR && put != bytes.size()) return ERROR_WRITE_FAULT;
    return rc;
}

class PxlUtilFileStream : public ::testing::Test {
protected:
    pxltest::TempDir dir_;
    fs::path Real(const fs::path &p) const { return fs::canonical(p); }
};

TEST_F(PxlUtilFileStream, DeviceNameIsTheFullPathInDiskCase) {
    fs::create_directory(dir_ / "Images");
    pxltest::WriteFile(dir_ / "Images" / "Photo.BMP", "BM");
    const std::string full = Real(dir_ / "Images" / "Photo.BMP").string();
    ScopedCwd cwd(dir_.path());
    for (const char *path : {"images\\PHOTO.bmp", "IMAGES/photo.bmp", ".\\Images\\..\\images\\Photo.bmp"}) {
        SCOPED_TRACE(path);
        for (ULONG mode : {GSI_OPEN_READ, GSI_OPEN_READWRITE}) {
            Gsi s;
            ASSERT_EQ(GsiOpenFile(path, mode, s.out()), NO_ERROR);
            EXPECT_EQ(DeviceName(s.get()), full);
            EXPECT_EQ(Read(s.get(), 2), "BM");
        }
    }
    // A new file keeps the case it was written in; existing folders give theirs.
    Gsi created;
    ASSERT_EQ(GsiOpenFile("IMAGES\\New.Png", GSI_OPEN_WRITE, created.out()), NO_ERROR);
    EXPECT_EQ(DeviceName(created.get()), Real(dir_.path()).string() + "/Images/New.Png");
}

// A relative path under the limit opens in a deep working directory even when its full path is
// longer than the interface's 260 bytes; that name is never cut (a cut name would lose the
// extension and give detection another one): the query fails with "name too long" and writes
// nothing past the 260 bytes (detection then ends with that code, see the tool's tests). A path of 260 characters or
// more is refused when the stream is opened.
TEST_F(PxlUtilFileStream, LongNamesAreKeptWholeOrRefusedNeverCut) {
    const std::string a(100, 'a'), b(100, 'b');
    fs::create_directories(dir_ / a / b);
    const std::string rel259 = a + "/" + b + "/" + std::string(53, 'c') + ".xyz";
    const std::string rel260 = a + "/" + b + "/" + std::string(54, 'c') + ".xyz";
    ASSERT_EQ(rel259.size(), 259u);
    ASSERT_EQ(rel260.size(), 260u);
    pxltest::WriteFile(dir_ / rel259, "short");
    pxltest::WriteFile(dir_ / rel260, "long");
    // A name that fits: the whole full path, in a working directory that is not deep.
    const std::string shortRel = a + "/short.xyz";
    pxltest::WriteFile(dir_ / shortRel, "x");
    ScopedCwd cwd(dir_.path());
    {
        Gsi s;
        ASSERT_EQ(GsiOpenFile(shortRel.c_str(), GSI_OPEN_READ, s.out()), NO_ERROR);
        EXPECT_EQ(DeviceName(s.get()), Real(dir_ / shortRel).string());
    }

    Gsi s;
    ASSERT_EQ(GsiOpenFile(rel259.c_str(), GSI_OPEN_READ, s.out()), NO_ERROR);
    EXPECT_EQ(Read(s.get(), 5), "short");
    ASSERT_GT(Real(dir_ / rel259).string().size(), 259u);
    char buf[CCHMAXPATH + 40];
    std::memset(buf, 0x7F, sizeof buf);
    EXPECT_EQ(GsiQueryDeviceName(s.get(), buf), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(buf[0], '\0');
    for (size_t i = CCHMAXPATH; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x7F) << i;

    for (ULONG mode : {GSI_OPEN_READ, GSI_OPEN_WRITE, GSI_OPEN_READWRITE}) {
        Gsi tooLong;
        EXPECT_EQ(GsiOpenFile(rel260.c_str(), mode, tooLong.out()), ERROR_FILENAME_EXCED_RANGE);
        EXPECT_EQ(tooLong.get(), 0u);
    }
    EXPECT_EQ(pxltest::ReadFile(dir_ / rel260), "long");
}

// A directory and a FIFO are refused by their type when the stream is opened, at once.
TEST_F(PxlUtilFileStream, OnlyRegularFilesOpen) {
    fs::create_directory(dir_ / "folder.bmp");
    ASSERT_EQ(mkfifo((dir_ / "pipe.bmp").c_str(), 0600), 0);
    for (ULONG mode : {GSI_OPEN_READ, GSI_OPEN_WRITE, GSI_OPEN_READWRITE}) {
        SCOPED_TRACE(mode);
        HGSI h = 9;
        EXPECT_EQ(GsiOpenFile((dir_ / "folder.bmp").c_str(), mode, &h), ERROR_DIRECTORY);
        EXPECT_EQ(h, 0u);
        // A blocking open would hang here: the FIFO has no other end.
        EXPECT_EQ(GsiOpenFile((dir_ / "pipe.bmp").c_str(), mode, &h), ERROR_OPEN_FAILED);
        EXPECT_EQ(h, 0u);
    }
    EXPECT_TRUE(fs::is_fifo(dir_ / "pipe.bmp"));
}

TEST_F(PxlUtilFileStream, OpenFailuresLeaveNoHandle) {
    fs::create_directory(dir_ / "folder");
    struct Case {
        const char *what;
        std::string path;
        ULONG mode;
        APIRET rc;
    };
    const Case cases[] = {
        {"empty path", "", GSI_OPEN_READ, ERROR_FILE_NOT_FOUND},
        {"missing file", (dir_ / "missing.bin").string(), GSI_OPEN_READ, ERROR_FILE_NOT_FOUND},
        {"missing file, read-write", (dir_ / "missing.bin").string(), GSI_OPEN_READWRITE,
         ERROR_FILE_NOT_FOUND},
        {"missing folder", (dir_ / "nope" / "x.bin").string(), GSI_OPEN_WRITE,
         ERROR_PATH_NOT_FOUND},
        {"unknown mode", (dir_ / "x.bin").string(), 3, ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HGSI h = 55;
        EXPECT_EQ(GsiOpenFile(c.path.c_str(), c.mode, &h), c.rc);
        EXPECT_EQ(h, 0u);
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "x.bin"));
    // A folder is no stream.
    HGSI h = 55;
    EXPECT_NE(GsiOpenFile((dir_ / "folder").c_str(), GSI_OPEN_READ, &h), NO_ERROR);
    EXPECT_EQ(h, 0u);
}

TEST_F(PxlUtilFileStream, WriteModeCreatesOrTruncatesAndFlushesAtClose) {
    pxltest::WriteFile(dir_ / "Out.bin", Pattern(1000));
    // Matched ignoring case: the existing file is truncated, no second file appears.
    Gsi s;
    ASSERT_EQ(GsiOpenFile((dir_ / "OUT.BIN").c_str(), GSI_OPEN_WRITE, s.out()), NO_ERROR);
    ULONG size = 1;
    ASSERT_EQ(GsiQuerySize(s.get(), &size), NO_ERROR);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(Write(s.get(), "0123456789"), NO_ERROR);
    // The size counts bytes still waiting in the buffer.
    ASSERT_EQ(GsiQuerySize(s.get(), &size), NO_ERROR);
    EXPECT_EQ(size, 10u);
    // A write-only stream cannot be read.
    APIRET rc = 0;
    EXPECT_EQ(Read(s.get(), 4, &rc), "");
    EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
    // Back to patch a header, then on at the end.
    ASSERT_EQ(GsiSetPos(s.get(), 2, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
    ASSERT_EQ(Write(s.get(), "ab"), NO_ERROR);
    ASSERT_EQ(GsiSetPos(s.get(), 3, GSI_SEEK_END, nullptr), NO_ERROR);
    ASSERT_EQ(Write(s.get(), "Z"), NO_ERROR);
    ASSERT_EQ(GsiClose(s.release()), NO_ERROR);

    EXPECT_EQ(pxltest::ReadFile(dir_ / "Out.bin"), std::string("01ab456789\0\0\0Z", 14));
    EXPECT_FALSE(fs::exists(dir_ / "OUT.BIN"));
}

TEST_F(PxlUtilFileStream, ReadOnlyStreamRefusesWrites) {
    pxltest::WriteFile(dir_ / "in.bin", "keep");
    Gsi s;
    ASSERT_EQ(GsiOpenFile((dir_ / "in.bin").c_str(), GSI_OPEN_READ, s.out()), NO_ERROR);
    ULONG put = 5;
    EXPECT_EQ(GsiWrite(s.get(), "x", 1, &put), ERROR_ACCESS_DENIED);
    EXPECT_EQ(put, 0u);
    ASSERT_EQ(GsiClose(s.release()), NO_ERROR);
    EXPECT_EQ(pxltest::ReadFile(dir_ / "in.bin"), "keep");
}

TEST_F(PxlUtilFileStream, ReadWriteSeesItsOwnWrites) {
    pxltest::WriteFile(dir_ / "rw.bin", "0123456789");
    Gsi s;
    ASSERT_EQ(GsiOpenFile((dir_ / "rw.bin").c_str(), GSI_OPEN_READWRITE, s.out()), NO_ERROR);
    // The read buffer now holds the old bytes; a write over them must not be hidden by it.
    EXPECT_EQ(Read(s.get(), 10), "0123456789");
    ASSERT_EQ(GsiSetPos(s.get(), 0, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
    ASSERT_EQ(Write(s.get(), "AB"), NO_ERROR);
    // A read right after a write (no seek between) reads on from the written bytes.
    EXPECT_EQ(Read(s.get(), 2), "23");
    ASSERT_EQ(GsiSetPos(s.get(), 0, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
    EXPECT_EQ(Read(s.get(), 4), "AB23");
    ASSERT_EQ(GsiSetPos(s.get(), 8, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
    ASSERT_EQ(Write(s.get(), "xyz"), NO_ERROR);
    ULONG size = 0;
    ASSERT_EQ(GsiQuerySize(s.get(), &size), NO_ERROR);
    EXPECT_EQ(size, 11u);
    ASSERT_EQ(GsiSetPos(s.get(), -5, GSI_SEEK_END, nullptr), NO_ERROR);
    APIRET rc = 0;
    EXPECT_EQ(Read(s.get(), 10, &rc), "67xyz");
    EXPECT_EQ(rc, ERROR_HANDLE_EOF);
    ASSERT_EQ(GsiClose(s.release()), NO_ERROR);
    EXPECT_EQ(pxltest::ReadFile(dir_ / "rw.bin"), "AB234567xyz");
}

TEST_F(PxlUtilFileStream, ReadsOfEverySizeGiveTheFileBytes) {
    // Large reads go straight to the caller, small ones through the 64 KiB buffer; each
    // (position, count) pair below crosses one of those paths or a buffer edge.
    const std::string bytes = Pattern(3 * 1024 * 1024 + 17, 9);
    pxltest::WriteFile(dir_ / "big.bin", bytes);
    Gsi s;
    ASSERT_EQ(GsiOpenFile((dir_ / "big.bin").c_str(), GSI_OPEN_READ, s.out()), NO_ERROR);

    // The detection's peek, then the whole image in one read.
    EXPECT_EQ(Read(s.get(), 16), bytes.substr(0, 16));
    ASSERT_EQ(GsiSetPos(s.get(), -16, GSI_SEEK_CURRENT, nullptr), NO_ERROR);
    APIRET rc = 1;
    EXPECT_TRUE(Read(s.get(), static_cast<ULONG>(bytes.size()), &rc) == bytes);
    EXPECT_EQ(rc, NO_ERROR);

    struct Case {
        ULONG pos;
        ULONG count;
    };
    const Case cases[] = {
        {0, 1},          {1, 65535},      {0, 65536},     {5, 65537},     {65530, 100},
        {65536, 16},     {65535, 2},      {100, 200000},  {131071, 65536}, {3000000, 200000},
        {1000, 3145728}, {static_cast<ULONG>(bytes.size() - 3), 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pos " << c.pos << " count " << c.count);
        // Warm the buffer somewhere else first, so stale bytes would show.
        ASSERT_EQ(GsiSetPos(s.get(), static_cast<LONG>(c.pos / 2), GSI_SEEK_BEGIN, nullptr),
                  NO_ERROR);
        Read(s.get(), 10);
        ASSERT_EQ(GsiSetPos(s.get(), static_cast<LONG>(c.pos), GSI_SEEK_BEGIN, nullptr),
                  NO_ERROR);
        const std::string expect = bytes.substr(c.pos, c.count);
        EXPECT_TRUE(Read(s.get(), c.count, &rc) == expect);
        EXPECT_EQ(rc, expect.size() == c.count ? NO_ERROR : ERROR_HANDLE_EOF);
        ULONG pos = 0;
        ASSERT_EQ(GsiQueryPos(s.get(), &pos), NO_ERROR);
        EXPECT_EQ(pos, c.pos + expect.size());
        // And the next small read carries on right after.
        EXPECT_EQ(Read(s.get(), 3), bytes.substr(pos, 3));
    }
}

TEST_F(PxlUtilFileStream, VeryLargeReadsReadInPartsGiveTheBytesInOrder) {
    // Reads of 16 MiB and more are read in parts by several threads; a part out of place, a
    // part lost at the end of the file or a wrong position afterwards would show here.
    const std::string bytes = Pattern(40 * 1024 * 1024 + 5, 13);
    pxltest::WriteFile(dir_ / "huge.bin", bytes);
    Gsi s;
    ASSERT_EQ(GsiOpenFile((dir_ / "huge.bin").c_str(), GSI_OPEN_READWRITE, s.out()), NO_ERROR);
    struct Case {
        ULONG pos;
        ULONG count;
    };
    const Case cases[] = {
        {0, static_cast<ULONG>(bytes.size())},       // exactly the file
        {3, static_cast<ULONG>(bytes.size() + 100)},  // past the end: the last part is short
        {30 << 20, 20 << 20},                         // ends in the second of its parts
        {1, 16 << 20},                                // the smallest split, unaligned
        {static_cast<ULONG>(bytes.size() - 1), 16 << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pos " << c.pos << " count " << c.count);
        // A buffered read elsewhere first, so that stale buffer bytes or a stale file pointer
        // would show.
        Read(s.get(), 10);
        ASSERT_EQ(GsiSetPos(s.get(), static_cast<LONG>(c.pos), GSI_SEEK_BEGIN, nullptr),
                  NO_ERROR);
        const std::string expect = bytes.substr(c.pos, c.count);
        APIRET rc = 1;
        EXPECT_TRUE(Read(s.get(), c.count, &rc) == expect);
        EXPECT_EQ(rc, expect.size() == c.count ? NO_ERROR : ERROR_HANDLE_EOF);
        ULONG pos = 0;
        ASSERT_EQ(GsiQueryPos(s.get(), &pos), NO_ERROR);
        EXPECT_EQ(pos, c.pos + expect.size());
        EXPECT_EQ(Read(s.get(), 3), bytes.substr(pos, 3));
    }
    // Bytes written and still buffered are in the file before a large read reads it.
    ASSERT_EQ(GsiSetPos(s.get(), 20 << 20, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
    ASSERT_EQ(Write(s.get(), "WRITTEN"), NO_ERROR);
    ASSERT_EQ(GsiSetPos(s.get(), 0, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
    std::string expect = bytes;
    expect.replace(20 << 20, 7, "WRITTEN");
    EXPECT_TRUE(Read(s.get(), static_cast<ULONG>(bytes.size())) == expect);
}

TEST_F(PxlUtilFileStream, WritesOfEverySizeLandInOrder) {
    const std::string bytes = Pattern(1024 * 1024 + 5, 11);
    Gsi s;
    ASSERT_EQ(GsiOpenFile((dir_ / "w.bin").c_str(), GSI_OPEN_WRITE, s.out()), NO_ERROR);
    // Small writes fill the buffer, large ones go straight through, mixed in every order.
    const size_t sizes[] = {1, 10, 65535, 2, 65536, 3, 200000, 65537, 100, 300000};
    size_t at = 0;
    for (size_t i = 0; at < bytes.size(); ++i) {
        const size_t n = std::min(sizes[i % std::size(sizes)], bytes.size() - at);
        ASSERT_EQ(Write(s.get(), std::string_view(bytes).substr(at, n)), NO_ERROR);
        at += n;
    }
    ULONG size = 0;
    ASSERT_EQ(GsiQuerySize(s.get(), &size), NO_ERROR);
    EXPECT_EQ(size, bytes.size());
    ASSERT_EQ(GsiClose(s.release()), NO_ERROR);
    EXPECT_TRUE(pxltest::ReadFile(dir_ / "w.bin") == bytes);
}

TEST_F(PxlUtilFileStream, PositionsPastTwoGibibytesReachTheirBytes) {
    // A sparse 3 GiB file with marks across 2 GiB and near its end: the platform's seek takes a
    // signed 32-bit distance, so these positions are reached in steps.
    const fs::path file = dir_ / "sparse.bin";
    const uint64_t size = 0xC0000010u;
    {
        std::ofstream make(file, std::ios::binary);
    }
    fs::resize_file(file, size);
    {
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(0x7FFFFFFE);
        f.write("ACROSS", 6);
        f.seekp(static_cast<std::streamoff>(size - 16));
        f.write("the last sixteen", 16);
        ASSERT_TRUE(f.good());
    }
    Gsi s;
    ASSERT_EQ(GsiOpenFile(file.c_str(), GSI_OPEN_READWRITE, s.out()), NO_ERROR);
    ULONG got = 0;
    ASSERT_EQ(GsiQuerySize(s.get(), &got), NO_ERROR);
    EXPECT_EQ(got, size);
    ASSERT_EQ(GsiSetPos(s.get(), 0x7FFFFFFE, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
    EXPECT_EQ(Read(s.get(), 6), "ACROSS");
    // A read large enough to go in parts, across 2 GiB.
    ASSERT_EQ(GsiSetPos(s.get(), 0x7FFFFFFE - (16 << 20), GSI_SEEK_BEGIN, nullptr), NO_ERROR);
    EXPECT_EQ(Read(s.get(), 32 << 20).substr(16 << 20, 6), "ACROSS");
    ULONG pos = 0;
    ASSERT_EQ(GsiSetPos(s.get(), -16, GSI_SEEK_END, &pos), NO_ERROR);
    EXPECT_EQ(pos, size - 16);
    APIRET rc = 0;
    EXPECT_EQ(Read(s.get(), 32, &rc), "the last sixteen");
    EXPECT_EQ(rc, ERROR_HANDLE_EOF);
    // A write there lands there, and a read from before 2 GiB still finds its bytes.
    ASSERT_EQ(GsiSetPos(s.get(), -12, GSI_SEEK_END, nullptr), NO_ERROR);
    ASSERT_EQ(Write(s.get(), "LAST"), NO_ERROR);
    ASSERT_EQ(GsiSetPos(s.get(), 0x7FFFFFFE, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
    EXPECT_EQ(Read(s.get(), 6), "ACROSS");
    ASSERT_EQ(GsiSetPos(s.get(), -16, GSI_SEEK_END, nullptr), NO_ERROR);
    EXPECT_EQ(Read(s.get(), 16), "the LAST sixteen");
    // Beyond what 32 bits name, neither seeks nor writes go.
    ASSERT_EQ(GsiSetPos(s.get(), 0, GSI_SEEK_END, nullptr), NO_ERROR);
    EXPECT_EQ(GsiSetPos(s.get(), 0x40000000, GSI_SEEK_CURRENT, nullptr), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(GsiSetPos(s.get(), 0x3FFFFFEF, GSI_SEEK_CURRENT, &pos), NO_ERROR);
    EXPECT_EQ(pos, 0xFFFFFFFFu);
    EXPECT_EQ(Write(s.get(), "x"), ERROR_INVALID_PARAMETER);
}

// Run only in the child process of the test below: writes and never closes.
TEST(PxlUtilFileStreamChild, DISABLED_WritesAndNeverCloses) {
    const char *path = std::getenv("PXLUTIL_EXIT_FILE");
    if (!path) GTEST_SKIP() << "run by UnclosedStreamIsWrittenOutAtExit";
    HGSI h = 0;
    ASSERT_EQ(GsiOpenFile(path, GSI_OPEN_WRITE, &h), NO_ERROR);
    ASSERT_EQ(Write(h, "written at exit"), NO_ERROR);
}

TEST_F(PxlUtilFileStream, UnclosedStreamIsWrittenOutAtExit) {
    const fs::path file = dir_ / "exit.bin";
    std::string out;
    const int status = pxltest::RunChild(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=PxlUtilFileStreamChild.DISABLED_WritesAndNeverCloses"},
        {"PXLUTIL_EXIT_FILE=" + file.string()}, &out);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(pxltest::ReadFile(file), "written at exit");
}

// ---- Handles and arguments, for every stream function ----------------------------------

struct Call {
    const char *name;
    std::function<APIRET(HGSI)> run;
};

std::vector<Call> EveryCall() {
    return {
        {"GsiRead", [](HGSI h) { char b[4]; ULONG n; return GsiRead(h, b, 4, &n); }},
        {"GsiWrite", [](HGSI h) { ULONG n; return GsiWrite(h, "abcd", 4, &n); }},
        {"GsiSetPos", [](HGSI h) { return GsiSetPos(h, 0, GSI_SEEK_BEGIN, nullptr); }},
        {"GsiQueryPos", [](HGSI h) { ULONG p; return GsiQueryPos(h, &p); }},
        {"GsiQuerySize", [](HGSI h) { ULONG p; return GsiQuerySize(h, &p); }},
        {"GsiQueryDeviceName", [](HGSI h) { char b[CCHMAXPATH]; return GsiQueryDeviceName(h, b); }},
        {"GsiQueryMemory",
         [](HGSI h) { const void *d; ULONG n; return GsiQueryMemory(h, &d, &n); }},
        {"GsiClose", [](HGSI h) { return GsiClose(h); }},
    };
}

TEST(PxlUtilStreamHandles, BadAndClosedHandlesGiveInvalidHandle) {
    pxltest::TempDir dir;
    pxltest::WriteFile(dir / "f.bin", "data");
    HGSI closedFile = 0, closedMemory = 0;
    ASSERT_EQ(GsiOpenFile((dir / "f.bin").c_str(), GSI_OPEN_READWRITE, &closedFile), NO_ERROR);
    ASSERT_EQ(GsiClose(closedFile), NO_ERROR);
    ASSERT_EQ(GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, nullptr, &closedMemory), NO_ERROR);
    ASSERT_EQ(GsiClose(closedMemory), NO_ERROR);
    for (const Call &call : EveryCall()) {
        for (HGSI h : {HGSI{0}, HGSI{0xDEADBEEF}, closedFile, closedMemory}) {
            EXPECT_EQ(call.run(h), ERROR_INVALID_HANDLE) << call.name << " on " << h;
        }
    }
}

TEST(PxlUtilStreamHandles, NullPointersGiveInvalidParameter) {
    Gsi s;
    ASSERT_EQ(GsiOpenMemory("abcd", 4, GSI_MEM_GROWABLE, "m", s.out()), NO_ERROR);
    const HGSI h = s.get();
    const void *data = nullptr;
    ULONG n = 0;
    const std::pair<const char *, std::function<APIRET()>> calls[] = {
        {"GsiOpenFile path", [] { HGSI x; return GsiOpenFile(nullptr, GSI_OPEN_READ, &x); }},
        {"GsiOpenFile handle", [] { return GsiOpenFile("x", GSI_OPEN_READ, nullptr); }},
        {"GsiRead buffer", [&] { return GsiRead(h, nullptr, 4, &n); }},
        {"GsiRead count", [&] { char b[4]; return GsiRead(h, b, 4, nullptr); }},
        {"GsiWrite buffer", [&] { return GsiWrite(h, nullptr, 4, &n); }},
        {"GsiWrite count", [&] { return GsiWrite(h, "abcd", 4, nullptr); }},
        {"GsiQueryPos", [&] { return GsiQueryPos(h, nullptr); }},
        {"GsiQuerySize", [&] { return GsiQuerySize(h, nullptr); }},
        {"GsiQueryDeviceName", [&] { return GsiQueryDeviceName(h, nullptr); }},
        {"GsiQueryMemory data", [&] { return GsiQueryMemory(h, nullptr, &n); }},
        {"GsiQueryMemory size", [&] { return GsiQueryMemory(h, &data, nullptr); }},
    };
    for (const auto &[name, call] : calls) EXPECT_EQ(call(), ERROR_INVALID_PARAMETER) << name;
    // None of it touched the stream.
    ULONG pos = 9, size = 0;
    ASSERT_EQ(GsiQueryPos(h, &pos), NO_ERROR);
    ASSERT_EQ(GsiQuerySize(h, &size), NO_ERROR);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(size, 4u);
}

TEST(PxlUtilStreamHandles, FileStreamHasNoMemory) {
    pxltest::TempDir dir;
    pxltest::WriteFile(dir / "f.bin", "data");
    Gsi s;
    ASSERT_EQ(GsiOpenFile((dir / "f.bin").c_str(), GSI_OPEN_READ, s.out()), NO_ERROR);
    const void *data = nullptr;
    ULONG n = 0;
    EXPECT_EQ(GsiQueryMemory(s.get(), &data, &n), ERROR_INVALID_FUNCTION);
}

TEST(PxlUtilStreamHandles, ThreadsOpenUseAndCloseStreamsAtOnce) {
    // Each thread works on its own streams; handles must never be shared or mixed up.
    constexpr int kThreads = 8, kRounds = 200;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            const std::string mine = "thread " + std::to_string(t);
            for (int r = 0; r < kRounds; ++r) {
                HGSI h = 0;
                ULONG put = 0;
                if (GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, mine.c_str(), &h) != NO_ERROR ||
                    GsiWrite(h, mine.data(), static_cast<ULONG>(mine.size()), &put) != NO_ERROR ||
                    GsiSetPos(h, 0, GSI_SEEK_BEGIN, nullptr) != NO_ERROR ||
                    Read(h, 100) != mine || pxlutiltest::DeviceName(h) != mine ||
                    GsiClose(h) != NO_ERROR)
                    ++failures[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(PxlUtilStreamHandles, ThreadsShareOneStreamSafely) {
    // Reads of one stream from several threads are serialised: every read gets whole,
    // consecutive bytes, and together they cover the stream exactly once.
    const std::string bytes = Pattern(64 * 1000, 13);
    Gsi s;
    ASSERT_EQ(GsiOpenMemory(bytes.data(), static_cast<ULONG>(bytes.size()), GSI_MEM_READONLY,
                            nullptr, s.out()),
              NO_ERROR);
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> threads;
    for (auto &mine : got) {
        threads.emplace_back([&s, &mine] {
            for (;;) {
                std::string chunk = Read(s.get(), 64);
                if (chunk.empty()) return;
                mine.push_back(std::move(chunk));
            }
        });
    }
    for (auto &th : threads) th.join();
    size_t total = 0;
    for (const auto &mine : got) {
        for (const auto &chunk : mine) {
            ASSERT_EQ(chunk.size(), 64u);
            EXPECT_NE(bytes.find(chunk), std::string::npos);
            total += chunk.size();
        }
    }
    EXPECT_EQ(total, bytes.size());
}

}  // namespace
