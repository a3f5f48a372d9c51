// Every export with arguments it must refuse: null pointers, numbers out of range, over-long
// paths, streams shorter than the 16-byte peek, handles that are no stream or no bitmap. Each
// case ends with one defined code and writes nothing beyond the buffer it was given (every
// output buffer sits between guard bytes that must stay as they were).
//
// The process's handler list holds the PNG handler (HandlerId 1), registered into a profile
// of the test's own.
#include "handler_harness.h"
#include "testsupport.h"

#include "registry/handler_list.h"

#include <pxl/os2.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs tables of bad calls through one parameterised test. A Case holds a buffer size, a call, the
// code it must give and an optional check; BadArguments builds a Guarded buffer, makes the call,
// compares the code, looks at the guards and then runs the check. The Registered environment
// prepares the handler list and a PNG image before the first test. The tables are built during
// static initialisation, earlier than that, so cases may reach the image, the directory and the
// handlers only inside their lambdas, which run later.
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xCD;

// A buffer of `size` bytes between guard bytes; the bytes themselves start as `fill`.
class Guarded {
public:
    // The whole vector starts as guard bytes and the middle is then overwritten with the fill. A
    // size of 16 gives 144 bytes, of which 64 to 79 are the buffer. A size of 0 is allowed and
    // leaves the two guards touching.
    explicit Guarded(size_t size, uint8_t fill = 0) : size_(size), bytes_(size + 2 * kGuard, kGuardByte) {
        std::memset(bytes_.data() + kGuard, fill, size);
    }
    void *data() { return bytes_.data() + kGuard; }
    // A plain reinterpretation with no size check: the case must have asked for at least sizeof(T)
    // bytes.
    template <typename T>
    T *as() { return reinterpret_cast<T *>(data()); }
    size_t size() const { return size_; }
    // The offset of the first guard byte that changed, or -1.
    long Overrun() const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (bytes_[i] != kGuardByte) return static_cast<long>(i) - static_cast<long>(kGuard);
            // The back guard begins straight after the buffer, so for a 16-byte buffer a write to
            // its first byte is reported as 16.
            if (bytes_[kGuard + size_ + i] != kGuardByte) return static_cast<long>(size_ + i);
        }
        return -1;
    }
    const uint8_t *at(size_t offset) const { return bytes_.data() + kGuard + offset; }

private:
    size_t size_;
    std::vector<uint8_t> bytes_;
};

// The test's profile and a PNG handler, and a PNG image the handler wrote.
class Registered : public testing::Environment {
public:
    // The order matters: USER_INI has to point into the temporary directory before the handler
    // list is loaded, or the install below would work on the real profile of whoever runs the
    // tests.
    void SetUp() override {
        dir_ = std::make_unique<pxltest::TempDir>();
        profile_ = std::make_unique<pxltest::ScopedEnv>("USER_INI", (*dir_ / "user.ini.db").string());
        pxl::registry::LoadHandlerList();
        ASSERT_EQ(PxlInstallLib(pxltest::HandlerPath("pxlpng.dll").c_str(), nullptr), NO_ERROR);
        // Five 24-bit pels take 15 bytes, padded to 16 per row, so three rows need 48 bytes.
        pxltest::Bitmap bmp = pxltest::MakeBitmap(5, 3, 24, std::vector<uint8_t>(3 * 16, 0x40));
        pxltest::Stream out = pxltest::Stream::Growable("out.png");
        // HandlerId 1 is the PNG handler because it is the only one installed.
        ASSERT_EQ(PxlSaveImage(out.get(), bmp.get(), 1, 0, 0), NO_ERROR);
        png() = out.Contents();
        // The cases cut the image to 15 bytes or start 10 bytes before its end, so it must be
        // longer than the 16-byte peek for those cuts to mean anything.
        ASSERT_GT(png().size(), 16u);
    }
    // Undone in reverse: the list is freed while its profile and directory still exist.
    void TearDown() override {
        pxl::registry::FreeHandlerList();
        profile_.reset();
        dir_.reset();
    }
    // A function-local static, so it can be used whatever the order of static initialisation.
    // SetUp fills it through the returned reference.
    static std::string &png() {
        static std::string bytes;
        return bytes;
    }
    // Valid only between SetUp and TearDown, as dir_ is null outside them.
    static fs::path Dir() { return dir_->path(); }

private:
    // Static so that the case lambdas, which have no Registered object at hand, can reach the
    // directory through Dir().
    static inline std::unique_ptr<pxltest::TempDir> dir_;
    std::unique_ptr<pxltest::ScopedEnv> profile_;
};

// Registered during static initialisation; googletest owns the object and calls its SetUp before
// the first test runs.
const auto *const g_env = testing::AddGlobalTestEnvironment(new Registered);

// A stream handle that was valid once and is closed now: never given out again.
HGSI ClosedStream() {
    HGSI h = 0;
    GsiOpenMemory("x", 1, GSI_MEM_READONLY, nullptr, &h);
    GsiClose(h);
    return h;
}

HBITMAP DeletedBitmap() {
    pxltest::Bitmap b = pxltest::MakeBitmap(2, 2, 24, std::vector<uint8_t>(16, 0));
    // The return value is copied out before the local is destroyed, so the caller receives a
    // number that was a real bitmap a moment ago.
    return b.get();  // deleted when `b` dies
}

// Builds the path from short components, so its total length is what is tested and not the length
// of one name. For 300, the 5 starting characters grow by 9 at a time to 302 and are then cut to
// 300.
std::string LongPath(size_t length) {
    std::string p = "/tmp/";
    while (p.size() < length) p += "abcdefgh/";
    p.resize(length);
    return p;
}

// One row of a table. The call gets the guarded buffer and may ignore it; rows that pass a null
// pointer, or whose export has no output, use a size of 0.
struct Case {
    const char *name;
    size_t bufferBytes;                     // the output buffer the call writes into
    std::function<APIRET(Guarded &)> call;  // the export call
    APIRET expected;
    // Further checks on the buffer after the call; null when there are none.
    std::function<void(const Guarded &)> after = nullptr;
};

// Found by googletest through overload lookup; failure messages then show the case's name instead
// of a dump of the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Becomes the last part of the test's name, so case names must be unique within a table and hold
// only letters, digits and underscores.
std::string Name(const testing::TestParamInfo<Case> &p) { return p.param.name; }

class BadArguments : public testing::TestWithParam<Case> {};

TEST_P(BadArguments, EndWithTheirCodeAndWriteNoFurtherThanTheBuffer) {
    const Case &c = GetParam();
    // The fill 0x5A differs from the guard byte and from zero, so a check can tell bytes the
    // export left alone from bytes it cleared.
    Guarded buffer(c.bufferBytes, 0x5A);
    // These expectations do not stop the test, so a wrong code still lets the guard check and the
    // case's own check report.
    EXPECT_EQ(c.call(buffer), c.expected);
    EXPECT_EQ(buffer.Overrun(), -1) << "a byte beyond the buffer was written";
    if (c.after) c.after(buffer);
}

// Returns a copy, so a case can cut it with substr without changing the shared image.
std::string Png() { return Registered::png(); }

// The header's bytes from `from` on are as the test filled them (0x5A).
std::function<void(const Guarded &)> Untouched(size_t from) {
    // The start is captured by value because the lambda outlives this call. The assertion stops at
    // the first changed byte, which keeps a failure to one message.
    return [from](const Guarded &g) {
        for (size_t i = from; i < g.size(); ++i) ASSERT_EQ(*g.at(i), 0x5A) << "byte " << i << " written";
    };
}

// Stores cbFix in the first four bytes of the buffer itself, which is why the cases built on it
// check with Untouched(4), while direct calls use Untouched(0). The buffer needs room for those
// four bytes whatever cbFix claims.
APIRET InfoOf(const std::string &bytes, Guarded &g, ULONG cbFix, USHORT index = 0, ULONG skip = 0) {
    pxltest::Stream s = pxltest::Stream::Memory(bytes, "image.png");
    // Moves the stream first, for the case where the data is long enough but too little of it lies
    // ahead of the position.
    if (skip) GsiSetPos(s.get(), static_cast<LONG>(skip), GSI_SEEK_BEGIN, nullptr);
    g.as<BITMAPINFOHEADER2>()->cbFix = cbFix;
    return PxlQueryImageInfo(s.get(), index, g.data());
}

// ---- PxlQueryImageInfo ----------------------------------------------------------------

const Case kInfo[] = {
    {"StreamZero", 64, [](Guarded &g) { return PxlQueryImageInfo(0, 0, g.data()); }, ERROR_INVALID_HANDLE, Untouched(0)},
    {"StreamClosed", 64, [](Guarded &g) { return PxlQueryImageInfo(ClosedStream(), 0, g.data()); },
     ERROR_INVALID_HANDLE, Untouched(0)},
    {"StreamAllOnes", 64, [](Guarded &g) { return PxlQueryImageInfo(0xFFFFFFFF, 0, g.data()); },
     ERROR_INVALID_HANDLE, Untouched(0)},
    // Fewer than 16 bytes from the position: the peek meets the end.
    {"StreamEmpty", 64, [](Guarded &g) { return InfoOf("", g, 64); }, ERROR_HANDLE_EOF, Untouched(4)},
    {"StreamOf1Byte", 64, [](Guarded &g) { return InfoOf(Png().substr(0, 1), g, 64); }, ERROR_HANDLE_EOF, Untouched(4)},
    {"StreamOf15Bytes", 64, [](Guarded &g) { return InfoOf(Png().substr(0, 15), g, 64); }, ERROR_HANDLE_EOF,
     Untouched(4)},
    {"StreamPositioned10BytesBeforeItsEnd", 64,
     [](Guarded &g) { return InfoOf(Png(), g, 64, 0, static_cast<ULONG>(Png().size() - 10)); }, ERROR_HANDLE_EOF,
     Untouched(4)},
    {"StreamWriteOnly", 64,
     [](Guarded &g) {
         // The handle is valid and open, but not for reading, so the refusal is about access and
         // not about the handle.
         pxltest::Stream s = pxltest::Stream::File(Registered::Dir() / "w.png", GSI_OPEN_WRITE);
         return PxlQueryImageInfo(s.get(), 0, g.data());
     },
     ERROR_ACCESS_DENIED, Untouched(0)},
    {"InfoNull", 0, [](Guarded &) {
         // A good stream, so the null header pointer is the only thing wrong.
         pxltest::Stream s = pxltest::Stream::Memory(Png(), "image.png");
         return PxlQueryImageInfo(s.get(), 0, nullptr);
     },
     IFH_ERR_NULL_POINTER},
    {"CbFix0", 64, [](Guarded &g) { return InfoOf(Png(), g, 0); }, IFH_ERR_BAD_PARAM, Untouched(4)},
    {"CbFix15", 64, [](Guarded &g) { return InfoOf(Png(), g, 15); }, IFH_ERR_BAD_PARAM, Untouched(4)},
    {"CbFix65", 64, [](Guarded &g) { return InfoOf(Png(), g, 65); }, IFH_ERR_BAD_PARAM, Untouched(4)},
    {"CbFixAllOnes", 64, [](Guarded &g) { return InfoOf(Png(), g, 0xFFFFFFFF); }, IFH_ERR_BAD_PARAM, Untouched(4)},
    // A 16-byte header is filled to its 16 bytes and not one more.
    {"CbFix16FillsOnly16Bytes", 16, [](Guarded &g) { return InfoOf(Png(), g, 16); }, NO_ERROR},
    {"ImageIndexBeyondTheOne", 64, [](Guarded &g) { return InfoOf(Png(), g, 64, 1); }, IFH_ERR_BAD_PARAM,
     Untouched(4)},
    {"ImageIndexAllOnes", 64, [](Guarded &g) { return InfoOf(Png(), g, 64, 0xFFFF); }, IFH_ERR_BAD_PARAM,
     Untouched(4)},
};
// The table's name is the prefix and the case's name the suffix, as in
// PxlQueryImageInfo/BadArguments.EndWithTheirCodeAndWriteNoFurtherThanTheBuffer/StreamZero. The
// prefixes have to differ because the tables share one fixture.
INSTANTIATE_TEST_SUITE_P(PxlQueryImageInfo, BadArguments, testing::ValuesIn(kInfo), Name);

// ---- PxlLoadImage ---------------------------------------------------------------------

APIRET LoadOf(const std::string &bytes, Guarded &g, USHORT *handlerId = nullptr, USHORT p1 = 0, USHORT p2 = 0) {
    // The bitmap variable starts with a non-zero number in the line below, so NoBitmap can tell
    // that the export itself cleared it. The image index and the wanted bit count go in by
    // address, as p1 and p2.
    pxltest::Stream s = pxltest::Stream::Memory(bytes, "image.png");
    *g.as<HBITMAP>() = 0x12345678;
    const APIRET rc = PxlLoadImage(s.get(), &p1, g.as<HBITMAP>(), handlerId, &p2);
    // A load that succeeds where a refusal was expected still has its bitmap freed; the code
    // comparison then reports the case.
    if (rc == NO_ERROR) GpiDeleteBitmap(*g.as<HBITMAP>());
    return rc;
}

// No bitmap came back: the variable was set to 0 before anything else.
void NoBitmap(const Guarded &g) {
    // Copied out bytewise, since the buffer is only raw bytes to the check.
    HBITMAP h;
    std::memcpy(&h, g.at(0), sizeof h);
    EXPECT_EQ(h, 0u);
}

// HandlerId 2 is the smallest number that names no handler, as only one is registered. An unusable
// stream gives ERROR_INVALID_HANDLE here, where saving to one gives IFH_ERR_IO.
const Case kLoad[] = {
    {"BitmapPointerNull", 0, [](Guarded &) {
         // With no bitmap variable to clear there is nothing to check afterwards, so this case has
         // no further check.
         pxltest::Stream s = pxltest::Stream::Memory(Png(), "image.png");
         return PxlLoadImage(s.get(), nullptr, nullptr, nullptr, nullptr);
     },
     PXL_ERR_NULL_POINTER},
    {"NamedHandlerThatIsNone", 4, [](Guarded &g) { USHORT id = 2; return LoadOf(Png(), g, &id); }, PXL_ERR_BAD_INDEX,
     NoBitmap},
    {"NamedHandlerAllOnes", 4, [](Guarded &g) { USHORT id = 0xFFFF; return LoadOf(Png(), g, &id); },
     PXL_ERR_BAD_INDEX, NoBitmap},
    {"StreamZero", 4, [](Guarded &g) {
         *g.as<HBITMAP>() = 7;
         return PxlLoadImage(0, nullptr, g.as<HBITMAP>(), nullptr, nullptr);
     },
     ERROR_INVALID_HANDLE, NoBitmap},
    {"StreamClosed", 4, [](Guarded &g) { return PxlLoadImage(ClosedStream(), nullptr, g.as<HBITMAP>(), nullptr, nullptr); },
     ERROR_INVALID_HANDLE, NoBitmap},
    {"StreamEmpty", 4, [](Guarded &g) { return LoadOf("", g); }, ERROR_HANDLE_EOF, NoBitmap},
    {"StreamOf15Bytes", 4, [](Guarded &g) { return LoadOf(Png().substr(0, 15), g); }, ERROR_HANDLE_EOF, NoBitmap},
    {"WantedBitCount7", 4, [](Guarded &g) { return LoadOf(Png(), g, nullptr, 0, 7); }, IFH_ERR_BAD_PARAM, NoBitmap},
    {"LoadParam2AllOnes", 4, [](Guarded &g) { return LoadOf(Png(), g, nullptr, 0, 0xFFFF); }, IFH_ERR_BAD_PARAM,
     NoBitmap},
    {"ImageIndexBeyondTheOne", 4, [](Guarded &g) { return LoadOf(Png(), g, nullptr, 1); }, IFH_ERR_BAD_PARAM, NoBitmap},
    // No handler takes bytes of no format in a file of no known extension.
    {"BytesOfNoFormat", 4, [](Guarded &g) {
         // A hundred bytes get past the 16-byte peek, so the outcome is about the format and not
         // about a short stream.
         pxltest::Stream s = pxltest::Stream::Memory(std::string(100, '\x11'), "noise.xyz");
         return PxlLoadImage(s.get(), nullptr, g.as<HBITMAP>(), nullptr, nullptr);
     },
     PXL_ERR_UNKNOWN_FORMAT, NoBitmap},
};
INSTANTIATE_TEST_SUITE_P(PxlLoadImage, BadArguments, testing::ValuesIn(kLoad), Name);

// ---- PxlSaveImage ---------------------------------------------------------------------

APIRET SaveWith(HBITMAP bitmap, USHORT handlerId, USHORT p1 = 0, ULONG p2 = 0) {
    pxltest::Stream out = pxltest::Stream::Growable("out.png");
    return PxlSaveImage(out.get(), bitmap, handlerId, p1, p2);
}

// Made on first use and shared by the cases that need a good bitmap, so a case must not delete or
// change it.
pxltest::Bitmap &Small() {
    static pxltest::Bitmap b = pxltest::MakeBitmap(4, 4, 24, std::vector<uint8_t>(64, 0x33));
    return b;
}

// PxlSaveImage fills no caller buffer, so the buffers are empty and only the codes count. Each row
// spoils one argument, except the one that spoils two to pin down which is looked at first.
const Case kSave[] = {
    {"BitmapZero", 0, [](Guarded &) { return SaveWith(0, 1); }, PXL_ERR_BITMAP},
    {"BitmapAllOnes", 0, [](Guarded &) { return SaveWith(0xFFFFFFFF, 1); }, PXL_ERR_BITMAP},
    {"BitmapDeleted", 0, [](Guarded &) { return SaveWith(DeletedBitmap(), 1); }, PXL_ERR_BITMAP},
    // The bitmap is examined first: a bad bitmap and a bad HandlerId give the bitmap's code.
    {"BitmapDeletedAndHandlerThatIsNone", 0, [](Guarded &) { return SaveWith(DeletedBitmap(), 9); }, PXL_ERR_BITMAP},
    {"HandlerZero", 0, [](Guarded &) { return SaveWith(Small().get(), 0); }, PXL_ERR_BAD_INDEX},
    {"HandlerAllOnes", 0, [](Guarded &) { return SaveWith(Small().get(), 0xFFFF); }, PXL_ERR_BAD_INDEX},
    {"StreamZero", 0, [](Guarded &) { return PxlSaveImage(0, Small().get(), 1, 0, 0); }, IFH_ERR_IO},
    {"StreamClosed", 0, [](Guarded &) { return PxlSaveImage(ClosedStream(), Small().get(), 1, 0, 0); }, IFH_ERR_IO},
    {"StreamReadOnly", 0, [](Guarded &) {
         // A valid stream over constant memory, so the failure comes from writing to it and not
         // from a bad handle.
         pxltest::Stream s = pxltest::Stream::Memory("read only", "ro.png");
         return PxlSaveImage(s.get(), Small().get(), 1, 0, 0);
     },
     IFH_ERR_IO},
    {"CompressionLevel11", 0, [](Guarded &) { return SaveWith(Small().get(), 1, 11); }, IFH_ERR_BAD_PARAM},
    {"SaveParam1AllOnes", 0, [](Guarded &) { return SaveWith(Small().get(), 1, 0xFFFF); }, IFH_ERR_BAD_PARAM},
};
INSTANTIATE_TEST_SUITE_P(PxlSaveImage, BadArguments, testing::ValuesIn(kSave), Name);

// ---- PxlQueryImageProp ----------------------------------------------------------------

APIRET Prop(USHORT handlerId, USHORT property, Guarded &g, PXLPARAM size, HGSI stream = 0) {
    // The PNG stream is opened even when the caller passes its own. A stream argument of 0 means
    // this one, so the helper cannot be used to pass a zero handle.
    pxltest::Stream s = pxltest::Stream::Memory(Png(), "image.png");
    // The size is passed apart from the buffer's real size. CapsIntoZeroBytes relies on that: it
    // owns one byte, announces none, and checks that the byte keeps its fill.
    return PxlQueryImageProp(stream ? stream : s.get(), handlerId, property,
                             reinterpret_cast<PXLPARAM>(g.data()), size);
}

// The rows with a size too small for a fixed-size answer expect a refusal with nothing written.
// The comment into one byte succeeds instead, so there only the guards are checked.
const Case kProp[] = {
    {"HandlerZero", 4, [](Guarded &g) { return Prop(0, IFH_PROP_CAPS, g, 4); }, PXL_ERR_BAD_INDEX, Untouched(0)},
    {"HandlerThatIsNone", 4, [](Guarded &g) { return Prop(2, IFH_PROP_CAPS, g, 4); }, PXL_ERR_BAD_INDEX, Untouched(0)},
    {"PropertyZero", 4, [](Guarded &g) { return Prop(1, 0, g, 4); }, IFH_ERR_BAD_PARAM, Untouched(0)},
    {"PropertyAllOnes", 4, [](Guarded &g) { return Prop(1, 0xFFFF, g, 4); }, IFH_ERR_BAD_PARAM, Untouched(0)},
    {"CountIntoNoBuffer", 0, [](Guarded &) {
         // Called directly because the helper would pass the buffer's address, and here the
         // address must be 0 while the size is valid.
         pxltest::Stream s = pxltest::Stream::Memory(Png(), "image.png");
         return PxlQueryImageProp(s.get(), 1, IFH_PROP_IMAGE_COUNT, 0, 4);
     },
     IFH_ERR_NULL_POINTER},
    {"CountIntoThreeBytes", 3, [](Guarded &g) { return Prop(1, IFH_PROP_IMAGE_COUNT, g, 3); }, IFH_ERR_BAD_PARAM,
     Untouched(0)},
    {"CountOfAClosedStream", 4, [](Guarded &g) { return Prop(1, IFH_PROP_IMAGE_COUNT, g, 4, ClosedStream()); },
     IFH_ERR_IO, Untouched(0)},
    {"CapsIntoZeroBytes", 1, [](Guarded &g) { return Prop(1, IFH_PROP_CAPS, g, 0); }, IFH_ERR_BAD_PARAM, Untouched(0)},
    {"SaveOptionsIntoOneByte", 1, [](Guarded &g) { return Prop(1, IFH_PROP_SAVE_OPTIONS, g, 1); }, IFH_ERR_BAD_PARAM,
     Untouched(0)},
    {"CommentIntoOneByte", 1, [](Guarded &g) { return Prop(1, IFH_PROP_COMMENT, g, 1); }, NO_ERROR},
};
INSTANTIATE_TEST_SUITE_P(PxlQueryImageProp, BadArguments, testing::ValuesIn(kProp), Name);

// ---- PxlLoadColorTable ----------------------------------------------------------------

APIRET ColorTableOf(const std::string &bytes, Guarded &g, USHORT handlerId = 1) {
    pxltest::Stream s = pxltest::Stream::Memory(bytes, "image.png");
    // The second argument is all ones here and 0 in the direct calls of the table below.
    return PxlLoadColorTable(s.get(), 0xFFFFFFFF, g.data(), handlerId);
}

// The 15-byte stream gives IFH_ERR_TRUNCATED here, unlike the ERROR_HANDLE_EOF of the information
// and load calls. For the true-colour image only the first four bytes may change, so the check
// starts at 4.
const Case kColorTable[] = {
    {"HandlerZero", IFH_COLOR_TABLE_BYTES, [](Guarded &g) { return ColorTableOf(Png(), g, 0); }, PXL_ERR_BAD_INDEX,
     Untouched(0)},
    {"HandlerAllOnes", IFH_COLOR_TABLE_BYTES, [](Guarded &g) { return ColorTableOf(Png(), g, 0xFFFF); },
     PXL_ERR_BAD_INDEX, Untouched(0)},
    {"TableNull", 0, [](Guarded &) {
         pxltest::Stream s = pxltest::Stream::Memory(Png(), "image.png");
         return PxlLoadColorTable(s.get(), 0, nullptr, 1);
     },
     IFH_ERR_NULL_POINTER},
    {"StreamClosed", IFH_COLOR_TABLE_BYTES,
     [](Guarded &g) { return PxlLoadColorTable(ClosedStream(), 0, g.data(), 1); }, IFH_ERR_IO, Untouched(0)},
    {"StreamOf15Bytes", IFH_COLOR_TABLE_BYTES, [](Guarded &g) { return ColorTableOf(Png().substr(0, 15), g); },
     IFH_ERR_TRUNCATED, Untouched(0)},
    // A picture without a palette: the count 0 and nothing else.
    {"TrueColourImage", IFH_COLOR_TABLE_BYTES, [](Guarded &g) { return ColorTableOf(Png(), g); }, NO_ERROR,
     Untouched(4)},
};
INSTANTIATE_TEST_SUITE_P(PxlLoadColorTable, BadArguments, testing::ValuesIn(kColorTable), Name);

// ---- PxlQueryColorTable ---------------------------------------------------------------

const Case kBitmapColorTable[] = {
    {"BitmapZero", 4, [](Guarded &g) { return PxlQueryColorTable(0, g.as<ULONG>(), nullptr); }, PXL_ERR_BITMAP,
     Untouched(0)},
    {"BitmapDeleted", 4, [](Guarded &g) { return PxlQueryColorTable(DeletedBitmap(), g.as<ULONG>(), nullptr); },
     PXL_ERR_BITMAP, Untouched(0)},
    {"SizePointerNull", 0, [](Guarded &) { return PxlQueryColorTable(Small().get(), nullptr, nullptr); },
     PXL_ERR_NULL_POINTER},
    // A 4-bit bitmap's table into a buffer of exactly the reported size (64 + 1028 bytes).
    {"TableOfTheReportedSize", 1092,
     [](Guarded &g) {
         // Two 4-bit pels fit in one byte, padded to 4, so two rows take 8 bytes; the palette has
         // the 16 entries that 4 bits can address.
         pxltest::Bitmap b = pxltest::MakeBitmap(2, 2, 4, std::vector<uint8_t>(8, 0x12), std::vector<RGB2>(16));
         ULONG size = 0;
         // The first call passes no table and only asks for the size; a failure there becomes the
         // result of the case.
         if (APIRET rc = PxlQueryColorTable(b.get(), &size, nullptr)) return rc;
         // A different size would make the buffer wrong for the second call, so the case ends with
         // a code that cannot equal the expected NO_ERROR.
         if (size != 1092) return APIRET(0xBAD);
         // The buffer is exactly as large as reported, so a single byte more would land in the
         // back guard.
         return PxlQueryColorTable(b.get(), &size, g.data());
     },
     NO_ERROR},
};
INSTANTIATE_TEST_SUITE_P(PxlQueryColorTable, BadArguments, testing::ValuesIn(kBitmapColorTable), Name);

// ---- PxlQueryRegHandlerInfo -----------------------------------------------------------

// The count variable is the first two bytes of the buffer, the records follow.
APIRET Reg(ULONG type, USHORT start, USHORT count, Guarded &g, bool records, ULONG reserved = 0) {
    // Puts the wanted count where the export also returns its own. The records start at offset 8,
    // which is why the tables size their buffers as 8, or 8 plus one record.
    std::memcpy(g.data(), &count, sizeof count);
    return PxlQueryRegHandlerInfo(type, start, g.as<USHORT>(),
                                  records ? static_cast<uint8_t *>(g.data()) + 8 : nullptr, reserved);
}

USHORT CountIn(const Guarded &g) {
    USHORT c;
    std::memcpy(&c, g.at(0), sizeof c);
    return c;
}

// One handler in one library is registered, so 1 is the only valid start and 2 is already past the
// end. Type 1 rows leave room for a HandlerInfo and the type 2 row for a HandlerLibInfo; the other
// types are refused.
const Case kReg[] = {
    {"Type0", 8, [](Guarded &g) { return Reg(0, 1, 1, g, false); }, PXL_ERR_BAD_TYPE},
    {"Type3", 8, [](Guarded &g) { return Reg(3, 1, 1, g, false); }, PXL_ERR_BAD_TYPE},
    {"TypeAllOnes", 8 + sizeof(HandlerInfo), [](Guarded &g) { return Reg(0xFFFFFFFF, 1, 1, g, true); },
     PXL_ERR_BAD_TYPE},
    {"NoCountNoRecords", 0, [](Guarded &) { return PxlQueryRegHandlerInfo(1, 1, nullptr, nullptr, 0); },
     PXL_ERR_NULL_POINTER},
    {"NoCountReserved1", sizeof(HandlerInfo), [](Guarded &g) { return PxlQueryRegHandlerInfo(1, 1, nullptr, g.data(), 1); },
     PXL_ERR_NULL_POINTER, Untouched(0)},
    {"Start0", 8 + sizeof(HandlerInfo), [](Guarded &g) { return Reg(1, 0, 1, g, true); }, PXL_ERR_BAD_INDEX},
    {"StartPastTheLast", 8 + sizeof(HandlerInfo), [](Guarded &g) { return Reg(1, 2, 1, g, true); }, PXL_ERR_BAD_INDEX},
    {"StartAllOnes", 8 + sizeof(HandlerLibInfo), [](Guarded &g) { return Reg(2, 0xFFFF, 1, g, true); },
     PXL_ERR_BAD_INDEX, [](const Guarded &g) { EXPECT_EQ(CountIn(g), 0); }},
    {"WantedNone", 8 + sizeof(HandlerInfo), [](Guarded &g) { return Reg(1, 1, 0, g, true); }, PXL_ERR_BAD_INDEX},
    // 65535 wanted, room for the one there is: the window is cut to it.
    {"WantedAllOnesIntoOneRecord", 8 + sizeof(HandlerInfo), [](Guarded &g) { return Reg(1, 1, 0xFFFF, g, true); },
     NO_ERROR, [](const Guarded &g) { EXPECT_EQ(CountIn(g), 1); }},
};
INSTANTIATE_TEST_SUITE_P(PxlQueryRegHandlerInfo, BadArguments, testing::ValuesIn(kReg), Name);

// ---- PxlQueryHandlerInfo --------------------------------------------------------------

APIRET Scan(ULONG type, USHORT start, const std::string &path, Guarded &g, bool records, USHORT count = 1) {
    // Same buffer layout as Reg, but the records come from a path instead of the registry: a
    // library file for type 1, a directory for type 2.
    std::memcpy(g.data(), &count, sizeof count);
    return PxlQueryHandlerInfo(type, start, g.as<USHORT>(), records ? static_cast<uint8_t *>(g.data()) + 8 : nullptr,
                               path.c_str());
}

std::string TestHandler(const char *name) { return (fs::path(PXL_TEST_HANDLER_DIR) / (std::string(name) + ".dll")).string(); }

std::function<void(const Guarded &)> CountIs(USHORT n) {
    // Captures the number by value, as the check runs long after this function has returned.
    return [n](const Guarded &g) { EXPECT_EQ(CountIn(g), n); };
}

// The count goes in as a non-zero number, so the 0 expected after a refusal proves that the export
// wrote it. Over-long paths get different codes by type: ERROR_FILENAME_EXCED_RANGE for a library,
// PXL_ERR_BAD_PATH for a directory.
const Case kScan[] = {
    {"PathNull", 8, [](Guarded &g) {
         // Starts at 5 so that the cleared count can be told from an untouched one.
         USHORT c = 5;
         std::memcpy(g.data(), &c, 2);
         return PxlQueryHandlerInfo(1, 1, g.as<USHORT>(), nullptr, nullptr);
     },
     PXL_ERR_FILE_NOT_FOUND, CountIs(0)},
    {"NoCountNoRecords", 0, [](Guarded &) { return PxlQueryHandlerInfo(1, 1, nullptr, nullptr, TestHandler("th_one").c_str()); },
     PXL_ERR_NULL_POINTER},
    {"Type9", 8 + sizeof(HandlerInfo), [](Guarded &g) { return Scan(9, 1, TestHandler("th_one"), g, true); },
     PXL_ERR_BAD_TYPE, CountIs(0)},
    {"Start0", 8 + sizeof(HandlerInfo), [](Guarded &g) { return Scan(1, 0, TestHandler("th_one"), g, true); },
     PXL_ERR_BAD_INDEX, CountIs(0)},
    {"StartPastTheLastHandler", 8 + sizeof(HandlerInfo), [](Guarded &g) { return Scan(1, 2, TestHandler("th_one"), g, true); },
     PXL_ERR_BAD_INDEX, CountIs(0)},
    {"WantedAllOnesIntoOneRecord", 8 + sizeof(HandlerInfo),
     [](Guarded &g) { return Scan(1, 1, TestHandler("th_one"), g, true, 0xFFFF); }, NO_ERROR, CountIs(1)},
    {"LibraryPathOf300Characters", 8, [](Guarded &g) { return Scan(1, 1, LongPath(300), g, false); },
     ERROR_FILENAME_EXCED_RANGE, CountIs(0)},
    {"LibraryPathOf5000Characters", 8, [](Guarded &g) { return Scan(1, 1, LongPath(5000), g, false); },
     ERROR_FILENAME_EXCED_RANGE, CountIs(0)},
    // There, but no loadable object: a directory is refused with its own code.
    {"LibraryThatIsADirectory", 8, [](Guarded &g) { return Scan(1, 1, Registered::Dir().string(), g, false); },
     ERROR_DIRECTORY, CountIs(0)},
    {"LibraryThatIsMissing", 8, [](Guarded &g) { return Scan(1, 1, (Registered::Dir() / "none.dll").string(), g, false); },
     ERROR_FILE_NOT_FOUND, CountIs(0)},
    {"DirectoryOf300Characters", 8, [](Guarded &g) { return Scan(2, 1, LongPath(300), g, false); }, PXL_ERR_BAD_PATH,
     CountIs(0)},
    {"DirectoryThatIsAFile", 8, [](Guarded &g) { return Scan(2, 1, TestHandler("th_one"), g, false); }, PXL_ERR_BAD_PATH,
     CountIs(0)},
};
INSTANTIATE_TEST_SUITE_P(PxlQueryHandlerInfo, BadArguments, testing::ValuesIn(kScan), Name);

// ---- Install and removal --------------------------------------------------------------

// The registry is left as it was: the one library, the PNG handler's.
void RegistryAsItWas(const Guarded &) {
    // Asks twice: first with a count and no records, which gives the number of libraries, then
    // with a record and no count, which fetches the single entry.
    USHORT count = 0;
    ASSERT_EQ(PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, &count, nullptr, 0), NO_ERROR);
    EXPECT_EQ(count, 1);
    HandlerLibInfo lib{};
    ASSERT_EQ(PxlQueryRegHandlerInfo(PXL_QUERY_LIBRARIES, 1, nullptr, &lib, 0), NO_ERROR);
    // The name is searched in capitals, the spelling the registry holds, although SetUp installed
    // it in lower case.
    EXPECT_NE(std::string(lib.libraryPath).find("PXLPNG.DLL"), std::string::npos) << lib.libraryPath;
    // The case with a missing target directory must not have created it.
    EXPECT_FALSE(fs::exists(Registered::Dir() / "none"));
}

// The registry is read back after each refusal, because a refused install or removal must leave no
// trace in it. These calls have no output buffer. The 300-character source gives PXL_ERR_BAD_PATH,
// unlike the same path in the query table above.
const Case kInstall[] = {
    {"SourceNull", 0, [](Guarded &) { return PxlInstallLib(nullptr, nullptr); }, PXL_ERR_FILE_NOT_FOUND, RegistryAsItWas},
    {"SourceEmpty", 0, [](Guarded &) { return PxlInstallLib("", nullptr); }, PXL_ERR_FILE_NOT_FOUND, RegistryAsItWas},
    {"SourceOf300Characters", 0, [](Guarded &) { return PxlInstallLib(LongPath(300).c_str(), nullptr); },
     PXL_ERR_BAD_PATH, RegistryAsItWas},
    {"SourceOf5000Characters", 0, [](Guarded &) { return PxlInstallLib(LongPath(5000).c_str(), nullptr); },
     PXL_ERR_BAD_PATH, RegistryAsItWas},
    {"SourceThatIsADirectory", 0, [](Guarded &) { return PxlInstallLib(Registered::Dir().c_str(), nullptr); },
     PXL_ERR_FILE_NOT_FOUND, RegistryAsItWas},
    {"TargetMissing", 0, [](Guarded &) {
         // The source is a real library, so the refusal can only come from the target directory.
         return PxlInstallLib(TestHandler("th_one").c_str(), (Registered::Dir() / "none").c_str());
     },
     PXL_ERR_BAD_PATH, RegistryAsItWas},
    {"TargetThatIsAFile", 0, [](Guarded &) { return PxlInstallLib(TestHandler("th_one").c_str(), TestHandler("th_two").c_str()); },
     PXL_ERR_BAD_PATH, RegistryAsItWas},
    {"TargetOf300Characters", 0, [](Guarded &) { return PxlInstallLib(TestHandler("th_one").c_str(), LongPath(300).c_str()); },
     PXL_ERR_BAD_PATH, RegistryAsItWas},
    {"RemoveNull", 0, [](Guarded &) { return PxlDeinstallNamedLib(nullptr); }, PXL_ERR_PROFILE_READ, RegistryAsItWas},
    {"RemoveEmpty", 0, [](Guarded &) { return PxlDeinstallNamedLib(""); }, PXL_ERR_PROFILE_READ, RegistryAsItWas},
    {"RemoveKeyOf5000Characters", 0, [](Guarded &) { return PxlDeinstallNamedLib(LongPath(5000).c_str()); },
     PXL_ERR_PROFILE_READ, RegistryAsItWas},
    {"RemoveNumber0", 0, [](Guarded &) { return PxlDeinstallLib(0); }, PXL_ERR_BAD_INDEX, RegistryAsItWas},
    {"RemoveNumberPastTheLast", 0, [](Guarded &) { return PxlDeinstallLib(2); }, PXL_ERR_BAD_INDEX, RegistryAsItWas},
    {"RemoveNumberAllOnes", 0, [](Guarded &) { return PxlDeinstallLib(0xFFFF); }, PXL_ERR_BAD_INDEX, RegistryAsItWas},
};
INSTANTIATE_TEST_SUITE_P(Registry, BadArguments, testing::ValuesIn(kInstall), Name);

// With no handler in the list (freed for this test, read again after it): the queries say
// there are none, a removal by number too, and detection finds no handler (not "no handlers").
TEST(EmptyHandlerList, QueriesAndRemovalsSayNoHandlersAndDetectionFindsNone) {
    // The cases above rely on the list freed here, so it has to be loaded again at the end. The
    // checks in between are expectations and not assertions: a failing one carries on, and the
    // reload is still reached.
    pxl::registry::FreeHandlerList();
    for (ULONG type : {ULONG{PXL_QUERY_HANDLERS}, ULONG{PXL_QUERY_LIBRARIES}}) {
        // Without fetch only the count is asked for; with it a record buffer is passed as well.
        // Both forms must give the same answer.
        for (bool fetch : {false, true}) {
            Guarded g(8 + sizeof(HandlerInfo));
            EXPECT_EQ(Reg(type, 1, 1, g, fetch), PXL_ERR_NO_HANDLERS) << type << fetch;
            // Reg put a 1 there, so a 0 shows that the export cleared it.
            EXPECT_EQ(CountIn(g), 0);
            EXPECT_EQ(g.Overrun(), -1);
        }
    }
    // Number 1 is valid while the PNG library is registered, so this refusal is due to the empty
    // list alone.
    EXPECT_EQ(PxlDeinstallLib(1), PXL_ERR_NO_HANDLERS);
    pxltest::Stream s = pxltest::Stream::Memory(Png(), "image.png");
    // A non-zero start value, so that the 0 expected below must come from the export.
    HBITMAP bitmap = 9;
    USHORT handlerId = 0;
    EXPECT_EQ(PxlLoadImage(s.get(), nullptr, &bitmap, &handlerId, nullptr), PXL_ERR_UNKNOWN_FORMAT);
    EXPECT_EQ(bitmap, 0u);
    EXPECT_EQ(handlerId, 0);
    BITMAPINFOHEADER2 info{};
    info.cbFix = sizeof info;
    // Uses the stream of the failed load again. Fewer than 16 bytes ahead would give
    // ERROR_HANDLE_EOF, so this also shows that the load did not leave the stream at its end.
    EXPECT_EQ(PxlQueryImageInfo(s.get(), 0, &info), PXL_ERR_UNKNOWN_FORMAT);
    // Saving names its handler by number, so an empty list shows as a bad index and not as an
    // unknown format.
    EXPECT_EQ(SaveWith(Small().get(), 1), PXL_ERR_BAD_INDEX);
    // Brings the PNG handler back from the test's profile for tests that run later.
    pxl::registry::LoadHandlerList();
}

}  // namespace
